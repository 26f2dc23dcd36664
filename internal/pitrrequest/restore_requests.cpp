/*
 * Takes a restore through its life: a request is checked and stored as a job, an agent claims the
 * job, and the agent's report settles it. Submit, Settle and the window and claim questions go
 * through the driver of the request's engine. Claiming talks to the job and base backup stores
 * directly, because each engine hands its agent something different. Refusals and failures travel
 * as errors marked with a Sentinel, and a refusal can carry details that refusalOf reads back.
 */
#include "internal/pitrrequest/restore_requests.hpp"

#include "internal/pitrrequest/drivers.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::pitrrequest {

namespace ptext = platform::text;

// The match is exact, so "MySQL" in capitals gives no engine. MariaDB shares the MySQL driver.
std::optional<Engine> engineOf(std::string_view stored) {
  if (stored == "postgresql") return Engine::PostgreSQL;
  if (stored == "mysql" || stored == "mariadb") return Engine::MySQL;
  return std::nullopt;
}

// A status text outweighs the flag: "SUCCESS" with false is a success, and "done" with true is a
// failure. Only an empty text lets the flag decide.
std::string_view decideRestoreOutcome(std::string_view status, bool success) {
  if (!status.empty()) return ptext::ascii_lower(status) == "success" ? pitr::kJobSuccess : pitr::kJobFailed;
  return success ? pitr::kJobSuccess : pitr::kJobFailed;
}

Error failed(const Sentinel& meaning, const Error& cause) {
  return Error::wrap(std::string(meaning.text) + ": " + cause.message(), cause, meaning);
}

Error createFailed(const Error& cause, const Sentinel& active) {
  // Here the store's own message goes out unchanged, whereas failed() puts the meaning's text
  // before it.
  if (is(cause, active)) return Error::wrap(cause.message(), cause, ErrRestoreActive);
  return failed(ErrJobCreateFailed, cause);
}

Error refused(const Sentinel& meaning, Refusal what) {
  return Error(meaning).with_detail(std::make_shared<const requestDetail>(std::move(what)));
}

// An error without details, such as a plain ErrNoArchive, gives an empty Refusal, so callers need
// not check first.
Refusal refusalOf(const Error& err) {
  const auto* d = as<requestDetail>(err);
  return d ? d->What : Refusal{};
}

// The PostgreSQL stores and the MySQL base backup and job stores are copied into the drivers and
// then moved into the members that claims use. Members are initialised in the order the class
// declares them, not in the order of this list, so the drivers must be declared before the stores,
// or they would copy from moved-from arguments. The binlog store is moved at once, as no member
// keeps it.
RestoreRequests::RestoreRequests(pitr::WALSegmentStore wal, pitr::BasebackupStore basebackups, pitr::Store jobs,
                                 mysqlpitr::MySQLBinlogStore binlogs, mysqlpitr::MySQLBasebackupStore mysqlBasebackups,
                                 mysqlpitr::MySQLRestoreJobStore mysqlJobs)
    : postgresql_(newPostgreSQLDriver(wal, basebackups, jobs)),
      mysql_(newMySQLDriver(std::move(binlogs), mysqlBasebackups, mysqlJobs)),
      wal_(std::move(wal)),
      basebackups_(std::move(basebackups)),
      jobs_(std::move(jobs)),
      mysqlBasebackups_(std::move(mysqlBasebackups)),
      mysqlJobs_(std::move(mysqlJobs)) {}

// Whatever is not PostgreSQL gets the MySQL driver, so a third engine needs a branch here.
const engineDriver& RestoreRequests::driver(Engine engine) const {
  return engine == Engine::PostgreSQL ? *postgresql_ : *mysql_;
}

Result<Window> RestoreRequests::RestoreWindow(const Context& ctx, Engine engine, const UUID& tenant,
                                              const UUID& database) const {
  return driver(engine).RestoreWindow(ctx, tenant, database);
}

