/*
 * Decides which key provider seals and opens artifacts, and keeps the database records that let an
 * encrypted artifact be read after the provider has changed. resolveKMSProvider merges the stored
 * row with the console's settings into a KMSProviderInEffect. Its readKeysFor takes the record
 * readBackupKeyRecord loads and returns a callback, which builds a provider once an artifact's
 * metadata is at hand. KeptProviders is not set here, so the caller has to attach a source such as
 * PastProviders. SetKMSConfig overwrites the single row, so RecordUnrecordedSealers and
 * RecordReplacedProvider need the outgoing values before it runs.
 */
#include "internal/authifadapter/kms_store.hpp"

#include <optional>
#include <vector>

#include "internal/authifadapter/backup_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<std::unique_ptr<kms::KeyProvider>> KMSProviderInEffect::forKeyID(std::string_view keyID) const {
  // Provider serves here only as the sign that one is configured; the call builds a new one for
  // the wanted key id instead of sharing it.
  if (!Provider) return Error("kms provider not configured");
  return kms::NewProvider(Name, Endpoint, keyID.empty() ? std::string_view(KeyID) : keyID, KeyVersion, Net, KeyDir);
}

Result<storage::ReadKeyProvider> KMSProviderInEffect::readKeysFor(const Context& ctx,
                                                                  const BackupKeyRecord& sealedBy) const {
  // An empty callback is a success that means "plain artifact", so such a backup stays readable
  // with no provider configured.
  if (sealedBy.KeyRef.empty()) return storage::ReadKeyProvider();
  if (sealedBy.Provider.empty()) return readUnrecorded(ctx);
  // The provider in effect lends only what is the console's own: the
  // network transport, the key directory and, for the same kind, the key
  // id an artifact without one in its metadata was sealed under.
  const std::string fallbackKeyID = sealedBy.Provider == Name ? KeyID : std::string();
  // The captures are copies, so the callback does not depend on this object or on the record. Kind
  // and endpoint come from the record even when another provider is in effect. For a record of
  // "vault" while "local" is in effect, metadata without a key id leads to an empty key id,
  // because the fallback is lent only when the kinds match.
  return storage::ReadKeyProvider(
      [sealedBy, fallbackKeyID, version = KeyVersion, net = Net, keyDir = KeyDir](const kms::Metadata& m) {
        return kms::NewProvider(sealedBy.Provider, sealedBy.Endpoint, m.KeyID.empty() ? fallbackKeyID : m.KeyID,
                                version, net, keyDir);
      });
}

// The kept list is read once, now; the providers themselves are built anew each time the callback
// runs.
Result<storage::ReadKeyProvider> KMSProviderInEffect::readUnrecorded(const Context& ctx) const {
  std::vector<PastKMSProvider> past;
  if (KeptProviders) {
    // A failed read of the kept list fails the whole call, even when a provider is in effect.
    PLM_ASSIGN_OR_RETURN(std::vector<PastKMSProvider> kept, KeptProviders(ctx));
    for (PastKMSProvider& p : kept) {
      // The provider in effect is tried anyway, so its kept twin would be a second attempt at the
      // same place. Kind and endpoint alone decide: an entry that differs only in its key id is
      // skipped too.
      if (Provider && p.Name == Name && p.Endpoint == Endpoint) continue;
      past.push_back(std::move(p));
    }
  }
  // Checked before the callback is made, so the caller learns of the missing configuration here
  // and not at the first artifact.
  if (!Provider && past.empty()) {
    return Error("backup ist KMS-verschluesselt (key_ref gesetzt), aber kein KMS-Provider konfiguriert");
  }
  return storage::ReadKeyProvider(
      [inEffect = *this, past = std::move(past)](const kms::Metadata& m) -> Result<std::unique_ptr<kms::KeyProvider>> {
        std::vector<std::unique_ptr<kms::KeyProvider>> candidates;
        std::optional<Error> firstError;
        // A provider that cannot be built does not stop the others; its error matters only if no
        // candidate is left.
        auto add = [&](Result<std::unique_ptr<kms::KeyProvider>> p) {
          if (p.ok()) {
            candidates.push_back(std::move(*p));
          } else if (!firstError) {
            firstError = std::move(p).error();
          }
        };
        // The order of the add calls is the order of the candidates. With vault/A in effect and
        // vault/A, aws/B and local kept, the list is vault/A, aws/B, local.
        if (inEffect.Provider) add(inEffect.forKeyID(m.KeyID));
        for (const PastKMSProvider& p : past) {
          add(kms::NewProvider(p.Name, p.Endpoint, m.KeyID.empty() ? std::string_view(p.KeyID) : m.KeyID,
                               inEffect.KeyVersion, inEffect.Net, inEffect.KeyDir));
        }
        // The check ahead of the callback ensures at least one attempt, so an empty list means
        // that every attempt failed. The error returned is the first, which is that of the
        // provider in effect if there is one.
        if (candidates.empty()) {
          if (firstError) return *std::move(firstError);
          return Error("kms: no provider");
        }
        if (candidates.size() == 1) return std::move(candidates.front());
        return kms::FirstThatOpens(std::move(candidates));
      });
}

