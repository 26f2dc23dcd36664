// BasebackupIngest: the start and the completion of a base-backup job of
// either engine (a PostgreSQL base backup, a MySQL or MariaDB base dump),
// the job queue and the report in the engine's drivers.
//
// A job is started only for the caller's database (bound to the calling
// agent) of the engine, and only while none of its jobs is active. A
// completion is taken only from the claimant of an uploading job; a
// success only with a report the engine finds plausible and once the
// artifact lies on the tenant's active target as the report says (its
// encrypted parts, or one file or object: a plain one of the reported
// size, a sealed one only there). Anything refused leaves the job
// uploading, so the agent can report again.
//
// Failures carry the sentinels below or those of ingest.hpp
// (ErrDatabaseNotFound, ErrWrongEngine, ErrTargetLookup, ErrNoTarget,
// ErrTargetIncomplete); a refusal's words are in the error's message.
//
// The use case holds a store and a function, both safe to share; any
// number of requests use one at once. A BasebackupReport is one request's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/archiveingest/ingest.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"

namespace pellomar::archiveingest {

// A job of the database is active (pending or uploading); the message is
// the engine's own text.
inline constexpr Sentinel ErrBasebackupBusy{"basebackup: a job is active", Code::AlreadyExists};
inline constexpr Sentinel ErrBasebackupBusyCheck{"basebackup: could not check existing jobs"};
inline constexpr Sentinel ErrBasebackupCreate{"basebackup: could not create the job"};
inline constexpr Sentinel ErrJobNotFound{"basebackup: job not found", Code::NotFound};
inline constexpr Sentinel ErrJobLookup{"basebackup: job lookup failed"};
// The job is not uploading or the caller is not its claimant.
inline constexpr Sentinel ErrJobNotClaimed{"basebackup: job not uploading or not claimed", Code::FailedPrecondition};
// The report itself is not one a success can be recorded from; the
// message says why.
inline constexpr Sentinel ErrReportRefused{"basebackup: report refused", Code::InvalidArgument};
inline constexpr Sentinel ErrArtifactMissing{"basebackup: artifact missing or of another size",
                                             Code::FailedPrecondition};
inline constexpr Sentinel ErrArtifactCheck{"basebackup: could not check the artifact"};
// Recording the outcome failed; ErrRelease for a failure handed back.
inline constexpr Sentinel ErrFinalize{"basebackup: could not record the outcome"};
inline constexpr Sentinel ErrRelease{"basebackup: could not hand the job back"};

// A job as the start and the completion read it.
struct BasebackupJobState {
  UUID ID, DatabaseID;
  std::string Status;
  std::string Claimant;  // empty: not claimed
};

// An engine's base-backup job queue.
class BasebackupJobs {
 public:
  virtual ~BasebackupJobs() = default;
  virtual bool servesEngine(std::string_view engine) const = 0;
  virtual Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const = 0;
  // The new job; ErrBasebackupBusy when the queue's own rule refuses it
  // (two starts at once), anything else as the store fails.
  virtual Result<BasebackupJobState> Create(const Context& ctx, const UUID& tenant, const UUID& database) const = 0;
  // ErrJobNotFound for a job the tenant does not have.
  virtual Result<BasebackupJobState> Get(const Context& ctx, const UUID& tenant, const UUID& id) const = 0;
  // The key of the job's artifact on the target.
  virtual std::string ArtifactKey(const UUID& tenant, const BasebackupJobState& job) const = 0;
};

// One report of a job's outcome, as the engine reads it.
class BasebackupReport {
 public:
  virtual ~BasebackupReport() = default;
  // Refuses (ErrReportRefused) what no job could be completed with.
  virtual Status Refuse() const = 0;
  virtual bool Success() const = 0;
  // Whether the artifact stored under `key` is the one the report tells
  // of.
  virtual Result<bool> Matches(const Context& ctx, const storage::ArtifactStore& store,
                               const std::string& key) const = 0;
  // Records the outcome for the claimant `agent`; the job's new status.
  // ErrJobNotClaimed when the job moved on since it was read, ErrFinalize
  // or ErrRelease otherwise.
  virtual Result<std::string> Record(const Context& ctx, const UUID& tenant, const UUID& id,
                                     std::string_view agent) const = 0;
};

class BasebackupIngest {
 public:
  BasebackupIngest(const authifadapter::DatabaseStore& databases, const authifadapter::StorageTargetStore& targets,
                   std::function<platform::http::OutboundGuard()> transport)
      : databases_(databases), targets_(targets), stores_(std::move(transport)) {}

  // A new job for the caller's `database`.
  Result<BasebackupJobState> Start(const Context& ctx, const BasebackupJobs& jobs, const UUID& tenant,
                                   std::string_view agent, const UUID& database) const;
  // The report of job `id` by `agent`; the job's new status.
  Result<std::string> Complete(const Context& ctx, const BasebackupJobs& jobs, const UUID& tenant,
                               std::string_view agent, const UUID& id, const BasebackupReport& report) const;

 private:
  const authifadapter::DatabaseStore& databases_;
  const authifadapter::StorageTargetStore& targets_;
  authifadapter::ArtifactStores stores_;
};

}  // namespace pellomar::archiveingest
