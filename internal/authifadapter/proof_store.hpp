// ProofStore: what agents report to prove a backup. The backup-time
// row-count manifest stored with a backup, the results of verification
// restores (`restore_tests`), and the restore drills agents claim from and
// complete in `drill_runs`. The contract every store keeps is in
// store.hpp.
//
// Each report is bound to the agent that sends it: a manifest only to a
// backup that agent made, a restore test's end of "needs_review" only to a
// database bound to it, a drill's completion only to the agent that
// claimed it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/wire/proofs.hpp"

namespace pellomar::authifadapter {

// No queued drill for the claimant: nothing was handed out.
inline constexpr Sentinel ErrNoDrillRunToClaim{"no drill run to hand out", Code::NotFound};
// A report of a drill that is not the claimant's running one.
inline constexpr Sentinel ErrDrillRunNotRunning{"drill not found or not running", Code::NotFound};

// One verification restore as it is stored.
struct RestoreTestRecord {
  UUID ID;  // the report's own id: a repeated report is stored once
  std::optional<UUID> BackupID;
  bool Success = false;
  int64_t DurationMs = 0;
  std::string Error;
  std::string DatabaseName;
  wire::restoreChecks Checks;
  std::optional<int64_t> SourceTableCount, RestoredTableCount;
};

// What a drill claim hands out.
struct ClaimedDrillRun {
  UUID DrillID;
  std::string DatabaseName;
  UUID BackupID;
  std::string BackupFormat;  // the drill's, else the backup's
  std::string Engine;        // the drill's, else the database's
  int64_t DBSizeBytes = 0;
  int64_t ObjectSizeBytes = 0;
  std::string ManifestSHA256;
  int64_t ManifestChunks = 0;
  std::string CleanupStatus;
  TimePoint StartedAt{};
  std::string RowCountManifest;  // the backup's stored manifest as JSON text; empty: none
};

// The outcome of a drill as the agent reports it.
struct DrillCompleteRequest {
  bool Success = false;
  int64_t RTOMs = 0;
  int64_t RowsAsserted = 0;
  std::string Error;
  wire::restoreChecks Checks;
  std::string CleanupStatus;  // blank: the stored one stays
};

// The audit action of every completed drill.
inline constexpr std::string_view kDrillCompletedAction = "restore_drill_completed";

class ProofStore {
 public:
  explicit ProofStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Replaces the manifest (JSON text) of the tenant's backup that
  // `agentID` made, in any state; ErrBackupNotFound for any other backup,
  // "set backup row-count manifest: %w".
  Status SetBackupRowCountManifest(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view agentID,
                                   std::string_view manifestJSON) const;

  // One transaction: the row (tested now), then the tenant's database of
  // that name bound to `agentID` leaves "needs_review" for "active". A
  // record whose id is already stored changes nothing; the result says
  // whether this call stored it. "record restore test: begin: %w",
  // "record restore test: %w", "record restore test: clear needs_review:
  // %w", "record restore test: commit: %w"; on failure nothing stays.
  Result<bool> RecordRestoreTest(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                 const RestoreTestRecord& rec) const;

  // Claims the tenant's oldest queued drill whose database runs a
  // supported engine, whose backup row exists and whose database is bound
  // to `agentID` or to no agent (an empty id gets only the latter); rows
  // locked by a concurrent claim are skipped. ErrNoDrillRunToClaim when none;
  // "claim drill run: %w". The drill keeps `token` (empty: none); a claim
  // of `agentID` with the token of a drill it still runs is handed that
  // drill again and nothing new, since its first answer never arrived.
  Result<ClaimedDrillRun> ClaimDrillRun(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                        std::string_view token = "") const;

  // Records the outcome of the tenant's running drill claimed by
  // `agentID`; ErrDrillRunNotRunning for any other drill, "complete drill run:
  // %w". The drill's job control is deleted whenever its claimant
  // reports, accepted or not. Then the metrics of a successful drill and
  // the audit entry of every completed one; their failures (and the
  // control's) are logged only.
  Status CompleteDrillRun(const Context& ctx, const UUID& tenant, const UUID& drill, std::string_view agentID,
                          const DrillCompleteRequest& req) const;

  // The measured RPO and throughput of a successful drill. "record drill
  // metrics: %w".
  Status recordDrillMetrics(const Context& ctx, const UUID& tenant, const UUID& drill) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