Result<BackupKeyRecord> readBackupKeyRecord(pg::Pool& pool, const Context& ctx, const UUID& tenant,
                                            const UUID& backup) {
  auto rows = pool.query(
      ctx, "SELECT key_ref, kms_provider, kms_endpoint FROM backups WHERE tenant_id = $1 AND id = $2", tenant, backup);
  if (!rows.ok()) return errorf("get backup key record: %w", rows.error());
  // The query filters by tenant as well, so another tenant's backup id gives the same answer as an
  // id that does not exist.
  if (rows->empty()) return ErrBackupNotFound;
  BackupKeyRecord rec;
  if (Status st = (*rows)[0].scan(rec.KeyRef, rec.Provider, rec.Endpoint); !st.ok()) {
    return errorf("get backup key record: %w", st.error());
  }
  return rec;
}

Result<KMSProviderInEffect> resolveKMSProvider(const KMSConfig& stored, const config::KMSConfig& settings,
                                               kms::NetOptions net, std::string keyDir) {
  KMSProviderInEffect out;
  // One flag picks the source for name, endpoint and key id together, so the two sources never
  // mix. An endpoint left in the stored row while its provider is "off" is ignored.
  const bool storedOff = stored.Provider.empty() || stored.Provider == "off";
  const std::string& name = storedOff ? settings.Provider : stored.Provider;
  // Taken from the stored row even when the settings supply the provider; 0 or a negative number
  // becomes 1.
  out.KeyVersion = stored.KeyVersion > 0 ? stored.KeyVersion : 1;
  out.Net = std::move(net);
  out.KeyDir = std::move(keyDir);
  // Version, network options and key directory are filled in before this return on purpose:
  // readKeysFor uses them to open artifacts with a recorded sealer even when no provider is in
  // effect. Name stays empty and Provider null.
  if (name.empty() || name == "off") return out;
  out.Name = name;
  out.Endpoint = storedOff ? settings.Endpoint : stored.Endpoint;
  out.KeyID = storedOff ? settings.KeyID : stored.KeyID;
  // Building the provider here makes a configuration it rejects fail at once, before anything is
  // sealed or read with it.
  PLM_ASSIGN_OR_RETURN(auto p,
                       kms::NewProvider(out.Name, out.Endpoint, out.KeyID, out.KeyVersion, out.Net, out.KeyDir));
  out.Provider = std::move(p);
  return out;
}

