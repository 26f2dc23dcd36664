// Store: PostgreSQL point-in-time restore jobs in pitr_jobs. A restore
// request leaves a job "pending" (a dry run "dry_run_complete", which is
// final), the agent of the database claims it ("running") and reports the
// outcome ("success" or "failed"); job control and the watchdog also end
// active jobs as "cancelled" or "timed_out".
//
// A job names the base backup its request proved reachable; the claim
// hands out exactly that one. A database has at most one active (pending
// or running) job; the partial unique index pitr_jobs_one_active holds that
// even for two requests at once. A claimed job remembers its claimant, and
// only that agent may report on it. Every change is one statement guarded
// by the state it expects, so a late, repeated or foreign report, or one
// after a cancel, changes nothing.
//
// The store holds the pool only; any number of requests use one at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::pitr {

using platform::base::Context;
using platform::base::Result;
using platform::base::Status;
using platform::base::TimePoint;
using platform::id::UUID;

// "pending", "running", "success", "failed", "dry_run_complete",
// "cancelled", "timed_out".
using JobStatus = std::string;
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSuccess = "success";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobDryRunComplete = "dry_run_complete";

struct Job {
  UUID ID, TenantID;
  std::optional<UUID> DatabaseID;  // none once the database is deleted
  std::string DatabaseName;
  TimePoint TargetTime{};
  std::string LSNStart, LSNEnd, WALSegment;
  int64_t EstimatedRowsLost = 0;
  bool DryRun = true;
  JobStatus Status;
  std::string ErrorMessage;
  TimePoint CreatedAt{};
  std::optional<TimePoint> ClaimedAt;
  TimePoint UpdatedAt{};
  // The base backup the request checked; none once it is removed.
  std::optional<UUID> BasebackupID;
  std::string ClaimedBy;  // "" before a claim
};

// CompleteRunningJob that changed nothing.
inline constexpr platform::base::Sentinel ErrJobNotRunning{
    "pitr_job not found, not owned by tenant, or not in running state", platform::base::Code::FailedPrecondition};
// UpdateStatus that changed nothing.
inline constexpr platform::base::Sentinel ErrJobNotFound{"pitr_job not found or tenant mismatch",
                                                         platform::base::Code::NotFound};
// CreateJob of a real restore while the database has an active one.
inline constexpr platform::base::Sentinel ErrJobActive{"a pitr restore for this database is already pending or running",
                                                       platform::base::Code::AlreadyExists};

class Store {
 public:
  explicit Store(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // Stores `job` as the caller filled it, with a new ID and one reading of
  // the clock as CreatedAt and UpdatedAt; claimed_at stays empty. "insert
  // pitr_job: %w"; ErrJobActive (wrapped the same way) when the database
  // has an active job already.
  Result<Job> CreateJob(const Context& ctx, Job job) const;
  // Sets status and message of the tenant's job while it is running, so a
  // job cancelled meanwhile stays cancelled. "update pitr_job status: %w";
  // ErrJobNotFound when nothing changed.
  Status UpdateStatus(const Context& ctx, std::string_view status, std::string_view message, const UUID& tenant,
                      const UUID& id) const;
  // The database's jobs, newest first, at most `limit` (5 for <= 0). "list
  // pitr_jobs by database: %w", "scan pitr_job: %w".
  Result<std::vector<Job>> ListJobsByDatabase(const Context& ctx, int limit, const UUID& tenant,
                                              const UUID& database) const;
  // The tenant's oldest pending real restore the agent may run (its
  // database unassigned or bound to `agentID`; an empty id only unassigned
  // ones), now running and claimed by `agentID`. Pending jobs whose
  // database was deleted end as failed "database deleted" in the same
  // statement and are never handed out. ErrNoRows when there is none.
  // The job keeps `token` (empty: none); a claim of `agentID` with the
  // token of a restore it still runs is handed that restore again and
  // nothing new, since its first answer never arrived.
  Result<Job> ClaimJob(const Context& ctx, std::string_view agentID, const UUID& tenant,
                       std::string_view token = "") const;
  // Records the outcome of a running job claimed by `agentID`. "complete
  // pitr_job: %w"; ErrJobNotRunning when nothing changed.
  Status CompleteRunningJob(const Context& ctx, std::string_view status, std::string_view message,
                            std::string_view agentID, const UUID& tenant, const UUID& id) const;
  // Whether `agentID` (not empty) holds the claim of a running restore of
  // the database, or of one that starts from the base backup: what lets it
  // read their WAL and bytes. "check pitr_job claim: %w".
  Result<bool> ClaimsDatabase(const Context& ctx, std::string_view agentID, const UUID& tenant,
                              const UUID& database) const;
  Result<bool> ClaimsBasebackup(const Context& ctx, std::string_view agentID, const UUID& tenant,
                                const UUID& basebackup) const;

 private:
  // `column` is "database_id" or "basebackup_id", never input.
  Result<bool> runningClaim(const Context& ctx, std::string_view column, std::string_view agentID, const UUID& tenant,
                            const UUID& id) const;

  mutable platform::pg::Pool pool_;
};

inline Store NewStore(platform::pg::Pool pool) { return Store(std::move(pool)); }

}  // namespace pellomar::pitr
