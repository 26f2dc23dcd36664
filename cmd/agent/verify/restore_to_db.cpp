#include "cmd/agent/verify/restore_to_db.hpp"

#include <filesystem>
#include <functional>

#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/held_record.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/gtid_purged_filter.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "cmd/agent/verify/row_counts.hpp"
#include "cmd/agent/verify/verify_gate.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_files.hpp"
#include "internal/wire/identifier.hpp"

namespace pellomar::agent::verify {

namespace {

constexpr Duration kDropLimit = base::seconds(120);

restoreToDBResult failed(std::string error) { return {false, std::move(error), 0, 0}; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes the plain dump when the step returns.
struct removeDump {
  std::string path;
  ~removeDump() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

// The backup's expected counts, when the claim carried a valid manifest
// (an invalid one is logged and counts as none).
std::optional<wire::backupRowCountManifest> claimedRowCounts(const restoreToDBClaim& c) {
  if (!c.RowCountManifest) return std::nullopt;
  auto expected = expectedRowCounts(*c.RowCountManifest, c.Engine);
  if (!expected.ok()) {
    log::printf("restore-to-db: ignoring row-count manifest for %s: %v", c.DatabaseName, expected.error());
    return std::nullopt;
  }
  return std::move(*expected);
}

struct targetTexts {
  const char* label;
  const char* noTables;
  const char* allEmpty;  // with %d: the table count
};
constexpr targetTexts kPostgresTexts{"PostgreSQL", "restored database has no user base tables",
                                     "restored database has %d table(s) but all are empty"};
constexpr targetTexts kMySQLTexts{"MySQL/MariaDB", "restored MySQL database has no tables",
                                  "restored MySQL database has %d table(s) but all are empty"};

// The verdict on the restored target. With the backup's manifest the
// tables and rows must match it (empty tables pass when they were empty at
// backup time); without it the target must hold a table with a row.
restoreToDBResult judgeRestoredTarget(const link::AgentClient& a, const Context& ctx, const restoreToDBClaim& c,
                                      const restoredData& data, const rowCounts& counts, const targetTexts& texts) {
  if (auto expected = claimedRowCounts(c)) {
    if (Status st = assertTableCountCompleteness(texts.label, expected->TableCount, data.tables); !st.ok()) {
      return failed(strf("row count check: %v", st.error()));
    }
    if (auto total = assertTableRowCountsCompleteness(texts.label, expected->RowCounts, counts); !total.ok()) {
      return failed(strf("row count check: %v", total.error()));
    }
  } else if (data.tables == 0) {
    return failed(texts.noTables);
  } else if (!data.anyRow) {
    return failed(strf(texts.allEmpty, data.tables));
  }
  if (ctx.done()) return failed(cancelledText(a));
  int64_t rows = 0;
  for (const auto& [key, n] : counts) rows += n;
  return {true, "", data.tables, rows};
}

}  // namespace

Status validateRestoreToDBTarget(std::string_view target, std::string_view source) {
  if (target.empty()) return Error("target_name is empty");
  if (!wire::IsIdentifier(target)) {
    return errorf("target_name %q is not a valid SQL identifier (must match [a-zA-Z_][a-zA-Z0-9_$]{0,62})", target);
  }
  if (lower(target).starts_with("verify_")) {
    return errorf("target_name %q must not start with verify_ (reserved for throwaway databases)", target);
  }
  if (lower(target) == lower(source))
    return errorf("target_name %q must differ from source database %q", target, source);
  return Status();
}

namespace {

link::ClaimToken restoreToDBClaimToken("restore-to-db");

}  // namespace

Result<std::optional<restoreToDBClaim>> claimRestoreToDB(const link::AgentClient& a) {
  const claimRoute route{.path = std::string(wire::kAgentRestoreToDBClaimPath),
                         .what = "claim restore-to-db",
                         .answerLimit = size_t{16} << 20};
  return claimOne<restoreToDBClaim>(
      a, restoreToDBClaimToken, route,
      [](const std::string& body) -> Result<restoreToDBClaim> {
        auto claim = wire::decodeRestoreToDBClaim(body);
        if (!claim.ok()) return errorf("decode restore-to-db claim: %w", claim.error());
        return claim;
      },
      [](const restoreToDBClaim& c) -> const std::string& { return c.JobID; });
}

namespace {

agentReport restoreToDBReport(const std::string& jobID, const restoreToDBResult& r) {
  wire::restoreToDBCompleteRequest body;
  body.success = r.success;
  body.error = r.error;
  body.table_count = r.tableCount;
  body.total_rows = r.totalRows;
  return {std::string(kRestoreToDBReport), jobID, wire::agentRestoreToDBCompletePath(jobID), link::mustJSON(body)};
}

}  // namespace

Status completeRestoreToDB(const link::AgentClient& a, const std::string& jobID, const restoreToDBResult& r) {
  Status err;
  if (deliverReport(a, restoreToDBReport(jobID, r), &err) == reportOutcome::delivered) {
    return Status();
  }
  return err.ok() ? Status(Error("restore-to-db report not delivered")) : err;
}

Result<std::string> downloadRestoreToDBBackup(const link::AgentClient& a, const Context& ctx,
                                              const restoreToDBClaim& claim) {
  if (!claim.BackupID || claim.BackupID->empty()) {
    return Error("no backup_id in claim — cannot restore without a backup");
  }
  drillClaim d;
  d.BackupID = *claim.BackupID;
  d.DatabaseName = claim.DatabaseName;
  return downloadDrillBackup(a, ctx, d);
}

Result<bool> postgresDatabaseExists(const link::AgentClient& a, const Context& ctx, const std::string& name,
                                    int major) {
  PLM_ASSIGN_OR_RETURN(
      std::string out,
      dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), "",
                                   "SELECT 1 FROM pg_database WHERE datname = " + dbclient::sqlLiteral(name), major));
  return platform::text::trim_space(out) == "1";
}

Result<bool> mysqlDatabaseExists(const link::AgentClient& a, const Context& ctx, const std::string& name) {
  PLM_ASSIGN_OR_RETURN(std::string out,
                       dbclient::mysqlQuery(ctx, dbclient::toolEnvironment(a), "",
                                            "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                                dbclient::sqlLiteral(name)));
  return !platform::text::trim_space(out).empty();
}

Status dropMySQLDatabase(const link::AgentClient& a, const std::string& name) {
  auto [ctx, cancel] = Context::background().with_timeout(kDropLimit);
  auto r = dbclient::mysqlQuery(ctx, dbclient::toolEnvironment(a), "",
                                "SET sql_log_bin=0; DROP DATABASE IF EXISTS " + dbclient::mysqlQuoteIdentifier(name));
  cancel.cancel();
  if (r.ok()) return Status();
  log::printf("restore-to-db: could not drop MySQL database %s: %v", name, r.error());
  return r.error();
}

namespace {

Result<std::string> restoreTargetDir(const link::AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string dir, link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup()));
  return dir + "/restore-targets";
}

Result<std::string> postgresDatabaseOID(const link::AgentClient& a, const Context& ctx, const std::string& name) {
  PLM_ASSIGN_OR_RETURN(
      std::string out,
      dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), "",
                                   "SELECT oid FROM pg_database WHERE datname = " + dbclient::sqlLiteral(name), 0));
  return std::string(platform::text::trim_space(out));
}

