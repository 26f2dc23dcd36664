// JobControlStore: `job_control`, the operators' wishes for queued and
// running jobs (cancel, pause, priority), one row per job, keyed by the
// job type label and the job's id in its own table. The contract every store
// keeps is in store.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One `job_control` row.
struct JobControl {
  UUID TenantID;
  std::string JobType;  // "Backup", "Backup-Now", "Drill", ...
  UUID JobID;
  bool Cancel = false;
  bool Paused = false;
  std::string Priority;  // "normal" unless set
  friend bool operator==(const JobControl&, const JobControl&) = default;
};

// The part of a statement that selects, for an agent row `a` of that
// statement (its columns id and tenant_id), the flagged controls of the jobs
// the agent has claimed, as job_control rows `jc`. ActiveJobControls reads
// it alone; the heartbeat's statement reads it together with the row it
// refreshes, so that a heartbeat costs one round trip.
extern const std::string_view kClaimedJobControlsOfAgent;

class JobControlStore {
 public:
  explicit JobControlStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's controls with cancel or pause set, of the jobs the agent
  // `agent` has claimed (on-demand backups by backup_requests.claimed_by,
  // drills by drill_runs.claimed_by), in no defined order: an agent learns of
  // its own jobs only, and a heartbeat answer stays small. Errors
  // "active job controls: %w", "scan job control: %w".
  Result<std::vector<JobControl>> ActiveJobControls(const Context& ctx, const UUID& tenant,
                                                    std::string_view agent) const;

  // The control of one job, or none when it has no row. "get job control:
  // %w".
  Result<std::optional<JobControl>> GetJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                  const UUID& job) const;
  // Deletes the control of one job; deleting nothing is no error. "clear
  // job control: %w".
  Status ClearJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
