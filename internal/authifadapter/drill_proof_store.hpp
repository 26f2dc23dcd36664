// DrillProofStore: the evidence behind a drill or a restore into a new
// database, as its proof document shows it. A drill's row with the backup
// it restored, the four-eyes approval that released it (found through the
// audit entry that queued it), and the hash of its completion entry in the
// tenant's audit chain; for a restore into a new database, the checksum of
// the restored backup and the hash of its completion entry. The contract
// every store keeps is in store.hpp; every read is scoped by tenant.
#pragma once

#include <optional>
#include <string>

#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One drill with its evidence.
struct DrillProof {
  UUID DrillID;
  std::string DatabaseName;
  std::optional<UUID> BackupID;
  std::string BackupFormat;  // the drill's, else the backup's, else empty
  std::string Engine;
  std::string Status;
  bool Success = false;  // a NULL success reads as false
  TimePoint StartedAt{};
  std::optional<TimePoint> CompletedAt;
  int64_t RTOMs = 0;
  int64_t RowsAsserted = 0;
  int64_t DBSizeBytes = 0;
  std::string ManifestSHA256;
  int64_t ManifestChunks = 0;
  std::string ArtifactSHA256;  // empty without a backup row
  std::string Error;
  std::optional<bool> GinIndexesOK, SequencesOK, FKConstraintsOK, DumpCompleteOK, ObjectCountOK, RowCountOK;
  // Whether an approval request released the drill; the fields after it
  // are set only then.
  bool Approved = false;
  std::string RequesterName;
  std::string ApproverName;
  std::optional<TimePoint> DecidedAt;
  std::string Reason;
  bool SelfApproved = false;
  std::string CompletedHash;  // empty without a completion entry
};

// The audit action with which an approved drill is queued.
inline constexpr std::string_view kApprovalExecuteDrillAction = "approval.execute.drill";
// The audit action of a completed restore into a new database.
inline constexpr std::string_view kRestoreToDBCompletedAction = "restore_to_db.completed";

class DrillProofStore {
 public:
  DrillProofStore(pg::Pool pool, const ApprovalStore& approvals) : pool_(std::move(pool)), approvals_(approvals) {}

  // The tenant's drill with its evidence; none when the tenant has no such
  // drill. "get drill proof: %w", or the errors of the two loaders.
  Result<std::optional<DrillProof>> GetDrillProof(const Context& ctx, const UUID& tenant, const UUID& drill) const;

  // The approval behind the drill: the request named by the tenant's
  // newest "approval.execute.drill" entry for it, read in the tenant. No
  // entry or no such request leaves the fields empty. "drill approval
  // link: %w" (also for an entry whose request id is not a UUID), "drill
  // approval actors: %w".
  Status loadDrillApproval(const Context& ctx, DrillProof& proof, const UUID& tenant, const UUID& drill) const;
  // The entry hash of the tenant's newest completion entry of the drill;
  // empty when there is none. "drill completion hash: %w".
  Status loadDrillCompletionHash(const Context& ctx, DrillProof& proof, const UUID& tenant, const UUID& drill) const;

  // The stored artifact checksum of the tenant's backup; empty when the
  // backup or its checksum is missing.
  Result<std::string> BackupArtifactSHA256(const Context& ctx, const UUID& tenant, const UUID& backup) const;
  // The entry hash of the tenant's newest "restore_to_db.completed" entry
  // of the job; empty when there is none.
  Result<std::string> RestoreToDBCompletionHash(const Context& ctx, const UUID& tenant, const UUID& job) const;

 private:
  // The `field` of the details, or the entry hash when `field` is empty, of
  // the tenant's newest entry with `action` whose details' `key` is
  // `value`; none when there is no such entry.
  Result<std::optional<std::string>> newestEntry(const Context& ctx, const UUID& tenant, std::string_view action,
                                                 std::string_view key, const UUID& value, std::string_view field) const;

  mutable pg::Pool pool_;
  const ApprovalStore& approvals_;
};

}  // namespace pellomar::authifadapter