// The record of target `name`; `oid` is the PostgreSQL database's oid, ""
// for MySQL and MariaDB and before a PostgreSQL database has one.
Result<std::string> targetRecordText(std::string_view engine, const std::string& name, const std::string& oid,
                                     const std::string& jobID) {
  return wire::encodeRestoreTargetRecord({.engine = std::string(engine), .name = name, .oid = oid, .job_id = jobID});
}

// The database a job creates, from just before its creation until it is
// kept or dropped: an agent that dies in between, even while the creating
// statement still runs, leaves the record, and a later one drops the
// database (once its server answers). The PostgreSQL database's oid, once
// known, ties the record to the very database created, so a later one of
// the same name is never taken for it; before that, only an empty database
// of the name is taken for it.
std::unique_ptr<link::heldRecord> recordCreatedTarget(const link::AgentClient& a, std::string_view engine,
                                                      const std::string& name, const std::string& jobID) {
  auto write = [&]() -> Result<std::unique_ptr<link::heldRecord>> {
    PLM_ASSIGN_OR_RETURN(std::string dir, restoreTargetDir(a));
    PLM_ASSIGN_OR_RETURN(std::string text, targetRecordText(engine, name, "", jobID));
    return link::heldRecord::write(dir, std::string(engine) + "-" + platform::crypto::sha256_hex(name) + ".json", text);
  };
  auto held = write();
  if (!held.ok()) {
    log::printf("warning: restore-to-db: record target %s: %v", name, held.error());
    return nullptr;
  }
  return std::move(*held);
}

