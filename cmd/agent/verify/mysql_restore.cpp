// The MySQL/MariaDB branch of the verification restore.
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/gtid_purged_filter.hpp"
#include "cmd/agent/verify/mysql_native_restore.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "cmd/agent/verify/verify_gate.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::verify {

namespace text = platform::text;

namespace {

// Every statement that creates, fills or drops a throwaway schema runs with
// binary logging off for its session, so none of it reaches replicas.
constexpr std::string_view kNoBinlog = "SET sql_log_bin=0; ";

// Keeps error messages to the client's name: "/usr/bin/mariadb" gives "mariadb", and a path
// without a slash comes back whole.
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Drops a throwaway database and, only once that worked, takes its name out of the ledger. IF
// EXISTS lets it also serve a name whose CREATE never succeeded.
void dropMySQLVerifyDB(const link::AgentClient& a, const std::string& name) {
  // A context of its own, not the caller's: the drop must still run when the restore was cancelled
  // or ran out of time.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(120));
  auto r =
      dbclient::mysqlQuery(ctx, dbclient::toolEnvironment(a), "",
                           std::string(kNoBinlog) + "DROP DATABASE IF EXISTS " + dbclient::mysqlQuoteIdentifier(name));
  cancel.cancel();
  if (!r.ok()) {
    log::printf("restore-verify: could not drop MySQL throwaway DB %s: %v", name, r.error());
    // The ledger entry stays, so the database that may be left on the server is still on record.
    noteFailedVerifyDrop(kLedgerMySQL, name);
    return;
  }
  ledgerRemove(a, kLedgerMySQL, {name});
}

// Finds out whether databases may be created by creating one and dropping it again. A refused
// CREATE is no error here: the result comes back with the version but without mayCreate set, and
// the caller makes the message. Errors are kept for a failed version query or ledger write.
Result<mysqlPrecheckResult> mysqlPrecheck(const link::AgentClient& a, const Context& ctx) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  PLM_ASSIGN_OR_RETURN(std::string version, dbclient::mysqlQuery(ctx, env, "", "SELECT @@version"));
  mysqlPrecheckResult r;
  r.version = std::string(text::trim_space(version));
  const std::string probe = verifyTargetName("precheck", base::real_clock().now());
  // Recorded before the CREATE, so that an agent that dies between the two leaves a name to clean
  // up and not an unknown database.
  PLM_TRY(ledgerAdd(a, kLedgerMySQL, probe));
  auto created = dbclient::mysqlQuery(
      ctx, env, "", std::string(kNoBinlog) + "CREATE DATABASE " + dbclient::mysqlQuoteIdentifier(probe));
  if (!created.ok()) {
    ledgerRemove(a, kLedgerMySQL, {probe});
    return r;
  }
  // This also clears the ledger entry. A drop that fails does not change the answer, since the
  // CREATE has already shown the privilege.
  dropMySQLVerifyDB(a, probe);
  r.mayCreate = true;
  return r;
}

// Looks for one row in any table and stops at the first found, without counting rows. `tables` is
// the full count even then: with three tables and rows in the second, two queries run and the
// result is 3 tables, anyRow set. A schema without tables runs no query in the loop.
Result<restoredData> assertMySQLRestoredData(const link::AgentClient& a, const Context& ctx,
                                             const std::string& schema) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> tables, listMySQLBaseTables(ctx, env, schema));
  restoredData r;
  r.tables = static_cast<int64_t>(tables.size());
  for (const auto& t : tables) {
    PLM_ASSIGN_OR_RETURN(std::string out,
                         dbclient::mysqlQuery(ctx, env, schema,
                                              "SELECT EXISTS(SELECT 1 FROM " + dbclient::mysqlQuoteIdentifier(schema) +
                                                  "." + dbclient::mysqlQuoteIdentifier(t) + " LIMIT 1)"));
    const std::string_view v = text::trim_space(out);
    if (v == "1" || v == "TRUE" || v == "true") {
      r.anyRow = true;
      return r;
    }
  }
  return r;
}

