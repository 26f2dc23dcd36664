// Store: the console's restores of a stored backup into a new database
// (`restore_to_db_jobs`). An agent of the tenant claims a pending job, which
// records it as the job's claimant; only the claimant completes the job, and
// only while it is running. Each operation is one statement.
//
// The store holds the pool only; any number of requests use one at once.
// Concurrent claims take different jobs or none (the candidate row is locked
// and locked rows are skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::restoretodb {

using platform::base::Context;
using platform::id::UUID;

// "pending", "running", "success", "failed", "timed_out", "cancelled".
using JobStatus = std::string;

// One row of restore_to_db_jobs.
struct Job {
  UUID ID;
  UUID TenantID;
  std::optional<UUID> DatabaseID;
  std::string DatabaseName;
  std::string Engine;
  std::string TargetName;
  std::optional<UUID> BackupID;
  JobStatus Status;
  std::string ErrorMessage;
  std::optional<int32_t> TableCount;
  std::optional<int64_t> TotalRows;
  TimePoint CreatedAt{};
  std::optional<TimePoint> ClaimedAt;
  std::optional<TimePoint> CompletedAt;
  TimePoint UpdatedAt{};
  std::string ClaimedBy;  // the agent identity of the claim; empty before
};

// A claimed job and the row-count manifest its backup recorded at backup
// time (empty when there is none).
struct ClaimedJob : Job {
  std::string RowCountManifest;
};

inline constexpr Sentinel ErrJobNotRunning{"restore_to_db job not found, not owned by tenant, or not in running state"};

// The job type of restores into a new database in job_control.
inline constexpr std::string_view kJobType = "Restore-to-DB";

class Store {
 public:
  explicit Store(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // Hands out the oldest pending job of the tenant that the agent `agent`
  // may run and marks it running, claimed by `agent`: a job of a database
  // of the tenant (joined by database_id; a job without one, or whose
  // database row is gone, is never handed out) that is bound to this agent
  // or to no agent (only to no agent when `agent` is empty). Nothing to
  // hand out: pg::ErrNoRows unwrapped; other errors unchanged.
  Result<ClaimedJob> Claim(const Context& ctx, const UUID& tenant, std::string_view agent) const;

  // Ends the running job `job` of the tenant that `agent` claimed with
  // `status` ("success" or "failed"), the error text and the counts (NULL
  // where absent), and deletes the job's control row. No such running job
  // of this claimant: ErrJobNotRunning. "complete restore_to_db_job: %w".
  Status Complete(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agent,
                  std::string_view status, std::string_view errorMessage, std::optional<int32_t> tableCount,
                  std::optional<int64_t> totalRows) const;

  // The tenant's job `job`; none: pg::ErrNoRows unwrapped; other errors
  // unchanged.
  Result<Job> Get(const Context& ctx, const UUID& tenant, const UUID& job) const;

 private:
  mutable platform::pg::Pool pool_;
};

}  // namespace pellomar::restoretodb