Result<KMSConfig> KMSStore::GetKMSConfig(const Context& ctx) const {
  auto rows = pool_.query(ctx,
                          "SELECT provider, endpoint, key_id, key_version, last_rotate_at FROM kms_config "
                          "ORDER BY id DESC LIMIT 1");
  if (!rows.ok()) return errorf("get kms config: %w", rows.error());
  KMSConfig c;
  // A missing row is no error; the defaults of KMSConfig stand, which resolveKMSProvider treats as
  // "off" and answers with the settings.
  if (rows->empty()) return c;
  const pg::Row& r = (*rows)[0];
  // The assignment macro returns from the function around it, so the lambda gathers the five reads
  // and their errors get one common prefix below.
  auto fill = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(c.Provider, r.get<std::string>(0));
    PLM_ASSIGN_OR_RETURN(c.Endpoint, r.get<std::string>(1));
    PLM_ASSIGN_OR_RETURN(c.KeyID, r.get<std::string>(2));
    PLM_ASSIGN_OR_RETURN(c.KeyVersion, r.get<int64_t>(3));
    PLM_ASSIGN_OR_RETURN(c.LastRotateAt, r.get<std::optional<TimePoint>>(4));
    return Status();
  };
  if (Status st = fill(); !st.ok()) return errorf("get kms config: %w", st.error());
  return c;
}

Status KMSStore::SetKMSConfig(const Context& ctx, std::string_view provider, std::string_view endpoint,
                              std::string_view keyID) const {
  // The row comes with the schema; should it be missing, the save brings it
  // back instead of silently storing nothing.
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO kms_config (id, provider, endpoint, key_id) VALUES (true, $1, $2, $3) "
                             "ON CONFLICT (id) DO UPDATE SET provider = EXCLUDED.provider, "
                             "endpoint = EXCLUDED.endpoint, key_id = EXCLUDED.key_id",
                             provider, endpoint, keyID);
  if (!n.ok()) return errorf("set kms config: %w", n.error());
  return Status();
}

// The version is stored as given, without comparison to the old one, and the rotation time is the
// database's clock. Provider, endpoint and key id of an existing row are untouched.
Status KMSStore::SetKMSVersion(const Context& ctx, int64_t version) const {
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO kms_config (id, key_version, last_rotate_at) VALUES (true, $1, now()) "
                             "ON CONFLICT (id) DO UPDATE SET key_version = EXCLUDED.key_version, "
                             "last_rotate_at = EXCLUDED.last_rotate_at",
                             version);
  if (!n.ok()) return errorf("set kms version: %w", n.error());
  return Status();
}

// Leaves the recorded sealer as it is; RecordBackupSealedBy writes both. A backup that matches no
// row is not reported, since the count is not looked at.
Status KMSStore::SetBackupKeyRef(const Context& ctx, const UUID& tenant, const UUID& backup,
                                 std::string_view keyRef) const {
  auto n = pool_.exec_params(ctx, "UPDATE backups SET key_ref = $3 WHERE tenant_id = $1 AND id = $2", tenant, backup,
                             keyRef);
  if (!n.ok()) return errorf("set backup key ref: %w", n.error());
  return Status();
}

// One UPDATE keeps the reference and its sealer together. A reference seen without a provider
// would send readKeysFor to readUnrecorded, which has to try candidates.
Status KMSStore::RecordBackupSealedBy(const Context& ctx, const UUID& tenant, const UUID& backup,
                                      std::string_view keyRef, std::string_view provider,
                                      std::string_view endpoint) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE backups SET key_ref = $3, kms_provider = $4, kms_endpoint = $5 "
                             "WHERE tenant_id = $1 AND id = $2",
                             tenant, backup, keyRef, provider, endpoint);
  if (!n.ok()) return errorf("record backup sealer: %w", n.error());
  return Status();
}

// The duplicate check covers all three values, so the same kind and endpoint with a new key id
// adds an entry. PastProviders later reduces these to the newest.
Status KMSStore::RecordReplacedProvider(const Context& ctx, std::string_view provider, std::string_view endpoint,
                                        std::string_view keyID) const {
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO kms_provider_history (provider, endpoint, key_id) "
                             "SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM kms_provider_history "
                             "WHERE provider = $1 AND endpoint = $2 AND key_id = $3)",
                             provider, endpoint, keyID);
  if (!n.ok()) return errorf("record replaced kms provider: %w", n.error());
  return Status();
}

