// The PostgreSQL driver: a target is reachable when a segment can stop a
// replay at it and an uploaded base backup completed before it has an
// unbroken chain of WAL from its end LSN to that segment's end.
#include "internal/pitrrequest/drivers.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::pitrrequest {

namespace {

// A replay to the target is estimated to lose this many rows per segment it
// leaves out.
constexpr int64_t kRowsPerSegment = 1000;

// What the checks establish for a target they admit, and the count of the
// segments after it when it came with them.
struct admitted {
  pitr::WALSegmentRecord covering;
  pitr::Basebackup bb;
  std::optional<int64_t> after;
};

class postgresqlDriver final : public engineDriver {
 public:
  postgresqlDriver(pitr::WALSegmentStore wal, pitr::BasebackupStore bbs, pitr::Store jobs)
      : wal_(std::move(wal)), bbs_(std::move(bbs)), jobs_(std::move(jobs)) {}

  Result<Window> RestoreWindow(const Context& ctx, const UUID& tenant, const UUID& database) const override {
    auto w = wal_.RestoreWindow(ctx, tenant, database);
    if (!w.ok()) return failed(ErrWindowFailed, w.error());
    if (w->IsZero()) return Window{.Reason = w->Reason};
    return Window{w->Start, w->End, w->Reason};
  }

  Result<Requested> Admit(const Context& ctx, const UUID& tenant, const UUID& database, TimePoint target,
                          bool archiveOnly) const override {
    std::optional<admitted> ok = admitQuickly(ctx, tenant, database, target);
    if (!ok) {
      auto full = admitInFull(ctx, tenant, database, target, archiveOnly);
      if (!full.ok()) return full.error();
      ok = std::move(*full);
    }
    int64_t after = 0;
    if (ok->after) {
      after = *ok->after;
    } else if (auto n = wal_.CountSegmentsAfter(ctx, target, tenant, database); n.ok()) {
      // A failed count only leaves the estimate out.
      after = *n;
    }
    const pitr::WALSegmentRecord& c = ok->covering;
    Requested r;
    r.engine = Engine::PostgreSQL;
    r.TargetTime = target;
    r.BasebackupID = ok->bb.ID;
    r.FilesAfter = after;
    r.WALSegment = c.SegmentName;
    r.LSNStart = c.LSNStartHex();
    r.LSNEnd = c.LSNEndHex();
    r.EstimatedRowsLost = after > 0 ? kRowsPerSegment * after : 0;
    // No later segment, but the covering one was read to its last
    // transaction, which ends after the target: that one is skipped in
    // part, so this is no restore to the newest position.
    r.SkipsWithinCovering = c.XactScanned && c.LastXactAt && *c.LastXactAt > target;
    return r;
  }

  Status Create(const Context& ctx, const Request& req, Requested& a) const override {
    pitr::Job job;
    job.TenantID = req.Tenant;
    job.DatabaseID = req.Database;
    job.DatabaseName = req.DatabaseName;
    job.TargetTime = a.TargetTime;
    job.LSNStart = a.LSNStart;
    job.LSNEnd = a.LSNEnd;
    job.WALSegment = a.WALSegment;
    job.EstimatedRowsLost = a.EstimatedRowsLost;
    job.DryRun = req.DryRun;
    job.Status = std::string(req.DryRun ? pitr::kJobDryRunComplete : pitr::kJobPending);
    job.BasebackupID = a.BasebackupID;
    auto stored = jobs_.CreateJob(ctx, job);
    if (!stored.ok()) return createFailed(stored.error(), pitr::ErrJobActive);
    a.JobID = stored->ID;
    a.Status = stored->Status;
    a.TargetTime = stored->TargetTime;
    a.DryRun = stored->DryRun;
    a.WALSegment = stored->WALSegment;
    a.LSNStart = stored->LSNStart;
    a.LSNEnd = stored->LSNEnd;
    a.EstimatedRowsLost = stored->EstimatedRowsLost;
    return Status();
  }

  Result<bool> ClaimsDatabase(const Context& ctx, const UUID& tenant, const UUID& database,
                              std::string_view agentID) const override {
    return jobs_.ClaimsDatabase(ctx, agentID, tenant, database);
  }

  Status Settle(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agentID,
                std::string_view outcome, std::string_view errorText) const override {
    return jobs_.CompleteRunningJob(ctx, outcome, errorText, agentID, tenant, job);
  }

