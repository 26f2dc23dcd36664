// The prune plan and the prune run of one tenant.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/api/core/s3_object_lock.hpp"
#include "internal/api/retention/retention_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/retention/retention.hpp"
#include "internal/storage/artifact_store.hpp"
#include "internal/storage/remove.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

constexpr std::string_view kPruneReason = "retention_expired";

nlohmann::json pruneAuditDetails(const retentionPruneResult& res) {
  nlohmann::json ids = nullptr, skips = nullptr;
  for (const auto& id : res.PrunedBackups) ids.push_back(id);
  for (const auto& s : res.SkippedDetails) {
    skips.push_back({{"BackupID", s.BackupID}, {"Database", s.Database}, {"Reason", s.Reason}});
  }
  return {{"pruned", res.Pruned}, {"pruned_ids", ids}, {"skipped", res.Skipped}, {"skipped_detail", skips}};
}

// What became of one candidate's artifact.
enum class pruneOutcome {
  Removed,        // every copy found was removed
  Absent,         // found nowhere, and proven absent where it lies
  Unreachable,    // found nowhere, but a place that may hold it is out of sight
  Locked,         // object lock refused the removal
  RemoveFailed,   // a removal failed, or S3 gave no answer
  ResolveFailed,  // the artifact could not be looked for
};

struct pruneAttempt {
  pruneOutcome Outcome;
  std::optional<Error> Cause;
  std::string Where;  // the path or key it was found at
};

// A lookup that failed on an object store is a call to the service that
// failed, as a removal there would; elsewhere the place could not be read.
pruneOutcome failedLookup(const storage::ArtifactStore& store) {
  return store.objectStore() ? pruneOutcome::RemoveFailed : pruneOutcome::ResolveFailed;
}

// Whether the artifact is absent from the place that holds it: the one the
// backup names, or for a backup without a record the active target, or,
// when `everyPlace` (a row is to be marked on the strength of it), every
// place it could be; the console directory when there is none.
pruneAttempt provenAbsent(const Context& ctx, const authifadapter::ArtifactStores& stores,
                          const authifadapter::StorageTargetStore::ArtifactPlaces& at, const std::string& consoleDir,
                          const UUID& tenant, const UUID& backup, bool everyPlace) {
  std::vector<storage::TargetSpec> proof;
  if (at.Recorded || (!everyPlace && !at.Places.empty())) {
    proof.push_back(at.Places.front());
  } else if (!at.Places.empty()) {
    proof = at.Places;
  } else {
    proof.push_back(storage::TargetSpec{"local", consoleDir, {}, ""});
  }
  for (const auto& place : proof) {
    auto store = stores.forPlace(place);
    if (!store.ok()) return {pruneOutcome::ResolveFailed, store.error(), ""};
    Status st = (*store)->provenAbsent(ctx, tenant, storage::ObjectKey(tenant, backup));
    if (st.ok()) continue;
    if (is(st.error(), storage::ErrTargetUnreachable)) return {pruneOutcome::Unreachable, st.error(), ""};
    return {failedLookup(**store), st.error(), ""};
  }
  return {pruneOutcome::Absent, std::nullopt, ""};
}

