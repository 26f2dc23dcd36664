// The verification restore: after a backup reached storage, the agent
// proves that its dump restores. The dump's stored form is recreated in
// memory (encrypted with the current settings, decrypted again, both sides
// hashed, no copy on disk), the dump is restored into a throwaway database
// on the live source server, the restored tables and rows are compared
// with the backup-time manifest, the throwaway database is dropped, and
// the result is reported to the console as a restore test.
//
// The PostgreSQL branch restores plain SQL (plain, gzip, zstd) through psql
// (no startup file, stop at the first error, the script stage in front so
// the dump can run no psql command) and custom archives through
// pg_restore, with clients of the server's major. The MySQL/MariaDB branch
// checks the dump's completion trailer first and loads it with binary
// logging off for the session, through the GTID_PURGED stage.
//
// Every client runs in the allowed environment (dbclient::ToolEnvironment)
// and in a process group of its own, stopped when the verification's
// context ends. Verifications of different databases run at once in the
// backup workers; the throwaway names carry the nanosecond clock and never
// collide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/dump_sessions.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/row_counts.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::verify {

// Absent means not determined, which differs from false or 0.
struct restoreVerifyDetails {
  int64_t RowsAsserted = 0;
  std::optional<bool> DumpCompleteOK;
  std::optional<bool> ObjectCountOK;
  std::optional<bool> RowCountOK;
  std::optional<int64_t> SourceTableCount;
  std::optional<int64_t> RestoredTableCount;
};

struct verifyResult {
  bool ok = false;
  std::string message;
  restoreVerifyDetails details;
};

// The post-backup verification of the plaintext dump at `dumpPath` (step
// 13.3 of a backup run), against the counts the dump gave back when it
// has them: at most once per database in 20 hours unless `requested` (the
// console asked for a restore test), under a limit of 6 hours, reported
// once; never fails or throws to its caller, leaves no file and never
// changes the dump.
void runRestoreVerify(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                      const std::string& dumpPath, const std::string& backupID,
                      const std::optional<wire::backupRowCountManifest>& manifest, bool requested = false);

// The core shared with drills: the stored-form round trip and the engine's
// verification. `manifest` is the baseline, when there is one.
verifyResult doRestoreVerifyWithOptions(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                        const std::string& dumpPath,
                                        const std::optional<wire::backupRowCountManifest>& manifest);

// Called once a verification's restore is proven or has failed, before
// its throwaway database is dropped: the drop is clean-up, not part of the
// time a restore takes.
using provenHook = std::function<void()>;

// The engine's verification alone, for a dump whose bytes came back from
// storage (a drill's download): no stored-form round trip. `proven` as in
// the branches below.
verifyResult restoreStoredDump(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                               const std::string& dumpPath, const std::optional<wire::backupRowCountManifest>& manifest,
                               const provenHook& proven = {});

// The restore-test report's JSON body.
std::string restoreTestReport(const verifyResult& r, const link::DatabaseInfo& db, const std::string& backupID,
                              int64_t durationMs, const std::string& reportID);

// Decrypts a whole stored artifact into `outPath` (created or truncated,
// 0666 before the umask): "open encrypted temp: %w", "new decrypt reader:
// %w", "create decrypted temp: %w", "decrypt copy: %w", "flush decrypted
// temp: %w". The input is never changed.
Status decryptToTemp(const link::AgentClient& a, const std::string& encryptedPath, const std::string& outPath);
// The same from a stream: each chunk authenticated before its plaintext is
// written; a partial file is left for the caller to remove.
Status decryptStreamToFile(const link::AgentClient& a, platform::io::Reader& src, const std::string& outPath);

// The PostgreSQL and MySQL/MariaDB branches. `format` and `compression`
// are the dump's form when the caller read it already; without it the
// restore reads it. The restored database is proven on `jobs` sessions
// too. `proven` is called once the verdict is known, and only when a
// throwaway database was made; the drop, and the removal of an archive's
// unpacked copy, come after it.
verifyResult doPostgresRestoreVerifyWithOptions(link::AgentClient& a, const Context& ctx, const std::string& database,
                                                const std::string& dumpPath,
                                                const std::optional<wire::backupRowCountManifest>& manifest,
                                                int jobs = 1,
                                                std::optional<rowcount::postgresDumpFormat> format = std::nullopt,
                                                const provenHook& proven = {});
