// The stores of MySQL and MariaDB point-in-time recovery: the queue of
// logical base-backup jobs (pending → uploading → uploaded or failed), the
// index of archived binlog files, and the restore jobs (pending → running
// → success or failed; dry runs are recorded as finished at once).
//
// Each operation is one statement (the time lookup two, the window a few
// over one snapshot) that names the tenant, with the status guard the operation expects, so a
// late, repeated or foreign report changes nothing. A database has at most
// one active base-backup job and one active real restore: partial unique
// indexes hold that even for two requests at once. A claimed job remembers
// its claimant, and only that agent may report on it.
//
// Claimable by an agent: a job whose database is bound to no agent (or is
// gone) goes to any agent of the tenant, one bound to an agent only to that
// agent; an empty agent id gets only the first kind.
//
// The stores hold the pool only; any number of requests use one at once.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/mysqlpitr/continuity.hpp"
#include "internal/mysqlpitr/records.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::mysqlpitr {

using platform::base::Context;

// Create while the database has an active job.
inline constexpr platform::base::Sentinel ErrMySQLBasebackupActive{
    "a MySQL basebackup job for this database is already pending or in progress", platform::base::Code::AlreadyExists};
// Complete on a job that is not uploading, not of the tenant or not
// claimed by the caller.
inline constexpr platform::base::Sentinel ErrMySQLBasebackupNotUploading{
    "mysql_pitr_basebackup not found, not owned by tenant, or not in uploading state",
    platform::base::Code::FailedPrecondition};
// CreateJob of a real restore while the database has an active one.
inline constexpr platform::base::Sentinel ErrMySQLRestoreJobActive{
    "a pending or running MySQL restore job already exists for this database", platform::base::Code::AlreadyExists};
// CompleteRunningJob that changed nothing.
inline constexpr platform::base::Sentinel ErrMySQLRestoreJobNotRunning{
    "mysql_pitr_restore_job not found, not owned by tenant, or not in running state",
    platform::base::Code::FailedPrecondition};

// The key provider that sealed an archived file or base dump at rest
// (kind and endpoint); empty when none is recorded.
struct MySQLArchiveSealer {
  std::string Provider;
  std::string Endpoint;
};

