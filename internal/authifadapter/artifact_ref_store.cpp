/*
 * Reads the rows that name stored artifacts through the pool and turns each into a value for the
 * caller. The three backup queries select the same three columns in the same order and share
 * scanRefs, so one row that cannot be read fails the whole list. The target and tenant lists scan
 * for themselves and skip such a row. In all five a failed query is returned as an error, wrapped
 * in a text that names the list.
 */
#include "internal/authifadapter/artifact_ref_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

// The rows of a reference query; `what` names the scan failure.
Result<std::vector<BackupArtifactRef>> scanRefs(const pg::Rows& rows, const char* what) {
  std::vector<BackupArtifactRef> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    BackupArtifactRef ref;
    // The scan goes by position: tenant, id, path. A failure drops the rows gathered so far, so a
    // partial list is not taken for a full one.
    if (Status st = row.scan(ref.TenantID, ref.ID, ref.StoragePath); !st.ok()) return errorf(what, st.error());
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

Result<std::vector<BackupArtifactRef>> ArtifactRefStore::ListBackupArtifactRefsForDatabase(const Context& ctx,
                                                                                           const UUID& tenant,
                                                                                           const UUID& database) const {
  // Tenant and database must both match, so a database id paired with another tenant gives an
  // empty list, not an error.
  auto rows = pool_.query(ctx,
                          "SELECT tenant_id, id, COALESCE(storage_path, '') FROM backups "
                          "WHERE tenant_id = $1 AND database_id = $2",
                          tenant, database);
  if (!rows.ok()) return errorf("list database backup refs: %w", rows.error());
  return scanRefs(*rows, "scan database backup ref: %w");
}

Result<std::vector<BackupArtifactRef>> ArtifactRefStore::ListAllBackupArtifactRefs(const Context& ctx) const {
  auto rows = pool_.query(ctx, "SELECT tenant_id, id, COALESCE(storage_path, '') FROM backups");
  if (!rows.ok()) return errorf("list backup artifact refs: %w", rows.error());
  return scanRefs(*rows, "scan backup artifact ref: %w");
}

Result<std::vector<BackupArtifactRef>> ArtifactRefStore::ListPITRBasebackupRefs(const Context& ctx) const {
  // The constant '' fills the path column, so that scanRefs can read these rows too.
  auto rows = pool_.query(ctx, "SELECT tenant_id, id, '' FROM pitr_basebackups");
  if (!rows.ok()) return errorf("list pitr basebackup refs: %w", rows.error());
  return scanRefs(*rows, "scan pitr basebackup ref: %w");
}

Result<std::vector<ArtifactRefStore::FileTarget>> ArtifactRefStore::ListActiveFileTargets(const Context& ctx) const {
  // COALESCE lets one comparison drop both NULL and empty paths.
  auto rows = pool_.query(ctx,
                          "SELECT tenant_id, path FROM storage_targets "
                          "WHERE active AND kind IN ('local', 'mounted') AND COALESCE(path, '') <> ''");
  if (!rows.ok()) return errorf("list target paths: %w", rows.error());
  std::vector<FileTarget> out;
  for (const pg::Row row : *rows) {
    FileTarget t;
    if (row.scan(t.TenantID, t.Path).ok()) out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<UUID>> ArtifactRefStore::ListTenantIDs(const Context& ctx) const {
  auto rows = pool_.query(ctx, "SELECT id FROM tenants");
  if (!rows.ok()) return errorf("list tenants: %w", rows.error());
  std::vector<UUID> out;
  for (const pg::Row row : *rows) {
    UUID id;
    if (row.scan(id).ok()) out.push_back(id);
  }
  return out;
}

}  // namespace pellomar::authifadapter
