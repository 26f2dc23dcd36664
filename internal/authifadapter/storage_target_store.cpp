/*
 * Keeps a tenant's storage target, the history of places it has used, and the link from a backup
 * to the place that holds it. A save validates and probes the target first, then writes the place
 * and the target row in one transaction. S3 secrets are sealed before they are written and opened
 * when a target or place is read, with the tenant as context on both sides. To find a backup, the
 * places are listed in search order, handed to the storage layer, and the place found can then be
 * recorded on the backup.
 */
#include "internal/authifadapter/storage_target_store.hpp"

#include "internal/auth/secretbox.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact_store.hpp"
#include "internal/storage/target_root.hpp"

namespace pellomar::authifadapter {

namespace {

// Compared with the size of the path in bytes after trimming, so a path with multi-byte characters
// reaches the limit with fewer characters.
constexpr size_t kMaxPathBytes = 4096;

// The order here is the order scanStorageTarget reads, so a column added, removed or moved must
// change in both. It is a macro so that it joins the neighbouring string literals in the SELECT
// and RETURNING clauses. The COALESCE columns may be NULL but are read as plain strings.
#define PLM_STORAGE_TARGET_COLUMNS                                                                               \
  "tenant_id, kind, path, active, status, last_preflight_ok, last_preflight_at, preflight_error, "               \
  "COALESCE(round_trip_sha256, ''), round_trip_write_ok, round_trip_read_ok, round_trip_delete_ok, "             \
  "round_trip_size_bytes, COALESCE(round_trip_step_error, ''), COALESCE(s3_endpoint, ''), "                      \
  "COALESCE(s3_bucket, ''), COALESCE(s3_region, ''), COALESCE(s3_access_key, ''), COALESCE(s3_secret_key, ''), " \
  "s3_use_ssl, s3_object_lock_enabled, kms, worm_retention_mode, created_at, updated_at"

// Reads by position: index 0 is tenant_id, 18 is s3_secret_key and 24 is updated_at. The first
// column that fails ends the scan and leaves the target partly filled, so callers must drop it on
// error. The secret is taken as stored, sealed or not; firstTarget opens it.
Status scanStorageTarget(const pg::Row& r, StorageTarget& t) {
  int i = 0;
  PLM_ASSIGN_OR_RETURN(t.TenantID, r.get<UUID>(i++));
  PLM_ASSIGN_OR_RETURN(t.Kind, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.Path, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.Active, r.get<bool>(i++));
  PLM_ASSIGN_OR_RETURN(t.Status, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.LastPreflightOK, r.get<std::optional<bool>>(i++));
  PLM_ASSIGN_OR_RETURN(t.LastPreflightAt, r.get<std::optional<TimePoint>>(i++));
  PLM_ASSIGN_OR_RETURN(t.PreflightError, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.RoundTripSHA256, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.RoundTripWriteOK, r.get<std::optional<bool>>(i++));
  PLM_ASSIGN_OR_RETURN(t.RoundTripReadOK, r.get<std::optional<bool>>(i++));
  PLM_ASSIGN_OR_RETURN(t.RoundTripDeleteOK, r.get<std::optional<bool>>(i++));
  PLM_ASSIGN_OR_RETURN(t.RoundTripSizeBytes, r.get<std::optional<int64_t>>(i++));
  PLM_ASSIGN_OR_RETURN(t.RoundTripStepError, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3Endpoint, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3Bucket, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3Region, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3AccessKey, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3SecretKey, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3UseSSL, r.get<bool>(i++));
  PLM_ASSIGN_OR_RETURN(t.S3ObjectLockEnabled, r.get<std::optional<bool>>(i++));
  PLM_ASSIGN_OR_RETURN(t.Kms, r.get<bool>(i++));
  PLM_ASSIGN_OR_RETURN(t.WormRetentionMode, r.get<std::string>(i++));
  PLM_ASSIGN_OR_RETURN(t.CreatedAt, r.get<TimePoint>(i++));
  PLM_ASSIGN_OR_RETURN(t.UpdatedAt, r.get<TimePoint>(i++));
  return Status();
}

// The secret is bound to its tenant's row, so a sealed value copied into
// another tenant's row does not open there.
std::string s3SecretContext(const UUID& tenant) { return "storage_targets.s3_secret_key:" + tenant.str(); }

// Builds the JSON for the config column. The secret key is left out on purpose, since this copy
// isn't sealed. Empty settings are omitted and s3_use_ssl is written when true, so an absent key
// means empty or false. A local target at /data gives kind "local" and path "/data" and nothing
// else.
std::string configJSON(std::string_view kind, std::string_view path, const storage::S3Config* s3 = nullptr) {
  platform::json::Writer w;
  w.begin_object();
  w.field("kind", kind);
  w.field("path", path);
  if (s3 != nullptr) {
    if (!s3->Endpoint.empty()) w.field("s3_endpoint", s3->Endpoint);
    if (!s3->Bucket.empty()) w.field("s3_bucket", s3->Bucket);
    if (!s3->Region.empty()) w.field("s3_region", s3->Region);
    if (!s3->AccessKey.empty()) w.field("s3_access_key", s3->AccessKey);
    if (s3->UseSSL) w.field("s3_use_ssl", true);
  }
  w.end_object();
  return w.take();
}

// Records the place a save makes active, or marks a known one as the most
// recently used; an S3 place takes the saved settings.
Status upsertLocation(pg::Conn& c, const Context& ctx, const UUID& tenant, std::string_view kind, std::string_view path,
                      const storage::S3Config* s3, std::string_view sealedSecret) {
  // A directory place has no S3 settings, so default ones fill the parameters and both kinds share
  // one statement.
  static const storage::S3Config none;
  const storage::S3Config& cfg = s3 != nullptr ? *s3 : none;
  // Runs on the caller's connection so that it belongs to the same transaction as the target row.
  // On conflict the endpoint and bucket stay as they are, because they are part of what identifies
  // a place, while the credentials are replaced. The new updated_at matters to
  // BackupArtifactPlaces, which lists the latest place first.
  auto n = c.exec_params(
      ctx,
      "INSERT INTO storage_locations (tenant_id, kind, path, s3_endpoint, s3_bucket, s3_region, s3_access_key, "
      "  s3_secret_key, s3_use_ssl) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT ON CONSTRAINT storage_locations_place_unique DO UPDATE SET s3_region = EXCLUDED.s3_region, "
      "  s3_access_key = EXCLUDED.s3_access_key, s3_secret_key = EXCLUDED.s3_secret_key, "
      "  s3_use_ssl = EXCLUDED.s3_use_ssl, updated_at = now()",
      tenant, kind, path, cfg.Endpoint, cfg.Bucket, cfg.Region, cfg.AccessKey, sealedSecret, cfg.UseSSL);
  if (!n.ok()) return errorf("record storage location: %w", n.error());
  return Status();
}

}  // namespace

// Asks the installed function on each call instead of keeping a box here. Without one, work that
// has to seal or open a secret fails with an error rather than going on with clear text.
Result<std::shared_ptr<const auth::SecretBox>> StorageTargetStore::box() const {
  if (!box_) return Error("secret box not installed");
  return box_();
}

// Takes the query's Result directly, so callers can pass it on unchecked. There are three
// outcomes: an error, an empty optional when no row matched, and a target whose secret is in
// clear.
Result<std::optional<StorageTarget>> StorageTargetStore::firstTarget(const Result<pg::Rows>& rows) const {
  if (!rows.ok()) return errorf("scan storage target: %w", rows.error());
  if (rows->empty()) return std::optional<StorageTarget>();
  StorageTarget t;
  if (Status st = scanStorageTarget((*rows)[0], t); !st.ok()) return errorf("scan storage target: %w", st.error());
  // A secret stored before sealing is passed through as it is. A sealed one that can't be opened
  // fails the whole read, so sealed text does not reach the S3 client as if it were a key.
  if (auth::SecretBox::LooksSealed(t.S3SecretKey)) {
    auto b = box();
    if (!b.ok()) return errorf("scan storage target: %w", b.error());
    auto plain = (*b)->Open(t.S3SecretKey, s3SecretContext(t.TenantID));
    if (!plain.ok()) return errorf("scan storage target: %w", plain.error());
    t.S3SecretKey = std::move(*plain);
  }
  return std::optional<StorageTarget>(std::move(t));
}

// Copies the secret unchanged, so the target must already be opened, as firstTarget leaves it.
storage::S3Config s3ConfigFromTarget(const StorageTarget& t, platform::http::OutboundGuard transport) {
  storage::S3Config c;
  c.Endpoint = t.S3Endpoint;
  c.Bucket = t.S3Bucket;
  c.Region = t.S3Region;
  c.AccessKey = t.S3AccessKey;
  c.SecretKey = t.S3SecretKey;
  c.UseSSL = t.S3UseSSL;
  c.Transport = std::move(transport);
  return c;
}

// The last field, the id of the recorded place, starts empty; BackupArtifactPlaces sets it once
// the place has a row.
storage::TargetSpec targetSpecOf(const StorageTarget& t, platform::http::OutboundGuard transport) {
  return storage::TargetSpec{t.Kind, t.Path, s3ConfigFromTarget(t, std::move(transport)), ""};
}

// Checks the form of the settings without touching disk or network. An S3 target needs a bucket
// and an endpoint and its path is not looked at; a directory target needs a path. Trimming serves
// the checks alone and the target is left unchanged.
Status ValidateStorageTarget(const StorageTarget& t) {
  namespace ptext = platform::text;
  if (!storage::isDirectoryKind(t.Kind) && !storage::isS3Kind(t.Kind)) {
    return Error(strf("kind: ungültiger Wert %q (erlaubt: local, mounted, s3)", t.Kind));
  }
  if (storage::isS3Kind(t.Kind)) {
    if (ptext::trim_space(t.S3Bucket).empty()) return Error("s3_bucket: Bucket darf nicht leer sein");
    if (ptext::trim_space(t.S3Endpoint).empty()) return Error("s3_endpoint: Endpoint darf nicht leer sein");
    return Status();
  }
  const std::string_view path = ptext::trim_space(t.Path);
  if (path.empty()) return Error("path: Pfad darf nicht leer sein");
  if (path.size() > kMaxPathBytes) return Error("path: Pfad ist länger als 4096 Zeichen");
  return Status();
}

Result<std::optional<StorageTarget>> StorageTargetStore::GetActiveStorageTarget(const Context& ctx,
                                                                                const UUID& tenant) const {
  return firstTarget(pool_.query(
      ctx, "SELECT " PLM_STORAGE_TARGET_COLUMNS " FROM storage_targets WHERE tenant_id = $1 AND active LIMIT 1",
      tenant));
}

// Also finds a deactivated target, which GetActiveStorageTarget does not return, so callers must
// look at Active themselves.
Result<std::optional<StorageTarget>> StorageTargetStore::GetStorageTargetAny(const Context& ctx,
                                                                             const UUID& tenant) const {
  return firstTarget(pool_.query(ctx,
                                 "SELECT " PLM_STORAGE_TARGET_COLUMNS
                                 " FROM storage_targets WHERE tenant_id = $1 ORDER BY updated_at DESC LIMIT 1",
                                 tenant));
}

// The common frame of both saves: deactivate, run the caller's upsert, read back the returned row,
// commit. Every return before the commit leaves the transaction uncommitted, so a failed save does
// not switch off the old target. The connection is declared before the transaction and so outlives
// it. `what` names the step in the error text.
Result<StorageTarget> StorageTargetStore::saveActive(const Context& ctx, const UUID& tenant, const char* what,
                                                     const std::function<Result<pg::Rows>(pg::Conn&)>& upsert) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("begin tx: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("begin tx: %w", tx.error());
  pg::Conn& c = tx->conn();
  auto off = c.exec_params(ctx,
                           "UPDATE storage_targets SET active = false, updated_at = now() "
                           "WHERE tenant_id = $1 AND active",
                           tenant);
  if (!off.ok()) return errorf("deactivate previous: %w", off.error());
  // The callback must use the connection it is given; a query through the pool would run outside
  // this transaction.
  auto rows = upsert(c);
  if (!rows.ok()) return errorf("%s: %w", what, rows.error());
  // The row is decoded before the commit, so a secret that can't be opened again stops the save.
  auto saved = firstTarget(rows);
  if (!saved.ok()) return errorf("%s: %w", what, saved.error());
  if (!*saved) return errorf("%s: no row returned", what);
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("commit: %w", st.error());
  return std::move(**saved);
}

// Saves a directory target. A path that fails the preflight is not an error: the result carries
// the preflight report and nothing is written. Errors are kept for refused input and for steps
// that could not run.
Result<StorageTargetStore::SaveResult> StorageTargetStore::SetStorageTarget(const Context& ctx, const UUID& tenant,
                                                                            std::string_view kind,
                                                                            std::string_view path) const {
  if (storage::isS3Kind(kind)) return Error("kind: S3-Ziele über SetS3StorageTarget speichern");
  StorageTarget probe;
  probe.Kind = std::string(kind);
  probe.Path = std::string(path);
  PLM_TRY(ValidateStorageTarget(probe));
  storage::TargetRootRules rules{consoleDirs_, {}, sharedRoot_};
  // Collects the directories of other tenants, including deactivated targets, since there is no
  // filter on active. Paths of S3 targets are empty and play no part.
  auto others = pool_.query(ctx,
                            "SELECT path FROM storage_targets WHERE tenant_id <> $1 "
                            "AND kind IN ('local', 'mounted') AND path <> ''",
                            tenant);
  if (!others.ok()) return errorf("list other targets: %w", others.error());
  for (const pg::Row row : *others) {
    PLM_ASSIGN_OR_RETURN(std::string other, row.get<std::string>(0));
    rules.OtherTargets.push_back(std::move(other));
  }
  // Must come before the preflight, which tries a write, a read and a delete at the path; a
  // refused directory is not to be touched.
  PLM_TRY(storage::CheckTargetRoot(path, rules));
  auto pre = setup::StoragePreflight(std::string(path));
  if (!pre.ok()) return errorf("storage preflight: %w", pre.error());
  SaveResult out;
  out.Preflight = *pre;
  if (!pre->OK) return out;

  // The place and the target row are written together, so an active target isn't saved without its
  // place. The conflict on tenant_id means a tenant has one row, which is overwritten. The kms and
  // worm_retention_mode columns are not in the update list and keep their values across a save.
  auto saved = saveActive(ctx, tenant, "upsert storage target", [&](pg::Conn& c) -> Result<pg::Rows> {
    PLM_TRY(upsertLocation(c, ctx, tenant, kind, path, nullptr, ""));
    return c.query(
        ctx,
        "INSERT INTO storage_targets (tenant_id, kind, path, active, status, config, last_preflight_ok, "
        "  last_preflight_at, preflight_error, round_trip_sha256, round_trip_write_ok, round_trip_read_ok, "
        "  round_trip_delete_ok, round_trip_size_bytes, round_trip_step_error, created_at, updated_at) "
        "VALUES ($1, $2, $3, true, 'preflight_ok', $4::jsonb, true, now(), '', $5, $6, $7, $8, $9, $10, now(), now()) "
        "ON CONFLICT (tenant_id) DO UPDATE SET kind = EXCLUDED.kind, path = EXCLUDED.path, active = true, "
        "  status = 'preflight_ok', config = EXCLUDED.config, last_preflight_ok = true, last_preflight_at = now(), "
        "  preflight_error = '', round_trip_sha256 = EXCLUDED.round_trip_sha256, "
        "  round_trip_write_ok = EXCLUDED.round_trip_write_ok, round_trip_read_ok = EXCLUDED.round_trip_read_ok, "
        "  round_trip_delete_ok = EXCLUDED.round_trip_delete_ok, "
        "  round_trip_size_bytes = EXCLUDED.round_trip_size_bytes, "
        "  round_trip_step_error = EXCLUDED.round_trip_step_error, updated_at = now() "
        "RETURNING " PLM_STORAGE_TARGET_COLUMNS,
        tenant, kind, path, configJSON(kind, path), pre->RoundTripSHA256, pre->RoundTripWriteOK, pre->RoundTripReadOK,
        pre->RoundTripDeleteOK, pre->RoundTripSizeBytes, pre->RoundTripStepError);
  });
  if (!saved.ok()) return saved.error();
  out.Target = std::move(*saved);
  return out;
}

// Saves an S3 target after a successful preflight. Unlike SetStorageTarget it returns a failed
// preflight as an error, which wraps both the cause and ErrS3PreflightFailed so that callers can
// test for either.
Result<StorageTarget> StorageTargetStore::SetS3StorageTarget(const Context& ctx, const UUID& tenant,
                                                             const storage::S3Config& settings) const {
  StorageTarget probe;
  probe.Kind = "s3";
  probe.S3Bucket = settings.Bucket;
  probe.S3Endpoint = settings.Endpoint;
  PLM_TRY(ValidateStorageTarget(probe));
  auto pre = storage::S3Preflight(ctx, settings);
  if (!pre.ok()) return Error::wrap("s3 preflight: " + pre.error().message(), pre.error(), ErrS3PreflightFailed);
  // An empty secret stays empty and needs no box. Sealing happens before the transaction begins,
  // so a missing box fails the save before anything is written.
  std::string sealed;
  if (!settings.SecretKey.empty()) {
    PLM_ASSIGN_OR_RETURN(auto b, box());
    PLM_ASSIGN_OR_RETURN(sealed, b->Seal(settings.SecretKey, s3SecretContext(tenant)));
  }

  // The same sealed value goes into the place and the target row. Both use the same tenant
  // context, so either copy opens the same way. The path is empty because endpoint and bucket
  // identify an S3 place.
  auto saved = saveActive(ctx, tenant, "upsert s3 storage target", [&](pg::Conn& c) -> Result<pg::Rows> {
    PLM_TRY(upsertLocation(c, ctx, tenant, "s3", "", &settings, sealed));
    return c.query(
        ctx,
        "INSERT INTO storage_targets (tenant_id, kind, path, active, status, config, last_preflight_ok, "
        "  last_preflight_at, preflight_error, s3_endpoint, s3_bucket, s3_region, s3_access_key, s3_secret_key, "
        "  s3_use_ssl, s3_object_lock_enabled, created_at, updated_at) "
        "VALUES ($1, 's3', '', true, 'preflight_ok', $2::jsonb, true, now(), '', $3, $4, $5, $6, $7, $8, $9, now(), "
        "  now()) "
        "ON CONFLICT (tenant_id) DO UPDATE SET kind = 's3', path = '', active = true, status = 'preflight_ok', "
        "  config = EXCLUDED.config, last_preflight_ok = true, last_preflight_at = now(), preflight_error = '', "
        "  s3_endpoint = EXCLUDED.s3_endpoint, s3_bucket = EXCLUDED.s3_bucket, s3_region = EXCLUDED.s3_region, "
        "  s3_access_key = EXCLUDED.s3_access_key, s3_secret_key = EXCLUDED.s3_secret_key, "
        "  s3_use_ssl = EXCLUDED.s3_use_ssl, s3_object_lock_enabled = EXCLUDED.s3_object_lock_enabled, "
        "  updated_at = now() "
        "RETURNING " PLM_STORAGE_TARGET_COLUMNS,
        tenant, configJSON("s3", "", &settings), settings.Endpoint, settings.Bucket, settings.Region,
        settings.AccessKey, sealed, settings.UseSSL, pre->ObjectLockEnabled);
  });
  if (!saved.ok()) return saved.error();
  return std::move(*saved);
}

// An empty result means either no active target or one that is a directory; callers can't tell the
// two apart here.
Result<std::optional<storage::S3Config>> StorageTargetStore::S3ConfigForActiveTarget(const Context& ctx,
                                                                                     const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(auto t, GetActiveStorageTarget(ctx, tenant));
  if (!t || !storage::isS3Kind(t->Kind)) return std::optional<storage::S3Config>();
  return std::optional<storage::S3Config>(s3ConfigFromTarget(*t, transport_));
}

// Seals secrets still stored in clear, in the targets and then in the places, and returns how many
// rows changed in both. There is no transaction around it: after an error the rows already sealed
// stay sealed, and a new run skips them.
Result<int64_t> StorageTargetStore::SealStoredS3Secrets(const Context& ctx) const {
  std::shared_ptr<const auth::SecretBox> b;
  // The sealed form of a clear secret of `tenant`.
  const auto seal = [&](const UUID& tenant, const std::string& plain) -> Result<std::string> {
    // The box is fetched at the first clear secret and then reused, so a database with nothing to
    // seal succeeds even when no box is installed.
    if (!b) {
      PLM_ASSIGN_OR_RETURN(b, box());
    }
    return b->Seal(plain, s3SecretContext(tenant));
  };
  auto rows = pool_.query(ctx, "SELECT tenant_id, s3_secret_key FROM storage_targets WHERE s3_secret_key <> ''");
  if (!rows.ok()) return errorf("seal s3 secrets: %w", rows.error());
  int64_t sealed = 0;
  for (const pg::Row& r : *rows) {
    PLM_ASSIGN_OR_RETURN(UUID tenant, r.get<UUID>(0));
    PLM_ASSIGN_OR_RETURN(std::string plain, r.get<std::string>(1));
    if (auth::SecretBox::LooksSealed(plain)) continue;
    auto value = seal(tenant, plain);
    if (!value.ok()) return errorf("seal s3 secrets: %w", value.error());
    // Only the clear value read above is replaced: a save in between wins.
    auto n = pool_.exec_params(ctx,
                               "UPDATE storage_targets SET s3_secret_key = $2 "
                               "WHERE tenant_id = $1 AND s3_secret_key = $3",
                               tenant, *value, plain);
    if (!n.ok()) return errorf("seal s3 secrets: %w", n.error());
    // Adds the rows really changed: 0 when the stored value was replaced since it was read, so
    // that row isn't counted.
    sealed += *n;
  }
  // The places of earlier targets keep their secrets under the same seal.
  auto places =
      pool_.query(ctx, "SELECT id, tenant_id, s3_secret_key FROM storage_locations WHERE s3_secret_key <> ''");
  if (!places.ok()) return errorf("seal s3 secrets: %w", places.error());
  for (const pg::Row& r : *places) {
    UUID id, tenant;
    std::string plain;
    if (Status st = r.scan(id, tenant, plain); !st.ok()) return errorf("seal s3 secrets: %w", st.error());
    if (auth::SecretBox::LooksSealed(plain)) continue;
    auto value = seal(tenant, plain);
    if (!value.ok()) return errorf("seal s3 secrets: %w", value.error());
    // Matches on the value read as well as the id, for the same reason as the update above.
    auto n = pool_.exec_params(
        ctx, "UPDATE storage_locations SET s3_secret_key = $2 WHERE id = $1 AND s3_secret_key = $3", id, *value, plain);
    if (!n.ok()) return errorf("seal s3 secrets: %w", n.error());
    sealed += *n;
  }
  return sealed;
}

// Returns the id of the place a target points at, adding the place when there is none. The lookup
// goes first, so a known place needs neither a write nor the box.
Result<UUID> StorageTargetStore::locationOf(const Context& ctx, const StorageTarget& t) const {
  const bool s3 = storage::isS3Kind(t.Kind);
  // The fields that don't belong to the kind are blanked to match what a save writes. Otherwise a
  // directory target that still carries an old bucket would miss its own place and get a second
  // one.
  const std::string path = s3 ? "" : t.Path;
  const std::string endpoint = s3 ? t.S3Endpoint : "", bucket = s3 ? t.S3Bucket : "";
  auto rows = pool_.query(ctx,
                          "SELECT id FROM storage_locations WHERE tenant_id = $1 AND kind = $2 AND path = $3 "
                          "AND s3_endpoint = $4 AND s3_bucket = $5",
                          t.TenantID, t.Kind, path, endpoint, bucket);
  if (!rows.ok()) return rows.error();
  if (!rows->empty()) return (*rows)[0].get<UUID>(0);
  // A row the setup tool wrote, or one saved before places were recorded.
  std::string sealed;
  if (s3 && !t.S3SecretKey.empty()) {
    PLM_ASSIGN_OR_RETURN(auto b, box());
    PLM_ASSIGN_OR_RETURN(sealed, b->Seal(t.S3SecretKey, s3SecretContext(t.TenantID)));
  }
  // Another call may insert the same place after the lookup above. Setting tenant_id to itself
  // changes nothing, but it makes the conflict an update, so RETURNING still yields the id; DO
  // NOTHING would return no row.
  return pool_.query_value<UUID>(
      ctx,
      "INSERT INTO storage_locations (tenant_id, kind, path, s3_endpoint, s3_bucket, s3_region, s3_access_key, "
      "  s3_secret_key, s3_use_ssl) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT ON CONSTRAINT storage_locations_place_unique DO UPDATE SET tenant_id = EXCLUDED.tenant_id "
      "RETURNING id",
      t.TenantID, t.Kind, path, endpoint, bucket, s3 ? t.S3Region : "", s3 ? t.S3AccessKey : "", sealed,
      s3 && t.S3UseSSL);
}

// Lists where to look for a backup, in order. If it was recorded at place A and B is active now,
// the list is A, B. If it was recorded at the active target, that is the single entry. Without a
// record the active target comes first and the tenant's other places follow, latest first. The
// flag returned says whether the backup names a place.
Result<StorageTargetStore::ArtifactPlaces> StorageTargetStore::BackupArtifactPlaces(const Context& ctx,
                                                                                    const UUID& tenant,
                                                                                    const UUID& backup) const {
  auto target = GetActiveStorageTarget(ctx, tenant);
  if (!target.ok()) return errorf("storage target lookup: %w", target.error());
  std::vector<storage::TargetSpec> places;
  std::optional<UUID> activeID;
  if (*target) {
    const StorageTarget& t = **target;
    storage::TargetSpec spec = targetSpecOf(t, transport_);
    // An incomplete target gets no place record, since it would identify nothing, but it still
    // goes into the list below.
    if (storage::isS3Kind(t.Kind) ? !t.S3Bucket.empty() && !t.S3Endpoint.empty() : !t.Path.empty()) {
      // Without its record the active target is still looked at; only
      // what is found there is not recorded as lying there.
      if (auto id = locationOf(ctx, t); id.ok()) {
        activeID = *id;
        spec.LocationID = id->str();
      } else {
        log::printf("[storage] record place of the active target (tenant=%s): %v", tenant.str(), id.error());
      }
    }
    places.push_back(std::move(spec));
  }
  // Runs after locationOf, so a place just added for the active target is already among the rows.
  // The LEFT JOIN keeps the places when the backup has no row, and then both flags are false.
  // Matching the tenant in the join keeps another tenant's backup id from counting as recorded.
  auto rows = pool_.query(ctx,
                          "SELECT l.id, l.kind, l.path, l.s3_endpoint, l.s3_bucket, l.s3_region, l.s3_access_key, "
                          "  l.s3_secret_key, l.s3_use_ssl, COALESCE(l.id = b.storage_location_id, false), "
                          "  b.storage_location_id IS NOT NULL "
                          "FROM storage_locations l "
                          "LEFT JOIN backups b ON b.id = $2 AND b.tenant_id = l.tenant_id "
                          "WHERE l.tenant_id = $1 ORDER BY l.updated_at DESC, l.id",
                          tenant, backup);
  if (!rows.ok()) return errorf("artifact places: %w", rows.error());
  std::optional<storage::TargetSpec> recorded;
  std::vector<storage::TargetSpec> others;
  // Stays false when the tenant has no places. Otherwise each row sets it to the same value, since
  // the join finds at most one backup.
  bool hasRecord = false;
  for (const pg::Row& r : *rows) {
    UUID id;
    StorageTarget l;
    l.TenantID = tenant;
    bool isRecorded = false;
    if (Status st = r.scan(id, l.Kind, l.Path, l.S3Endpoint, l.S3Bucket, l.S3Region, l.S3AccessKey, l.S3SecretKey,
                           l.S3UseSSL, isRecorded, hasRecord);
        !st.ok()) {
      return errorf("artifact places: %w", st.error());
    }
    // The active target is already in the list. The scan above has set hasRecord by now, so
    // skipping the row does not lose the fact that the backup names this place.
    if (activeID && id == *activeID) {
      continue;
    }
    // Opened here because these rows don't pass through firstTarget. One secret that can't be
    // opened fails the whole list.
    if (auth::SecretBox::LooksSealed(l.S3SecretKey)) {
      auto b = box();
      if (!b.ok()) return errorf("artifact places: %w", b.error());
      auto plain = (*b)->Open(l.S3SecretKey, s3SecretContext(tenant));
      if (!plain.ok()) return errorf("artifact places: %w", plain.error());
      l.S3SecretKey = std::move(*plain);
    }
    storage::TargetSpec spec{l.Kind, l.Path, s3ConfigFromTarget(l, transport_), id.str()};
    if (isRecorded) {
      recorded = std::move(spec);
    } else {
      others.push_back(std::move(spec));
    }
  }
  // The recorded place goes ahead of the active target, since that is where the backup is
  // expected.
  if (recorded) places.insert(places.begin(), std::move(*recorded));
  // A backup that names its place is looked for there and on the active
  // target only; the other places are for those without a record.
  if (!hasRecord) {
    for (auto& o : others) places.push_back(std::move(o));
  }
  return ArtifactPlaces{std::move(places), hasRecord};
}

Result<storage::ResolveResult> StorageTargetStore::ResolveBackupArtifact(const Context& ctx, const UUID& tenant,
                                                                         const UUID& backup,
                                                                         const std::string& consoleDir) const {
  auto places = BackupArtifactPlaces(ctx, tenant, backup);
  if (!places.ok()) return errorf("resolve artifact: %w", places.error());
  return storage::ResolveBackupArtifactAt(ctx, places->Places, consoleDir, tenant, backup);
}

// Notes on the backup where its artifact was found, so that BackupArtifactPlaces can put that
// place first next time.
Status StorageTargetStore::RecordBackupLocation(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                const storage::ResolveResult& found) const {
  // An empty id means the place found has no row, as with an active target that could not be
  // recorded; there is nothing to link then, and that is no error.
  if (found.LocationID.empty()) return Status();
  auto id = UUID::parse(found.LocationID);
  if (!id.ok()) return errorf("record backup location: %w", id.error());
  // IS DISTINCT FROM treats NULL as a value, so a backup without a place is updated too, while one
  // that already names this place is not rewritten.
  auto n = pool_.exec_params(ctx,
                             "UPDATE backups SET storage_location_id = $3 WHERE id = $2 AND tenant_id = $1 "
                             "AND storage_location_id IS DISTINCT FROM $3",
                             tenant, backup, *id);
  if (!n.ok()) return errorf("record backup location: %w", n.error());
  return Status();
}

Result<std::vector<Result<storage::ResolveResult>>> StorageTargetStore::ResolveBackupArtifacts(
    const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups, const std::string& consoleDir) const {
  // Each backup where it was written, as ResolveBackupArtifact finds it,
  // a few at once: most of the time goes to waiting on the places.
  return storage::ResolveInFlight(backups.size(),
                                  [&](size_t i) { return ResolveBackupArtifact(ctx, tenant, backups[i], consoleDir); });
}

// The row and its settings remain, so GetStorageTargetAny still finds the target. A tenant without
// a target gets success as well.
Status StorageTargetStore::DeactivateStorageTarget(const Context& ctx, const UUID& tenant) const {
  auto n = pool_.exec_params(ctx, "UPDATE storage_targets SET active = false, updated_at = now() WHERE tenant_id = $1",
                             tenant);
  if (!n.ok()) return errorf("deactivate storage target: %w", n.error());
  return Status();
}

// Changes the active target alone; when there is none, no row matches and the call still succeeds.
Status StorageTargetStore::SetStorageTargetKMS(const Context& ctx, const UUID& tenant, bool on) const {
  auto n = pool_.exec_params(
      ctx, "UPDATE storage_targets SET kms = $2, updated_at = now() WHERE tenant_id = $1 AND active", tenant, on);
  if (!n.ok()) return errorf("set storage target kms: %w", n.error());
  return Status();
}

Status StorageTargetStore::SetStorageTargetWormRetentionMode(const Context& ctx, const UUID& tenant,
                                                             std::string_view mode) const {
  // An empty mode selects GOVERNANCE. The comparison is exact, so "governance" in lower case is
  // refused before the database is asked.
  const std::string_view m = mode.empty() ? std::string_view("GOVERNANCE") : mode;
  if (m != "GOVERNANCE" && m != "COMPLIANCE") {
    return Error(strf("worm_retention_mode: ungültiger Wert %q (erlaubt: GOVERNANCE, COMPLIANCE)", mode));
  }
  auto n = pool_.exec_params(
      ctx, "UPDATE storage_targets SET worm_retention_mode = $2, updated_at = now() WHERE tenant_id = $1 AND active",
      tenant, m);
  if (!n.ok()) return errorf("set storage target worm retention mode: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
