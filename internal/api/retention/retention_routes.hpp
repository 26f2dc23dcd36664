// RetentionRoutes: the retention feature over the ServerCore — the prune
// plan (the dry run) and the prune run of one tenant, the retention worker
// that prunes every tenant and sweeps unreferenced artifact files on a
// schedule, and the retention page with its forms (a policy change filed
// for four-eyes approval, the legal hold, prune now).
//
// Pruning never deletes a `backups` row: it removes the artifact first and
// then stamps the row pruned, once. Overlapping runs (the page's button on
// one node, the worker on another) stay consistent without a lock: removal
// takes an absent artifact as removed and the mark takes effect once.
//
// One per Server, built by NewServer. The object holds its core, the
// worker's thread and a seam for the prune mark that tests set before
// use; it is safe to use from the HTTP server's threads and the worker at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/storage/artifact.hpp"

namespace pellomar::api {

// One artifact the plan would delete.
struct retentionPruneCandidate {
  std::string DatabaseName;
  platform::id::UUID DatabaseID;
  platform::id::UUID BackupID;
  TimePoint CompletedAt{};
  bool PruneStarted = false;  // an earlier run stamped it and did not finish
};

struct retentionPrunePlan {
  std::vector<retentionPruneCandidate> Candidates;  // databases by name, each oldest first
  int64_t SkipChunked = 0;                          // expired, but not single-file artifacts: never deleted here
  int64_t SkipAlreadyPruned = 0;                    // expired and already marked pruned
};

// Skip reasons of a prune run.
inline constexpr std::string_view kPruneObjectLocked = "object_locked";
inline constexpr std::string_view kPruneRemoveFailed = "remove_failed";
inline constexpr std::string_view kPruneArtifactMissing = "artifact_not_in_active_target";
inline constexpr std::string_view kPruneResolveFailed = "resolve_failed";
inline constexpr std::string_view kPruneMarkFailed = "mark_failed";
// The place that holds the artifact is missing or not mounted: its absence
// there proves nothing.
inline constexpr std::string_view kPruneTargetUnreachable = "target_unreachable";
// Candidates stamped, removed and marked pruned together. Every row is
// stamped before its artifact goes, so a crash between a removal and its
// mark leaves a stamped row, which the next run marks once it finds the
// artifact gone.
inline constexpr size_t kPruneMarkBatch = 256;

struct retentionPruneSkip {
  std::string BackupID;
  std::string Database;
  std::string Reason;
};

// One root of the orphan sweep and the tenants whose directories below it
// ("<root>/<tenant>") it walks.
struct orphanSweepRoot {
  std::string Root;
  std::vector<platform::id::UUID> Tenants;
};

struct retentionPruneResult {
  int64_t Pruned = 0;
  int64_t Skipped = 0;
  std::vector<std::string> PrunedBackups;
  std::vector<retentionPruneSkip> SkippedDetails;
};

// The first cycle of the worker comes this long after its start.
inline constexpr Duration kRetentionFirstCycleDelay = std::chrono::minutes(2);
// The artifact files the sweep leaves alone, however unreferenced.
inline constexpr Duration kOrphanMinAge = std::chrono::hours(24);

// "30 T", or "30 T · GFS 7/4/12" when a tier is on.
std::string retentionLabel(int64_t days, int64_t daily, int64_t weekly, int64_t monthly);

class RetentionRoutes {
 public:
  using markPrunedFn = std::function<Status(const Context& ctx, const platform::id::UUID& tenant,
                                            const std::vector<platform::id::UUID>& backups, std::string_view reason)>;

  // `basebackups`: the PITR base backups its pass ages out.
  RetentionRoutes(ServerCore& core, pitr::BasebackupStore basebackups);
  // Joins the worker.
  ~RetentionRoutes();
  RetentionRoutes(const RetentionRoutes&) = delete;
  RetentionRoutes& operator=(const RetentionRoutes&) = delete;

  RouteTable routes();