// From the target's record on, a restart of the agent reports the job
// failed with its target dropped.
void announceTarget(const restoreToDBClaim& c, claimRecord* claim, const link::heldRecord* target) {
  if (claim == nullptr || target == nullptr) return;
  const restoreToDBResult gone =
      failed(strf("%s; the unfinished target database %q is dropped", kAgentRestarted, c.TargetName));
  if (Status st = claim->replace(restoreToDBReport(c.JobID, gone)); !st.ok()) {
    log::printf("warning: restore-to-db %s: %v", c.JobID, st.error());
  }
}

// Fills a target database this job just created and keeps it only when
// `fill` succeeds; otherwise drops it again, and when that fails too the
// record stays for a later drop and the job's error says so. A kept
// target's record goes only once the job's claim record holds the success:
// an agent that ends in between must not report the job failed with its
// target dropped while no record is left to drop it. One that ends after
// the success and before the target's record went leaves both, and the
// next start keeps the target (keepRestoreTargetOf).
restoreToDBResult fillCreatedTarget(const restoreToDBClaim& c, claimRecord* claim,
                                    std::unique_ptr<link::heldRecord> target, const std::function<Status()>& drop,
                                    const std::function<restoreToDBResult()>& fill) {
  restoreToDBResult r = fill();
  if (r.success) {
    if (claim != nullptr) {
      if (Status st = claim->replace(restoreToDBReport(c.JobID, r)); !st.ok()) {
        log::printf("warning: restore-to-db %s: %v", c.JobID, st.error());
      }
    }
    platform::base::crash_point("agent.restoretodb.settled");
    return r;
  }
  if (Status dropped = drop(); !dropped.ok()) {
    if (target) {
      target->leave();
      r.error += strf(
          " (the unfinished target database %q could not be dropped yet: %v; it is dropped once the "
          "server answers)",
          c.TargetName, dropped.error());
    }
  }
  return r;
}

}  // namespace

