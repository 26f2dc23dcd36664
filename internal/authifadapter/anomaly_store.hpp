// AnomalyStore: the backup stream of a database as the anomaly detector
// reads it (backups and archived log segments of a window), the findings
// recorded in backup_anomaly_events, and the anomaly status the pages show.
// The contract every store keeps is in store.hpp.
//
// The log segments of a database are in mysql_binlog_segments when its
// engine is exactly "mysql" or "mariadb", else in wal_segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/anomaly/anomaly.hpp"
#include "internal/anomaly/status.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// A database whose backup stream is watched.
struct watchedDatabaseRow {
  UUID ID;
  std::string Name;
  std::string Engine;
  int32_t WindowDays = 14;
  double Factor = 4;
};

// A successful backup of the window with its size; the row-count manifest
// as JSON text, empty when none.
struct anomalyBackupRow {
  TimePoint CompletedAt{};
  int64_t SizeBytes = 0;
  std::string Manifest;
};

// The table of the archived log segments of an engine.
std::string_view segmentTableFor(std::string_view engine);

class AnomalyStore {
 public:
  explicit AnomalyStore(pg::Pool pool) : pool_(pool) {}

  // The tenant's active databases with detection enabled; rows that cannot
  // be read are left out.
  Result<std::vector<watchedDatabaseRow>> watchedDatabases(const Context& ctx, const UUID& tenant) const;
  // The successful backups with a size completed within `windowDays` of
  // the database's current time, oldest first.
  Result<std::vector<anomalyBackupRow>> windowBackups(const Context& ctx, const UUID& tenant, const UUID& database,
                                                      int windowDays) const;
  // The archived log bytes per hour (start of the hour) within the window,
  // oldest first; hours without segments, or whose sizes are all unknown,
  // are left out.
  Result<std::vector<anomaly::Metric>> hourlySegmentVolume(const Context& ctx, std::string_view engine,
                                                           const UUID& tenant, const UUID& database,
                                                           int windowDays) const;
  // Records the finding unless one of the same tenant, database, signal
  // and time is already recorded; whether this call recorded it.
  Result<bool> insertAnomalyEventIfNew(const Context& ctx, const anomaly::Finding& f, double factor,
                                       std::string_view message, const UUID& tenant, const UUID& database) const;
  // The later of the last successful backup and the last archived segment
  // strictly before `before`; none when there is neither. A failing query
  // only removes its candidate.
  std::optional<TimePoint> lastCleanPointForDB(const Context& ctx, std::string_view engine, TimePoint before,
                                               const UUID& tenant, const UUID& database) const;
  // Whether the database ever had a finding, its first, its signals and the
  // last clean point before it; the zero status without findings or when
  // a query fails. Never an error.
  anomaly::dbAnomalyStatus anomalyStatusForDB(const Context& ctx, std::string_view engine, const UUID& tenant,
                                              const UUID& database) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
