/*
 * Runs the SQL behind backup anomaly detection through a connection pool, with the tenant bound
 * into each query. The detector's reads list the databases to watch and give, for one of them, the
 * backups and hourly log volumes of a window. Findings are written back by the insert, and the
 * status query later reads them, then asks for the last clean point before the earliest one. The
 * engine string picks the segment table for the hourly volume and the clean point alike. The
 * detector's reads and the insert return query errors, while the status and clean point lookups
 * absorb them and answer with less.
 */
#include "internal/authifadapter/anomaly_store.hpp"

namespace pellomar::authifadapter {

// The comparison is exact and case-sensitive: "mariadb" gives the binlog table, while "MySQL" and
// "postgres" both fall to wal_segments.
std::string_view segmentTableFor(std::string_view engine) {
  return engine == "mysql" || engine == "mariadb" ? "mysql_binlog_segments" : "wal_segments";
}

namespace {

// Asks segmentTableFor instead of testing engine names again, so the mapping stands in one place.
// The literal must match the one returned there, or every engine would read wal_segments.
bool binlogEngine(std::string_view engine) { return segmentTableFor(engine) == "mysql_binlog_segments"; }

}  // namespace

Result<std::vector<watchedDatabaseRow>> AnomalyStore::watchedDatabases(const Context& ctx, const UUID& tenant) const {
  // The id closes the ORDER BY so that databases of the same name keep a stable order.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       pool_.query(ctx,
                                   "SELECT id, name, engine, anomaly_window_days, anomaly_factor::float8 "
                                   "FROM databases WHERE tenant_id = $1 AND lifecycle_status = 'active' "
                                   "AND anomaly_detection_enabled ORDER BY name, id",
                                   tenant));
  std::vector<watchedDatabaseRow> out;
  for (const pg::Row r : rows) {
    watchedDatabaseRow d;
    if (r.scan(d.ID, d.Name, d.Engine, d.WindowDays, d.Factor).ok()) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<anomalyBackupRow>> AnomalyStore::windowBackups(const Context& ctx, const UUID& tenant,
                                                                  const UUID& database, int windowDays) const {
  // A null manifest becomes '' through COALESCE, so it can be read into a plain string instead of
  // failing the scan and losing the row.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       pool_.query(ctx,
                                   "SELECT completed_at, size_bytes, COALESCE(row_count_manifest::text, '') "
                                   "FROM backups WHERE tenant_id = $1 AND database_id = $2 AND status = 'success' "
                                   "AND completed_at > now() - make_interval(days => $3) AND size_bytes IS NOT NULL "
                                   "ORDER BY completed_at, id",
                                   tenant, database, static_cast<int32_t>(windowDays)));
  std::vector<anomalyBackupRow> out;
  for (const pg::Row r : rows) {
    anomalyBackupRow b;
    if (r.scan(b.CompletedAt, b.SizeBytes, b.Manifest).ok()) out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<anomaly::Metric>> AnomalyStore::hourlySegmentVolume(const Context& ctx, std::string_view engine,
                                                                       const UUID& tenant, const UUID& database,
                                                                       int windowDays) const {
  // Two whole statements, as a table name cannot be bound as a parameter. Their columns and
  // parameters must stay alike, since one call binds and reads both.
  static constexpr const char* kBinlog =
      "SELECT date_trunc('hour', archived_at) AS h, sum(size_bytes)::float8 FROM mysql_binlog_segments "
      "WHERE tenant_id = $1 AND database_id = $2 AND archived_at > now() - make_interval(days => $3) "
      "GROUP BY h ORDER BY h";
  static constexpr const char* kWAL =
      "SELECT date_trunc('hour', archived_at) AS h, sum(size_bytes)::float8 FROM wal_segments "
      "WHERE tenant_id = $1 AND database_id = $2 AND archived_at > now() - make_interval(days => $3) "
      "GROUP BY h ORDER BY h";
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, binlogEngine(engine) ? kBinlog : kWAL, tenant, database,
                                                  static_cast<int32_t>(windowDays)));
  std::vector<anomaly::Metric> out;
  for (const pg::Row r : rows) {
    anomaly::Metric m;
    // sum() over an hour whose sizes are all null is itself null, which the plain double cannot
    // take, so the scan fails and the hour drops out. Sizes 10, null and 5 give 15.
    if (r.scan(m.At, m.Value).ok()) out.push_back(m);
  }
  return out;
}