verifyResult doMySQLRestoreVerifyWithOptions(link::AgentClient& a, const Context& ctx, const std::string& database,
                                             const std::string& dumpPath,
                                             const std::optional<wire::backupRowCountManifest>& manifest, int jobs = 1,
                                             std::optional<rowcount::mysqlDumpCompression> compression = std::nullopt,
                                             const provenHook& proven = {});

// "backup-manifest" or "none".
struct baseline {
  int64_t tableCount = 0;
  rowCounts rows;
  std::string source = "none";
};
baseline sourceRowCountBaseline(const std::optional<wire::backupRowCountManifest>& manifest);

struct pgPrecheckResult {
  bool mayCreate = false;
  std::string version;
  int major = 0;
};
Result<pgPrecheckResult> pgPrecheck(const link::AgentClient& a, const Context& ctx);

// Whose privileges a restore of a custom-format dump writes: a throwaway
// copy that only proves the dump leaves them out, a database an operator
// will use gets the source's grants back.
enum class restorePrivileges { leaveOut, keep };
// What a restore is for: a verification after each backup runs on the
// production server and stays gentle; a drill or a restore into a new
// database may use the host.
enum class restorePurpose { verification, restore };
inline constexpr int kRestoreJobsLimit = 8;
inline constexpr int kVerificationJobsLimit = 2;
// The workers a restore uses: the parallel jobs in force (the console's
// parallel_jobs or the local backup-workers) when above 1, else the
// host's online CPUs; at most kRestoreJobsLimit, and for a verification
// at most kVerificationJobsLimit.
int restoreJobs(const link::AgentClient& a, restorePurpose purpose);

// Into the existing database `target`, by `jobs` workers where the dump's
// form allows (pg_restore -j for a custom archive; the table data of the
// native engine's plain dumps, see restoreNativePostgresDump); a warning
// for the one tolerated pg_restore failure. Entries that a parallel
// pg_restore lost only to its workers' order (parallelOrderFailures) are
// applied again on one session, and the restore succeeds only if that run
// does. The dump's `format` is read here unless the caller gives it. The
// files the restore made are gone when it returns, or given to
// `leftovers`.
Result<std::string> restorePostgresDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                        const std::string& dumpPath, int major, int jobs = 1,
                                        restorePrivileges privileges = restorePrivileges::leaveOut,
                                        std::optional<rowcount::postgresDumpFormat> format = std::nullopt,
                                        restoreLeftovers* leftovers = nullptr);
// Into the existing MySQL/MariaDB database `target`: the rows of the
// native engine's dumps on `jobs` sessions (restoreNativeMySQLDump), any
// other dump in one stream, binary logging off in every session.
// "mysql dump format: %w", "<client> restore failed: %w: <output's tail>".
// The dump's `compression` is read here unless the caller gives it; an
// unpacked copy is gone at the return or given to `leftovers`.
Status restoreMySQLDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                        const std::string& dumpPath, int jobs = 1,
                        std::optional<rowcount::mysqlDumpCompression> compression = std::nullopt,
                        restoreLeftovers* leftovers = nullptr);
// The psql that replays a plain dump into `target`, stopping at the first
// error, and what its run comes to: the script filter's refusal as it is,
// "psql restore: read dump: %w", "psql restore: %w: %s" (the output's
// tail).
Result<platform::proc::Command> psqlRestoreCommand(const link::AgentClient& a, const Context& ctx,
                                                   const std::string& target, int major);
Status psqlRestoreOutcome(const childRun& run);

// The tolerated failure: exactly one unknown transaction_timeout setting.
std::optional<std::string> classifyPostgresRestoreCompatibilityWarning(std::string_view output);

// A parallel pg_restore runs --verbose so that each failed entry names its
// TOC id; this stage drops its progress lines (as the C locale words them)
// and keeps every other line whole, so the output reads as a quiet run's
// with the "from TOC entry N; ..." lines of the failed entries.
std::unique_ptr<platform::io::Filter> pgRestoreProgressFilter();

// The TOC ids of the entries a parallel pg_restore lost to the order its
// workers ran them in, from its output kept by pgRestoreProgressFilter: a
// deadlock between two workers, or a foreign key checked before the
// partitioned key it references was complete (its partitions' indexes at
// the second level not yet attached). None (nullopt) unless every error in
// the output is one of these, each with its own entry, and its closing
// "errors ignored on restore: K" is a count those errors can make (a
// worker's failed entry counts one, plus that worker's errors so far).
std::optional<std::vector<int64_t>> parallelOrderFailures(std::string_view output);

