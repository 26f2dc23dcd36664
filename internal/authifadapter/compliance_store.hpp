// ComplianceStore: the RPO/RTO targets of each database and their
// evaluation against what the console holds as evidence: the newest
// successful backup, the newest successful drill and the drill history,
// the object lock of the newest artifact and the tenant's audit chain.
// GetComplianceRows is the one evaluation (page, exports, reports, cockpit,
// alert rules); SetComplianceTarget the one writer of targets. The contract
// every store keeps is in store.hpp.
//
// Drills are matched to databases by name (drill_runs keeps the name, so a
// database recreated under the same name inherits them); backups and
// targets by id. A database without a target row is held to 24 hours and
// 60 minutes.
//
// The object lock is asked of the object store once per distinct newest
// backup, over one client built from the active target, with at most
// kLockQueriesInFlight requests at once, each bounded by kLockQueryTimeout;
// a late or failed answer is "unknown". Nothing is cached between
// evaluations. The chain check streams the log instead of holding it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::authifadapter {

inline constexpr int kDefaultRPOHours = 24;
inline constexpr int kDefaultRTOMinutes = 60;
inline constexpr int kComplianceTrendLimit = 5;
inline constexpr size_t kLockQueriesInFlight = 32;
inline constexpr Duration kLockQueryTimeout = std::chrono::seconds(5);

// How much an evaluation gathers. The cockpit and the alert rules judge
// only the targets against backups and drills; asking the object store for
// every artifact's lock and walking the audit chain on each of their loads
// would cost them far more than what they show.
enum class ComplianceEvidence {
  All,      // the targets, the drill trend, the artifact locks and the audit chain
  Targets,  // the targets only: no trend, ArtifactLocked "" and AuditChainOK absent
};

// One evaluated database.
struct ComplianceRow {
  UUID DatabaseID;
  std::string DatabaseName;
  std::string Engine;
  int64_t RPOHours = kDefaultRPOHours;
  int64_t RTOMinutes = kDefaultRTOMinutes;
  bool HasBackup = false;
  TimePoint LastBackupAt{};
  double ActualRPOHrs = 0;  // the newest successful backup's age
  bool HasDrill = false;
  TimePoint LastDrillAt{};
  bool DrillSuccess = false;
  double ActualRTOMin = 0;
  int64_t DrillRPOMs = 0;
  int64_t ThroughputBps = 0;
  std::string RTOStatus;  // "green", "yellow" or "red"
  std::string RPOStatus;
  std::string SLAStatus;
  double PrognosisRTOMin = 0;
  std::vector<double> TrendRTO;  // oldest first
  std::string ArtifactSHA256;
  UUID BackupID;               // of the newest successful backup, with HasBackup
  std::string ArtifactLocked;  // "locked", "unlocked", "unknown", "n/a"; "" without a backup
  std::string ArtifactLockMode;
  TimePoint ArtifactLockUntil{};
  std::optional<bool> AuditChainOK;  // absent when the check could not run
};

struct complianceTargetRow {
  UUID DatabaseID;
  int64_t RPOHours = kDefaultRPOHours;
  int64_t RTOMinutes = kDefaultRTOMinutes;
};

// The newest successful drill of a database name.
struct successfulDrillInfo {
  TimePoint startedAt{};
  bool ok = false;
  int64_t rtoMs = 0;
  int64_t rpoMs = 0;
  int64_t throughputBps = 0;
  int64_t dbSizeBytes = 0;
};

// What an object store said about one artifact's lock.
struct artifactLock {
  std::string Locked;  // "locked", "unlocked", "unknown" or "n/a"
  std::string Mode;
  TimePoint Until{};
};

// --- The rules (pure) ---

