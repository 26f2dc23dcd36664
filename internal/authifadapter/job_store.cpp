/*
 * Reads the separate job tables of a tenant and turns their rows into uniform entries with German
 * detail texts. `kSources` pairs the SQL of a job table with the scan function that understands
 * its columns, and both the recent list and the lookup by id are driven by it. The list runs each
 * source, merges the entries, sorts them and then cuts; the lookup picks one source by its label.
 * The column order of a select and the argument order of its scan function must change together.
 * The running count, the checks for an active restore and the latest state per database use SQL of
 * their own, so a new job table or status has to be considered there too.
 */
#include "internal/authifadapter/job_store.hpp"

#include <algorithm>
#include <functional>

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::authifadapter {

// Formats a size with one decimal and a decimal comma: 1536 gives 1536 / 1024 = 1.5 and so "1,5
// KiB". Zero or less gives an empty text, which callers use to leave the size out of the details.
std::string humanSize(int64_t bytes) {
  if (bytes <= 0) return "";
  if (bytes < 1024) return strf("%d B", bytes);
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // Stops at the last unit, so `unit` stays within the array: 1048576 bytes start as 1024 KiB and
  // become "1,0 MiB", while 2048 TiB stay "2048,0 TiB".
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  std::string text = strf("%.1f", v);
  std::replace(text.begin(), text.end(), '.', ',');
  return text + " " + units[unit];
}

// The list's form. The error is trimmed first, so one made of spaces alone counts as none. "1,5
// MiB" with "timeout" gives "1,5 MiB, Fehler: timeout"; without details the text starts at
// "Fehler:".
std::string withError(std::string_view details, std::string_view error) {
  const std::string_view e = platform::text::trim_space(error);
  if (e.empty()) return std::string(details);
  if (details.empty()) return strf("Fehler: %s", e);
  return strf("%s, Fehler: %s", details, e);
}

// Puts the newest start first and entries without a start time last. The sort is stable, so
// entries that compare equal keep the order in which they were added, which for the merged list is
// the order of `kSources`.
void sortJobEntries(std::vector<JobEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const JobEntry& a, const JobEntry& b) {
    const bool aZero = a.StartedAt == TimePoint{}, bZero = b.StartedAt == TimePoint{};
    // Two entries without a start compare as equal, since neither may come before the other in a
    // valid ordering for std::stable_sort.
    if (aZero || bZero) return !aZero && bZero;
    return a.StartedAt > b.StartedAt;
  });
}

namespace {

// The list and the lookup read the same columns of a job table and differ
// in the rows they take and in how the error joins the details.
enum class Read { List, Lookup };

// The lookup's form: the error after "; " unchanged.
std::string lookupDetails(std::string_view details, std::string_view error) {
  // The error is not trimmed here, unlike in `withError`, so an error of spaces alone is still
  // appended.
  if (error.empty()) return std::string(details);
  if (details.empty()) return std::string(error);
  return strf("%s; %s", details, error);
}

// The scan functions end here, or differ by `read` themselves just where the list shows more than
// the lookup, so both reads can share one function per table layout.
std::string finish(Read read, std::string_view details, std::string_view error) {
  return read == Read::List ? withError(details, error) : lookupDetails(details, error);
}

// A job that has not ended has no duration, rather than one measured up to now.
std::optional<base::Duration> between(TimePoint from, const std::optional<TimePoint>& to) {
  if (!to) return std::nullopt;
  return *to - from;
}

// The queries turn a NULL duration into 0, and this turns 0 back into "no duration", so an
// unmeasured job is not shown as taking 0 ms.
std::optional<base::Duration> millis(int64_t ms) {
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// "Ziel: 2025-03-07 14:05" in the console's time zone, " (Dry-Run)" after.
std::string pitrTarget(TimePoint target, bool dryRun) {
  // A target of 14:05 on a dry run reads "Ziel: 2025-03-07 14:05 (Dry-Run)"; seconds are dropped.
  std::string s = "Ziel: " + platform::text::format_local(target, "%Y-%m-%d %H:%M");
  if (dryRun) s += " (Dry-Run)";
  return s;
}

// One job table: its label, the columns both reads take (ending in its FROM
// clause), what the list adds (joins, the tenant, fixtures, order, $2 the
// limit) and what the lookup adds (the tenant and $2 the id), and how a row
// becomes an entry.
struct JobSource {
  // Copied into the entry's Type by both reads and compared with the requested type in the lookup,
  // so labels must be unique among the sources.
  std::string_view label;
  // Its columns are read by position in `scan`; adding, removing or reordering one here without
  // the same change there breaks both reads.
  std::string_view select;
  // Uses three parameters: $1 the tenant, $2 the limit and $3 the database names or NULL.
  std::string_view listTail;
  // Empty when a job type cannot be looked up by id; `GetJobByID` then treats the type as unknown.
  std::string_view lookupTail;
  std::string_view table;     // "query <table>: %w"
  std::string_view scanName;  // "scan <name>: %w"
  std::string_view getName;   // "get <name> job: %w"
  Status (*scan)(const pg::Row&, Read, JobEntry&);
};

// The start may be NULL for a backup, so it is read as an optional and stored as the zero time,
// which `sortJobEntries` places last. The duration comes from the stored milliseconds and not from
// the difference of start and end.
Status scanBackup(const pg::Row& r, Read read, JobEntry& e) {
  std::optional<TimePoint> started;
  int64_t durationMs = 0, size = 0;
  std::string error;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, e.Status, started, e.EndedAt, durationMs, size, error));
  e.StartedAt = started.value_or(TimePoint{});
  e.Duration = millis(durationMs);
  e.Details = finish(read, humanSize(size), error);
  return Status();
}