// Counts the rows of the restored tables on several sessions, with assertMySQLRestoredData as the
// check handed along. When the table sizes cannot be listed, that check still fills the data half
// and the listing's error becomes the counts half, so the caller can tell the two apart.
restoredProof proveMySQLRestore(const link::AgentClient& a, const Context& ctx, const std::string& schema,
                                int sessions) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto tables = listMySQLTableSizes(ctx, env, schema);
  const auto assertion = [&] { return assertMySQLRestoredData(a, ctx, schema); };
  if (!tables.ok()) return {assertion(), tables.error()};
  std::vector<int64_t> weights;
  // weights[i] belongs to (*tables)[i], and the index lists handed back below rely on that order.
  // Leaving a table out here would make them point at the wrong tables; one without ownRows is
  // kept with weight 0.
  for (const auto& t : *tables) weights.push_back(t.ownRows ? t.bytes : 0);
  return proveOnSessions(
      ctx, weights, sessions,
      [&](const Context& countCtx, const std::vector<size_t>& list) {
        // Each call builds its own list and only reads the shared table list.
        std::vector<mysqlTableSize> mine;
        for (size_t i : list) mine.push_back((*tables)[i]);
        return mysqlRowCountsOf(countCtx, env, schema, mine);
      },
      assertion);
}

// Loads the dump into the existing database `target`, in parallel when the dump's layout allows
// it, else through one client in the dump's order. The compression is found once and handed on, so
// the parallel attempt need not detect it again.
Status restoreMySQLDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                        const std::string& dumpPath, int jobs,
                        std::optional<rowcount::mysqlDumpCompression> compression, restoreLeftovers* leftovers) {
  if (!compression) {
    auto read = rowcount::detectMySQLDumpCompression(dumpPath);
    if (!read.ok()) return errorf("mysql dump format: %w", read.error());
    compression = *read;
  }
  if (jobs > 1) {
    // There are three outcomes: an error ends the restore, as part of the dump may already be
    // loaded and a replay over it would run statements twice; true means all is loaded; false
    // means nothing was sent to the server, so the serial replay starts on an untouched database.
    PLM_ASSIGN_OR_RETURN(bool parallel, restoreNativeMySQLDump(a, ctx, target, dumpPath, jobs, compression, leftovers));
    if (parallel) return Status();
  }
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto opened = rowcount::openMySQLDumpReader(dumpPath, *compression);
  if (!opened.ok()) return errorf("mysql dump format: %w", opened.error());
  std::unique_ptr<rowcount::readCloser> dump = std::move(*opened);
  // Declared after `dump` and so destroyed before it: the reader is closed on every return below
  // while it still exists.
  struct closeAtEnd {
    rowcount::readCloser& r;
    ~closeAtEnd() { (void)r.close(); }
  } closer{*dump};
  PLM_ASSIGN_OR_RETURN(std::string client, dbclient::mysqlClientToolName(env));
  platform::proc::Command cmd;
  // Binary mode: the dump's bytes reach the server as they are (no
  // client commands, NUL and backslashes kept).
  cmd.argv = {client, "--binary-mode"};
  for (auto& arg : dbclient::mysqlClientArgs(env, target, false)) cmd.argv.push_back(std::move(arg));
  cmd.env = env.childEnvironment();
  // The SET goes ahead of the dump in the same session, because sql_log_bin set this way holds for
  // that session only.
  childRun run = runRestoreClient(ctx, std::move(cmd), "SET sql_log_bin=0;\n", dump.get(),
                                  std::make_unique<mysqlDumpGTIDPurgedFilter>());
  if (!run.run.ok() || !run.input.ok()) {
    // When both the feeding of the dump and the client failed, the feeding error is the one
    // reported; the tail of the client's output follows in either case.
    const Error& err = !run.input.ok() ? run.input.error() : run.run.error();
    return errorf("%s restore failed: %w: %s", baseName(client), err, restoreOutputTail(run.output));
  }
  return Status();
}

