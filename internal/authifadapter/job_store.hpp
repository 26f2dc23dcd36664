// JobStore: one view over the console's eight job tables (scheduled
// backups, on-demand requests, drills, restore tests, PostgreSQL and MySQL
// point-in-time restores, base backups, restores into a new database), read
// only. Job views hide databases flagged as fixtures; look-ups by id do not.
// The contract every store keeps is in store.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The job type labels: they name the kinds of job in URLs, forms,
// `job_control` and audit details.
inline constexpr std::string_view kJobBackup = "Backup";
inline constexpr std::string_view kJobBackupNow = "Backup-Now";
inline constexpr std::string_view kJobDrill = "Drill";
inline constexpr std::string_view kJobRestoreTest = "Restore-Test";
inline constexpr std::string_view kJobPITRRestore = "PITR-Restore";
inline constexpr std::string_view kJobMySQLPITR = "MySQL-PITR";
inline constexpr std::string_view kJobBasebackup = "Basebackup";
inline constexpr std::string_view kJobRestoreToDB = "Restore-to-DB";

// What the job control may do, by job type and by the job's own status.
inline const std::set<std::string_view, std::less<>> pausableJobTypes{kJobBackupNow};
inline const std::set<std::string_view, std::less<>> retryableJobStatuses{"failed", "cancelled", "timed_out"};
inline const std::set<std::string_view, std::less<>> cancellableJobStatuses{"pending", "queued", "claimed", "running",
                                                                            "uploading"};

// One job of any kind.
struct JobEntry {
  std::string Type;  // a job type label
  std::string ID;    // canonical UUID text
  std::string DatabaseName;
  std::string Status;     // as stored; "success" or "failed" for restore tests
  TimePoint StartedAt{};  // the zero time when the source has none
  std::optional<TimePoint> EndedAt;
  std::optional<base::Duration> Duration;
  std::string Details;  // a short German description
  friend bool operator==(const JobEntry&, const JobEntry&) = default;
};

// The size in units of 1024 with a decimal comma ("1,5 MiB"); "" for 0 and
// less, "%d B" below 1024, at most TiB.
std::string humanSize(int64_t bytes);
// `details` with the trimmed `error` appended (", Fehler: x", or "Fehler: x"
// when there are no details); a blank error leaves the details.
std::string withError(std::string_view details, std::string_view error);
// Newest StartedAt first, entries without a start last, stable.
void sortJobEntries(std::vector<JobEntry>& entries);

// The newest on-demand job of one database. JSON names (for the pages that
// poll it): database_id, database_name, kind, status, requested_at,
// claimed_at, completed_at (the three left out when absent), error (left out
// when empty).
struct JobRunState {
  UUID DatabaseID;
  std::string DatabaseName;
  // "backup_now", "drill", "pitr_restore", "mysql_pitr", "restore_to_db",
  // "restore_test", or empty when the database has no job.
  std::string Kind;
  std::string Status;  // as stored; "needs_review" for "restore_test"
  std::optional<TimePoint> RequestedAt, ClaimedAt, CompletedAt;
  std::string Error;
  friend bool operator==(const JobRunState&, const JobRunState&) = default;
};

class JobStore {
 public:
  explicit JobStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // One row per non-fixture database of the tenant, by name, with its
  // newest job among backup requests, drills, point-in-time restores,
  // restores into a new database and a requested restore test (the
  // database in "needs_review", dated by its updated_at), all matched by
  // database name; of two jobs at the same instant either is taken.
  // "list job run states: %w", "scan job run state: %w".
  Result<std::vector<JobRunState>> LatestJobRunStates(const Context& ctx, const UUID& tenant) const;

  // The tenant's newest jobs of all eight tables, at most kRecentJobs, by
  // StartedAt: each table gives its newest kRecentJobs (backups by creation,
  // the others by the column that becomes StartedAt), merged in the fixed
  // table order (which decides ties) and cut after sorting. Jobs of deleted
  // databases drop out, except restore tests, listed with an empty name.
  // With `databases` (names), the newest jobs of those databases only, so
  // that a member's scope narrows the list before it is cut.
  // Fails as a whole: "query <table>: %w", "scan <row>: %w".
  Result<std::vector<JobEntry>> ListRecentJobs(
      const Context& ctx, const UUID& tenant,
      const std::optional<std::vector<std::string>>& databases = std::nullopt) const;
  static constexpr int kRecentJobs = 500;
  // The eight statements ListRecentJobs runs, in its order ($1 the tenant,
  // $2 the row limit, $3 the scope's database names or NULL): what the database alone costs, for measuring.
  static std::vector<std::string> recentJobStatements();

  // One job by type label and id, fixtures included; none when the tenant
  // has no such job. Its details carry the error after "; " (no "Fehler: ",
  // no drill RTO, no agent). "unknown job type: %s" for "Restore-Test" and
  // any label outside the job tables; "get <kind> job: %w".
  Result<std::optional<JobEntry>> GetJobByID(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                             const UUID& id) const;

  // The tenant's active jobs of non-fixture databases: running backups,
  // requests pending or claimed (a request whose backup runs counts as that
  // backup), drills queued or running, point-in-time restores and restores
  // into a new database pending or running. The cockpit's "laufend" and the
  // status strip both count by this. "count running jobs: %w".
  Result<int64_t> CountRunningJobs(const Context& ctx, const UUID& tenant) const;
  // Whether a point-in-time restore of the database is pending or running.
  // "check active pitr job: %w", "check active mysql pitr job: %w".
  Result<bool> HasActivePITRJob(const Context& ctx, const UUID& tenant, const UUID& database) const;
  Result<bool> HasActiveMySQLPITRJob(const Context& ctx, const UUID& tenant, const UUID& database) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
