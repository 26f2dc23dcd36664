// JobStore: one view over the console's eight job tables (scheduled
// backups, on-demand requests, drills, restore tests, PostgreSQL and MySQL
// point-in-time restores, base backups, restores into a new database), read
// only. Job views hide databases flagged as fixtures; look-ups by id do not.
// The contract every store keeps is in store.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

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

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