// Nothing is stored until the time, the driver's checks and the confirmation have all passed. A
// wrong confirmation for an unreachable target is therefore reported as unreachable.
Result<Requested> RestoreRequests::Submit(const Context& ctx, const Request& req) const {
  // Blanks count as missing only where the caller is lenient; the time is
  // parsed as sent either way.
  if ((req.Lenient ? ptext::trim_space(req.TargetTime) : std::string_view(req.TargetTime)).empty()) {
    // A target of blanks ends here only for a lenient caller; for a strict one it goes on to the
    // parser.
    return Error(ErrTargetMissing);
  }
  auto target = ptext::parse_rfc3339(req.TargetTime);
  if (!target.ok()) return Error::wrap(std::string(ErrTargetInvalid.text), target.error(), ErrTargetInvalid);
  const engineDriver& d = driver(req.engine);
  PLM_ASSIGN_OR_RETURN(Requested admitted, d.Admit(ctx, req.Tenant, req.Database, *target, req.ArchiveOnly));
  // The typed name is asked for only when the request is neither a dry run nor archive-only. It
  // must equal the database name exactly, including case.
  if (!req.DryRun && !req.ArchiveOnly) {
    const std::string_view confirm = req.Lenient ? ptext::trim_space(req.Confirm) : std::string_view(req.Confirm);
    if (confirm != req.DatabaseName) return Error(ErrConfirmMismatch);
  }
  admitted.DryRun = req.DryRun;
  if (Status st = d.Create(ctx, req, admitted); !st.ok()) return st.error();
  return admitted;
}

// An empty optional means there was no job to claim, which is no error. Once a job is claimed, a
// base backup that cannot be used marks it failed before the error is returned. The result of that
// marking is dropped, so the caller sees the reason for the failure itself.
Result<std::optional<ClaimedPostgreSQL>> RestoreRequests::ClaimPostgreSQL(const Context& ctx, const UUID& tenant,
                                                                          std::string_view agentID,
                                                                          std::string_view token) const {
  auto job = jobs_.ClaimJob(ctx, agentID, tenant, token);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) return std::optional<ClaimedPostgreSQL>();
    return failed(ErrClaimFailed, job.error());
  }
  // The restore starts from the base backup its request checked, or not at
  // all: another one was never proved to reach the target.
  Result<pitr::Basebackup> bb = Error(platform::pg::ErrNoRows);
  // bb starts out as "no rows", so a job without a base backup ID ends like one whose base backup
  // is no longer there.
  if (job->BasebackupID) bb = basebackups_.GetByID(ctx, tenant, *job->BasebackupID);
  if (!bb.ok() && !is(bb.error(), platform::pg::ErrNoRows)) {
    (void)jobs_.UpdateStatus(ctx, pitr::kJobFailed, ErrClaimBasebackupLookup.text, tenant, job->ID);
    return failed(ErrClaimBasebackupLookup, bb.error());
  }
  // Being found is not enough: the status can have changed between the request and this claim.
  if (!bb.ok() || bb->Status != pitr::kBasebackupUploaded) {
    (void)jobs_.UpdateStatus(ctx, pitr::kJobFailed, ErrBasebackupGone.text, tenant, job->ID);
    return Error(ErrBasebackupGone);
  }
  ClaimedPostgreSQL c{.Job = std::move(*job), .Basebackup = std::move(*bb), .ArchiveEndLSN = ""};
  // A target at (or after) the newest transaction the chain from this base
  // backup holds has nothing after it to stop before: the agent replays the
  // chain as it stands now to its end, without a time target, and leaves
  // out whatever is archived after this claim. Without the list the agent
  // replays to the time, as agents that do not know the end do.
  if (c.Job.DatabaseID) {
    auto segments = wal_.ListSegmentsFromLSN(ctx, c.Basebackup.LSNEnd, tenant, *c.Job.DatabaseID);
    if (!segments.ok()) {
      log::printf("[pitr-restore-claim] ListSegmentsFromLSN (tenant=%s job=%s): %v", tenant.str(), c.Job.ID.str(),
                  segments.error());
    } else {
      // With the chain's latest transaction at 12:00, a target of 12:00 or later sends the chain's
      // end LSN, while 11:59 leaves ArchiveEndLSN empty and the agent stops by time.
      const pitr::chainReach reach = pitr::ChainReach(*segments, c.Basebackup.LSNEnd);
      if (reach.Latest && c.Job.TargetTime >= *reach.Latest) c.ArchiveEndLSN = pitr::formatLSN(reach.Reach);
    }
  }
  return std::optional<ClaimedPostgreSQL>(std::move(c));
}