 private:
  // The checks for a target that passes them, reading only what the target
  // needs: the segment found for it, the base backup before it and the
  // chain between the two. The chain proves the window as well: the window
  // runs from the completion of the oldest base backup whose chain holds a
  // target to the latest target any such chain holds, so a base backup
  // completed at or before the target whose chain is extended by a segment
  // that can stop a replay at the target puts the target inside it.
  // Anything else (a failed read, a gap, a chain that proves no such
  // segment) admits nothing, and the checks run in full for their exact
  // answer.
  std::optional<admitted> admitQuickly(const Context& ctx, const UUID& tenant, const UUID& database,
                                       TimePoint target) const {
    if (target <= TimePoint{}) return std::nullopt;
    auto seg = wal_.FindCoveringAndCountAfter(ctx, target, tenant, database);
    if (!seg.ok() || !seg->Covering) return std::nullopt;
    auto bb = bbs_.LatestUploadedBeforeTime(ctx, tenant, database, target);
    if (!bb.ok() || bb->LSNEnd == 0 || !bb->qualifies()) return std::nullopt;
    const uint64_t to = seg->Covering->LSNEnd;
    if (bb->LSNEnd >= to) return std::nullopt;
    // An archive of plain segments of one timeline with none missing
    // between the two is proved from the tallies alone; the chain then
    // reaches the covering segment, which holds the target, so the target
    // is inside the window too.
    if (auto run = wal_.ProvesUnbrokenRun(ctx, tenant, database, bb->LSNEnd, *seg->Covering); run.ok() && *run) {
      return admitted{std::move(*seg->Covering), std::move(*bb), seg->After};
    }
    auto segments = wal_.ListSegmentsBetweenLSN(ctx, bb->LSNEnd, to, tenant, database);
    if (!segments.ok()) return std::nullopt;
    pitr::walChain chain(bb->LSNEnd);
    bool inWindow = false;
    for (const pitr::WALSegmentRecord* s : pitr::chainOrder(*segments)) {
      const pitr::walChain::Step step = chain.offer(*s);
      if (step == pitr::walChain::Step::Gap) return std::nullopt;
      if (step != pitr::walChain::Step::Extend) continue;
      if (const auto until = s->RestorableUntil()) inWindow = inWindow || *until >= target;
      if (s->LSNEnd >= to) {
        if (!inWindow) return std::nullopt;
        return admitted{std::move(*seg->Covering), std::move(*bb), seg->After};
      }
    }
    return std::nullopt;
  }

  // The checks in full, in their order: the exact refusal, or what the
  // quick road could not prove admitted.
  Result<admitted> admitInFull(const Context& ctx, const UUID& tenant, const UUID& database, TimePoint target,
                               bool archiveOnly) const {
    if (!archiveOnly) {
      PLM_ASSIGN_OR_RETURN(const Window window, RestoreWindow(ctx, tenant, database));
      if (!window.ok()) return refused(ErrNoWindow, {.Text = window.Reason});
      if (target < window.Start || target > window.End) {
        return refused(ErrOutsideWindow, {.WindowStart = window.Start, .WindowEnd = window.End});
      }
    }
    auto seg = wal_.FindSegmentForTime(ctx, target, tenant, database);
    if (!seg.ok()) return failed(ErrFileLookupFailed, seg.error());
    if (!seg->Covering) return Error(ErrNoCoveringFile);
    auto bb = bbs_.LatestUploadedBeforeTime(ctx, tenant, database, target);
    if (!bb.ok()) {
      if (is(bb.error(), platform::pg::ErrNoRows)) return Error(ErrNoBasebackup);
      return failed(ErrBasebackupLookupFailed, bb.error());
    }
    if (bb->LSNEnd == 0) return Error(ErrBasebackupWithoutCoordinate);
    // Segments that end at or before the base backup cannot extend the
    // chain, so only the rest is read.
    auto segments = wal_.ListSegmentsFromLSN(ctx, bb->LSNEnd, tenant, database);
    if (!segments.ok()) return failed(ErrArchiveListFailed, segments.error());
    if (Status gap = pitr::ValidateContiguousWALCoverage(*segments, bb->LSNEnd, seg->Covering->LSNEnd); !gap.ok()) {
      return refused(ErrLogGap, {.Text = gap.error().message()});
    }
    return admitted{std::move(*seg->Covering), std::move(*bb), std::nullopt};
  }

  pitr::WALSegmentStore wal_;
  pitr::BasebackupStore bbs_;
  pitr::Store jobs_;
};

}  // namespace

std::shared_ptr<const engineDriver> newPostgreSQLDriver(pitr::WALSegmentStore wal, pitr::BasebackupStore basebackups,
                                                        pitr::Store jobs) {
  return std::make_shared<postgresqlDriver>(std::move(wal), std::move(basebackups), std::move(jobs));
}

}  // namespace pellomar::pitrrequest