// DISTINCT ON keeps the first row of each kind and endpoint, which the inner descending id makes
// the newest; the outer sort then restores the order by age. Entries 1 vault/A/k1, 2 aws/B/k2 and
// 3 vault/A/k3 give vault/A/k3, then aws/B/k2.
Result<std::vector<PastKMSProvider>> KMSStore::PastProviders(const Context& ctx) const {
  auto rows = pool_.query(ctx,
                          "SELECT provider, endpoint, key_id FROM ("
                          "SELECT DISTINCT ON (provider, endpoint) provider, endpoint, key_id, id "
                          "FROM kms_provider_history ORDER BY provider, endpoint, id DESC) newest "
                          "ORDER BY id DESC");
  if (!rows.ok()) return errorf("get past kms providers: %w", rows.error());
  std::vector<PastKMSProvider> out;
  for (const pg::Row& r : *rows) {
    PastKMSProvider p;
    if (Status st = r.scan(p.Name, p.Endpoint, p.KeyID); !st.ok())
      return errorf("get past kms providers: %w", st.error());
    out.push_back(std::move(p));
  }
  return out;
}

// Covers all tenants. Only rows with an empty provider are touched, so existing records are kept
// and, after a run with a non-empty provider, a repeat finds just the rows added since. Each
// RETURNING 1 feeds a count: three backups and two WAL segments give 5.
Result<int64_t> KMSStore::RecordUnrecordedSealers(const Context& ctx, std::string_view provider,
                                                  std::string_view endpoint) const {
  // One statement, so the archive is bound with the backups or not at all.
  // Its rows carry no mark of encryption: a plain file bound to a provider
  // is still read as the plain file it is.
  auto n = pool_.query_value<int64_t>(
      ctx,
      "WITH b AS (UPDATE backups SET kms_provider = $1, kms_endpoint = $2 "
      "WHERE key_ref <> '' AND kms_provider = '' RETURNING 1), "
      "s AS (UPDATE mysql_binlog_segments SET kms_provider = $1, kms_endpoint = $2 WHERE kms_provider = '' "
      "RETURNING 1), "
      "m AS (UPDATE mysql_pitr_basebackups SET kms_provider = $1, kms_endpoint = $2 WHERE kms_provider = '' "
      "RETURNING 1), "
      "w AS (UPDATE wal_segments SET kms_provider = $1, kms_endpoint = $2 WHERE kms_provider = '' RETURNING 1), "
      "p AS (UPDATE pitr_basebackups SET kms_provider = $1, kms_endpoint = $2 WHERE kms_provider = '' RETURNING 1) "
      "SELECT (SELECT count(*) FROM b) + (SELECT count(*) FROM s) + (SELECT count(*) FROM m) + "
      "(SELECT count(*) FROM w) + (SELECT count(*) FROM p)",
      provider, endpoint);
  if (!n.ok()) return errorf("record backup sealers: %w", n.error());
  return *n;
}

Result<std::string> KMSStore::GetBackupKeyRef(const Context& ctx, const UUID& tenant, const UUID& backup) const {
  auto rows = pool_.query(ctx, "SELECT key_ref FROM backups WHERE tenant_id = $1 AND id = $2", tenant, backup);
  if (!rows.ok()) return errorf("get backup key ref: %w", rows.error());
  // Not found is kept apart from an empty reference, which is a valid result for a backup stored
  // unencrypted.
  if (rows->empty()) return ErrBackupNotFound;
  auto ref = (*rows)[0].get<std::string>(0);
  if (!ref.ok()) return errorf("get backup key ref: %w", ref.error());
  return *ref;
}

// The request is matched through the name of the backup's database within the tenant, not through
// the backup's id, so every claimed request for that name gets the mode. Requests in another
// status keep theirs, and matching none still succeeds, as for a backup no request asked for.
Status KMSStore::SetBackupRequestEncryptionMode(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                std::string_view mode) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE backup_requests r SET encryption_mode = $3 "
                             "FROM backups b JOIN databases d ON d.id = b.database_id AND d.tenant_id = b.tenant_id "
                             "WHERE b.tenant_id = $1 AND b.id = $2 AND r.tenant_id = $1 "
                             "AND r.database_name = d.name AND r.status = 'claimed'",
                             tenant, backup, mode);
  if (!n.ok()) return errorf("set backup request encryption mode: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
