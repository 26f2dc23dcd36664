// RestoreRequests: the console's point-in-time restore request, for every
// engine that has one. A request names a database and a target time; it is
// stored only once the console's own indexes prove the target reachable
// (inside the restore window, held by an archived log file, after a base
// backup whose log runs unbroken to it), and a real restore also needs the
// database's exact name and no other active restore of it. A dry run is
// stored as finished at once and never reaches an agent. The agent that
// claims a restore gets the base backup its request proved, and only the
// claimant settles it.
//
// What differs between the engines is the archive: PostgreSQL keeps WAL
// segments (LSNs, timelines), MySQL and MariaDB keep binlog files (file
// sequence, GTIDs). Each is an engineDriver; the steps around them (the
// target's text, the confirmation, the order of the answers) are the same
// for both and live here once.
//
// This sits in its own folder rather than in internal/pitr or
// internal/mysqlpitr: it joins the two (internal/pitr is also the agent's,
// which has no business with requests), and the console's handlers are its
// only callers.
//
// Failures are the sentinels below, each with a code: InvalidArgument for
// what the caller sent, FailedPrecondition for a target the archive cannot
// reach, AlreadyExists for a second active restore; a failed read keeps
// the driver's cause (and its code) behind a sentinel without one.
// A refusal's requestDetail carries what the caller's words need (the window, the
// archive's reason).
//
// The object holds store handles only; it is safe to use from any number of
// threads at once and cheap to copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/pitr/store.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::pitrrequest {

using platform::base::Code;
using platform::base::Context;
using platform::base::Result;
using platform::base::Sentinel;
using platform::base::Status;
using platform::base::TimePoint;
using platform::id::UUID;

enum class Engine { PostgreSQL, MySQL };
// "postgresql"; "mysql" and "mariadb"; none for any other stored engine.
std::optional<Engine> engineOf(std::string_view stored);

// What the caller sent.
inline constexpr Sentinel ErrTargetMissing{"restore request: target time missing", Code::InvalidArgument};
inline constexpr Sentinel ErrTargetInvalid{"restore request: target time is not RFC 3339 with a zone",
                                           Code::InvalidArgument};
inline constexpr Sentinel ErrConfirmMismatch{"restore request: confirmation does not name the database",
                                             Code::InvalidArgument};
// The database's engine has no point-in-time restore.
inline constexpr Sentinel ErrEngineUnsupported{"restore request: engine has no point-in-time restore",
                                               Code::FailedPrecondition};
// A target the archive cannot reach, in the order they are checked.
inline constexpr Sentinel ErrNoWindow{"restore request: no restore window", Code::FailedPrecondition};
inline constexpr Sentinel ErrOutsideWindow{"restore request: target outside the restore window",
                                           Code::FailedPrecondition};
inline constexpr Sentinel ErrNoArchive{"restore request: no archived log files", Code::FailedPrecondition};
inline constexpr Sentinel ErrNoCoveringFile{"restore request: no archived log file holds the target",
                                            Code::FailedPrecondition};
inline constexpr Sentinel ErrNoBasebackup{"restore request: no base backup before the target",
                                          Code::FailedPrecondition};
inline constexpr Sentinel ErrBasebackupWithoutCoordinate{
    "restore request: base backup without a start coordinate (LSN or GTID set)", Code::FailedPrecondition};
inline constexpr Sentinel ErrBadCoordinate{"restore request: base backup coordinate does not parse",
                                           Code::FailedPrecondition};
inline constexpr Sentinel ErrLogGap{"restore request: log gap between base backup and target",
                                    Code::FailedPrecondition};
inline constexpr Sentinel ErrGTIDGap{"restore request: GTID gap between base backup and target",
                                     Code::FailedPrecondition};
// A real restore while the database has a pending or running one.
inline constexpr Sentinel ErrRestoreActive{"restore request: a restore of the database is pending or running",
                                           Code::AlreadyExists};
