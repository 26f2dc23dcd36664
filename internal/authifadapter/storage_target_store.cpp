#include "internal/authifadapter/storage_target_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::authifadapter {

namespace {

constexpr size_t kMaxPathBytes = 4096;

#define PLM_STORAGE_TARGET_COLUMNS                                                                               \
  "tenant_id, kind, path, active, status, last_preflight_ok, last_preflight_at, preflight_error, "               \
  "COALESCE(round_trip_sha256, ''), round_trip_write_ok, round_trip_read_ok, round_trip_delete_ok, "             \
  "round_trip_size_bytes, COALESCE(round_trip_step_error, ''), COALESCE(s3_endpoint, ''), "                      \
  "COALESCE(s3_bucket, ''), COALESCE(s3_region, ''), COALESCE(s3_access_key, ''), COALESCE(s3_secret_key, ''), " \
  "s3_use_ssl, s3_object_lock_enabled, kms, worm_retention_mode, created_at, updated_at"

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

Result<std::optional<StorageTarget>> firstTarget(const Result<pg::Rows>& rows) {
  if (!rows.ok()) return errorf("scan storage target: %w", rows.error());
  if (rows->empty()) return std::optional<StorageTarget>();
  StorageTarget t;
  if (Status st = scanStorageTarget((*rows)[0], t); !st.ok()) return errorf("scan storage target: %w", st.error());
  return std::optional<StorageTarget>(std::move(t));
}

std::string configJSON(std::string_view kind, std::string_view path) {
  platform::json::Writer w;
  w.begin_object();
  w.field("kind", kind);
  w.field("path", path);
  w.end_object();
  return w.take();
}

}  // namespace

Status ValidateStorageTarget(const StorageTarget& t) {
  namespace ptext = platform::text;
  if (t.Kind != "local" && t.Kind != "mounted" && t.Kind != "s3") {
    return Error(strf("kind: ungültiger Wert %q (erlaubt: local, mounted, s3)", t.Kind));
  }
  if (t.Kind == "s3") {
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

Result<std::optional<StorageTarget>> StorageTargetStore::GetStorageTargetAny(const Context& ctx,
                                                                             const UUID& tenant) const {
  return firstTarget(pool_.query(ctx,
                                 "SELECT " PLM_STORAGE_TARGET_COLUMNS
                                 " FROM storage_targets WHERE tenant_id = $1 ORDER BY updated_at DESC LIMIT 1",
                                 tenant));
}

Result<StorageTargetStore::SaveResult> StorageTargetStore::SetStorageTarget(const Context& ctx, const UUID& tenant,
                                                                            std::string_view kind,
                                                                            std::string_view path) const {
  if (kind == "s3") return Error("kind: S3-Ziele über SetS3StorageTarget speichern");
  StorageTarget probe;
  probe.Kind = std::string(kind);
  probe.Path = std::string(path);
  PLM_TRY(ValidateStorageTarget(probe));
  auto pre = setup::StoragePreflight(std::string(path));
  if (!pre.ok()) return errorf("storage preflight: %w", pre.error());
  SaveResult out;
  out.Preflight = *pre;
  if (!pre->OK) return out;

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
  auto rows = c.query(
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
  if (!rows.ok()) return errorf("upsert storage target: %w", rows.error());
  auto saved = firstTarget(rows);
  if (!saved.ok()) return errorf("upsert storage target: %w", saved.error());
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("commit: %w", st.error());
  out.Target = std::move(*saved);
  return out;
}

Result<storage::ResolveResult> StorageTargetStore::ResolveBackupArtifact(const Context& ctx, const UUID& tenant,
                                                                         const UUID& backup,
                                                                         const std::string& consoleDir) const {
  auto target = GetActiveStorageTarget(ctx, tenant);
  if (!target.ok()) return errorf("resolve artifact: storage target lookup: %w", target.error());
  std::optional<storage::TargetSpec> spec;
  if (*target) spec = storage::TargetSpec{(*target)->Kind, (*target)->Path};
  return storage::ResolveBackupArtifact(ctx, spec, consoleDir, tenant, backup);
}

Status StorageTargetStore::DeactivateStorageTarget(const Context& ctx, const UUID& tenant) const {
  auto n = pool_.exec_params(ctx, "UPDATE storage_targets SET active = false, updated_at = now() WHERE tenant_id = $1",
                             tenant);
  if (!n.ok()) return errorf("deactivate storage target: %w", n.error());
  return Status();
}

Status StorageTargetStore::SetStorageTargetKMS(const Context& ctx, const UUID& tenant, bool on) const {
  auto n = pool_.exec_params(
      ctx, "UPDATE storage_targets SET kms = $2, updated_at = now() WHERE tenant_id = $1 AND active", tenant, on);
  if (!n.ok()) return errorf("set storage target kms: %w", n.error());
  return Status();
}

Status StorageTargetStore::SetStorageTargetWormRetentionMode(const Context& ctx, const UUID& tenant,
                                                             std::string_view mode) const {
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
