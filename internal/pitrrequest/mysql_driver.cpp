// The MySQL and MariaDB driver: a target is reachable when an archived
// binlog file holds it and the files from the newest uploaded base backup
// before it run on without a missing file or transaction.
#include "internal/pitrrequest/drivers.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::pitrrequest {

namespace {

using Failure = mysqlpitr::restoreChainProof::Failure;

// Keeps nothing between calls but its three stores. What Admit finds out travels in the Requested
// it returns, which the caller hands on to Create, so Create repeats none of the checks.
class mysqlDriver final : public engineDriver {
 public:
  mysqlDriver(mysqlpitr::MySQLBinlogStore binlogs, mysqlpitr::MySQLBasebackupStore bbs,
              mysqlpitr::MySQLRestoreJobStore jobs)
      : binlogs_(std::move(binlogs)), bbs_(std::move(bbs)), jobs_(std::move(jobs)) {}

  // A failed read is an error, but an archive that offers no window is a good result that carries
  // only a Reason. Admit turns that Reason into the text of ErrNoWindow.
  Result<Window> RestoreWindow(const Context& ctx, const UUID& tenant, const UUID& database) const override {
    auto w = binlogs_.RestoreWindow(ctx, tenant, database);
    if (!w.ok()) return failed(ErrWindowFailed, w.error());
    if (!w->ok()) return Window{.Reason = w->Reason};
    return Window{w->Start, w->End, ""};
  }

  // Goes from the cheap questions to the chain proof and returns at the first refusal: window,
  // archive, base backup and covering file, then the chain between them. With archiveOnly the
  // window is not asked for, so a target outside it is judged by the later checks alone.
  Result<Requested> Admit(const Context& ctx, const UUID& tenant, const UUID& database, TimePoint target,
                          bool archiveOnly) const override {
    if (!archiveOnly) {
      PLM_ASSIGN_OR_RETURN(const Window window, RestoreWindow(ctx, tenant, database));
      if (!window.ok()) return refused(ErrNoWindow, {.Text = window.Reason});
      // Both ends belong to the window: a target equal to Start or End goes on to the next check.
      if (target < window.Start || target > window.End) {
        return refused(ErrOutsideWindow, {.WindowStart = window.Start, .WindowEnd = window.End});
      }
    }
    auto any = binlogs_.HasSegments(ctx, tenant, database);
    if (!any.ok()) return failed(ErrArchiveListFailed, any.error());
    if (!*any) return Error(ErrNoArchive);
    // The two orders of the remaining look-ups each answer with the first
    // refusal their callers have always seen.
    Result<mysqlpitr::MySQLBasebackup> base = Error(ErrNoBasebackup);
    // The order shows when both look-ups would refuse. With neither a base backup nor a covering
    // file for the target, an archiveOnly caller gets ErrNoBasebackup and another caller gets
    // ErrNoCoveringFile. Exactly one of the two branches fills base, which holds an error until
    // then.
    if (archiveOnly) {
      PLM_ASSIGN_OR_RETURN(base, basebackupBefore(ctx, tenant, database, target));
    }
    PLM_ASSIGN_OR_RETURN(const std::optional<mysqlpitr::MySQLBinlogSegmentRecord> covering,
                         coveringFile(ctx, tenant, database, target));
    if (!archiveOnly) {
      PLM_ASSIGN_OR_RETURN(base, basebackupBefore(ctx, tenant, database, target));
    }
    // An empty covering file is a valid input here and stands for an archive without event times.
    const mysqlpitr::restoreChainProof proof =
        mysqlpitr::ProveRestoreChain(ctx, binlogs_, tenant, database, *base, covering);
    // There is no default, so a new Failure value needs its own case: an unmatched one would run
    // on to the admission below. The gaps and the bad coordinate carry the proof's Detail to the
    // caller as refusal text.
    switch (proof.Failed) {
      case Failure::None:
        break;
      case Failure::ListFailed:
        return failed(ErrArchiveListFailed, Error(proof.Detail));
      case Failure::NoFiles:
        return Error(ErrNoArchive);
      case Failure::BadCoordinate:
        return refused(ErrBadCoordinate, {.Text = proof.Detail});
      case Failure::BinlogGap:
        return refused(ErrLogGap, {.Text = proof.Detail});
      case Failure::GTIDGap:
        return refused(ErrGTIDGap, {.Text = proof.Detail});
    }
    Requested r;
    r.engine = Engine::MySQL;
    r.TargetTime = target;
    r.BasebackupID = base->ID;
    // Create stores this set with the job. It is not blank here, since basebackupBefore refuses a
    // base backup without one.
    r.BaseGTIDExecuted = base->GTIDExecuted;
    // A failed count only leaves the number out.
    if (auto after = binlogs_.CountSegmentsAfter(ctx, tenant, database, proof.Seqs.Target); after.ok()) {
      r.FilesAfter = *after;
    } else {
      log::printf("[pitr] mysql CountSegmentsAfter (tenant=%s db=%s): %v", tenant.str(), database.str(), after.error());
    }
    return r;
  }