// Removes the artifact where it lies: every copy the console can find,
// so none is left behind a backup reported gone. Only a removal that took
// place, or an absence proven where the artifact lies, counts.
pruneAttempt removeWhereItLies(const Context& ctx, const authifadapter::Service& svc,
                               const authifadapter::ArtifactStores& stores, const std::string& consoleDir,
                               const UUID& tenant, const UUID& backup, bool stamped) {
  auto at = svc.storageTargets().BackupArtifactPlaces(ctx, tenant, backup);
  if (!at.ok()) return {pruneOutcome::ResolveFailed, at.error(), ""};
  // What a failed lookup means is the holding place's to say.
  pruneOutcome lookupFailed = pruneOutcome::ResolveFailed;
  if (!at->Places.empty()) {
    if (auto store = stores.forPlace(at->Places.front()); store.ok()) lookupFailed = failedLookup(**store);
  }
  // The console directory is looked at beside buckets too: a copy there
  // would outlive a backup reported gone.
  std::vector<storage::TargetSpec> search = at->Places;
  if (!consoleDir.empty() && std::none_of(search.begin(), search.end(), [&](const storage::TargetSpec& p) {
        auto store = stores.forPlace(p);
        return store.ok() && !(*store)->objectStore();
      })) {
    search.push_back(storage::TargetSpec{"local", consoleDir, {}, ""});
  }
  // Each round removes one copy; a copy that outlives its removal ends the
  // run for this artifact.
  constexpr int kRounds = 4;
  bool removedAny = false;
  std::string where;
  for (int round = 0; round < kRounds; ++round) {
    auto found = storage::ResolveBackupArtifactAt(ctx, search, consoleDir, tenant, backup);
    if (!found.ok()) {
      if (!is(found.error(), storage::ErrArtifactNotFound)) {
        return {lookupFailed, found.error(), where};
      }
      if (removedAny) return {pruneOutcome::Removed, std::nullopt, where};
      return provenAbsent(ctx, stores, *at, consoleDir, tenant, backup, stamped);
    }
    where = found->S3 ? "s3:" + found->S3->Bucket + "/" + found->ObjectKey : found->FullPath;
    Status st =
        found->S3 ? storage::S3Remove(ctx, *found->S3, found->ObjectKey) : storage::removeArtifact(found->FullPath);
    if (!st.ok()) {
      if (found->S3 && is(st.error(), storage::ErrObjectLocked)) return {pruneOutcome::Locked, st.error(), where};
      return {pruneOutcome::RemoveFailed, st.error(), where};
    }
    removedAny = true;
  }
  return {pruneOutcome::RemoveFailed, Error("artifact still present after its removal"), where};
}

}  // namespace

Result<retentionPrunePlan> RetentionRoutes::buildRetentionPrunePlan(const Context& ctx, const UUID& tenant) const {
  const auto& svc = core_.svc();
  PLM_ASSIGN_OR_RETURN(auto databases, svc.retention().ListDatabasesRetention(ctx, tenant));
  const TimePoint now = core_.clock().now();
  retentionPrunePlan plan;
  for (const auto& db : databases) {
    auto backups = svc.retention().ListSuccessfulBackupsForDatabase(ctx, tenant, db.ID);
    if (!backups.ok()) return errorf("list backups for %s: %w", db.Name, backups.error());
    std::vector<retention::Backup> input;
    std::unordered_map<UUID, const authifadapter::BackupArtifactInfo*> byID;
    input.reserve(backups->size());
    for (const auto& b : *backups) {
      if (!b.CompletedAt) continue;
      input.push_back({b.ID, *b.CompletedAt, db.LegalHold});
      byID.emplace(b.ID, &b);
    }
    for (const auto& e : retention::Expired(input, db.RetentionDays, db.GFSDaily, db.GFSWeekly, db.GFSMonthly, now)) {
      const auto& row = *byID.at(e.ID);
      if (row.PrunedAt) {
        ++plan.SkipAlreadyPruned;
      } else if (row.Format.empty() || row.Format == "blob") {
        plan.Candidates.push_back({db.Name, db.ID, e.ID, e.CompletedAt, row.PruneStartedAt.has_value()});
      } else {
        ++plan.SkipChunked;
      }
    }
  }
  return plan;
}

