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
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::platform::json {
class Writer;
}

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

// The job's JSON form, the token API's list entry: every field under its
// column's name, the optional ones left out when absent (a present 0 is
// written), times as RFC 3339 with fractional seconds, the claimant left
// out.
void writeJobJSON(platform::json::Writer& j, const Job& job);

// A backup as the restore checks read it.
struct BackupCheck {
  UUID ID;
  std::optional<UUID> DatabaseID;
  std::string Status;
  std::string PrunedAt;  // text; empty while the artifact exists
  std::string EngineUsed;
  std::string EngineVersion;
};

// The newest restorable backup of a database (status "success", not
// pruned, newest by completion, else start, else creation).
struct RestorableBackup {
  UUID ID;
  std::string EngineVersion;
  std::string RowCountManifest;  // as stored; empty when none
};

inline constexpr Sentinel ErrJobNotRunning{"restore_to_db job not found, not owned by tenant, or not in running state",
                                           platform::base::Code::FailedPrecondition};
// What a missing row means to the callers of each read; the error's cause
// is pg::ErrNoRows.
inline constexpr Sentinel ErrNoJobToClaim{"no restore_to_db job to hand out", platform::base::Code::NotFound};
inline constexpr Sentinel ErrJobNotFound{"restore_to_db job not found", platform::base::Code::NotFound};
inline constexpr Sentinel ErrBackupNotFound{"backup not found", platform::base::Code::NotFound};

// The job type of restores into a new database in job_control.
inline constexpr std::string_view kJobType = "Restore-to-DB";

class Store {
 public:
  // `clock` stamps the jobs Create makes; it must outlive the store.
  explicit Store(platform::pg::Pool pool, const Clock& clock = real_clock()) : pool_(std::move(pool)), clock_(&clock) {}

  // Stores `job` as a new pending job: a fresh random id, both times from
  // one reading of the clock, and tenant, database id and name, engine,
  // target name and backup id as given; returns it so. A target name that
  // a waiting, running or successful job of the tenant holds fails with
  // pg::ErrUniqueViolation inside. "insert restore_to_db_job: %w".
  Result<Job> Create(const Context& ctx, Job job) const;
  // The tenant's newest jobs, at most `limit` (20 when 0 or less); with
  // `databases`, the newest of those databases only, so that a member's
  // scope narrows the list before it is cut. "list
  // restore_to_db_jobs: %w", "scan restore_to_db_job: %w".
  Result<std::vector<Job>> List(const Context& ctx, const UUID& tenant, int limit,
                                const std::optional<std::vector<UUID>>& databases = std::nullopt) const;
  // Whether a pending or running job of the tenant has exactly this target
  // name (letter case counts). "check active restore_to_db_job: %w".
  Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, std::string_view target) const;
  // The same for a successful job. "check successful restore_to_db_job: %w".
  Result<bool> HasSuccessfulTarget(const Context& ctx, const UUID& tenant, std::string_view target) const;

  // The tenant's backup `backup`; one of another tenant is none like an
  // unknown one: ErrBackupNotFound; other errors unchanged.
  Result<BackupCheck> GetBackup(const Context& ctx, const UUID& tenant, const UUID& backup) const;
  // The newest restorable backup of the tenant's database; none without an
  // error when there is none; errors unchanged.
  Result<std::optional<RestorableBackup>> NewestRestorableBackup(const Context& ctx, const UUID& tenant,
                                                                 const UUID& database) const;

  // Hands out the oldest pending job of the tenant that the agent `agent`
  // may run and marks it running, claimed by `agent`: a job of a database
  // of the tenant (joined by database_id; a job without one, or whose
  // database row is gone, is never handed out) that is bound to this agent
  // or to no agent (only to no agent when `agent` is empty). Nothing to
  // hand out: ErrNoJobToClaim; other errors unchanged. The job
  // keeps `token` (empty: none); a claim of `agent` with the token of a job
  // it still runs is handed that job again and nothing new, since its
  // first answer never arrived.
  Result<ClaimedJob> Claim(const Context& ctx, const UUID& tenant, std::string_view agent,
                           std::string_view token = "") const;
  // Claim's statement ($1 the tenant, $2 the agent, $3 the token), for
  // measuring it alone.
  static const char* claimStatement();

  // Ends the running job `job` of the tenant that `agent` claimed with
  // `status` ("success" or "failed"), the error text and the counts (NULL
  // where absent), and deletes the job's control row. No such running job
  // of this claimant: ErrJobNotRunning. "complete restore_to_db_job: %w".
  Status Complete(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agent,
                  std::string_view status, std::string_view errorMessage, std::optional<int32_t> tableCount,
                  std::optional<int64_t> totalRows) const;

  // The tenant's job `job`; none: ErrJobNotFound; other errors unchanged.
  Result<Job> Get(const Context& ctx, const UUID& tenant, const UUID& job) const;

 private:
  mutable platform::pg::Pool pool_;
  const Clock* clock_;
};

}  // namespace pellomar::restoretodb