restoreToDBResult executeRestoreToDBPostgres(link::AgentClient& a, const Context& ctx, const restoreToDBClaim& c,
                                             claimRecord* claim) {
  auto dump = downloadRestoreToDBBackup(a, ctx, c);
  if (!dump.ok()) return failed(strf("download backup: %v", dump.error()));
  removeDump cleanup{*dump};
  auto pre = pgPrecheck(a, ctx);
  if (!pre.ok()) return failed(strf("pg precheck: %v", pre.error()));
  if (!pre->mayCreate) return failed("PGUSER lacks CREATEDB privilege");
  log::printf("restore-to-db: %s → %s on PostgreSQL %s", c.DatabaseName, c.TargetName, pre->version);
  auto exists = postgresDatabaseExists(a, ctx, c.TargetName, pre->major);
  if (!exists.ok()) return failed(strf("check target exists: %v", exists.error()));
  if (*exists) return failed(strf("target database %q already exists", c.TargetName));
  auto quoted = platform::pg::quote_identifier(c.TargetName);
  if (!quoted.ok()) return failed(strf("create target database: %v", quoted.error()));
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  std::unique_ptr<link::heldRecord> target = recordCreatedTarget(a, kLedgerPostgres, c.TargetName, c.JobID);
  announceTarget(c, claim, target.get());
  if (auto created = dbclient::psqlQueryWithMajor(ctx, env, "", "CREATE DATABASE " + *quoted, pre->major);
      !created.ok()) {
    // The statement may have created it all the same.
    if (target) target->leave();
    return failed(strf("create target database: %v", created.error()));
  }
  const int major = pre->major;
  auto oid = postgresDatabaseOID(a, ctx, c.TargetName);
  const auto drop = [&]() -> Status {
    Status st = dropPostgresDatabase(a, c.TargetName, major);
    if (!st.ok()) log::printf("restore-to-db: could not drop PostgreSQL database %s: %v", c.TargetName, st.error());
    return st;
  };
  if (!oid.ok() || oid->empty()) {
    if (!drop().ok() && target) target->leave();
    return failed(strf("create target database: %v", oid.ok() ? Error("not found after creation") : oid.error()));
  }
  if (target) {
    auto text = targetRecordText(kLedgerPostgres, c.TargetName, *oid, c.JobID);
    Status st = text.ok() ? target->replace(*text) : Status(text.error());
    if (!st.ok()) log::printf("warning: restore-to-db: record target %s: %v", c.TargetName, st.error());
  }
  return fillCreatedTarget(c, claim, std::move(target), drop, [&]() -> restoreToDBResult {
    const int jobs = restoreJobs(a, restorePurpose::restore);
    auto warning = restorePostgresDump(a, ctx, c.TargetName, *dump, major, jobs, restorePrivileges::keep);
    if (!warning.ok()) return failed(strf("restore failed: %v", warning.error()));
    if (!warning->empty()) log::printf("restore-to-db: %s restore warning: %s", c.TargetName, *warning);
    const restoredProof proof = provePostgresRestore(a, ctx, c.TargetName, major, jobs);
    if (!proof.data.ok()) return failed(strf("assertion query: %v", proof.data.error()));
    if (!proof.counts.ok()) return failed(strf("row count query: %v", proof.counts.error()));
    return judgeRestoredTarget(a, ctx, c, *proof.data, *proof.counts, kPostgresTexts);
  });
}

restoreToDBResult executeRestoreToDBMySQL(link::AgentClient& a, const Context& ctx, const restoreToDBClaim& c,
                                          claimRecord* claim) {
  auto dump = downloadRestoreToDBBackup(a, ctx, c);
  if (!dump.ok()) return failed(strf("download backup: %v", dump.error()));
  removeDump cleanup{*dump};
  auto pre = mysqlPrecheck(a, ctx);
  if (!pre.ok()) return failed(strf("mysql precheck: %v", pre.error()));
  if (!pre->mayCreate) return failed("MYSQL_USER lacks CREATE DATABASE privilege");
  log::printf("restore-to-db: %s → %s on MySQL/MariaDB %s", c.DatabaseName, c.TargetName, pre->version);
  auto exists = mysqlDatabaseExists(a, ctx, c.TargetName);
  if (!exists.ok()) return failed(strf("check target exists: %v", exists.error()));
  if (*exists) return failed(strf("target database %q already exists", c.TargetName));
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  std::unique_ptr<link::heldRecord> target = recordCreatedTarget(a, kLedgerMySQL, c.TargetName, c.JobID);
  announceTarget(c, claim, target.get());
  if (auto created = dbclient::mysqlQuery(
          ctx, env, "", "SET sql_log_bin=0; CREATE DATABASE " + dbclient::mysqlQuoteIdentifier(c.TargetName));
      !created.ok()) {
    // The statement may have created it all the same.
    if (target) target->leave();
    return failed(strf("create target database: %v", created.error()));
  }
  const auto drop = [&] { return dropMySQLDatabase(a, c.TargetName); };
  return fillCreatedTarget(c, claim, std::move(target), drop, [&]() -> restoreToDBResult {
    if (auto st = rowcount::verifyMySQLDumpCompletion(*dump); !st.ok()) {
      return failed(strf("dump completeness: %v", st.error()));
    }
    const int jobs = restoreJobs(a, restorePurpose::restore);
    if (Status st = restoreMySQLDump(a, ctx, c.TargetName, *dump, jobs); !st.ok()) {
      return failed(st.error().message());
    }
    const restoredProof proof = proveMySQLRestore(a, ctx, c.TargetName, jobs);
    if (!proof.data.ok()) return failed(strf("assertion query: %v", proof.data.error()));
    if (!proof.counts.ok()) return failed(strf("row count query: %v", proof.counts.error()));
    return judgeRestoredTarget(a, ctx, c, *proof.data, *proof.counts, kMySQLTexts);
  });
}