void RetentionRoutes::settleInterruptedPrunes(const Context& ctx, const UUID& tenant, const retentionPrunePlan& plan,
                                              retentionPruneResult& res) const {
  const auto& svc = core_.svc();
  auto stamped = svc.retention().ListPruneStartedBackups(ctx, tenant);
  if (!stamped.ok()) {
    log::printf("[retention] list prune stamps (tenant=%s): %v", tenant.str(), stamped.error());
    return;
  }
  if (stamped->empty()) return;
  // This run has dealt with its own candidates already.
  std::unordered_set<UUID> planned;
  for (const auto& c : plan.Candidates) planned.insert(c.BackupID);
  const std::string& consoleDir = core_.cfg().StorageBasePath;
  std::vector<UUID> gone, present;
  for (const auto& b : *stamped) {
    if (planned.count(b.ID) != 0) continue;
    auto at = svc.storageTargets().BackupArtifactPlaces(ctx, tenant, b.ID);
    if (!at.ok()) {
      log::printf("[retention] prune %s (db=%s): %v", b.ID.str(), b.DatabaseName, at.error());
      continue;
    }
    auto found = storage::ResolveBackupArtifactAt(ctx, at->Places, consoleDir, tenant, b.ID);
    if (found.ok()) {
      present.push_back(b.ID);
      continue;
    }
    if (!is(found.error(), storage::ErrArtifactNotFound)) {
      log::printf("[retention] prune %s (db=%s): %v", b.ID.str(), b.DatabaseName, found.error());
      continue;
    }
    const pruneAttempt proof = provenAbsent(ctx, core_.artifactStores(), *at, consoleDir, tenant, b.ID, true);
    if (proof.Outcome != pruneOutcome::Absent) {
      // Out of sight is not gone: the stamp stays for a run that can see.
      log::printf("[retention] %s (db=%s): %v", b.ID.str(), b.DatabaseName, *proof.Cause);
      continue;
    }
    log::printf("[retention] %s (db=%s): artifact removed by an interrupted run", b.ID.str(), b.DatabaseName);
    gone.push_back(b.ID);
  }
  // No longer planned (a hold came, the policy changed) and still there:
  // the row is present again in every sense.
  if (Status st = svc.retention().ClearBackupsPruneStarted(ctx, tenant, present); !st.ok()) {
    log::printf("[retention] clear prune stamps (tenant=%s): %v", tenant.str(), st.error());
  }
  if (gone.empty()) return;
  Status st = markPruned_ ? markPruned_(ctx, tenant, gone, kPruneReason)
                          : svc.retention().MarkBackupsPruned(ctx, tenant, gone, kPruneReason);
  if (!st.ok()) {
    // The stamps stay; the next run tries again.
    log::printf("[retention] mark interrupted prunes (tenant=%s): %v", tenant.str(), st.error());
    return;
  }
  res.Pruned += static_cast<int64_t>(gone.size());
  for (const auto& id : gone) res.PrunedBackups.push_back(id.str());
}

namespace {

// One run's account of its candidates, a batch at a time: skips and
// prunes land in the result in candidate order, artifacts removed wait
// for their rows' mark, and rows stamped by this run whose artifacts it
// did not touch lose the stamp again.
class pruneRun {
 public:
  using markFn = std::function<Status(const Context& ctx, const std::vector<UUID>& backups)>;

  pruneRun(const Context& ctx, const authifadapter::Service& svc, const UUID& tenant, markFn mark)
      : ctx_(ctx), svc_(svc), tenant_(tenant), mark_(std::move(mark)) {}

  retentionPruneResult& result() { return res_; }
  // The first stamp the console's database refused: the run could not do
  // what it was asked, whatever else it did.
  const std::optional<Error>& stampFailure() const { return stampFailure_; }

  void skip(const retentionPruneCandidate& c, std::string_view reason) {
    ++res_.Skipped;
    res_.SkippedDetails.push_back({c.BackupID.str(), c.DatabaseName, std::string(reason)});
  }
  // A row stamped by this run whose artifact was not touched: without the
  // stamp a later run that misses it elsewhere does not take it for gone.
  void untouched(const UUID& backup) { untouched_.push_back(backup); }

  // No artifact goes before its row carries the stamp: a batch whose stamp
  // fails is skipped whole.
  bool stamp(std::vector<retentionPruneCandidate>::const_iterator first,
             std::vector<retentionPruneCandidate>::const_iterator last) {
    std::vector<UUID> ids;
    for (auto it = first; it != last; ++it) ids.push_back(it->BackupID);
    if (Status st = svc_.retention().MarkBackupsPruneStarted(ctx_, tenant_, ids); !st.ok()) {
      log::printf("[retention] stamp prune (tenant=%s): %v", tenant_.str(), st.error());
      for (auto it = first; it != last; ++it) skip(*it, kPruneMarkFailed);
      if (!stampFailure_) stampFailure_ = st.error();
      return false;
    }
    platform::base::crash_point("console.prune.stamped");
    return true;
  }

