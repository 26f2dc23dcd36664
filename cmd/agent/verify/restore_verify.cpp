/*
 * Proves that a backup can be restored: the dump is encrypted and decrypted again, restored by
 * engine-specific code, and judged against row counts taken at backup time. runRestoreVerify is
 * the guarded entry: it passes the gate, bounds the run in time, then logs the verdict and
 * delivers it as a report. proveOnSessions gathers row counts and table data on parallel sessions,
 * and judgeRestore turns such figures into a pass or a failure. Throwaway databases left behind
 * are dropped in two ways: failed drops are kept in memory for a retry, and a sweep compares the
 * server's databases with this agent's ledger.
 */
#include "cmd/agent/verify/restore_verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/config.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/dump_sessions.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"
#include "cmd/agent/verify/verify_gate.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/proofs.hpp"

namespace pellomar::agent::verify {

namespace io = platform::io;
namespace text = platform::text;

namespace {

constexpr size_t kPiece = 256 * 1024;

// The stored form made again and read back in one pass: the dump is
// hashed and encrypted with the current settings, the encrypted bytes go
// through a bounded pipe into the decrypting reader, and what comes back is
// hashed too. Nothing is written to disk.
Status storedFormRoundTrip(const crypto::Encryption& enc, const std::string& dumpPath) {
  // Opened before the producer thread starts, so a dump that cannot be opened returns here with
  // nothing to join.
  const int fd = ::open(dumpPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("encrypt round-trip: %v", Error(strf("open %s: %s", dumpPath, base::errno_text(errno))));
  io::FdReader dump(fd, dumpPath, io::FdMode::kOwn);
  io::Pipe pipe(size_t{1} << 20);
  platform::crypto::Sha256 plainHash, backHash;
  Status encrypted;
  // The encrypting side needs its own thread: the pipe is bounded, so a dump larger than its 1 MiB
  // would block the writer forever if the same thread had to read it afterwards. The variable
  // encrypted is set only by this thread and read only after join, so it needs no lock.
  std::thread producer([&] {
    auto w = backup::artifactPipeline::open(&enc, pipe.writer());
    if (!w.ok()) {
      encrypted = w.error();
      // The reader is told of the failure through the pipe; without this close it would wait for
      // bytes that never come.
      pipe.close_write(w.error());
      return;
    }
    std::string buf(kPiece, '\0');
    for (;;) {
      auto n = dump.read(buf.data(), buf.size());
      if (!n.ok()) {
        encrypted = n.error();
        break;
      }
      if (*n == 0) {
        // The end of the dump is not yet success: closing the pipeline can still fail, and its
        // status becomes the outcome of the encryption.
        encrypted = (*w)->close();
        break;
      }
      plainHash.update(std::string_view(buf.data(), *n));
      if (auto st = (*w)->write(std::string_view(buf.data(), *n)); !st.ok()) {
        encrypted = st;
        break;
      }
    }
    if (encrypted.ok()) {
      pipe.close_write();
    } else {
      pipe.close_write(encrypted.error());
    }
  });
  Status decrypted;
  auto r = enc.newDecryptReader(pipe.reader());
  if (!r.ok()) {
    decrypted = r.error();
  } else {
    std::string buf(kPiece, '\0');
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      if (!n.ok()) {
        decrypted = n.error();
        break;
      }
      if (*n == 0) break;
      backHash.update(std::string_view(buf.data(), *n));
    }
  }
  // Decryption may have stopped early while the producer waits on a full pipe. Closing the read
  // end first releases it; otherwise join could hang.
  pipe.close_read();
  producer.join();
  // An encryption failure also reaches the decrypting reader through the pipe, so it is looked at
  // first to name the cause and not its echo.
  if (!encrypted.ok()) return errorf("encrypt round-trip: %v", encrypted.error());
  if (!decrypted.ok()) return errorf("decrypt round-trip: %v", decrypted.error());
  if (plainHash.finish() != backHash.finish()) return Error("decrypt round-trip: digest mismatch");
  return Status();
}

// The comparison is exact, so callers pass the name through link::canonicalDatabaseEngine first.
// Whatever is not in this family is handled as PostgreSQL by the callers here.
bool mysqlFamily(std::string_view engine) { return engine == "mysql" || engine == "mariadb"; }

// The sessions of the verification's restore. A compressed dump is read
// by several sessions only from an uncompressed copy beside it, and this
// restore runs on the production server, whose disk must hold no second
// copy of the dump: such a dump is restored in one stream.
int verificationJobs(const link::AgentClient& a, bool compressed) {
  return compressed ? 1 : restoreJobs(a, restorePurpose::verification);
}

}  // namespace

// The reader owns the descriptor, so the encrypted file is closed on return whether or not
// decryption succeeded. The encrypted file itself is left in place.
Status decryptToTemp(const link::AgentClient& a, const std::string& encryptedPath, const std::string& outPath) {
  const int in = ::open(encryptedPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return errorf("open encrypted temp: %w", Error(strf("open %s: %s", encryptedPath, base::errno_text(errno))));
  }
  io::FdReader src(in, encryptedPath, io::FdMode::kOwn);
  return decryptStreamToFile(a, src, outPath);
}

// The key and the decrypting reader are checked before outPath is opened, so those failures
// neither create a file nor truncate an existing one. After a later failure a partly written file
// can remain at outPath; it is not removed here.
Status decryptStreamToFile(const link::AgentClient& a, io::Reader& src, const std::string& outPath) {
  if (!a.encryption) return errorf("new decrypt reader: %w", Error("encryption not configured"));
  auto r = a.encryption->newDecryptReader(src);
  if (!r.ok()) return errorf("new decrypt reader: %w", r.error());
  const int out = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return errorf("create decrypted temp: %w", Error(strf("open %s: %s", outPath, base::errno_text(errno))));
  io::FdWriter dst(out, outPath, io::FdMode::kOwn);
  // Decrypting and the page cache's copy each cost about as much; on one
  // thread they would take turns.
  auto copied = io::copy_overlapped(**r, dst);
  // Closed before either result is looked at, because a write error may show only at close. If
  // both failed, the copy's error is returned, as it came first.
  const Status closed = dst.close();
  if (!copied.ok()) return errorf("decrypt copy: %w", copied.error());
  if (!closed.ok()) return errorf("flush decrypted temp: %w", closed.error());
  return Status();
}

// Works in two stages: the stored form is made and read back first, and only if the digests agree
// is the plain dump at dumpPath restored. The restore can use the plain file because the round
// trip has shown that decrypting gives the same bytes. Every early return leaves res.ok as
// verifyResult initializes it and puts the reason in message.
verifyResult doRestoreVerifyWithOptions(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                        const std::string& dumpPath,
                                        const std::optional<wire::backupRowCountManifest>& manifest) {
  verifyResult res;
  // A key provider counts as much as a pre-shared key.
  if (!a.encryption || !a.encryption->has_key()) {
    res.message = "encryption key not configured; cannot verify stored (encrypted) backup";
    return res;
  }
  if (auto st = storedFormRoundTrip(*a.encryption, dumpPath); !st.ok()) {
    res.message = st.error().message();
    return res;
  }
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  // The dump's form is read once, here, and given to the restore; a form
  // that cannot be read is left to the restore to report.
  if (mysqlFamily(engine)) {
    // Unset means the form could not be read. Such a dump counts as uncompressed when sessions are
    // chosen, so it gets the restoreJobs number, while a dump recognised as compressed gets 1.
    std::optional<rowcount::mysqlDumpCompression> compression;
    if (auto read = rowcount::detectMySQLDumpCompression(dumpPath); read.ok()) compression = *read;
    const bool compressed = compression && *compression != rowcount::mysqlDumpCompression::none;
    return doMySQLRestoreVerifyWithOptions(a, ctx, db.Name, dumpPath, manifest, verificationJobs(a, compressed),
                                           compression);
  }
  std::optional<rowcount::postgresDumpFormat> format;
  if (auto read = rowcount::detectPostgresDumpFormat(dumpPath); read.ok()) format = *read;
  const bool compressed = format && rowcount::compressedPostgresDump(*format);
  return doPostgresRestoreVerifyWithOptions(a, ctx, db.Name, dumpPath, manifest, verificationJobs(a, compressed),
                                            format);
}

// Differs from the verification path: no encryption round trip, the session number for a real
// restore even when the dump is compressed, and no form read beforehand, hence the nullopt. The
// proven hook is handed on to the engine's restore.
verifyResult restoreStoredDump(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                               const std::string& dumpPath, const std::optional<wire::backupRowCountManifest>& manifest,
                               const provenHook& proven) {
  if (mysqlFamily(link::canonicalDatabaseEngine(db.Engine))) {
    return doMySQLRestoreVerifyWithOptions(a, ctx, db.Name, dumpPath, manifest, restoreJobs(a, restorePurpose::restore),
                                           std::nullopt, proven);
  }
  return doPostgresRestoreVerifyWithOptions(a, ctx, db.Name, dumpPath, manifest,
                                            restoreJobs(a, restorePurpose::restore), std::nullopt, proven);
}

// Splits the units among sessions that count rows in parallel, and lets the session with the least
// work also run the assertion. Both results are returned side by side, each with its own error, so
// the caller must check counts and data separately.
restoredProof proveOnSessions(const Context& ctx, std::span<const int64_t> weights, int sessions,
                              const proofCounts& count, const std::function<Result<restoredData>()>& assertion) {
  restoredProof proof;
  // Ten units on 4 sessions give 4 lists, two units on 4 sessions give 2. No units, or a session
  // number of zero or less, still gives 1, so that one task exists to run the assertion.
  const size_t n = std::clamp<size_t>(weights.size(), 1, static_cast<size_t>(std::max(sessions, 1)));
  const std::vector<std::vector<size_t>> lists = dealUnits(weights, n);
  size_t lightest = 0;
  std::vector<int64_t> load(lists.size(), 0);
  for (size_t k = 0; k < lists.size(); ++k) {
    // Each unit costs its weight plus one, so a list of many empty tables is not taken for free;
    // negative weights count as zero. Lists with weights {-1} and {9} get loads 1 and 10, and the
    // first is the lightest. On a tie the earlier list stays.
    for (size_t i : lists[k]) load[k] += std::max<int64_t>(weights[i], 0) + 1;
    if (load[k] < load[lightest]) lightest = k;
  }
  auto [countCtx, stopCounts] = ctx.with_cancel();
  std::mutex mu;
  std::optional<Error> firstFailure;
  rowCounts all;
  {
    // Leaving this block joins the threads, since jthread joins in its destructor. The code after
    // it can therefore read firstFailure, all and proof without the lock, and the references
    // captured by the tasks stay valid.
    std::vector<std::jthread> tasks;
    for (size_t k = 0; k < lists.size(); ++k) {
      tasks.emplace_back([&, k, countCtx = countCtx, stopCounts = stopCounts]() mutable {
        // An empty list never reaches count; it yields an empty result, as happens when there are
        // no units at all.
        auto counted = lists[k].empty() ? Result<rowCounts>(rowCounts()) : count(countCtx, lists[k]);
        {
          std::lock_guard lock(mu);
          if (counted.ok()) {
            all.merge(*counted);
          } else if (!firstFailure) {
            // The first failure is the cause; the others are its cancel.
            firstFailure = counted.error();
            stopCounts.cancel();
          }
        }
        // The assertion runs after this task's own counts, even if they failed, so proof.data is
        // set in either case. If it fails, the counts still running are cancelled, and
        // proof.counts may then hold just that cancellation while proof.data holds the cause.
        if (k != lightest) return;
        auto data = assertion();
        if (!data.ok()) stopCounts.cancel();
        // Taken only for the store: holding the lock during the assertion would keep the other
        // tasks from handing in their counts.
        std::lock_guard lock(mu);
        proof.data = std::move(data);
      });
    }
  }
  // One failed list discards all counts, because a partial set would look like missing tables.
  if (firstFailure) {
    proof.counts = *firstFailure;
  } else {
    proof.counts = std::move(all);
  }
  return proof;
}

// Decides in a fixed order: a baseline, if there is one, must match in tables and then in rows;
// after that, data with a row passes. Tables without any row pass only if the baseline matched. No
// tables at all pass only if emptySourceVerifyReason finds a reason. res comes in with its details
// partly filled, and they are kept in the returned verdict.
verifyResult judgeRestore(verifyResult res, const std::string& database, const baseline& b, const restoredData& data,
                          const rowCounts& counts, const verdictTexts& texts, const std::string& successMessage,
                          const std::function<Result<int64_t>()>& countSourceTables) {
  auto fail = [&](std::string message) {
    res.ok = false;
    res.message = std::move(message);
    return res;
  };
  bool baselineMatched = false;
  if (b.source == "none") {
    log::printf("restore-verify: %s no backup-time row-count baseline; object/row completeness not asserted", database);
    // With no baseline these rows are counted but compared with nothing: counts of 3 and 4 add 7,
    // and the two OK flags stay as they came in.
    for (const auto& [key, rows] : counts) res.details.RowsAsserted += rows;
  } else {
    if (auto st = assertTableCountCompleteness(texts.label, b.tableCount, data.tables); !st.ok()) {
      // RowCountOK is left untouched here, since the row comparison has not run yet.
      res.details.ObjectCountOK = false;
      return fail(st.error().message());
    }
    auto total = assertTableRowCountsCompleteness(texts.label, b.rows, counts);
    if (!total.ok()) {
      res.details.ObjectCountOK = false;
      res.details.RowCountOK = false;
      return fail(total.error().message());
    }
    res.details.ObjectCountOK = true;
    res.details.RowCountOK = true;
    res.details.RowsAsserted = *total;
    baselineMatched = true;
  }
  if (data.tables > 0 && data.anyRow) {
    res.ok = true;
    res.message = successMessage;
    return res;
  }
  if (data.tables > 0) {
    // Tables that were empty when the backup was taken restore empty.
    if (baselineMatched) {
      res.ok = true;
      res.message = strf(texts.emptyAsInBackup, data.tables);
      return res;
    }
    return fail(strf(texts.allEmpty, data.tables));
  }
  // Reached only with no restored tables. The callback lets the check ask the source for its
  // present table count; without a reason the verdict is a failure.
  if (auto reason = emptySourceVerifyReason(database, b, res.details, countSourceTables)) {
    res.ok = true;
    res.message = *reason;
    return res;
  }
  return fail(texts.noTables);
}

// An empty backupID leaves backup_id unset. The error field carries r.message for a pass too, so
// success is what tells the two apart.
std::string restoreTestReport(const verifyResult& r, const link::DatabaseInfo& db, const std::string& backupID,
                              int64_t durationMs, const std::string& reportID) {
  wire::restoreTestReport rep;
  rep.report_id = reportID;
  if (!backupID.empty()) rep.backup_id = backupID;
  rep.success = r.ok;
  rep.duration_ms = durationMs;
  rep.error = r.message;
  rep.database_name = db.Name;
  // Absent stays absent: an undetermined completion trailer (PostgreSQL)
  // is not reported as passed.
  rep.checks.dump_complete_ok = r.details.DumpCompleteOK;
  rep.checks.object_count_ok = r.details.ObjectCountOK;
  rep.checks.row_count_ok = r.details.RowCountOK;
  rep.source_table_count = r.details.SourceTableCount;
  rep.restored_table_count = r.details.RestoredTableCount;
  return link::mustJSON(rep);
}

// Returns nothing: the verdict goes to the log and the report. An empty path or a refusal by the
// gate ends the call silently, and exceptions thrown during the run are logged here so that none
// of them reaches the caller.
void runRestoreVerify(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                      const std::string& dumpPath, const std::string& backupID,
                      const std::optional<wire::backupRowCountManifest>& manifest, bool requested) {
  if (dumpPath.empty()) return;
  if (!tryAcquireVerify(db.Name, base::real_clock().now(), requested)) return;
  try {
    // Derived from the caller's context, so the run ends at the caller's cancel or after six
    // hours, whichever comes first.
    auto [limited, cancel] = ctx.with_timeout(base::kHour * 6);
    // Cancels the derived context on every way out of the try block, exceptions included.
    struct cancelOnExit {
      Canceler c;
      ~cancelOnExit() { c.cancel(); }
    } guard{cancel};
    // A steady clock, so that a change of the system time during a long restore cannot distort the
    // duration.
    const auto started = std::chrono::steady_clock::now();
    log::printf("restore-verify: starting for %s (%s)", db.Name, link::canonicalDatabaseEngine(db.Engine));
    verifyResult r = doRestoreVerifyWithOptions(a, limited, db, dumpPath, manifest);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (r.ok) {
      log::printf("restore-verify PASS for %s (%dms)", db.Name, ms);
    } else {
      log::printf("restore-verify FAIL for %s: %s", db.Name, r.message);
    }
    auto id = platform::id::UUID::random();
    // If no random ID can be made, the report still goes out with an empty one. The same value is
    // used in the body and in the delivery entry, so both name the same report.
    const std::string reportID = id.ok() ? id->str() : std::string();
    const std::string body = restoreTestReport(r, db, backupID, ms, reportID);
    Status err;
    const reportOutcome o =
        deliverReport(a, {"restore-test", reportID, std::string(wire::kAgentRestoreTestPath), body}, &err);
    if (o != reportOutcome::delivered) {
      log::printf("restore-verify: could not report result for %s: %v", db.Name, err.error());
    }
  } catch (const std::exception& e) {
    log::printf("panic in restore-verify for %s: %v", db.Name, e.what());
  } catch (...) {
    log::printf("panic in restore-verify for %s: %v", db.Name, "unknown exception");
  }
}

namespace {

// Reads one hex-encoded name per line; 7665726966795f61 becomes verify_a. Hex keeps a line feed
// inside a name from splitting it into two. Blank lines are skipped, but one undecodable line
// fails the whole list, so callers never work from a partial one.
Result<std::vector<std::string>> hexNames(std::string_view out) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    // A last line without a line feed runs to the end; start then moves past the size and the loop
    // stops.
    if (lf == std::string_view::npos) lf = out.size();
    const std::string_view h = text::trim_space(out.substr(start, lf - start));
    start = lf + 1;
    if (h.empty()) continue;
    auto name = text::hex_decode(h);
    if (!name.ok()) return errorf("decode database name %q: %w", h, name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// A database name that anyone with CREATEDB chose, for one log line: a
// line feed or carriage return in it would start a line of its own.
std::string oneLogLine(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Drops the listed leftovers that this agent's ledger names; forgets
// ledger entries whose database is gone.
void sweepEngine(const link::AgentClient& a, std::string_view engine, const std::vector<std::string>& present,
                 const char* sweepingLine, const std::function<void(const std::string&)>& drop) {
  // Without the ledger nothing can be shown to be this agent's own, so an unreadable ledger means
  // that nothing is dropped.
  auto own = ledgerNames(a, engine);
  if (!own.ok()) {
    log::printf("restore-verify: verify ledger: %v", own.error());
    return;
  }
  std::set<std::string> seen;
  for (const auto& name : present) {
    // Recorded before the checks, so a ledger entry whose database still exists is kept even when
    // the database is left alone.
    seen.insert(name);
    if (!isVerifyTargetName(name) || !own->contains(name)) {
      log::printf("restore-verify: leaving %s: not created by this agent", oneLogLine(name));
      continue;
    }
    log::printf(sweepingLine, name);
    drop(name);
  }
  // present must be the complete list, because a ledger name missing from it is forgotten. With a
  // and b in the ledger and b and c present, a is forgotten, c is left alone, and b is dropped if
  // isVerifyTargetName accepts it. The entry for b is not removed here.
  std::set<std::string> gone;
  for (const auto& name : *own) {
    if (!seen.contains(name)) gone.insert(name);
  }
  ledgerRemove(a, engine, gone);
}

}  // namespace

namespace {

// Guards failedDrops, which lives only as long as the process. Being a set, it holds a database
// once however often its drop fails.
std::mutex failedDropsMu;
std::set<std::pair<std::string, std::string>> failedDrops;  // engine, name

}  // namespace

void noteFailedVerifyDrop(std::string_view engine, const std::string& name) {
  std::lock_guard lock(failedDropsMu);
  failedDrops.emplace(std::string(engine), name);
}

void retryFailedVerifyDrops(const link::AgentClient& a) {
  std::set<std::pair<std::string, std::string>> due;
  {
    std::lock_guard lock(failedDropsMu);
    // The set is emptied under the lock and worked through without it. A failing drop calls
    // noteFailedVerifyDrop, which takes the same mutex and would deadlock if it were still held.
    // New entries go into the emptied set and wait for the next retry.
    due.swap(failedDrops);
  }
  // A drop that fails again notes itself again.
  for (const auto& [engine, name] : due) {
    log::printf("restore-verify: dropping throwaway DB %s again", name);
    // Only two kinds are told apart: an engine other than kLedgerMySQL is dropped as PostgreSQL.
    if (engine == kLedgerMySQL) {
      dropMySQLVerifyDB(a, name);
    } else {
      dropVerifyDBWithMajor(a, name, 0);
    }
  }
}

// Deals with unfinished restore targets first, then with throwaway databases. Each engine family
// is queried once if at least one configured database belongs to it, so three PostgreSQL databases
// cost one query.
void sweepVerifyDBs(const link::AgentClient& a, const Context& ctx, const std::vector<link::DatabaseInfo>& databases) {
  sweepUnfinishedRestoreTargets(a, ctx);
  bool postgres = false, mysql = false;
  for (const auto& db : databases) {
    (mysqlFamily(link::canonicalDatabaseEngine(db.Engine)) ? mysql : postgres) = true;
  }
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  if (postgres) {
    // An underscore is a wildcard in LIKE, so it is escaped: verify_a matches, verifyXa does not.
    // The name is converted to UTF-8 before the hex encoding, so the decoded bytes do not depend
    // on the server's encoding.
    auto out = dbclient::psqlQueryWithMajor(ctx, env, "",
                                            "SELECT encode(convert_to(datname, 'UTF8'), 'hex') FROM pg_database WHERE "
                                            "datname LIKE 'verify\\_%' ESCAPE '\\'",
                                            0);
    auto names = out.ok() ? hexNames(*out) : Result<std::vector<std::string>>(out.error());
    // A failed query must not look like an empty list, which would make sweepEngine forget the
    // whole ledger for this engine. The sweep is skipped instead, and the other engine's sweep
    // still runs.
    if (!names.ok()) {
      log::printf("restore-verify: postgres startup sweep query failed: %v", names.error());
    } else {
      sweepEngine(a, kLedgerPostgres, *names, "restore-verify: sweeping leftover Postgres throwaway DB %s",
                  [&](const std::string& n) { dropVerifyDBWithMajor(a, n, 0); });
    }
  }
  if (mysql) {
    // Backslash is the default LIKE escape here, so the pattern needs no ESCAPE clause.
    auto out = dbclient::mysqlQuery(
        ctx, env, "", "SELECT HEX(SCHEMA_NAME) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'verify\\_%'");
    auto names = out.ok() ? hexNames(*out) : Result<std::vector<std::string>>(out.error());
    if (!names.ok()) {
      log::printf("restore-verify: mysql startup sweep query failed: %v", names.error());
    } else {
      sweepEngine(a, kLedgerMySQL, *names, "restore-verify: sweeping leftover MySQL throwaway DB %s",
                  [&](const std::string& n) { dropMySQLVerifyDB(a, n); });
    }
  }
}

}  // namespace pellomar::agent::verify