  // Tests replace the store's prune mark before use.
  void setMarkPruned(markPrunedFn f) { markPruned_ = std::move(f); }

  // --- Prune plan and run (prune.cpp) ---

  // The expired artifacts of the tenant's databases (fixtures left out);
  // fails when a database or backup list cannot be read.
  Result<retentionPrunePlan> buildRetentionPrunePlan(const Context& ctx, const platform::id::UUID& tenant) const;
  // Builds the plan and removes its artifacts where they lie (the place
  // each backup was written to, the active target, the console storage
  // directory; every copy found), kPruneMarkBatch at a time:
  // the rows stamped, the artifacts removed, then the rows marked pruned.
  // Stamped rows of earlier runs whose artifact is gone are marked too, and
  // those whose artifact is still there lose the stamp. Records one
  // "retention.prune" entry for the tenant. An error means that the plan
  // was not built, or that the console's database refused to stamp a
  // batch ("stamp prune: %w", after the entry recorded what the run did);
  // every other failure on one artifact is a skip inside the result, which
  // counts the candidates this run passed over and the expired backups it
  // never deletes (chunked), not the rows earlier runs pruned. A member's
  // run takes only the artifacts of the databases in its `scope`.
  Result<retentionPruneResult> executeRetentionPrune(
      const Context& ctx, const std::optional<platform::id::UUID>& actor, const platform::id::UUID& tenant,
      const authifadapter::DatabaseScope& scope = authifadapter::DatabaseScope::all()) const;

  // The stamped rows of earlier runs that this run's plan did not take up:
  // marked pruned when their artifact is proven gone, unstamped when it is
  // there, left when it cannot be looked up or its place is out of sight.
  // The marks count in `res`.
  void settleInterruptedPrunes(const Context& ctx, const platform::id::UUID& tenant, const retentionPrunePlan& plan,
                               retentionPruneResult& res) const;

  // --- Worker (prune_worker.cpp) ---

  // Logs and returns when the worker is switched off; otherwise starts it
  // and returns at once: the first cycle kRetentionFirstCycleDelay after
  // the start, then one on every tick of the configured interval counted
  // from the start, until `ctx` ends or the object is destroyed.
  void StartRetentionPruneWorker(Context ctx);
  // One cycle: nothing on an HA standby; else the prune run of every
  // tenant, the orphan sweep and the base-backup retention. A failed tenant
  // listing ends the cycle.
  void runRetentionPrune(const Context& ctx) const;
  // The retention of point-in-time base backups (basebackup_retention.cpp);
  // the number removed. Failures are logged and leave their base backup
  // for the next cycle.
  int64_t runBasebackupRetention(const Context& ctx) const;
  // The (tenant, database) pairs under legal hold.
  Result<std::set<pitr::groupKey>> basebackupLegalHoldDBs(const Context& ctx) const;

  // --- Orphan sweep (orphan_sweep.cpp) ---

  // The console storage directory with every tenant of the installation,
  // then the distinct paths of the active directory targets with the
  // tenants whose target each is.
  std::vector<orphanSweepRoot> orphanSweepRoots(const Context& ctx) const;
  // Removes the artifact files below the roots' tenant directories that no
  // row names and that are at least a day old; the number removed. A root
  // may be shared with other programs or installations: only
  // "<root>/<tenant>/", where this console writes, is ever looked at.
  int64_t runOrphanSweep(const Context& ctx) const;

  // --- Page and forms (retention_page.cpp) ---

  void handleRetentionPage(http::ResponseWriter& w, http::Request& r);
  void handleRetentionSave(http::ResponseWriter& w, http::Request& r);
  void handleRetentionLegalHold(http::ResponseWriter& w, http::Request& r);
  void handleRetentionPrune(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
  const pitr::BasebackupStore basebackups_;
  markPrunedFn markPruned_;
  Canceler workerStop_;
  std::jthread worker_;
};

}  // namespace pellomar::api