  // Only after the removal: a row is never marked while its artifact is
  // still where it was searched for. The skip details before it are kept,
  // so a failed mark lands where a mark of its own would have put it.
  void removed(const retentionPruneCandidate& c) { removed_.push_back({&c, res_.SkippedDetails.size()}); }

  // Marks the rows of the removed artifacts and clears the stamps of the
  // untouched ones.
  void flush() {
    // These artifacts are gone already: a cancel that came meanwhile must
    // not leave their rows present, so the marks get a short life of their
    // own.
    std::optional<std::pair<Context, Canceler>> detached;
    if (ctx_.done()) detached = Context::background().with_timeout(std::chrono::seconds(30));
    const Context& markCtx = detached ? detached->first : ctx_;
    if (Status st = svc_.retention().ClearBackupsPruneStarted(markCtx, tenant_, untouched_); !st.ok()) {
      log::printf("[retention] clear prune stamps (tenant=%s): %v", tenant_.str(), st.error());
    }
    untouched_.clear();
    if (removed_.empty()) return;
    const std::vector<bool> failed = markRemoved(markCtx);
    platform::base::crash_point("console.prune.marked");
    std::vector<retentionPruneSkip> markSkips;
    for (size_t i = 0; i < removed_.size(); ++i) {
      const auto& c = *removed_[i].Candidate;
      if (failed[i]) {
        ++res_.Skipped;
        markSkips.push_back({c.BackupID.str(), c.DatabaseName, std::string(kPruneMarkFailed)});
      } else {
        ++res_.Pruned;
        res_.PrunedBackups.push_back(c.BackupID.str());
      }
    }
    // From the last to the first, so the earlier positions stay valid.
    for (size_t i = removed_.size(), k = markSkips.size(); i-- > 0;) {
      if (!failed[i]) continue;
      res_.SkippedDetails.insert(res_.SkippedDetails.begin() + static_cast<std::ptrdiff_t>(removed_[i].SkipsBefore),
                                 std::move(markSkips[--k]));
    }
    removed_.clear();
  }

 private:
  struct removedArtifact {
    const retentionPruneCandidate* Candidate;
    size_t SkipsBefore;
  };

  // Which of the removed artifacts' rows could not be marked.
  std::vector<bool> markRemoved(const Context& markCtx) {
    std::vector<UUID> ids;
    ids.reserve(removed_.size());
    for (const auto& r : removed_) ids.push_back(r.Candidate->BackupID);
    std::vector<bool> failed(removed_.size(), false);
    if (mark_(markCtx, ids).ok()) return failed;
    // One bad row fails the statement; alone, each row fares as it would
    // have without the others.
    for (size_t i = 0; i < removed_.size(); ++i) {
      Status st = mark_(markCtx, {ids[i]});
      if (!st.ok()) {
        log::printf("[retention] mark %s pruned: %v", ids[i].str(), st.error());
        failed[i] = true;
      }
    }
    return failed;
  }

