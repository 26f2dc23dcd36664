/*
 * Gathers the restore evidence of a tenant's databases into one row each, and ranks and judges
 * such rows. GetRecoverabilityRows loads the database list and six maps first, then fills the rows
 * by lookup in memory. Direct evidence goes in before PITR evidence, which only fills gaps, so the
 * order of the blocks in its loop is part of the result. IsVerified and recoverabilityPriority
 * work on a finished row and run no queries.
 */
#include "internal/authifadapter/recoverability_store.hpp"

#include <chrono>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

// A restore test stays fresh this long.
constexpr Duration kFreshRestoreTest = std::chrono::hours(24 * 7);

// "12,3 s" from milliseconds; "" without a measurement.
std::string rtoText(int64_t ms) {
  if (ms <= 0) return "";
  // 12345 ms becomes "12.3 s" and then "12,3 s"; a measured 49 ms still shows, as "0,0 s".
  std::string s = strf("%.1f s", static_cast<double>(ms) / 1000.0);
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

}  // namespace

// Either proof is enough, so a failed restore test does not outweigh a passed drill, nor the other
// way round.
bool IsVerified(const RecoverabilityRow& row) {
  return (row.HasRestoreTest && row.RestoreSuccess) || (row.HasDrill && row.DrillOK);
}

// Failure is checked before age, so a failed test keeps rank 1 however old it is. A test passed 8
// days ago gives 2, one passed 2 days ago gives 3. Sorting the pairs in ascending order puts the
// worst rank first and the oldest test first within it.
std::pair<int, TimePoint> recoverabilityPriority(const RecoverabilityRow& row, TimePoint now) {
  if (!row.HasRestoreTest) return {0, TimePoint{}};
  if (!row.RestoreSuccess) return {1, row.RestoreTestAt};
  if (now - row.RestoreTestAt > kFreshRestoreTest) return {2, row.RestoreTestAt};
  return {3, row.RestoreTestAt};
}

Result<std::vector<dbRef>> RecoverabilityStore::listTenantDatabases(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, name, COALESCE(agent_id, ''), lifecycle_status::text, engine FROM databases "
                          "WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false) ORDER BY name, id",
                          tenant);
  if (!rows.ok()) return errorf("list databases: %w", rows.error());
  std::vector<dbRef> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    dbRef d;
    if (Status st = r.scan(d.ID, d.Name, d.AgentID, d.LifecycleStatus, d.Engine); !st.ok()) {
      return errorf("scan database: %w", st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// DISTINCT ON keeps the first row of each database_id, so the descending updated_at is what makes
// it the newest. Status is returned and not filtered, because the caller has to see when the
// newest job failed.
Result<std::map<UUID, pitrJobRef>> RecoverabilityStore::latestPITRJobsByDB(const Context& ctx,
                                                                           const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (database_id) database_id, id, status, dry_run, updated_at "
                          "FROM pitr_jobs WHERE tenant_id = $1 AND database_id IS NOT NULL "
                          "ORDER BY database_id, updated_at DESC",
                          tenant);
  if (!rows.ok()) return errorf("latest pitr jobs: %w", rows.error());
  std::map<UUID, pitrJobRef> out;
  for (const pg::Row r : *rows) {
    UUID db;
    pitrJobRef j;
    if (Status st = r.scan(db, j.ID, j.Status, j.DryRun, j.UpdatedAt); !st.ok()) {
      return errorf("scan pitr job: %w", st.error());
    }
    out.emplace(db, std::move(j));
  }
  return out;
}

// Here the status is filtered before the newest is picked, so a later base backup that is not
// uploaded does not hide an earlier uploaded one.
Result<std::map<UUID, pitrBBRef>> RecoverabilityStore::latestPITRBasebackupsByDB(const Context& ctx,
                                                                                 const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (database_id) database_id, id, COALESCE(completed_at, updated_at), "
                          "COALESCE(bytes_uploaded, 0) FROM pitr_basebackups "
                          "WHERE tenant_id = $1 AND status = 'uploaded' "
                          "ORDER BY database_id, COALESCE(completed_at, updated_at) DESC",
                          tenant);
  if (!rows.ok()) return errorf("latest pitr basebackups: %w", rows.error());
  std::map<UUID, pitrBBRef> out;
  for (const pg::Row r : *rows) {
    UUID db;
    pitrBBRef b;
    if (Status st = r.scan(db, b.ID, b.CompletedAt, b.SizeBytes); !st.ok()) {
      return errorf("scan pitr basebackup: %w", st.error());
    }
    out.emplace(db, std::move(b));
  }
  return out;
}