class MySQLBasebackupStore {
 public:
  explicit MySQLBasebackupStore(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // A pending "mysqldump" job. "insert mysql_pitr_basebackup: %w"
  // (ErrMySQLBasebackupActive through the wrap when one is active).
  Result<MySQLBasebackup> Create(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // The tenant's oldest pending job the agent may take, now uploading and
  // claimed by `agentID`; ErrNoRows when there is none. The job keeps
  // `token` (empty: none); a claim of `agentID` with the token of a job it
  // still uploads is handed that job again and nothing new, since its
  // first answer never arrived.
  Result<MySQLBasebackup> Claim(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                std::string_view token = "") const;
  // "check active mysql basebackup jobs: %w".
  Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // "get mysql_pitr_basebackup: %w" (ErrNoRows through the wrap).
  Result<MySQLBasebackup> GetByID(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // The agent that claimed the job ("" before a claim); "get
  // mysql_pitr_basebackup: %w".
  Result<std::string> ClaimedBy(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // The newest uploaded job completed at or before `t`; ErrNoRows.
  Result<MySQLBasebackup> LatestUploadedBeforeTime(const Context& ctx, const UUID& tenant, const UUID& database,
                                                   TimePoint t) const;
  // The oldest uploaded job; ErrNoRows.
  Result<MySQLBasebackup> OldestUploaded(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // Ends an uploading job claimed by `claimant` as uploaded (`success`) or
  // failed with the reported values. ErrMySQLBasebackupNotUploading,
  // "complete mysql_pitr_basebackup: %w".
  Status Complete(const Context& ctx, const UUID& tenant, const UUID& id, std::string_view claimant, bool success,
                  int64_t bytes, std::string_view gtidExecuted, std::string_view binlogFile, int64_t binlogPos,
                  std::string_view checksum, std::string_view errorText) const;
  // The provider that sealed the job's dump: recorded after its upload,
  // read back for its download (an unknown job has none). "record mysql
  // basebackup sealer: %w", "get mysql basebackup sealer: %w".
  Status RecordSealer(const Context& ctx, const UUID& tenant, const UUID& id, const MySQLArchiveSealer& sealer) const;
  Result<MySQLArchiveSealer> Sealer(const Context& ctx, const UUID& tenant, const UUID& id) const;

 private:
  mutable platform::pg::Pool pool_;
};

// The file holding a target time and the one after it.
struct segmentForTime {
  std::optional<MySQLBinlogSegmentRecord> Covering, Next;
};

class MySQLBinlogStore {
 public:
  explicit MySQLBinlogStore(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // Records an archived file; a name already indexed keeps its id,
  // file_seq, archived_at and created_at and takes the new size, key,
  // GTIDs and event times. "ingest mysql_binlog_segment: %w".
  Result<MySQLBinlogSegmentRecord> IngestSegment(const Context& ctx, const UUID& tenant, const UUID& database,
                                                 std::string_view name, int64_t fileSeq, std::string_view gtidFirst,
                                                 std::string_view gtidLast, int64_t size,
                                                 std::optional<TimePoint> firstEventAt,
                                                 std::optional<TimePoint> lastEventAt,
                                                 std::string_view storageKey) const;
  // The provider that sealed the indexed file of that name: recorded after
  // each upload of it, read back for its download (a file not indexed has
  // none). "record mysql binlog sealer: %w", "get mysql binlog sealer: %w".
  Status RecordSealer(const Context& ctx, const UUID& tenant, const UUID& database, std::string_view name,
                      const MySQLArchiveSealer& sealer) const;
  Result<MySQLArchiveSealer> Sealer(const Context& ctx, const UUID& tenant, const UUID& database,
                                    std::string_view name) const;
  // The indexed file of that name; none. "find mysql_binlog_segment: %w".
  Result<std::optional<MySQLBinlogSegmentRecord>> Find(const Context& ctx, const UUID& tenant, const UUID& database,
                                                       std::string_view name) const;
  // Every file of the database, file_seq ascending. "list
  // mysql_binlog_segments: %w", "scan mysql_binlog_segment: %w".
  Result<std::vector<MySQLBinlogSegmentRecord>> ListSegments(const Context& ctx, const UUID& tenant,
                                                             const UUID& database) const;
  // The files with file_seq at or above `fromSeq`, ascending.
  Result<std::vector<MySQLBinlogSegmentRecord>> ListSegmentsFromSeq(const Context& ctx, const UUID& tenant,
                                                                    const UUID& database, int64_t fromSeq) const;
  // The files a chain from `baseSeq` can use: from the last file at or
  // below it on (every file when none lies at or below it), ascending.
  Result<std::vector<MySQLBinlogSegmentRecord>> ListChainFrom(const Context& ctx, const UUID& tenant,
                                                              const UUID& database, int64_t baseSeq) const;
  // The files a proof from `baseSeq` to `targetSeq` reads: those of the
  // chain from `baseSeq` (ListChainFrom; every file without it) up to
  // `targetSeq` and the first one after it (every file on without it),
  // ascending. "list mysql_binlog_segments: %w", "scan
  // mysql_binlog_segment: %w".
  Result<std::vector<MySQLBinlogSegmentRecord>> ListChainBetween(const Context& ctx, const UUID& tenant,
                                                                 const UUID& database, std::optional<int64_t> baseSeq,
                                                                 std::optional<int64_t> targetSeq) const;
  // "check mysql_binlog_segments existence: %w".
  Result<bool> HasSegments(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // Whether any file of the database carries a last event time, from the
  // tallies. "check mysql_binlog_segments event times: %w".
  Result<bool> HasLastEventTimes(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // How many files lie above `seq`, from the tallies. "count
  // mysql_binlog_segments: %w".
  Result<int64_t> CountSegmentsAfter(const Context& ctx, const UUID& tenant, const UUID& database, int64_t seq) const;
  // The lowest file whose last event is at or after `t` (found down the
  // tallies), and the file after it. "find mysql binlog segment (covering): %w", "find mysql
  // binlog segment (next): %w".
  Result<segmentForTime> FindSegmentForTime(const Context& ctx, const UUID& tenant, const UUID& database,
                                            TimePoint t) const;
  // The files archived before `cutoff` that a cleanup may remove: with
  // `keepFromBaseSeq`, only those below the start file of a chain from it
  // (the last file at or below it). "prune mysql_binlog_segments: %w".
  Result<std::vector<MySQLBinlogSegmentRecord>> PruneCandidates(const Context& ctx, const UUID& tenant,
                                                                const UUID& database, TimePoint cutoff,
                                                                std::optional<int64_t> keepFromBaseSeq) const;
  // Deletes the rows of `ids` (those whose objects are gone) and returns
  // them. "prune mysql_binlog_segments: %w", "scan pruned
  // mysql_binlog_segment: %w".
  Result<std::vector<MySQLBinlogSegmentRecord>> PruneSegments(const Context& ctx, const UUID& tenant,
                                                              const UUID& database, std::span<const UUID> ids) const;
  // The database's window (ComputeMySQLPITRRestoreWindow) as of one
  // moment: where no two files share a file_seq, each usable base
  // backup's chain is walked over the tallies a bucket at a time; else
  // the files from the oldest usable base backup's start file on are
  // read. "list uploaded mysql_pitr_basebackups: %w", "scan
  // mysql_pitr_basebackup: %w", "read mysql binlog tallies: %w".
  Result<MySQLRestoreWindow> RestoreWindow(const Context& ctx, const UUID& tenant, const UUID& database) const;

 private:
  Result<std::vector<MySQLBinlogSegmentRecord>> collect(const Context& ctx, std::string_view sql,
                                                        std::span<const platform::pg::Param> params,
                                                        std::string_view what, std::string_view scanWhat) const;
  mutable platform::pg::Pool pool_;
};

class MySQLRestoreJobStore {
 public:
  explicit MySQLRestoreJobStore(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // Stores `job` with a new id, one clock reading as its creation and
  // update time and "pending" for an empty status; the stored record.
  // "insert mysql_pitr_restore_job: %w" (ErrMySQLRestoreJobActive through
  // the wrap for a second active real restore).
  Result<MySQLRestoreJob> CreateJob(const Context& ctx, MySQLRestoreJob job) const;
  // The tenant's oldest pending real restore the agent may carry out, now
  // running and claimed by `agentID`; ErrNoRows when there is none. The
  // job keeps `token` (empty: none); a claim of `agentID` with the token of
  // a job it still runs is handed that job again and nothing new, since its
  // first answer never arrived.
  Result<MySQLRestoreJob> ClaimJob(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                   std::string_view token = "") const;
  // Ends a running job that `agentID` claimed with `status` and
  // `errorText`. ErrMySQLRestoreJobNotRunning, "complete
  // mysql_pitr_restore_job: %w".
  Status CompleteRunningJob(const Context& ctx, const UUID& tenant, const UUID& id, std::string_view agentID,
                            std::string_view status, std::string_view errorText) const;
  // Whether `agentID` (not empty) holds a running restore of the database.
  // "check running mysql restore claim: %w".
  Result<bool> HoldsRunningClaim(const Context& ctx, const UUID& tenant, const UUID& database,
                                 std::string_view agentID) const;

 private:
  mutable platform::pg::Pool pool_;
};

// The proof of a restore from `base` to the target held by `covering`
// (none: the newest file), over the files from the base's start file
// (the lowest when the base names no binlog file) up to the covering one
// and the first after it, the last the proofs look at: the sequences, or
// the first reason it fails with its text.
struct restoreChainProof {
  enum class Failure { None, ListFailed, NoFiles, BadCoordinate, BinlogGap, GTIDGap };
  Failure Failed = Failure::None;
  std::string Detail;  // the failure's text
  restoreSequences Seqs;
};
restoreChainProof ProveRestoreChain(const Context& ctx, const MySQLBinlogStore& store, const UUID& tenant,
                                    const UUID& database, const MySQLBasebackup& base,
                                    const std::optional<MySQLBinlogSegmentRecord>& covering);

}  // namespace pellomar::mysqlpitr