// Serves both point-in-time tables, whose selects list the same columns. StartedAt receives the
// creation time, and Duration is left unset.
Status scanPITR(const pg::Row& r, Read read, JobEntry& e) {
  TimePoint updated{}, target{};
  bool dryRun = false;
  std::string error;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, e.Status, e.StartedAt, updated, target, dryRun, error));
  // The select has no completion column, so the last update stands in for the end once the status
  // is neither pending nor running. For a live job the same value would be mere progress, so
  // EndedAt stays empty.
  if (e.Status != "pending" && e.Status != "running") e.EndedAt = updated;
  e.Details = finish(read, pitrTarget(target, dryRun), error);
  return Status();
}

Status scanDrill(const pg::Row& r, Read read, JobEntry& e) {
  int64_t size = 0, rtoMs = 0;
  std::string error;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, e.Status, e.StartedAt, e.EndedAt, size, rtoMs, error));
  e.Duration = between(e.StartedAt, e.EndedAt);
  std::string details = humanSize(size);
  // The list alone shows the recovery time. With 1536 bytes and 12345 ms the details become "1,5
  // KiB, RTO 12,3 s"; without a size they begin at "RTO".
  if (read == Read::List && rtoMs > 0) {
    std::string rto = strf("%.1f", static_cast<double>(rtoMs) / 1000);
    std::replace(rto.begin(), rto.end(), '.', ',');
    details += (details.empty() ? "RTO " : ", RTO ") + rto + " s";
  }
  e.Details = finish(read, details, error);
  return Status();
}

// The table stores a flag instead of a status, so it is mapped to the two words used here. The
// single time column becomes the start, and EndedAt stays empty.
Status scanRestoreTest(const pg::Row& r, Read read, JobEntry& e) {
  bool success = false;
  int64_t durationMs = 0;
  std::string error;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, success, e.StartedAt, durationMs, error));
  e.Status = success ? "success" : "failed";
  e.Duration = millis(durationMs);
  e.Details = finish(read, "", error);
  return Status();
}

// The engine name opens the details, and the uploaded size follows once it is above zero, so a
// base backup that has sent nothing yet shows the engine alone.
Status scanBasebackup(const pg::Row& r, Read read, JobEntry& e) {
  std::string engine, error;
  int64_t uploaded = 0;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, e.Status, e.StartedAt, e.EndedAt, engine, uploaded, error));
  e.Duration = between(e.StartedAt, e.EndedAt);
  if (uploaded > 0) engine += ", " + humanSize(uploaded);
  e.Details = finish(read, engine, error);
  return Status();
}

