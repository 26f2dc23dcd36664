/*
 * Answers the storage questions of a capacity forecast with one SQL statement per method, all sent
 * through the same pool. The reading methods turn rows into plain values, with NULLs and missing
 * rows settled either in the SQL or by default-built results. Two pairs meet in the database: the
 * quota that SetStorageQuota writes is what GetStorageForecastConfig reads, and the rows of
 * InsertForecastSnapshot come back through ListForecastSnapshots. No transaction spans the calls,
 * so figures read one after another may reflect slightly different moments.
 */
#include "internal/authifadapter/forecast_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<StorageForecastConfig> ForecastStore::GetStorageForecastConfig(const Context& ctx, const UUID& tenant) const {
  // The COALESCEs are needed because the fields scanned into are not optional and cannot hold a
  // NULL.
  auto rows = pool_.query(ctx,
                          "SELECT COALESCE(quota_bytes, 0), COALESCE(worm_retention_mode, 'GOVERNANCE'), "
                          "COALESCE(s3_object_lock_enabled, false) FROM storage_targets "
                          "WHERE tenant_id = $1 AND active LIMIT 1",
                          tenant);
  if (!rows.ok()) return rows.error();
  StorageForecastConfig c;
  // No active target is a normal result, not an error. The mode is then an empty string, whereas a
  // target whose mode is NULL gives 'GOVERNANCE'.
  if (rows->empty()) return c;
  PLM_TRY((*rows)[0].scan(c.QuotaBytes, c.WormRetentionMode, c.S3ObjectLockEnabled));
  return c;
}

Result<std::vector<DailyNewBytes>> ForecastStore::ListDailyNewBytes(const Context& ctx, const UUID& tenant) const {
  // UNION ALL keeps equal rows: two backups of 10 bytes on one day add 20, where UNION would merge
  // them into 10. The window starts at the current time of day, so its oldest day is usually
  // partial: read at noon, it holds only that day's afternoon. Days without artifacts have no row.
  // The sum of bigints is numeric in PostgreSQL, hence the cast back for int64_t.
  auto rows = pool_.query(
      ctx,
      "SELECT day, sum(bytes)::bigint FROM ("
      "SELECT date_trunc('day', completed_at) AS day, COALESCE(size_bytes, 0) AS bytes FROM backups "
      "WHERE tenant_id = $1 AND status = 'success' AND completed_at > now() - make_interval(days => $2) "
      "UNION ALL SELECT date_trunc('day', created_at), COALESCE(bytes_uploaded, 0) FROM pitr_basebackups "
      "WHERE tenant_id = $1 AND status = 'uploaded' AND created_at > now() - make_interval(days => $2) "
      "UNION ALL SELECT date_trunc('day', created_at), COALESCE(bytes_uploaded, 0) FROM mysql_pitr_basebackups "
      "WHERE tenant_id = $1 AND status = 'uploaded' AND created_at > now() - make_interval(days => $2)"
      ") daily GROUP BY day ORDER BY day",
      tenant, kForecastHistoryDays);
  if (!rows.ok()) return errorf("usage history: %w", rows.error());
  std::vector<DailyNewBytes> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    DailyNewBytes d;
    if (row.scan(d.Day, d.Bytes).ok()) out.push_back(d);
  }
  return out;
}

Result<int64_t> ForecastStore::StoredBytes(const Context& ctx, const UUID& tenant) const {
  // Each sum needs its own COALESCE, since a sum over no rows is NULL and would make the whole
  // addition NULL: 100 + NULL + 0 is NULL, not 100.
  auto rows = pool_.query(ctx,
                          "SELECT (SELECT COALESCE(sum(size_bytes), 0) FROM backups "
                          "WHERE tenant_id = $1 AND status = 'success' AND pruned_at IS NULL)::bigint"
                          " + (SELECT COALESCE(sum(bytes_uploaded), 0) FROM pitr_basebackups "
                          "WHERE tenant_id = $1 AND status = 'uploaded')::bigint"
                          " + (SELECT COALESCE(sum(bytes_uploaded), 0) FROM mysql_pitr_basebackups "
                          "WHERE tenant_id = $1 AND status = 'uploaded')::bigint",
                          tenant);
  if (!rows.ok()) return errorf("stored bytes: %w", rows.error());
  int64_t n = 0;
  // Row 0 exists even for a tenant without artifacts, because a SELECT without FROM gives exactly
  // one row.
  if (Status st = (*rows)[0].scan(n); !st.ok()) return errorf("stored bytes: %w", st.error());
  return n;
}

Result<int64_t> ForecastStore::WormLockedBytes(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT COALESCE(sum(size_bytes), 0)::bigint FROM backups WHERE tenant_id = $1 "
                          "AND status = 'success' AND completed_at > now() - interval '365 days'",
                          tenant);
  if (!rows.ok()) return errorf("worm locked bytes: %w", rows.error());
  int64_t n = 0;
  // An aggregate without GROUP BY also gives one row when nothing matches, here holding 0.
  if (Status st = (*rows)[0].scan(n); !st.ok()) return errorf("worm locked bytes: %w", st.error());
  return n;
}

Status ForecastStore::InsertForecastSnapshot(const Context& ctx, const UUID& tenant,
                                             const ForecastSnapshotValues& v) const {
  // measured_at is not in the column list, so the table's default fills it. The threshold is a
  // literal in the SQL, not a parameter.
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO storage_forecast_snapshots (tenant_id, used_bytes, worm_locked_bytes, "
                             "quota_bytes, daily_growth_bytes, days_until_full, alert_threshold_days) "
                             "VALUES ($1, $2, $3, $4, $5, $6, 14)",
                             tenant, v.UsedBytes, v.WormLockedBytes, v.QuotaBytes, v.DailyGrowthBytes, v.DaysUntilFull);
  if (!n.ok()) return errorf("insert forecast snapshot: %w", n.error());
  return Status();
}

Result<std::vector<ForecastSnapshot>> ForecastStore::ListForecastSnapshots(const Context& ctx, const UUID& tenant,
                                                                           int limit) const {
  // PostgreSQL rejects a negative LIMIT and returns nothing for 0, so both become 30; larger
  // values pass through uncapped.
  if (limit <= 0) limit = 30;
  // The id settles ties in measured_at, so the cut at the limit is repeatable.
  auto rows = pool_.query(ctx,
                          "SELECT measured_at, used_bytes, worm_locked_bytes, daily_growth_bytes, days_until_full "
                          "FROM storage_forecast_snapshots WHERE tenant_id = $1 "
                          "ORDER BY measured_at DESC, id DESC LIMIT $2",
                          tenant, limit);
  if (!rows.ok()) return errorf("list forecast snapshots: %w", rows.error());
  std::vector<ForecastSnapshot> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    ForecastSnapshot s;
    if (row.scan(s.MeasuredAt, s.UsedBytes, s.WormLockedBytes, s.DailyGrowthBytes, s.DaysUntilFull).ok()) {
      out.push_back(s);
    }
  }
  return out;
}

Status ForecastStore::SetStorageQuota(const Context& ctx, const UUID& tenant, int64_t bytes) const {
  // Only the statement's success is checked, not its row count, so the caller cannot tell whether
  // a target was changed.
  auto n = pool_.exec_params(
      ctx, "UPDATE storage_targets SET quota_bytes = $2, updated_at = now() WHERE tenant_id = $1 AND active", tenant,
      bytes);
  if (!n.ok()) return errorf("set storage quota: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
