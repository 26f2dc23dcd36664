// StorageTargetStore: each tenant's storage target (`storage_targets`, one
// row per tenant): saving a directory target after its preflight,
// deactivation, the encryption-at-rest switch, the object-lock retention
// mode, and the readers every artifact path uses to find the active target.
// The contract every store keeps is in store.hpp.
//
// The S3 secret key is stored sealed by the console's secret box (bound to
// the tenant's row) and read back in clear into memory only. A value stored
// before sealing existed has no seal marker: it is read as it stands and
// sealed by SealStoredS3Secrets at start or by the next S3 save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/setup/storage.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::auth {
class SecretBox;
}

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

// What the endpoint answered, or that it did not, to SetS3StorageTarget's
// preflight: the settings were sound but the bucket could not be used.
inline constexpr Sentinel ErrS3PreflightFailed{"s3 preflight failed", Code::FailedPrecondition};

// The operator's texts: "kind: ungültiger Wert %q (erlaubt: local, mounted,
// s3)", then for S3 the bucket and endpoint, for directories the path
// (blank, longer than 4096 bytes).
Status ValidateStorageTarget(const StorageTarget& t);

// The S3 settings of a target, sending through `transport`.
storage::S3Config s3ConfigFromTarget(const StorageTarget& t, platform::http::OutboundGuard transport);
// The target as the artifact stores take it (no place record).
storage::TargetSpec targetSpecOf(const StorageTarget& t, platform::http::OutboundGuard transport);

// Where the store gets the secret box from when it first needs it.
using SecretBoxSource = std::function<Result<std::shared_ptr<const auth::SecretBox>>()>;

class StorageTargetStore {
 public:
  explicit StorageTargetStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Installed once before serving; without it sealed secrets neither open
  // nor are written (the readers fail, S3 saves are refused).
  void setSecretBox(SecretBoxSource box) { box_ = std::move(box); }
  // The transport of every S3 call the store makes or hands out (the
  // egress guard's); empty: the default one. Set once before serving.
  void setTransport(platform::http::OutboundGuard t) { transport_ = std::move(t); }
  // The console's own directories, which no directory target may overlap,
  // and the console storage directory, which every tenant may choose. Set
  // once before serving; without them only system directories and the
  // other tenants' targets are refused.
  void setConsoleDirectories(std::vector<std::string> own, std::string shared) {
    consoleDirs_ = std::move(own);
    sharedRoot_ = std::move(shared);
  }

  // The tenant's active row, or none. "scan storage target: %w".
  Result<std::optional<StorageTarget>> GetActiveStorageTarget(const Context& ctx, const UUID& tenant) const;
  // The tenant's row, active or not, or none. "scan storage target: %w".
  Result<std::optional<StorageTarget>> GetStorageTargetAny(const Context& ctx, const UUID& tenant) const;

  // Saves a local or mounted target once its directory passed the round
  // trip. A root that storage::CheckTargetRoot refuses (system
  // directories, the console's own, another tenant's target) fails with
  // its message before anything is touched; a failed preflight gives no target, the result and no error, and
  // writes nothing. One transaction: the active row is deactivated, the
  // tenant's row inserted or updated (S3 columns, kms, retention mode and
  // quota kept) and made active.
  struct SaveResult {
    std::optional<StorageTarget> Target;
    std::optional<setup::PreflightResult> Preflight;
  };
  Result<SaveResult> SetStorageTarget(const Context& ctx, const UUID& tenant, std::string_view kind,
                                      std::string_view path) const;

  // Saves an S3 target once its bucket passed S3Preflight (run with the
  // settings' transport; its failure "s3 preflight: %w", also
  // ErrS3PreflightFailed, writes nothing).
  // One transaction as for directories; the round-trip columns, kms,
  // retention mode and quota are kept, the secret key stored sealed and
  // s3_object_lock_enabled taken from the preflight.
  Result<StorageTarget> SetS3StorageTarget(const Context& ctx, const UUID& tenant,
                                           const storage::S3Config& settings) const;

