// The backup_anomaly rule: the detector over each watched database's backup
// stream, the automatic legal hold and the alert that names the last clean
// point.
#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/alerts/rules.hpp"
#include "internal/authifadapter/anomaly_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// Takes `first` from the caller rather than working it out, so it must belong to the same
// findings. The signals keep the order of `findings`.
std::string anomalyAuditDetails(const UUID& database, std::string_view name,
                                const std::vector<anomaly::Finding>& findings, TimePoint first) {
  platform::json::Writer w;
  w.begin_object();
  w.field("database_id", database.str());
  w.field("database_name", name);
  w.key("signals");
  w.begin_array();
  for (const anomaly::Finding& f : findings) w.string(f.Signal.str());
  w.end_array();
  w.field("first_anomaly", platform::text::format_rfc3339(first));
  w.end_object();
  return w.take();
}

}  // namespace

// A failed query is logged and gives an empty series, so the caller can still report what the
// backup series show.
std::vector<anomaly::Metric> AlertsRoutes::hourlyLogVolume(const Context& ctx, std::string_view engine, int windowDays,
                                                           const UUID& tenant, const UUID& database) {
  auto series = anomalyStore().hourlySegmentVolume(ctx, engine, tenant, database, windowDays);
  if (!series.ok()) {
    log::printf("[alerts] backup_anomaly hourly volume (%s, db=%s): %v", authifadapter::segmentTableFor(engine),
                database.str(), series.error());
    return {};
  }
  return std::move(*series);
}

// Builds four series over one window, three from the backups and one from the log segments, and
// keeps at most one finding for each signal. The findings come out in a fixed order: size, rows,
// tables, log volume. A failed backups query leaves the first three series empty, but the log
// volume is still examined.
std::vector<anomaly::Finding> AlertsRoutes::detectDatabaseAnomalies(const Context& ctx, std::string_view engine,
                                                                    int windowDays, double factor, const UUID& tenant,
                                                                    const UUID& database) {
  std::vector<anomaly::Metric> sizes, rows, tables;
  if (auto backups = anomalyStore().windowBackups(ctx, tenant, database, windowDays); !backups.ok()) {
    log::printf("[alerts] backup_anomaly backups query (db=%s): %v", database.str(), backups.error());
  } else {
    for (const auto& b : *backups) {
      sizes.push_back({b.CompletedAt, static_cast<double>(b.SizeBytes)});
      // A backup whose manifest gives no totals counts for the size series only. Of three backups,
      // one without totals, `sizes` gets three points and `rows` and `tables` two each; a zero in
      // their place would look like lost data.
      if (const rowCountTotals t = parseRowCountTotals(b.Manifest); t.OK) {
        rows.push_back({b.CompletedAt, t.Rows});
        tables.push_back({b.CompletedAt, t.Tables});
      }
    }
  }
  // One configuration serves all four signals; only the factor differs between databases.
  const anomaly::Config cfg{.MinBaseline = 0, .Factor = factor, .MADMultiplier = 0};
  std::vector<anomaly::Finding> out;
  // The pairs hold pointers, so the series are not copied into the list. Signals and series must
  // therefore outlive the loop, as they do here.
  for (const auto& [signal, series] : {std::pair{&anomaly::kBackupSize, &sizes}, std::pair{&anomaly::kRowCount, &rows},
                                       std::pair{&anomaly::kTableCount, &tables}}) {
    if (auto f = anomaly::Detect(*signal, *series, cfg)) out.push_back(std::move(*f));
  }
  if (auto f = anomaly::Detect(anomaly::kWALHourly, hourlyLogVolume(ctx, engine, windowDays, tenant, database), cfg)) {
    out.push_back(std::move(*f));
  }
  return out;
}

// Works through the databases one by one: detect, record, hold, audit, alert. Only a failure to
// list the databases ends the pass; a later failure is logged and the remaining steps and
// databases still run. Recording has to come before the alert, because the insert decides what is
// new; otherwise an anomaly would raise an alert in every pass that still detects it.
void AlertsRoutes::evaluateBackupAnomaly(const Context& ctx, const UUID& tenant, alertRule rule) {
  const auto store = anomalyStore();
  auto dbs = store.watchedDatabases(ctx, tenant);
  if (!dbs.ok()) {
    log::printf("[alerts] backup_anomaly list databases: %v", dbs.error());
    return;
  }
  for (const auto& db : *dbs) {
    const auto findings = detectDatabaseAnomalies(ctx, db.Engine, db.WindowDays, db.Factor, tenant, db.ID);
    // Only what this call recorded goes on: a finding seen in an earlier
    // pass (or by another console at once) has had its hold and alert.
    std::vector<anomaly::Finding> fresh;
    for (const anomaly::Finding& f : findings) {
      auto inserted = store.insertAnomalyEventIfNew(ctx, f, db.Factor, findingMessage(f), tenant, db.ID);
      // A finding that could not be recorded is not fresh, so it causes no hold or alert now. A
      // later pass that detects it again tries the insert anew.
      if (!inserted.ok()) {
        log::printf("[alerts] backup_anomaly insert event (db=%s): %v", db.ID.str(), inserted.error());
      } else if (*inserted) {
        fresh.push_back(f);
      }
    }
    if (fresh.empty()) continue;
    // The hold keeps the clean restore points from before the anomaly out
    // of every clean-up; a failure must not hide the anomaly.
    if (Status st = core_.svc().retention().SetDatabaseLegalHold(ctx, tenant, db.ID, true); !st.ok()) {
      log::printf("[alerts] backup_anomaly legal hold (db=%s): %v", db.ID.str(), st.error());
    }
    // Taken from the fresh findings only, and used for both the audit entry and the search for the
    // clean point, so that the two speak of the same moment. If the size finding was recorded
    // earlier and only the row count is new, the row count alone sets it.
    const TimePoint first = earliestAnomalyAt(fresh);
    if (Status e = core_.appendAudit(ctx, tenant, std::nullopt, "backup_anomaly_detected",
                                     anomalyAuditDetails(db.ID, db.Name, fresh, first), "", core_.clock().now());
        !e.ok()) {
      log::printf("[alerts] backup_anomaly audit (db=%s): %v", db.ID.str(), e.error());
    }
    const auto clean = store.lastCleanPointForDB(ctx, db.Engine, first, tenant, db.ID);
    // The key names the database and not the signal, so several fresh findings of one database go
    // out as one alert. Without a clean point the message gets a default time, which means nothing
    // by itself; the flag after it tells the two cases apart.
    fire(ctx, tenant, rule, "anomaly:" + db.ID.str(), db.Name,
         anomalyAlertMessage(db.Name, fresh, clean.value_or(TimePoint{}), clean.has_value(), db.Factor));
  }
}

}  // namespace pellomar::api