void keepRestoreTargetOf(const link::AgentClient& a, const std::string& jobID) {
  if (jobID.empty()) return;
  auto dir = restoreTargetDir(a);
  if (!dir.ok()) return;
  link::takeUnheldRecords(*dir, [&](const std::string&, const std::string& text) {
    auto doc = wire::decodeRestoreTargetRecord(text);
    if (!doc.ok() || doc->job_id != jobID) return false;
    log::printf("restore-to-db: target database %s of job %s was restored before the restart; it stays", doc->name,
                jobID);
    return true;
  });
}

// How long a record from before its database's creation waits for the
// creating statement of a run that died: far longer than a CREATE takes.
constexpr Duration kCreationGrace = base::kMinute * 10;

void sweepUnfinishedRestoreTargets(const link::AgentClient& a, const Context& ctx) {
  auto dir = restoreTargetDir(a);
  if (!dir.ok()) {
    log::printf("warning: restore-to-db: target sweep disabled: %v", dir.error());
    return;
  }
  link::takeUnheldRecords(*dir, [&](const std::string& file, const std::string& text) {
    const wire::restoreTargetRecord doc = wire::decodeRestoreTargetRecord(text).value_or(wire::restoreTargetRecord{});
    const std::string& engine = doc.engine;
    const std::string& name = doc.name;
    if (name.empty() || (engine != kLedgerPostgres && engine != kLedgerMySQL)) {
      log::printf("warning: restore-to-db: unreadable target record %s", file);
      return false;
    }
    // A record from before the creation whose database is not there: the
    // creating statement, a child of the run that died, may still finish,
    // so the record waits a while for it.
    const std::string& recorded = doc.oid;
    const auto mayStillBeCreated = [&] {
      std::error_code ec;
      const auto written = std::filesystem::last_write_time(*dir + "/" + file, ec);
      return recorded.empty() && !ec && std::filesystem::file_time_type::clock::now() - written < kCreationGrace;
    };
    if (engine == kLedgerPostgres) {
      auto oid = postgresDatabaseOID(a, ctx, name);
      if (!oid.ok()) {
        log::printf("restore-to-db: unfinished target database %s kept for a later drop: %v", name, oid.error());
        return false;
      }
      if (oid->empty()) return !mayStillBeCreated();
      if (recorded.empty()) {
        // Created, or about to be, when the earlier run ended: it had
        // restored nothing yet, so a database with tables is another's.
        auto tables = dbclient::psqlQueryWithMajor(
            ctx, dbclient::toolEnvironment(a), name,
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%'",
            0);
        if (!tables.ok()) {
          log::printf("restore-to-db: unfinished target database %s kept for a later drop: %v", name, tables.error());
          return false;
        }
        if (platform::text::trim_space(*tables) != "0") {
          log::printf("restore-to-db: leaving %s: not the database an earlier run created", name);
          return true;
        }
      } else if (*oid != recorded) {
        log::printf("restore-to-db: leaving %s: not the database an earlier run created", name);
        return true;
      }
      if (Status st = dropPostgresDatabase(a, name, 0); !st.ok()) {
        log::printf("restore-to-db: unfinished target database %s kept for a later drop: %v", name, st.error());
        return false;
      }
    } else {
      auto exists = mysqlDatabaseExists(a, ctx, name);
      if (!exists.ok()) {
        log::printf("restore-to-db: unfinished target database %s kept for a later drop: %v", name, exists.error());
        return false;
      }
      if (!*exists) return !mayStillBeCreated();
      if (!dropMySQLDatabase(a, name).ok()) return false;
    }
    log::printf("restore-to-db: dropped unfinished target database %s left by an earlier run", name);
    return true;
  });
}