Status scanBackupRequest(const pg::Row& r, Read read, JobEntry& e) {
  std::string by, claimedBy, error;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, e.Status, e.StartedAt, e.EndedAt, by, claimedBy, error));
  e.Duration = between(e.StartedAt, e.EndedAt);
  std::string details = "angefordert von " + by;
  // A request that no agent has claimed has an empty name here and gets no agent part; the lookup
  // leaves the agent out in either case.
  if (read == Read::List && !claimedBy.empty()) details += ", Agent: " + claimedBy;
  e.Details = finish(read, details, error);
  return Status();
}

// Builds texts such as "Ziel: shop_copy; 12 Tabellen; 3400 Zeilen".
Status scanRestoreToDB(const pg::Row& r, Read read, JobEntry& e) {
  std::string target, error;
  std::optional<int64_t> tables, rows;
  PLM_TRY(r.scan(e.ID, e.DatabaseName, e.Status, e.StartedAt, e.EndedAt, target, tables, rows, error));
  std::string details = "Ziel: " + target;
  // The counts appear after success alone, so a failed restore does not show partial numbers. They
  // are optionals because NULL means unknown and is skipped, while a stored 0 is shown as "0
  // Tabellen".
  if (e.Status == "success") {
    if (tables) details += strf("; %d Tabellen", *tables);
    if (rows) details += strf("; %d Zeilen", *rows);
  }
  e.Details = finish(read, details, error);
  return Status();
}

// Each list narrows to the databases of a member's scope by name ($3, NULL
// for all) before it is cut, so that the newest kRecentJobs count only jobs
// the member may read.
#define PLM_JOB_SCOPE " AND ($3::text[] IS NULL OR d.name = ANY($3::text[]))"