// Runs the whole verification: precheck, dump completeness, restore into a throwaway database,
// proof of its contents, verdict. A failed step returns through fail(), and from the ledger entry
// on, the cleanup below runs on each return. `database` is the source's name; the restore itself
// touches only `target`.
verifyResult doMySQLRestoreVerifyWithOptions(link::AgentClient& a, const Context& ctx, const std::string& database,
                                             const std::string& dumpPath,
                                             const std::optional<wire::backupRowCountManifest>& manifest, int jobs,
                                             std::optional<rowcount::mysqlDumpCompression> compression,
                                             const provenHook& proven) {
  verifyResult res;
  // Returns a copy of res, so the details gathered up to the failed step go out with the message.
  auto fail = [&](std::string message) {
    res.ok = false;
    res.message = std::move(message);
    return res;
  };
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);

  auto pre = mysqlPrecheck(a, ctx);
  if (!pre.ok()) return fail(strf("mysql precheck: %v", pre.error()));
  if (!pre->mayCreate) return fail("MYSQL_USER lacks CREATE DATABASE privilege; cannot run verify-restore");

  const baseline b = sourceRowCountBaseline(manifest);
  if (b.source != "none") res.details.SourceTableCount = b.tableCount;
  log::printf("restore-verify: %s row-count baseline source=%s", database, b.source);

  // Checked before the target is created, so an incomplete dump costs no restore.
  if (auto st = rowcount::verifyMySQLDumpCompletion(dumpPath); !st.ok()) {
    res.details.DumpCompleteOK = false;
    return fail(strf("mysql dump completeness: %v", st.error()));
  }
  res.details.DumpCompleteOK = true;
  log::printf("restore-verify: %s target MySQL/MariaDB %s", database, pre->version);

  const std::string target = verifyTargetName(database, base::real_clock().now());
  // Without a ledger entry no database is created, as nothing would name it for a later cleanup.
  if (auto st = ledgerAdd(a, kLedgerMySQL, target); !st.ok()) return fail(st.error().message());
  // Destroyed after the drop.
  restoreLeftovers leftovers;
  // On every way out, after the verdict was made.
  struct atEnd {
    link::AgentClient& a;
    const std::string& target;
    const provenHook& proven;
    ~atEnd() {
      // The hook runs before the drop, while the restored database still exists, and on failed
      // runs as well.
      if (proven) proven();
      dropMySQLVerifyDB(a, target);
    }
  } cleanup{a, target, proven};

  // The cleanup is already in place, so a failed CREATE still goes through DROP IF EXISTS, which
  // clears the ledger entry.
  auto created = dbclient::mysqlQuery(
      ctx, env, "", std::string(kNoBinlog) + "CREATE DATABASE " + dbclient::mysqlQuoteIdentifier(target));
  if (!created.ok()) return fail(strf("mysql create verify database: %v", created.error()));
  if (Status st = restoreMySQLDump(a, ctx, target, dumpPath, jobs, compression, &leftovers); !st.ok()) {
    return fail(st.error().message());
  }

  const restoredProof proof = proveMySQLRestore(a, ctx, target, jobs);
  const Result<restoredData>& data = proof.data;
  res.details.RestoredTableCount = data.ok() ? data->tables : 0;
  // Data is judged before counts: when the table listing broke both, the message names the
  // assertion query. A count error alone also fails the verification, even if the assertion found
  // rows.
  if (!data.ok()) return fail(strf("mysql assertion query: %v", data.error()));
  const Result<rowCounts>& counts = proof.counts;
  if (!counts.ok()) return fail(strf("mysql restored table row counts: %v", counts.error()));

  static constexpr verdictTexts kTexts{"MySQL/MariaDB", "all %d table(s) empty, as in the backup-time manifest",
                                       "restored MySQL database has %d table(s) but all are empty (0 rows)",
                                       "restored MySQL database has no tables"};
  // The last argument counts the tables of the source database, not of the restored one. It is
  // passed as a function, so the query runs only if judgeRestore calls it. res is moved away here,
  // so fail() must not be used after this point.
  return judgeRestore(std::move(res), database, b, *data, *counts, kTexts, std::string(),
                      [&] { return countMySQLBaseTables(ctx, env, database); });
}

}  // namespace pellomar::agent::verify
