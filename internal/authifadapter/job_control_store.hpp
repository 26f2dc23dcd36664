// JobControlStore: `job_control`, the operators' wishes for queued and
// running jobs (cancel, pause, priority), one row per job, keyed by the
// job type label and the job's id in its own table, and the four job
// controls over it: cancel, pause, resume, retry. Only a cancel of a job no
// agent has picked up yet changes the job's own row (to "cancelled"); an
// agent stops or pauses a job it runs when its heartbeat brings the flag.
// Each step is one statement on the pool: the guarded status update and the
// job tables' partial unique indexes settle races. The contract every store
// keeps is in store.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrJobNotFound{"job control: job not found", Code::NotFound};
inline constexpr Sentinel ErrJobAlreadyFinished{"job control: job already completed or failed",
                                                Code::FailedPrecondition};
inline constexpr Sentinel ErrJobNotPausable{"job control: job type is not pausable", Code::FailedPrecondition};
inline constexpr Sentinel ErrUnknownJobType{"job control: unknown job type", Code::InvalidArgument};
inline constexpr Sentinel ErrJobNotRetryable{"job control: job is not in a retryable state", Code::FailedPrecondition};
inline constexpr Sentinel ErrJobNotCancellable{"job control: job is not in a cancellable state",
                                               Code::FailedPrecondition};

// The status a retried drill answers with: it waits for a second
// administrator's approval, and its JobID is the approval request's.
inline constexpr std::string_view kRetryApprovalRequired = "approval_required";

// A job's own status and the database it belongs to (none when that is
// gone), as the controls and the scope checks read them.
struct JobStatusRef {
  std::string Status;
  std::optional<UUID> DatabaseID;
};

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
  explicit JobControlStore(pg::Pool pool) : pool_(pool), triggers_(pool), approvals_(pool) {}

  // The tenant's controls with cancel or pause set, or written within the
  // last 10 minutes (so a resume, which clears both flags, still reaches the
  // agent), of the jobs the agent `agent` has claimed (on-demand backups by
  // backup_requests.claimed_by, drills by drill_runs.claimed_by, running
  // restores into a new database by restore_to_db_jobs.claimed_by, running
  // point-in-time restores by pitr_jobs.claimed_by), in no
  // defined order: an agent learns of its own
  // jobs only, and a heartbeat answer stays small. Errors "active job
  // controls: %w", "scan job control: %w".
  Result<std::vector<JobControl>> ActiveJobControls(const Context& ctx, const UUID& tenant,
                                                    std::string_view agent) const;

  // The control of one job, or none when it has no row. "get job control:
  // %w".
  Result<std::optional<JobControl>> GetJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                  const UUID& job) const;
  // Deletes the control of one job; deleting nothing is no error. "clear
  // job control: %w".
  Status ClearJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const;

  // Writes the control of one job (the key's row is overwritten, last
  // writer wins); an empty priority is stored as "normal". "upsert job
  // control: %w".
  Status UpsertJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job,
                          bool cancel, bool paused, std::string_view priority) const;
  // Every control of the tenant, in no defined order. "all job controls:
  // %w", "scan job control: %w".
  Result<std::vector<JobControl>> AllJobControls(const Context& ctx, const UUID& tenant) const;

  // The job types that can be controlled are "Backup", "Backup-Now",
  // "Drill", "Basebackup", "PITR-Restore", "MySQL-PITR" and
  // "Restore-to-DB"; any other is ErrUnknownJobType ("%w: %s"). A job of
  // another tenant is ErrJobNotFound.

  // Cancels a job in a cancellable status (else ErrJobNotCancellable,
  // "%w: status=%s"): the control row gets cancel (pause and priority
  // reset), then a "pending" or "queued" job itself becomes "cancelled";
  // ErrJobNotFound when it left those statuses in between (the row stays).
  Status CancelJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const;
  // Pauses an on-demand backup request that is not finished: the type test
  // comes first (ErrJobNotPausable, "%w: %s"), then the status
  // (ErrJobAlreadyFinished, "%w: status=%s"); the priority is kept.
  Status PauseJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const;
  // Clears the pause of a job that is not finished (ErrJobAlreadyFinished),
  // keeping its cancel flag and priority; a job without a row gets one with
  // both flags false.
  Status ResumeJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const;
  // Creates a new job for one in "failed", "cancelled" or "timed_out"
  // (else ErrJobNotRetryable, "%w: status=%s"; other types than "Backup",
  // "Backup-Now", "Drill": "%w: type=%s"); the old one stays. A backup is
  // retried through TriggerBackupNow, a request by a new pending request of
  // its database name (ErrTriggerBackupRequestPending while one exists;
  // neither lifecycle nor agent is checked), both with `requestedBy`. A
  // drill, like every drill an operator asks for, needs a second
  // administrator: it files a "drill" approval request of the database,
  // with the user whose id `requestedBy` is as requester, and answers
  // kRetryApprovalRequired with the request's id; ErrJobNotFound when the
  // drill's database is gone.
  Result<TriggerResult> RetryJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job,
                                 std::string_view requestedBy) const;

  // The stored cancel flag (false without a row). "is job cancelled: %w".
  Result<bool> IsJobCancelled(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const;
  // Whether the job's own status is "cancelled"; a missing job is false.
  Result<bool> IsJobCancelledByStatus(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                      const UUID& job) const;
  // The job's own status and database. ErrJobNotFound (bare) for no row,
  // ErrUnknownJobType, "lookup job status: %w".
  Result<JobStatusRef> lookupJobStatus(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                       const UUID& job) const;

 private:
  // Overwrites the job's status while it still has one its type lets a
  // cancel overwrite; ErrJobNotFound when no row changed. "update job
  // status: %w", "unsupported job type for status update: %s".
  Status updateJobStatus(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job,
                         std::string_view status) const;
  Result<TriggerResult> retryRegularBackup(const Context& ctx, const UUID& tenant, const UUID& job,
                                           std::string_view requestedBy) const;
  Result<TriggerResult> retryBackupRequest(const Context& ctx, const UUID& tenant, const UUID& job,
                                           std::string_view requestedBy) const;
  Result<TriggerResult> retryDrill(const Context& ctx, const UUID& tenant, const UUID& job,
                                   std::string_view requestedBy) const;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  JobTriggerStore triggers_;
  ApprovalStore approvals_;
};

}  // namespace pellomar::authifadapter