// Reads and writes that failed; the cause is kept.
inline constexpr Sentinel ErrWindowFailed{"restore request: restore window could not be computed"};
inline constexpr Sentinel ErrArchiveListFailed{"restore request: archived log files could not be listed"};
inline constexpr Sentinel ErrFileLookupFailed{"restore request: log file lookup failed"};
inline constexpr Sentinel ErrBasebackupLookupFailed{"restore request: base backup lookup failed"};
inline constexpr Sentinel ErrJobCreateFailed{"restore request: job could not be stored"};

// What a refusal's words need: the window a target missed (ErrOutsideWindow),
// the archive's own reason for no window (ErrNoWindow; may be empty), or
// the first missing file or transaction (the gaps, ErrBadCoordinate).
struct Refusal {
  TimePoint WindowStart{}, WindowEnd{};
  std::string Text;
};
struct requestDetail final : platform::base::ErrorDetail {
  explicit requestDetail(Refusal r) : What(std::move(r)) {}
  Refusal What;
};
// The refusal's words of `err`; empty ones when it carries none.
Refusal refusalOf(const Error& err);

// The span of time a database can be restored to, or the archive's reason
// there is none (both times then zero; the reason may be empty).
struct Window {
  TimePoint Start{}, End{};
  std::string Reason;
  bool ok() const { return Start != TimePoint{} && End != TimePoint{}; }
};

struct Request {
  UUID Tenant, Database;
  std::string DatabaseName;
  Engine engine = Engine::PostgreSQL;
  // As sent; `Lenient` (the PITR page) counts a blank target or a blank
  // around the confirmation as absent; otherwise they are taken as they
  // stand.
  std::string TargetTime;
  std::string Confirm;
  bool DryRun = true;
  bool Lenient = false;
  // An agent's own request is held to the archive alone, as agents have
  // always been: no window, the base backup looked up before the file
  // that holds the target, and no confirmation (no person sends it).
  bool ArchiveOnly = false;
};

// What a request proved and stored.
struct Requested {
  Engine engine = Engine::PostgreSQL;
  UUID JobID;
  std::string Status;  // "pending" or "dry_run_complete"
  TimePoint TargetTime{};
  bool DryRun = true;
  UUID BasebackupID;
  // The archived files after the target, which a replay to it never reads.
  int64_t FilesAfter = 0;
  // PostgreSQL: the segment that holds the target, its LSNs, the rows
  // estimated lost; whether that segment was read to its last transaction
  // and that one ends after the target (so it is skipped in part too).
  std::string WALSegment, LSNStart, LSNEnd;
  int64_t EstimatedRowsLost = 0;
  bool SkipsWithinCovering = false;
  // MySQL and MariaDB: the base backup's executed GTID set.
  std::string BaseGTIDExecuted;
};

// One engine's archive and jobs; see the file's head.
class engineDriver {
 public:
  virtual ~engineDriver() = default;
  // ErrWindowFailed.
  virtual Result<Window> RestoreWindow(const Context& ctx, const UUID& tenant, const UUID& database) const = 0;
  // The target's proof, from the window check on: every refusal and
  // failure above but the caller's and ErrRestoreActive. The result has
  // no job yet.
  virtual Result<Requested> Admit(const Context& ctx, const UUID& tenant, const UUID& database, TimePoint target,
                                  bool archiveOnly) const = 0;
  // Stores the admitted job for `req`, filling its id and status.
  // ErrRestoreActive, ErrJobCreateFailed.
  virtual Status Create(const Context& ctx, const Request& req, Requested& admitted) const = 0;
  // Whether `agentID` holds the claim of a running restore of the
  // database.
  virtual Result<bool> ClaimsDatabase(const Context& ctx, const UUID& tenant, const UUID& database,
                                      std::string_view agentID) const = 0;
  // Ends a running restore claimed by `agentID` with "success" or
  // "failed". The stores' not-running sentinel (FailedPrecondition).
  virtual Status Settle(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agentID,
                        std::string_view outcome, std::string_view errorText) const = 0;
};