  // The S3 settings of the tenant's active target, or none when it has no
  // active target or one of another kind.
  Result<std::optional<storage::S3Config>> S3ConfigForActiveTarget(const Context& ctx, const UUID& tenant) const;

  // Seals every stored S3 secret key that lacks the seal's marker; the
  // number sealed.
  Result<int64_t> SealStoredS3Secrets(const Context& ctx) const;

  // Where to look for the tenant's backup, in order. A backup that names
  // the place it was written to: that place, then the active target (an
  // operator may have moved the files). A backup without a record (written
  // before places were recorded, or lying in the console directory): the
  // active target, then every other place the tenant wrote to, the most
  // recently used first. The first entry is the place that holds the
  // artifact as far as the console knows. Each save of a target records its
  // place (storage_locations), so an earlier target and its sealed secret
  // stay readable after the tenant moved on. "storage target lookup: %w",
  // "artifact places: %w".
  struct ArtifactPlaces {
    std::vector<storage::TargetSpec> Places;
    bool Recorded = false;  // the first place is the one the backup names
  };
  Result<ArtifactPlaces> BackupArtifactPlaces(const Context& ctx, const UUID& tenant, const UUID& backup) const;
  // Every place the tenant wrote to: the active target first, then the
  // others, the most recently used first. For artifacts whose rows do not
  // name their place (the point-in-time recovery archives).
  Result<std::vector<storage::TargetSpec>> TenantArtifactPlaces(const Context& ctx, const UUID& tenant) const {
    PLM_ASSIGN_OR_RETURN(ArtifactPlaces at, BackupArtifactPlaces(ctx, tenant, UUID()));
    return std::move(at.Places);
  }

  // Looks for the artifact at its places (BackupArtifactPlaces) and then
  // under `consoleDir` (storage::ResolveBackupArtifactAt); a failed lookup
  // of the places reads "resolve artifact: %w".
  Result<storage::ResolveResult> ResolveBackupArtifact(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                       const std::string& consoleDir) const;
  // The same for several backups, answer i for backups[i], a few looked
  // for at once (storage::ResolveInFlight).
  Result<std::vector<Result<storage::ResolveResult>>> ResolveBackupArtifacts(const Context& ctx, const UUID& tenant,
                                                                             const std::vector<UUID>& backups,
                                                                             const std::string& consoleDir) const;

  // Records the place `found` lies in as the backup's; an artifact found
  // in the console directory records nothing. "record backup location: %w".
  Status RecordBackupLocation(const Context& ctx, const UUID& tenant, const UUID& backup,
                              const storage::ResolveResult& found) const;

  // `active` false on the tenant's row; no row is no error.
  Status DeactivateStorageTarget(const Context& ctx, const UUID& tenant) const;
  // The switches of the active row; without one nothing changes.
  Status SetStorageTargetKMS(const Context& ctx, const UUID& tenant, bool on) const;
  // "" means GOVERNANCE; anything but GOVERNANCE and COMPLIANCE fails before
  // the database is touched.
  Status SetStorageTargetWormRetentionMode(const Context& ctx, const UUID& tenant, std::string_view mode) const;

 private:
  Result<std::optional<StorageTarget>> firstTarget(const Result<pg::Rows>& rows) const;
  // One save: in a transaction the tenant's active row is deactivated, then
  // `upsert` writes the tenant's row and returns it, then the commit.
  Result<StorageTarget> saveActive(const Context& ctx, const UUID& tenant, const char* what,
                                   const std::function<Result<pg::Rows>(pg::Conn&)>& upsert) const;
  Result<std::shared_ptr<const auth::SecretBox>> box() const;
  // The id of the place `t` writes to, recorded when it is not yet.
  Result<UUID> locationOf(const Context& ctx, const StorageTarget& t) const;

  mutable pg::Pool pool_;
  SecretBoxSource box_;
  platform::http::OutboundGuard transport_;
  std::vector<std::string> consoleDirs_;
  std::string sharedRoot_;
};

}  // namespace pellomar::authifadapter