  const Context& ctx_;
  const authifadapter::Service& svc_;
  const UUID& tenant_;
  markFn mark_;
  retentionPruneResult res_;
  std::vector<removedArtifact> removed_;
  std::vector<UUID> untouched_;
  std::optional<Error> stampFailure_;
};

// Books what became of one candidate's artifact; true when it is gone and
// its row is to be marked.
bool settleCandidate(const ServerCore& core, const UUID& tenant, const retentionPruneCandidate& c,
                     const pruneAttempt& done, pruneRun& run) {
  switch (done.Outcome) {
    case pruneOutcome::Removed:
      return true;
    case pruneOutcome::Absent:
      if (c.PruneStarted) {
        // An earlier run stamped it and died before the mark; the
        // artifact went with that run.
        log::printf("[retention] %s (db=%s): artifact removed by an interrupted run", c.BackupID.str(), c.DatabaseName);
        return true;
      }
      log::printf("[retention] skip %s (db=%s): artifact not in active target", c.BackupID.str(), c.DatabaseName);
      run.skip(c, kPruneArtifactMissing);
      run.untouched(c.BackupID);
      return false;
    case pruneOutcome::Unreachable:
      // The stamp of an earlier run stays: once the place is back in
      // sight the next run can tell whether the artifact went.
      log::printf("[retention] skip %s (db=%s): %v", c.BackupID.str(), c.DatabaseName, *done.Cause);
      run.skip(c, kPruneTargetUnreachable);
      if (!c.PruneStarted) run.untouched(c.BackupID);
      return false;
    case pruneOutcome::Locked:
      log::printf("[retention] skip %s (db=%s): object locked", c.BackupID.str(), c.DatabaseName);
      run.skip(c, kPruneObjectLocked);
      wormLockPruneSkipped(core, kWormPruneObjectLocked, tenant, c.DatabaseID, c.BackupID);
      run.untouched(c.BackupID);
      return false;
    case pruneOutcome::RemoveFailed:
      // The artifact may be gone or not: the stamp stays.
      log::printf("[retention] remove %s (db=%s) %s: %v", c.BackupID.str(), c.DatabaseName, done.Where, *done.Cause);
      run.skip(c, kPruneRemoveFailed);
      if (done.Where.empty() || done.Where.rfind("s3:", 0) == 0) {
        wormLockPruneSkipped(core, kWormPruneRemoveFailed, tenant, c.DatabaseID, c.BackupID);
      }
      return false;
    case pruneOutcome::ResolveFailed:
      log::printf("[retention] prune %s (db=%s): %v", c.BackupID.str(), c.DatabaseName, *done.Cause);
      run.skip(c, kPruneResolveFailed);
      if (!c.PruneStarted) run.untouched(c.BackupID);
      return false;
  }
  return false;
}

}  // namespace

Result<retentionPruneResult> RetentionRoutes::executeRetentionPrune(const Context& ctx,
                                                                    const std::optional<UUID>& actor,
                                                                    const UUID& tenant,
                                                                    const authifadapter::DatabaseScope& scope) const {
  PLM_ASSIGN_OR_RETURN(retentionPrunePlan plan, buildRetentionPrunePlan(ctx, tenant));
  scope.keepAllowed(plan.Candidates, [](const retentionPruneCandidate& c) { return c.DatabaseID; });
  const auto& svc = core_.svc();
  const std::string& consoleDir = core_.cfg().StorageBasePath;
  pruneRun run(ctx, svc, tenant, [&](const Context& markCtx, const std::vector<UUID>& backups) {
    return markPruned_ ? markPruned_(markCtx, tenant, backups, kPruneReason)
                       : svc.retention().MarkBackupsPruned(markCtx, tenant, backups, kPruneReason);
  });
  const std::vector<retentionPruneCandidate>& candidates = plan.Candidates;
  for (size_t from = 0; from < candidates.size(); from += kPruneMarkBatch) {
    const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last =
        candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), from + kPruneMarkBatch));
    if (!run.stamp(first, last)) continue;
    for (auto it = first; it != last; ++it) {
      const retentionPruneCandidate& c = *it;
      const pruneAttempt done =
          removeWhereItLies(ctx, svc, core_.artifactStores(), consoleDir, tenant, c.BackupID, c.PruneStarted);
      if (!settleCandidate(core_, tenant, c, done, run)) continue;
      platform::base::crash_point("console.prune.removed");
      run.removed(c);
    }
    run.flush();
  }
  retentionPruneResult& res = run.result();
  settleInterruptedPrunes(ctx, tenant, plan, res);
  // Rows pruned by an earlier run are no skip of this one.
  res.Skipped += plan.SkipChunked;

  Status st = core_.writeAuditLog("retention.prune", pruneAuditDetails(res), "", tenant, actor);
  if (!st.ok()) log::printf("[retention] audit write (tenant=%s): %v", tenant.str(), st.error());
  if (run.stampFailure()) return errorf("stamp prune: %w", *run.stampFailure());
  return std::move(res);
}

}  // namespace pellomar::api