// In the merged list's order, which decides ties.
const JobSource kSources[] = {
    {kJobBackup,
     "SELECT b.id::text, d.name, b.status, b.started_at, b.completed_at, COALESCE(b.duration_ms, 0), "
     "COALESCE(b.size_bytes, 0), COALESCE(b.error_message, '') "
     "FROM backups b JOIN databases d ON d.id = b.database_id",
     " WHERE b.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE " ORDER BY b.created_at DESC LIMIT $2",
     " WHERE b.tenant_id = $1 AND b.id = $2", "backups", "backup", "backup", scanBackup},
    {kJobPITRRestore,
     "SELECT p.id::text, p.database_name, p.status, p.created_at, p.updated_at, p.target_time, p.dry_run, "
     "COALESCE(p.error_message, '') FROM pitr_jobs p",
     " JOIN databases d ON d.id = p.database_id WHERE p.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE
     " ORDER BY p.created_at DESC LIMIT $2",
     " WHERE p.tenant_id = $1 AND p.id = $2", "pitr_jobs", "pitr_job", "pitr", scanPITR},
    {kJobMySQLPITR,
     "SELECT p.id::text, p.database_name, p.status, p.created_at, p.updated_at, p.target_time, p.dry_run, "
     "COALESCE(p.error_message, '') FROM mysql_pitr_restore_jobs p",
     " JOIN databases d ON d.id = p.database_id WHERE p.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE
     " ORDER BY p.created_at DESC LIMIT $2",
     " WHERE p.tenant_id = $1 AND p.id = $2", "mysql_pitr_restore_jobs", "mysql_pitr_job", "pitr", scanPITR},
    {kJobDrill,
     "SELECT r.drill_id::text, r.database_name, r.status, r.started_at, r.completed_at, r.db_size_bytes, r.rto_ms, "
     "r.error FROM drill_runs r",
     " JOIN databases d ON d.tenant_id = r.tenant_id AND d.name = r.database_name "
     "WHERE r.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE " ORDER BY r.started_at DESC LIMIT $2",
     " WHERE r.tenant_id = $1 AND r.drill_id = $2", "drill_runs", "drill_run", "drill", scanDrill},
    // The newest tests by the tenant's index, each finding its backup by
    // key, rather than a hash of every backup of the tenant.
    {kJobRestoreTest,
     "SELECT t.id::text, COALESCE(d.name, ''), t.success, t.tested_at, COALESCE(t.duration_ms, 0), t.error "
     "FROM restore_tests t LEFT JOIN LATERAL (SELECT d.name, d.is_fixture FROM backups b "
     "  JOIN databases d ON d.id = b.database_id WHERE b.id = t.backup_id LIMIT 1) d ON true",
     " WHERE t.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false)" PLM_JOB_SCOPE
     " ORDER BY t.tested_at DESC LIMIT $2",
     "", "restore_tests", "restore_test", "", scanRestoreTest},
    {kJobBasebackup,
     "SELECT p.id::text, d.name, p.status, p.created_at, p.completed_at, p.physical_engine, p.bytes_uploaded, "
     "COALESCE(p.error_message, '') FROM pitr_basebackups p JOIN databases d ON d.id = p.database_id",
     " WHERE p.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE " ORDER BY p.created_at DESC LIMIT $2",
     " WHERE p.tenant_id = $1 AND p.id = $2", "pitr_basebackups", "basebackup", "basebackup", scanBasebackup},
    {kJobBackupNow,
     // A request names its user and its agent by id; the list shows the
     // user's e-mail and the agent's name, or the id as stored when it
     // names no user or agent (or one now gone).
     "SELECT r.request_id::text, r.database_name, r.status, r.requested_at, r.completed_at, "
     "COALESCE(NULLIF(u.email, ''), r.requested_by), "
     "COALESCE(NULLIF(a.display_name, ''), NULLIF(a.hostname, ''), r.claimed_by), r.error FROM backup_requests r "
     "LEFT JOIN users u ON u.tenant_id = r.tenant_id AND u.id = CASE WHEN r.requested_by ~* "
     "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN r.requested_by::uuid END "
     "LEFT JOIN agents a ON a.tenant_id = r.tenant_id AND a.id = r.claimed_by",
     " JOIN databases d ON d.tenant_id = r.tenant_id AND d.name = r.database_name "
     "WHERE r.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE " ORDER BY r.requested_at DESC LIMIT $2",
     " WHERE r.tenant_id = $1 AND r.request_id = $2", "backup_requests", "backup_request", "backup request",
     scanBackupRequest},
    {kJobRestoreToDB,
     "SELECT j.id::text, j.database_name, j.status, j.created_at, j.completed_at, j.target_name, j.table_count, "
     "j.total_rows, j.error_message FROM restore_to_db_jobs j",
     " JOIN databases d ON d.tenant_id = j.tenant_id AND d.name = j.database_name "
     "WHERE j.tenant_id = $1 AND NOT d.is_fixture" PLM_JOB_SCOPE " ORDER BY j.created_at DESC LIMIT $2",
     " WHERE j.tenant_id = $1 AND j.id = $2", "restore_to_db_jobs", "restore_to_db_job", "restore_to_db",
     scanRestoreToDB},
};

#undef PLM_JOB_SCOPE

}  // namespace

// Joins select and tail exactly as `ListRecentJobs` does, so the texts returned are the statements
// the list runs. Keep the two expressions the same.
std::vector<std::string> JobStore::recentJobStatements() {
  std::vector<std::string> out;
  for (const JobSource& src : kSources) out.push_back(strf("%s%s", src.select, src.listTail));
  return out;
}

// Up to kRecentJobs rows are taken from each of the eight sources and merged, then cut to
// kRecentJobs overall. A query or scan that fails in one source fails the whole call, so a caller
// does not get a list that silently lacks a job type.
Result<std::vector<JobEntry>> JobStore::ListRecentJobs(const Context& ctx, const UUID& tenant,
                                                       const std::optional<std::vector<std::string>>& databases) const {
  std::vector<JobEntry> all;
  // No value means no restriction and is sent as NULL. An empty list of names is still sent as an
  // array and not as NULL, so it does not open the view to every database.
  const std::optional<std::string> only =
      databases ? std::optional<std::string>(pgTextArray(*databases)) : std::nullopt;
  for (const JobSource& src : kSources) {
    auto rows = pool_.query_prepared(ctx, strf("%s%s", src.select, src.listTail), tenant, int64_t{kRecentJobs}, only);
    if (!rows.ok()) return errorf("query %s: %w", src.table, rows.error());
    for (const pg::Row r : *rows) {
      JobEntry e;
      e.Type = std::string(src.label);
      if (Status st = src.scan(r, Read::List, e); !st.ok()) return errorf("scan %s: %w", src.scanName, st.error());
      all.push_back(std::move(e));
    }
  }
  // Sorting must come before the cut: the sources were appended one after another, and cutting
  // first would drop whole job types. Entries without a start time are last and so the first to
  // go.
  sortJobEntries(all);
  if (all.size() > static_cast<size_t>(kRecentJobs)) all.resize(kRecentJobs);
  return all;
}