// The RPO a database has reached, in hours: the newest successful backup's
// age, raised to the drill-measured RPO when a drill recorded a larger one.
// None without a successful backup.
std::optional<double> effectiveRPOHours(const ComplianceRow& row);
// Sets RPOStatus, RTOStatus and SLAStatus of `row`: no effective RPO (or
// no drill for RTO) "yellow"; above a target that is over 0 "red"; else
// "green".
void classifySLA(ComplianceRow& row);
// The worse of two statuses (red over yellow over anything else); `rto`
// on a tie.
std::string worstSLA(std::string_view rpo, std::string_view rto);
// The predicted restore of `sizeBytes` at `throughputBps`, in minutes; 0
// when either is not above 0.
double prognosisRTODuration(int64_t sizeBytes, int64_t throughputBps);
// "unknown" for a failed query or none, "locked" when the state says so,
// else "unlocked"; mode and date only when locked.
artifactLock classifyArtifactLock(const Result<storage::ObjectLockState>& state);

class ComplianceStore {
 public:
  ComplianceStore(pg::Pool pool, const StorageTargetStore& targets)
      : pool_(pool), inventory_(pool), recoverability_(std::move(pool)), targets_(targets) {}

  // One row per listed database, by name; an empty tenant gives none. The
  // first failing load is the error; a failed chain check is logged and
  // leaves AuditChainOK absent; lock questions never fail it.
  Result<std::vector<ComplianceRow>> GetComplianceRows(const Context& ctx, const UUID& tenant,
                                                       ComplianceEvidence evidence = ComplianceEvidence::All) const;
  // Adds to rows evaluated with ComplianceEvidence::Targets what All would
  // have given them of the object store and the audit chain (ArtifactLocked
  // and its mode and date, AuditChainOK), asking only about these rows: an
  // answer that shows a page of the rows needs no lock of the others.
  void AddArtifactEvidence(const Context& ctx, const UUID& tenant, std::span<ComplianceRow> rows) const;
  // Upserts the targets of the tenant's database; ErrDatabaseNotFound when
  // the tenant has no such database. No validation of the values. "set
  // compliance target: %w".
  Status SetComplianceTarget(const Context& ctx, const UUID& tenant, const UUID& database, int64_t rpoHours,
                             int64_t rtoMinutes) const;
  // The engine of the tenant's database; "get engine: %w" for every
  // failure (ErrDatabaseNotFound inside when there is no row).
  Result<std::string> GetComplianceEngine(const Context& ctx, const UUID& tenant, const UUID& database) const;

  // "list compliance targets: %w", "scan compliance target: %w".
  Result<std::map<UUID, complianceTargetRow>> listComplianceTargets(const Context& ctx, const UUID& tenant) const;
  // "latest successful drills: %w", "scan drill: %w".
  Result<std::map<std::string, successfulDrillInfo>> latestSuccessfulDrillsByDBName(const Context& ctx,
                                                                                    const UUID& tenant) const;
  // Up to `limit` (0 or less: 5) newest successful drills with a restore
  // time per name, oldest first, in minutes. "drill trend: %w", "scan drill
  // trend: %w".
  Result<std::map<std::string, std::vector<double>>> drillTrendByDBName(const Context& ctx, const UUID& tenant,
                                                                        int limit) const;
  // Whether the tenant's chain and its anchors hold; an error when the
  // check could not run.
  Result<bool> verifyAuditChain(const Context& ctx, const UUID& tenant) const;
  // The lock of one backup's artifact on the tenant's active target.
  artifactLock artifactLockEvidence(const Context& ctx, const UUID& tenant, const UUID& backup) const;
  // The locks of several backups with one target look-up and one client.
  std::map<UUID, artifactLock> artifactLockEvidenceAll(const Context& ctx, const UUID& tenant,
                                                       const std::vector<UUID>& backups) const;

 private:
  // The chain check of the tenant; absent (and logged) when it could not run.
  std::optional<bool> auditChainEvidence(const Context& ctx, const UUID& tenant) const;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  InventoryStore inventory_;
  RecoverabilityStore recoverability_;
  const StorageTargetStore& targets_;
};

}  // namespace pellomar::authifadapter
