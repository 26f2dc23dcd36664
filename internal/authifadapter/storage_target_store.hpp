// StorageTargetStore: each tenant's storage target (`storage_targets`, one
// row per tenant): saving a directory target after its preflight,
// deactivation, the encryption-at-rest switch, the object-lock retention
// mode, and the readers every artifact path uses to find the active target.
// The contract every store keeps is in store.hpp.
//
// S3 targets are read like any other row; saving them (with the S3
// preflight and the sealed secret key) is not part of this store yet, and
// the S3 secret column is read as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/store.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/setup/storage.hpp"
#include "internal/storage/artifact.hpp"

namespace pellomar::authifadapter {

struct StorageTarget {
  UUID TenantID;
  std::string Kind;  // "local", "mounted" or "s3"
  std::string Path;
  bool Active = false;
  std::string Status;
  std::optional<bool> LastPreflightOK;
  std::optional<TimePoint> LastPreflightAt;
  std::string PreflightError;
  std::string RoundTripSHA256;
  std::optional<bool> RoundTripWriteOK, RoundTripReadOK, RoundTripDeleteOK;
  std::optional<int64_t> RoundTripSizeBytes;
  std::string RoundTripStepError;
  std::string S3Endpoint, S3Bucket, S3Region, S3AccessKey, S3SecretKey;
  bool S3UseSSL = false;
  std::optional<bool> S3ObjectLockEnabled;
  bool Kms = false;
  std::string WormRetentionMode;
  TimePoint CreatedAt, UpdatedAt;
};

// The operator's texts: "kind: ungültiger Wert %q (erlaubt: local, mounted,
// s3)", then for S3 the bucket and endpoint, for directories the path
// (blank, longer than 4096 bytes).
Status ValidateStorageTarget(const StorageTarget& t);

class StorageTargetStore {
 public:
  explicit StorageTargetStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's active row, or none. "scan storage target: %w".
  Result<std::optional<StorageTarget>> GetActiveStorageTarget(const Context& ctx, const UUID& tenant) const;
  // The tenant's row, active or not, or none. "scan storage target: %w".
  Result<std::optional<StorageTarget>> GetStorageTargetAny(const Context& ctx, const UUID& tenant) const;

  // Saves a local or mounted target once its directory passed the round
  // trip; a failed preflight gives no target, the result and no error, and
  // writes nothing. One transaction: the active row is deactivated, the
  // tenant's row inserted or updated (S3 columns, kms, retention mode and
  // quota kept) and made active.
  struct SaveResult {
    std::optional<StorageTarget> Target;
    std::optional<setup::PreflightResult> Preflight;
  };
  Result<SaveResult> SetStorageTarget(const Context& ctx, const UUID& tenant, std::string_view kind,
                                      std::string_view path) const;

  // Looks for the artifact on the tenant's active target and then under
  // `consoleDir` (storage::ResolveBackupArtifact); a failed target lookup
  // reads "resolve artifact: storage target lookup: %w".
  Result<storage::ResolveResult> ResolveBackupArtifact(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                       const std::string& consoleDir) const;

  // `active` false on the tenant's row; no row is no error.
  Status DeactivateStorageTarget(const Context& ctx, const UUID& tenant) const;
  // The switches of the active row; without one nothing changes.
  Status SetStorageTargetKMS(const Context& ctx, const UUID& tenant, bool on) const;
  // "" means GOVERNANCE; anything but GOVERNANCE and COMPLIANCE fails before
  // the database is touched.
  Status SetStorageTargetWormRetentionMode(const Context& ctx, const UUID& tenant, std::string_view mode) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