// Has three outcomes: an error for an unknown type or a failed read, an empty optional when no row
// matches, and the entry. An id that belongs to another tenant looks the same as one that does not
// exist.
Result<std::optional<JobEntry>> JobStore::GetJobByID(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                     const UUID& id) const {
  // Restore tests appear in the list but have no lookup tail, so asking for one by id ends in the
  // "unknown job type" error.
  const auto src = std::find_if(std::begin(kSources), std::end(kSources),
                                [&](const JobSource& s) { return s.label == jobType && !s.lookupTail.empty(); });
  if (src == std::end(kSources)) return Error(strf("unknown job type: %s", jobType));
  // The two point-in-time tables share one reader, named by its table.
  const std::string what =
      src->getName == "pitr" ? strf("get pitr job (%s)", src->table) : strf("get %s job", src->getName);
  auto rows = pool_.query(ctx, strf("%s%s", src->select, src->lookupTail), tenant, id);
  if (!rows.ok()) return errorf("%s: %w", what, rows.error());
  if (rows->empty()) return std::optional<JobEntry>();
  JobEntry e;
  e.Type = std::string(src->label);
  // Passing Lookup selects the shorter details and the "; " form of the error, so the same row can
  // read differently here than in the list.
  if (Status st = src->scan((*rows)[0], Read::Lookup, e); !st.ok()) return errorf("%s: %w", what, st.error());
  return std::optional<JobEntry>(std::move(e));
}

// Adds six counts in one statement. With a scheduled backup running and a claimed request whose
// own backup also runs, the first count gives 2 and the second 0, so the total is 2 and not 3. A
// request without a backup yet is counted as itself. Waiting jobs count as running too, while base
// backups and restore tests are not included.
Result<int64_t> JobStore::CountRunningJobs(const Context& ctx, const UUID& tenant) const {
  auto n = pool_.query_value<int64_t>(
      ctx,
      // A scheduled backup runs without a request; a request whose backup
      // runs is that one backup.
      "SELECT (SELECT count(*) FROM backups x JOIN databases d ON d.id = x.database_id "
      "   WHERE x.tenant_id = $1 AND NOT d.is_fixture AND x.status = 'running')"
      " + (SELECT count(*) FROM backup_requests x JOIN databases d "
      "   ON d.tenant_id = x.tenant_id AND d.name = x.database_name "
      "   WHERE x.tenant_id = $1 AND NOT d.is_fixture AND x.status IN ('pending', 'claimed') "
      "   AND NOT EXISTS (SELECT 1 FROM backups r WHERE r.id = x.backup_id AND r.status = 'running'))"
      " + (SELECT count(*) FROM drill_runs x JOIN databases d "
      "   ON d.tenant_id = x.tenant_id AND d.name = x.database_name "
      "   WHERE x.tenant_id = $1 AND NOT d.is_fixture AND x.status IN ('queued', 'running'))"
      " + (SELECT count(*) FROM pitr_jobs x JOIN databases d ON d.id = x.database_id "
      "   WHERE x.tenant_id = $1 AND NOT d.is_fixture AND x.status IN ('pending', 'running'))"
      " + (SELECT count(*) FROM mysql_pitr_restore_jobs x JOIN databases d ON d.id = x.database_id "
      "   WHERE x.tenant_id = $1 AND NOT d.is_fixture AND x.status IN ('pending', 'running'))"
      " + (SELECT count(*) FROM restore_to_db_jobs x JOIN databases d "
      "   ON d.tenant_id = x.tenant_id AND d.name = x.database_name "
      "   WHERE x.tenant_id = $1 AND NOT d.is_fixture AND x.status IN ('pending', 'running'))",
      tenant);
  if (!n.ok()) return errorf("count running jobs: %w", n.error());
  return *n;
}