// The lines of `list` (pg_restore -l) of the entries `ids`, and of every
// index attach (applied again, it validates an index a race left invalid),
// in the list's order: the list pg_restore -L applies them again by.
// Refused when an id is not in the list or names an entry that loads rows
// (table data, large objects), which a failed run may have left in part.
Result<std::string> restoreListOfEntries(std::string_view list, const std::vector<int64_t>& ids);

struct restoredData {
  bool anyRow = false;
  int64_t tables = 0;
};
Result<restoredData> assertRestoredDataWithMajor(const link::AgentClient& a, const Context& ctx,
                                                 const std::string& database, int major);
Result<restoredData> assertMySQLRestoredData(const link::AgentClient& a, const Context& ctx, const std::string& schema);

// What proves a restored database: the assertion above and the exact count
// of every table's own rows, on up to `sessions` sessions at once: the
// tables dealt out heaviest first by the bytes a count reads, the
// assertion to the session with the least to count. A failed count stops
// the other counts, a failed assertion every count; each result is what
// the query run alone would have given, or its cancellation when the other
// had failed.
struct restoredProof {
  Result<restoredData> data = restoredData{};
  Result<rowCounts> counts = rowCounts{};
};
// The counts of postgresTableRowCountsWithMajor, the tables weighed by
// their main fork.
restoredProof provePostgresRestore(const link::AgentClient& a, const Context& ctx, const std::string& database,
                                   int major, int sessions);
// The counts of mysqlTableRowCounts, the tables weighed by their data's
// bytes as the server estimates them.
restoredProof proveMySQLRestore(const link::AgentClient& a, const Context& ctx, const std::string& schema,
                                int sessions);
// The frame of both: the units that `weights` weighs dealt out to up to
// `sessions` calls of `count` at once, each with its list of positions and
// a context that a failed count or assertion ends, and `assertion` after
// the count of the lightest list.
using proofCounts = std::function<Result<rowCounts>(const Context& ctx, const std::vector<size_t>& units)>;
restoredProof proveOnSessions(const Context& ctx, std::span<const int64_t> weights, int sessions,
                              const proofCounts& count, const std::function<Result<restoredData>()>& assertion);

struct mysqlPrecheckResult {
  bool mayCreate = false;
  std::string version;
};
Result<mysqlPrecheckResult> mysqlPrecheck(const link::AgentClient& a, const Context& ctx);

// The reason an empty restore passes, when the source was empty too.
std::optional<std::string> emptySourceVerifyReason(const std::string& database, const baseline& b,
                                                   restoreVerifyDetails& details,
                                                   const std::function<Result<int64_t>()>& countSourceTables);

// The end of either branch: the restored tables and rows against the
// baseline, then the verdict. `res` carries what the branch determined so
// far; `successMessage` is the message of a success with rows.
struct verdictTexts {
  const char* label;            // "PostgreSQL", "MySQL/MariaDB"
  const char* emptyAsInBackup;  // with %d: the table count
  const char* allEmpty;         // with %d
  const char* noTables;
};
verifyResult judgeRestore(verifyResult res, const std::string& database, const baseline& b, const restoredData& data,
                          const rowCounts& counts, const verdictTexts& texts, const std::string& successMessage,
                          const std::function<Result<int64_t>()>& countSourceTables);

// Ends the other sessions on the database, then drops it if it exists,
// under a fresh 120 s limit (so also after the job's context ended).
Status dropPostgresDatabase(const link::AgentClient& a, const std::string& name, int major);
// dropPostgresDatabase of a throwaway database: failures are logged, a
// success takes the name out of the ledger.
void dropVerifyDBWithMajor(const link::AgentClient& a, const std::string& name, int major);
void dropMySQLVerifyDB(const link::AgentClient& a, const std::string& name);
// A throwaway database whose drop failed (its server was away, say) is
// used by no job any more: it is dropped again before the next drill or
// restore into a new database starts, not only at the next start-up.
void noteFailedVerifyDrop(std::string_view engine, const std::string& name);
void retryFailedVerifyDrops(const link::AgentClient& a);

// At start-up: drops the throwaway databases of this agent that a killed
// run left on the servers of `databases`' engines; others stay. Also
// drops the unfinished restore targets (sweepUnfinishedRestoreTargets).
void sweepVerifyDBs(const link::AgentClient& a, const Context& ctx, const std::vector<link::DatabaseInfo>& databases);

}  // namespace pellomar::agent::verify