Result<std::vector<RecoverabilityRow>> RecoverabilityStore::GetRecoverabilityRows(const Context& ctx,
                                                                                  const UUID& tenant) const {
  // The loads run one after another without a shared transaction here, so a row may combine
  // evidence read at slightly different moments.
  PLM_ASSIGN_OR_RETURN(auto dbs, listTenantDatabases(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto tests, inventory_.latestRestoreTestsByDB(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto drills, inventory_.latestDrillsByDBName(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto backups, inventory_.latestSuccessfulBackupsByDB(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto pitrJobs, latestPITRJobsByDB(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto basebackups, latestPITRBasebackupsByDB(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto autoDrills, autoDrills_.ListAutoDrillByDB(ctx, tenant));

  std::vector<RecoverabilityRow> out;
  out.reserve(dbs.size());
  // The rows keep the order of dbs, which the query sorted by name and then id.
  for (const dbRef& d : dbs) {
    RecoverabilityRow row;
    row.DatabaseID = d.ID;
    row.DatabaseName = d.Name;
    row.AgentID = d.AgentID;
    row.LifecycleStatus = d.LifecycleStatus;
    if (auto it = tests.find(d.ID); it != tests.end()) {
      row.HasRestoreTest = true;
      row.RestoreTestAt = it->second.TestedAt;
      row.RestoreSuccess = it->second.Success;
      row.RestoreError = it->second.Error;
    }
    // Drills are looked up by database name; the other maps use the id.
    if (auto it = drills.find(d.Name); it != drills.end()) {
      row.HasDrill = true;
      row.DrillID = it->second.DrillID;
      row.DrillAt = it->second.StartedAt;
      row.DrillOK = it->second.Success;
      row.DrillRTO = rtoText(it->second.RTOms);
      row.DrillSize = humanSize(it->second.SizeBytes);
      row.DrillErr = it->second.Error;
    }
    if (auto it = backups.find(d.ID); it != backups.end()) {
      row.HasBackup = true;
      row.BackupID = it->second.ID;
      row.BackupAt = it->second.At;
      row.BackupSize = it->second.SizeBytes;
    }
    // Only the newest job speaks: a later dry run or failure outweighs an
    // older success.
    if (auto it = pitrJobs.find(d.ID); it != pitrJobs.end() && it->second.Status == "success" && !it->second.DryRun) {
      // A real restore test stays even when it failed: with a failed test and no drill, a
      // successful PITR job adds only the drill below.
      if (!row.HasRestoreTest) {
        row.HasRestoreTest = true;
        row.RestoreTestAt = it->second.UpdatedAt;
        row.RestoreSuccess = true;
      }
      // DrillID, RTO and size stay empty for such a drill; DrillPITRJobID tells where it came
      // from.
      if (!row.HasDrill) {
        row.HasDrill = true;
        row.DrillAt = it->second.UpdatedAt;
        row.DrillOK = true;
        row.DrillPITRJobID = it->second.ID;
      }
    }
    // Needs to come after the backups lookup, which sets HasBackup; a successful backup wins even
    // over a newer base backup.
    if (auto it = basebackups.find(d.ID); it != basebackups.end() && !row.HasBackup) {
      row.HasBackup = true;
      row.BackupID = it->second.ID;
      row.BackupAt = it->second.CompletedAt;
      row.BackupSize = it->second.SizeBytes;
    }
    // A database without an entry keeps the row's defaults: disabled, an interval of 7 and no last
    // drill.
    if (auto it = autoDrills.find(d.ID); it != autoDrills.end()) {
      row.AutoDrillEnabled = it->second.Enabled;
      row.AutoDrillInterval = it->second.IntervalDays;
      row.LastAutoDrillAt = it->second.LastAutoDrill;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace pellomar::authifadapter