namespace {

// The table name is pasted into the text because SQL cannot bind an identifier as a parameter.
// Both callers pass a literal; keep it that way and do not hand in outside input. Tenant and
// database are bound as values.
Result<bool> activeRestore(pg::Pool& pool, const Context& ctx, std::string_view table, const UUID& tenant,
                           const UUID& database) {
  return pool.query_value<bool>(ctx,
                                strf("SELECT EXISTS (SELECT 1 FROM %s WHERE tenant_id = $1 AND database_id = $2 "
                                     "AND status IN ('pending', 'running'))",
                                     table),
                                tenant, database);
}

}  // namespace

// A job still waiting in 'pending' counts as active, so the answer is true from the moment the job
// is queued until it reaches another status.
Result<bool> JobStore::HasActivePITRJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto r = activeRestore(pool_, ctx, "pitr_jobs", tenant, database);
  if (!r.ok()) return errorf("check active pitr job: %w", r.error());
  return *r;
}

// The MySQL counterpart reads its own table, so neither check sees a restore of the other kind.
Result<bool> JobStore::HasActiveMySQLPITRJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto r = activeRestore(pool_, ctx, "mysql_pitr_restore_jobs", tenant, database);
  if (!r.ok()) return errorf("check active mysql pitr job: %w", r.error());
  return *r;
}

// Returns one row per non-fixture database of the tenant, ordered by name, with its newest job of
// whatever kind. A backup request from 09:00 and a drill started at 10:00 yield the drill. The
// left join keeps databases that have no job, with empty kind and status. The union's branches are
// matched by position, so a new one must supply the same seven columns; drills have no claim time
// and pass NULL, and the point-in-time restores report their last update as completion, even while
// they are still running.
Result<std::vector<JobRunState>> JobStore::LatestJobRunStates(const Context& ctx, const UUID& tenant) const {
  // Each branch takes its table's newest row first, so the union holds at
  // most six candidates per database however long the history is.
  auto rows = pool_.query(
      ctx,
      "SELECT d.id, d.name, COALESCE(j.kind, ''), COALESCE(j.status, ''), j.requested_at, j.claimed_at, "
      "j.completed_at, COALESCE(j.error, '') FROM databases d LEFT JOIN LATERAL ("
      " SELECT * FROM ("
      "  (SELECT 'backup_now' AS kind, status, requested_at, claimed_at, completed_at, error, "
      "     requested_at AS sort_at FROM backup_requests x "
      "   WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name ORDER BY requested_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'drill', status, started_at, NULL::timestamptz, completed_at, error, started_at "
      "   FROM drill_runs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY started_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'pitr_restore', status, created_at, claimed_at, updated_at, error_message, created_at "
      "   FROM pitr_jobs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY created_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'mysql_pitr', status, created_at, claimed_at, updated_at, error_message, created_at "
      "   FROM mysql_pitr_restore_jobs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY created_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'restore_to_db', status, created_at, claimed_at, completed_at, error_message, "
      "     created_at FROM restore_to_db_jobs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY created_at DESC LIMIT 1)"
      "  UNION ALL SELECT 'restore_test', 'needs_review', d.updated_at, NULL, NULL, '', d.updated_at "
      "   WHERE d.lifecycle_status = 'needs_review'"
      " ) c ORDER BY sort_at DESC LIMIT 1) j ON true "
      "WHERE d.tenant_id = $1 AND NOT d.is_fixture ORDER BY d.name",
      tenant);
  if (!rows.ok()) return errorf("list job run states: %w", rows.error());
  std::vector<JobRunState> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    JobRunState s;
    // The targets follow the order of the outer select. Kind, status and error arrive as empty
    // strings instead of NULL, whereas the three times can be NULL.
    if (Status st = row.scan(s.DatabaseID, s.DatabaseName, s.Kind, s.Status, s.RequestedAt, s.ClaimedAt, s.CompletedAt,
                             s.Error);
        !st.ok()) {
      return errorf("scan job run state: %w", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellomar::authifadapter