Result<std::optional<mysqlpitr::MySQLRestoreJob>> RestoreRequests::ClaimMySQL(const Context& ctx, const UUID& tenant,
                                                                              std::string_view agentID,
                                                                              std::string_view token) const {
  // The agent ID and the token are both string views, so swapping them would still compile. The
  // PostgreSQL store takes the agent ID before the tenant, this one after it.
  auto job = mysqlJobs_.ClaimJob(ctx, tenant, agentID, token);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) return std::optional<mysqlpitr::MySQLRestoreJob>();
    return failed(ErrClaimFailed, job.error());
  }
  // As for PostgreSQL: the agent is handed the base backup the request
  // proved, or nothing to download at all.
  Result<mysqlpitr::MySQLBasebackup> bb = Error(platform::pg::ErrNoRows);
  // The base backup is read only to check that it is still usable; the agent is handed the job
  // alone.
  if (job->BasebackupID) bb = mysqlBasebackups_.GetByID(ctx, tenant, *job->BasebackupID);
  // Reads the job by reference, so it may only be called before the job is moved into the result
  // below.
  const auto failJob = [&](const Sentinel& why) {
    (void)mysqlJobs_.CompleteRunningJob(ctx, tenant, job->ID, agentID, pitr::kJobFailed, why.text);
  };
  if (!bb.ok() && !is(bb.error(), platform::pg::ErrNoRows)) {
    failJob(ErrClaimBasebackupLookup);
    return failed(ErrClaimBasebackupLookup, bb.error());
  }
  if (!bb.ok() || bb->Status != pitr::kBasebackupUploaded) {
    failJob(ErrBasebackupGone);
    return Error(ErrBasebackupGone);
  }
  return std::optional<mysqlpitr::MySQLRestoreJob>(std::move(*job));
}

// Returns the outcome that was recorded, which can differ from the text the agent sent: "done" is
// stored and returned as failed.
Result<std::string> RestoreRequests::Settle(const Context& ctx, Engine engine, const UUID& tenant, const UUID& job,
                                            std::string_view agentID, std::string_view statusText, bool success,
                                            std::string_view errorText) const {
  const std::string outcome(decideRestoreOutcome(statusText, success));
  if (Status st = driver(engine).Settle(ctx, tenant, job, agentID, outcome, errorText); !st.ok()) return st.error();
  return outcome;
}

Result<bool> RestoreRequests::ClaimsDatabase(const Context& ctx, Engine engine, const UUID& tenant,
                                             const UUID& database, std::string_view agentID) const {
  return driver(engine).ClaimsDatabase(ctx, tenant, database, agentID);
}

// Reads the PostgreSQL job store alone; jobs kept in the MySQL job store do not appear in this
// list.
Result<std::vector<pitr::Job>> RestoreRequests::RecentJobs(const Context& ctx, const UUID& tenant, const UUID& database,
                                                           int limit) const {
  return jobs_.ListJobsByDatabase(ctx, limit, tenant, database);
}

// All six stores are built on the one pool passed in.
RestoreRequests NewRestoreRequests(const platform::pg::Pool& pool) {
  return RestoreRequests(pitr::WALSegmentStore(pool), pitr::BasebackupStore(pool), pitr::Store(pool),
                         mysqlpitr::MySQLBinlogStore(pool), mysqlpitr::MySQLBasebackupStore(pool),
                         mysqlpitr::MySQLRestoreJobStore(pool));
}

}  // namespace pellomar::pitrrequest