  // Reads the admitted target, base backup and GTID set from a, then overwrites a with the job as
  // stored, so the caller answers with what the store holds and not with what was asked.
  // BasebackupID and FilesAfter keep the values from Admit. On failure a is left as it came.
  Status Create(const Context& ctx, const Request& req, Requested& a) const override {
    // A dry run is stored as already complete, while a real restore starts as pending.
    auto job = jobs_.CreateJob(ctx, {.TenantID = req.Tenant,
                                     .DatabaseID = req.Database,
                                     .DatabaseName = req.DatabaseName,
                                     .TargetTime = a.TargetTime,
                                     .BaseGTIDExecuted = a.BaseGTIDExecuted,
                                     .BasebackupID = a.BasebackupID,
                                     .DryRun = req.DryRun,
                                     .Status = req.DryRun ? "dry_run_complete" : "pending"});
    if (!job.ok()) return createFailed(job.error(), mysqlpitr::ErrMySQLRestoreJobActive);
    a.JobID = job->ID;
    a.Status = job->Status;
    a.TargetTime = job->TargetTime;
    a.DryRun = job->DryRun;
    a.BaseGTIDExecuted = job->BaseGTIDExecuted;
    return Status();
  }

  Result<bool> ClaimsDatabase(const Context& ctx, const UUID& tenant, const UUID& database,
                              std::string_view agentID) const override {
    return jobs_.HoldsRunningClaim(ctx, tenant, database, agentID);
  }

  // The outcome arrives already decided: RestoreRequests::Settle reduces the agent's report to one
  // of two job states before it calls this.
  Status Settle(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agentID,
                std::string_view outcome, std::string_view errorText) const override {
    return jobs_.CompleteRunningJob(ctx, tenant, job, agentID, outcome, errorText);
  }

 private:
  // The newest uploaded base backup completed at or before the target,
  // with the GTID set a replay starts from.
  Result<mysqlpitr::MySQLBasebackup> basebackupBefore(const Context& ctx, const UUID& tenant, const UUID& database,
                                                      TimePoint target) const {
    auto base = bbs_.LatestUploadedBeforeTime(ctx, tenant, database, target);
    if (!base.ok()) {
      // No row is an answer about the target, so the caller gets a refusal; other errors mean the
      // question could not be answered and keep their cause.
      if (is(base.error(), platform::pg::ErrNoRows)) return Error(ErrNoBasebackup);
      return failed(ErrBasebackupLookupFailed, base.error());
    }
    // A set of nothing but blanks counts as missing, because a replay would have no position to
    // start from.
    if (platform::text::trim_space(base->GTIDExecuted).empty()) return Error(ErrBasebackupWithoutCoordinate);
    return base;
  }
  // The file that holds the target; none when no file carries event
  // times, so that the chain proof takes the newest.
  Result<std::optional<mysqlpitr::MySQLBinlogSegmentRecord>> coveringFile(const Context& ctx, const UUID& tenant,
                                                                          const UUID& database,
                                                                          TimePoint target) const {
    // Three answers besides a failed read: the file found, a refusal when files carry event times
    // but none holds the target, and an empty optional when no times exist to judge by.
    auto found = binlogs_.FindSegmentForTime(ctx, tenant, database, target);
    if (!found.ok()) return failed(ErrFileLookupFailed, found.error());
    if (found->Covering) return std::move(found->Covering);
    // Asked only after the search found nothing, to tell a target that no file holds from an
    // archive that cannot say.
    auto timed = binlogs_.HasLastEventTimes(ctx, tenant, database);
    if (!timed.ok()) return failed(ErrArchiveListFailed, timed.error());
    if (*timed) return Error(ErrNoCoveringFile);
    return std::optional<mysqlpitr::MySQLBinlogSegmentRecord>();
  }

  mysqlpitr::MySQLBinlogStore binlogs_;
  mysqlpitr::MySQLBasebackupStore bbs_;
  mysqlpitr::MySQLRestoreJobStore jobs_;
};

}  // namespace

// The class is local to this source file, so callers get a driver only through this function and
// see it as a const engineDriver.
std::shared_ptr<const engineDriver> newMySQLDriver(mysqlpitr::MySQLBinlogStore binlogs,
                                                   mysqlpitr::MySQLBasebackupStore basebackups,
                                                   mysqlpitr::MySQLRestoreJobStore jobs) {
  return std::make_shared<mysqlDriver>(std::move(binlogs), std::move(basebackups), std::move(jobs));
}

}  // namespace pellomar::pitrrequest
