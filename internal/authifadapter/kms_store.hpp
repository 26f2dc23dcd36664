// KMSStore: the installation's key-management settings (`kms_config`, one
// row with id true) and what the console records about its encryption at
// rest: the key reference of an encrypted backup (`backups.key_ref`) and the
// encryption mode of the on-demand requests it served
// (`backup_requests.encryption_mode`). No secret is stored here: key_id
// names a key that the provider holds. The contract every store keeps is in
// store.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/config/config.hpp"
#include "internal/kms/provider.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/storage/encrypted.hpp"

namespace pellomar::authifadapter {

struct KMSConfig {
  std::string Provider = "off";  // "off", "local", "vault", "aws"; "" counts as "off"
  std::string Endpoint;
  std::string KeyID;
  int64_t KeyVersion = 1;
  std::optional<TimePoint> LastRotateAt;
};

// What the console recorded about one backup's encryption at rest: its key
// reference ("" for an artifact stored as the agent sent it) and the
// provider that sealed it (kind and endpoint; "" for an artifact sealed
// before providers were recorded).
struct BackupKeyRecord {
  std::string KeyRef;
  std::string Provider;
  std::string Endpoint;
};

// The record of the tenant's backup; ErrBackupNotFound when it has none.
// "get backup key record: %w".
Result<BackupKeyRecord> readBackupKeyRecord(pg::Pool& pool, const Context& ctx, const UUID& tenant, const UUID& backup);

// A key provider the installation used before the one in effect (kind,
// endpoint and the key id it was configured with), kept by the KMS page.
struct PastKMSProvider {
  std::string Name;
  std::string Endpoint;
  std::string KeyID;
};

// The one key provider in effect for uploads, reads and checks alike: the
// stored configuration, or the console's KMS_* settings when the stored
// provider is "" or "off". The version is always the stored one (1 when
// less).
//
// An encrypted artifact is read after a change of provider by two records.
// Its row names the provider that sealed it: the console records it when
// it seals, and the KMS page, before it changes the provider, binds every
// row still without one (stored before sealers were recorded) to the
// outgoing provider. The page also keeps each outgoing provider
// (`kms_provider_history`) for the rows neither reached: a row that came
// without a record after that binding (written by a console node that did
// not record sealers yet, or restored or changed outside the page). Only
// such a row reads the kept providers.
struct KMSProviderInEffect {
  std::shared_ptr<kms::KeyProvider> Provider;  // null: no provider anywhere
  std::string Name;                            // "local", "vault", "aws"; "" with no provider
  std::string Endpoint;
  std::string KeyID;
  int64_t KeyVersion = 1;
  // The providers the KMS page kept, newest first; read only for an
  // artifact whose row names no sealer. Null: none kept.
  std::function<Result<std::vector<PastKMSProvider>>(const Context&)> KeptProviders;

  // The provider for an artifact whose metadata names `keyID` (its own key
  // file, transit key or key id) with this provider's kind and endpoint, so
  // a later change of key id does not strand earlier artifacts. An empty
  // `keyID` takes the one in effect.
  Result<std::unique_ptr<kms::KeyProvider>> forKeyID(std::string_view keyID) const;

  // The keys to read an artifact with: none for a plain one; the provider
  // its row records as its sealer; for an artifact without that record,
  // readUnrecorded(). The key id is always the artifact's own, from its
  // metadata.
  Result<storage::ReadKeyProvider> readKeysFor(const Context& ctx, const BackupKeyRecord& sealedBy) const;
  // The keys for an encrypted artifact whose row names no sealer: the
  // provider in effect, then each kept one (read here), newest first; only
  // the one that sealed it unwraps its key.
  // Fails with "backup ist KMS-verschluesselt (key_ref gesetzt), aber kein
  // KMS-Provider konfiguriert" when there is neither.
  Result<storage::ReadKeyProvider> readUnrecorded(const Context& ctx) const;

  kms::NetOptions Net;
  std::string KeyDir;
};

// The key provider in effect, for the check of artifacts the console
// encrypted at rest.
using KMSProviderSource = std::function<Result<KMSProviderInEffect>(const Context&)>;

// The choice above, without the database read; `keyDir` is the directory
// local key files must lie below.
Result<KMSProviderInEffect> resolveKMSProvider(const KMSConfig& stored, const config::KMSConfig& settings,
                                               kms::NetOptions net, std::string keyDir);

class KMSStore {
 public:
  explicit KMSStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The stored settings; without a row {Provider "off", KeyVersion 1}.
  // "get kms config: %w".
  Result<KMSConfig> GetKMSConfig(const Context& ctx) const;
  // Provider, endpoint and key id as given; the version stays.
  // "set kms config: %w".
  Status SetKMSConfig(const Context& ctx, std::string_view provider, std::string_view endpoint,
                      std::string_view keyID) const;
  // The version and now as the last rotation. "set kms version: %w".
  Status SetKMSVersion(const Context& ctx, int64_t version) const;

  // The key reference of the tenant's backup. "set backup key ref: %w".
  Status SetBackupKeyRef(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view keyRef) const;
  // ErrBackupNotFound for a backup the tenant does not have; "get backup
  // key ref: %w".
  Result<std::string> GetBackupKeyRef(const Context& ctx, const UUID& tenant, const UUID& backup) const;
  // The key reference and the provider (kind and endpoint) that sealed the
  // tenant's backup, in one write. "record backup sealer: %w".
  Status RecordBackupSealedBy(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view keyRef,
                              std::string_view provider, std::string_view endpoint) const;
  // Keeps `provider` (kind, endpoint, key id) as one the installation used,
  // before another takes its place; a provider kept already is not added
  // again. "record replaced kms provider: %w".
  Status RecordReplacedProvider(const Context& ctx, std::string_view provider, std::string_view endpoint,
                                std::string_view keyID) const;
  // The providers kept by RecordReplacedProvider, newest first, one per
  // kind and endpoint (the key id of its newest entry). "get past kms
  // providers: %w".
  Result<std::vector<PastKMSProvider>> PastProviders(const Context& ctx) const;
  // Records `provider` and `endpoint` as the sealer of every encrypted
  // backup, archived WAL or binlog file and base backup that has no sealer
  // recorded: before the provider in effect changes, it is the one that
  // sealed them. The number recorded. "record backup sealers: %w".
  Result<int64_t> RecordUnrecordedSealers(const Context& ctx, std::string_view provider,
                                          std::string_view endpoint) const;
  // readBackupKeyRecord over the store's pool.
  Result<BackupKeyRecord> GetBackupKeyRecord(const Context& ctx, const UUID& tenant, const UUID& backup) const {
    return readBackupKeyRecord(pool_, ctx, tenant, backup);
  }
  // The mode of the tenant's claimed on-demand requests of the database
  // the backup belongs to. "set backup request encryption mode: %w".
  Status SetBackupRequestEncryptionMode(const Context& ctx, const UUID& tenant, const UUID& backup,
                                        std::string_view mode) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