Result<bool> AnomalyStore::insertAnomalyEventIfNew(const Context& ctx, const anomaly::Finding& f, double factor,
                                                   std::string_view message, const UUID& tenant,
                                                   const UUID& database) const {
  // The unique key decides, so that two evaluations at once record once.
  PLM_ASSIGN_OR_RETURN(
      int64_t n, pool_.exec_params(ctx,
                                   "INSERT INTO backup_anomaly_events (tenant_id, database_id, signal, observed_value, "
                                   "baseline_median, baseline_mad, factor, first_anomaly_at, message) "
                                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                                   "ON CONFLICT (tenant_id, database_id, signal, first_anomaly_at) DO NOTHING",
                                   tenant, database, f.Signal.str(), f.Observed, f.BaselineMedian, f.BaselineMAD,
                                   factor, f.At, message));
  // The count is 1 for a new event and 0 when the key was there already. On a conflict the stored
  // row keeps its values, even if this finding brings another median or factor.
  return n > 0;
}

std::optional<TimePoint> AnomalyStore::lastCleanPointForDB(const Context& ctx, std::string_view engine,
                                                           TimePoint before, const UUID& tenant,
                                                           const UUID& database) const {
  std::optional<TimePoint> best;
  // max() without GROUP BY gives one row even when nothing matches, holding null; hence the
  // optional inside the result.
  auto backup = pool_.query_value<std::optional<TimePoint>>(
      ctx,
      "SELECT max(completed_at) FROM backups WHERE tenant_id = $1 AND database_id = $2 AND status = 'success' "
      "AND completed_at < $3",
      tenant, database, before);
  if (backup.ok()) best = *backup;
  auto segment = pool_.query_value<std::optional<TimePoint>>(
      ctx,
      binlogEngine(engine) ? "SELECT max(archived_at) FROM mysql_binlog_segments WHERE tenant_id = $1 "
                             "AND database_id = $2 AND archived_at < $3"
                           : "SELECT max(archived_at) FROM wal_segments WHERE tenant_id = $1 "
                             "AND database_id = $2 AND archived_at < $3",
      tenant, database, before);
  // The first * opens the result, the second the optional. With a backup at 08:00 and a segment at
  // 09:00 the answer is 09:00; without a backup any segment wins.
  if (segment.ok() && *segment && (!best || **segment > *best)) best = *segment;
  return best;
}

anomaly::dbAnomalyStatus AnomalyStore::anomalyStatusForDB(const Context& ctx, std::string_view engine,
                                                          const UUID& tenant, const UUID& database) const {
  anomaly::dbAnomalyStatus s;
  auto rows = pool_.query(ctx,
                          "SELECT signal, min(first_anomaly_at) FROM backup_anomaly_events "
                          "WHERE tenant_id = $1 AND database_id = $2 GROUP BY signal ORDER BY signal",
                          tenant, database);
  if (!rows.ok()) return s;
  // Rows gather in a separate status and s stays zero until all are read, so a row that fails to
  // scan cannot leave a status with part of the signals.
  anomaly::dbAnomalyStatus found;
  for (const pg::Row r : *rows) {
    std::string signal;
    TimePoint first{};
    if (!r.scan(signal, first).ok()) return s;
    // Rows come by signal name, not by time, so the earliest must be searched for. With
    // backup_size at 12:00 and wal_hourly at 10:00, FirstAnomaly goes from 12:00 to 10:00.
    // HasAnomaly is still false on the first row, which is therefore taken without a comparison.
    if (!found.HasAnomaly || first < found.FirstAnomaly) found.FirstAnomaly = first;
    found.HasAnomaly = true;
    found.Signals.push_back(std::move(signal));
  }
  if (!found.HasAnomaly) return s;
  s = std::move(found);
  const TimePoint first = s.FirstAnomaly;
  // Looked up after the loop because it needs the final FirstAnomaly. Without a clean point
  // LastCleanOK stays false, and LastClean then means nothing.
  if (auto clean = lastCleanPointForDB(ctx, engine, first, tenant, database)) {
    s.LastClean = *clean;
    s.LastCleanOK = true;
  }
  return s;
}

}  // namespace pellomar::authifadapter