// A PostgreSQL restore handed to an agent: the job, the base backup it
// starts from, and the end of the chain to replay to when the target lies
// at or after the chain's newest transaction ("" otherwise).
struct ClaimedPostgreSQL {
  pitr::Job Job;
  pitr::Basebackup Basebackup;
  std::string ArchiveEndLSN;
};
// The claim's refusals: the job's base backup is gone or no longer
// uploaded, or could not be read; the job then ends as failed.
inline constexpr Sentinel ErrBasebackupGone{"basebackup no longer available", Code::FailedPrecondition};
inline constexpr Sentinel ErrClaimBasebackupLookup{"basebackup lookup failed"};
inline constexpr Sentinel ErrClaimFailed{"restore claim failed"};

// The restore outcome a report stands for: its status text when it has one
// ("success" in any letter case is a success), else its flag.
std::string_view decideRestoreOutcome(std::string_view status, bool success);

class RestoreRequests {
 public:
  RestoreRequests(pitr::WALSegmentStore wal, pitr::BasebackupStore basebackups, pitr::Store jobs,
                  mysqlpitr::MySQLBinlogStore binlogs, mysqlpitr::MySQLBasebackupStore mysqlBasebackups,
                  mysqlpitr::MySQLRestoreJobStore mysqlJobs);

  // The window of the database for display; ErrWindowFailed.
  Result<Window> RestoreWindow(const Context& ctx, Engine engine, const UUID& tenant, const UUID& database) const;

  // Checks the request and stores its job: the target's text, the
  // engine's proof, then for a real restore the confirmation, then the
  // job.
  Result<Requested> Submit(const Context& ctx, const Request& req) const;

  // The tenant's oldest pending PostgreSQL restore the agent may run, now
  // claimed by it; none when there is none. ErrBasebackupGone,
  // ErrClaimBasebackupLookup (the job is failed with the sentinel's text),
  // ErrClaimFailed.
  Result<std::optional<ClaimedPostgreSQL>> ClaimPostgreSQL(const Context& ctx, const UUID& tenant,
                                                           std::string_view agentID, std::string_view token) const;
  // The same for MySQL and MariaDB: ErrBasebackupGone,
  // ErrClaimBasebackupLookup (the job is failed with the sentinel's text),
  // ErrClaimFailed.
  Result<std::optional<mysqlpitr::MySQLRestoreJob>> ClaimMySQL(const Context& ctx, const UUID& tenant,
                                                               std::string_view agentID, std::string_view token) const;

  // The claimant's report (see engineDriver::Settle); the outcome stored.
  Result<std::string> Settle(const Context& ctx, Engine engine, const UUID& tenant, const UUID& job,
                             std::string_view agentID, std::string_view statusText, bool success,
                             std::string_view errorText) const;
  Result<bool> ClaimsDatabase(const Context& ctx, Engine engine, const UUID& tenant, const UUID& database,
                              std::string_view agentID) const;

  // The database's newest PostgreSQL restore jobs, at most `limit`.
  Result<std::vector<pitr::Job>> RecentJobs(const Context& ctx, const UUID& tenant, const UUID& database,
                                            int limit) const;

  const engineDriver& driver(Engine engine) const;

 private:
  std::shared_ptr<const engineDriver> postgresql_, mysql_;
  pitr::WALSegmentStore wal_;
  pitr::BasebackupStore basebackups_;
  pitr::Store jobs_;
  mysqlpitr::MySQLBasebackupStore mysqlBasebackups_;
  mysqlpitr::MySQLRestoreJobStore mysqlJobs_;
};

// The use case over the stores of `pool`, for the composition root and
// for tests.
RestoreRequests NewRestoreRequests(const platform::pg::Pool& pool);

}  // namespace pellomar::pitrrequest