restoreToDBResult executeRestoreToDB(link::AgentClient& a, const Context& ctx, const restoreToDBClaim& c,
                                     claimRecord* claim) {
  if (Status st = validateRestoreToDBTarget(c.TargetName, c.DatabaseName); !st.ok()) {
    return failed(strf("validation: %v", st.error()));
  }
  const std::string engine = link::canonicalDatabaseEngine(c.Engine);
  if (engine == "mysql" || engine == "mariadb") return executeRestoreToDBMySQL(a, ctx, c, claim);
  if (engine == "postgres") return executeRestoreToDBPostgres(a, ctx, c, claim);
  return failed(strf("unsupported engine %q", c.Engine));
}

restoreToDBResult restoreToDBOutcome(const link::AgentClient& a, const Context& jobCtx, const std::string& jobID,
                                     restoreToDBResult r) {
  if (!jobCtx.done()) return r;
  if (r.success) {
    // Too late to undo: the target was restored and proven, and the
    // claim record already holds the success a restart would report.
    log::printf("restore-to-db: job %s cancelled after its restore succeeded: the target stays", jobID);
    return r;
  }
  log::printf("restore-to-db: job %s CANCELLED by server", jobID);
  return failed(cancelledText(a));
}

void runPendingRestoreToDB(link::AgentClient& a, const Context& ctx) {
  // What an earlier run left half-restored goes before anything new is
  // taken on (also once the server it lives on answers again).
  sweepUnfinishedRestoreTargets(a, ctx);
  retryFailedVerifyDrops(a);
  auto claimed = claimRestoreToDB(a);
  if (!claimed.ok()) {
    log::printf("restore-to-db: claim failed: %v", claimed.error());
    return;
  }
  if (!*claimed) return;
  const restoreToDBClaim& c = **claimed;
  // Recorded until the job's report is delivered or kept; a paused claim
  // stays with the console.
  const std::optional<claimStart> begun = startClaimedJob(
      a, {.jobID = c.JobID,
          .cancel = c.control.cancel,
          .paused = c.control.paused,
          .priority = c.control.priority,
          .failure = restoreToDBReport(c.JobID, failed(std::string(kAgentRestarted))),
          .tokens = &restoreToDBClaimToken,
          .onCancel =
              [&] {
                log::printf("restore-to-db: job %s cancelled by server before start", c.JobID);
                (void)completeRestoreToDB(a, c.JobID, failed(std::string(kCancelledByServer)));
              },
          .onPaused = [&] { log::printf("restore-to-db: job %s paused by server — skipping this tick", c.JobID); }});
  if (!begun) return;
  const std::unique_ptr<claimRecord>& record = begun->record;
  log::printf("restore-to-db: claimed job %s for database %q → target %q (engine=%s)", c.JobID, c.DatabaseName,
              c.TargetName, c.Engine);
  std::pair<Context, Canceler> jobCtxPair = ctx.with_timeout(kDrillTimeLimit);
  Context& jobCtx = jobCtxPair.first;
  Canceler& cancel = jobCtxPair.second;
  const link::trackedJob tracked(a.jobTracker.get(), c.JobID, "restore-to-db", cancel);
  restoreToDBResult r;
  {
    heartbeatCompanion companion(a, jobCtx, "restore-to-db");
    r = executeRestoreToDB(a, jobCtx, c, record.get());
  }
  platform::base::crash_point("agent.restoretodb.ended");
  r = restoreToDBOutcome(a, jobCtx, c.JobID, std::move(r));
  // From here on the record holds the job's real end.
  if (record) {
    if (Status st = record->replace(restoreToDBReport(c.JobID, r)); !st.ok()) {
      log::printf("warning: restore-to-db %s: %v", c.JobID, st.error());
    }
  }
  if (r.success) {
    log::printf("restore-to-db: job %s PASS (tables=%d rows=%d)", c.JobID, r.tableCount, r.totalRows);
  } else {
    log::printf("restore-to-db: job %s FAIL: %s", c.JobID, r.error);
  }
  if (Status st = completeRestoreToDB(a, c.JobID, r); !st.ok()) {
    log::printf("restore-to-db: could not report result for %s: %v", c.JobID, st.error());
  }
}

}  // namespace pellomar::agent::verify
