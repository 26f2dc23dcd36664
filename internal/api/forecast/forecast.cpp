// Gathering, projecting and recording the forecast, and the alert rule's
// evaluation. The SQL is the forecast store's; the rule is forecast::Project.
#include "internal/api/forecast/forecast_routes.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/forecast_store.hpp"
#include "internal/platform/base/log.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using platform::id::UUID;

// Turns a tenant's stored byte counts into a projection of when its storage is full, keeps the
// results as history and raises the alert. The page, the API and the alert rule all go through
// runForecastAndPersist, which collects the input, projects it and saves a snapshot. Looking at
// the forecast can therefore add a history row, just as evaluating the rule does.
RouteTable ForecastRoutes::routes() {
  using F = ForecastRoutes;
  auto h = [this](void (F::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // Viewing and changing the quota need different permissions, so a reader of the page cannot
  // save. The API route is guarded by a token instead.
  return {
      {"GET /admin/storage-forecast", Guard::Permission, "storage.read", h(&F::handleStorageForecastPage)},
      {"POST /admin/storage-forecast/quota", Guard::Permission, "storage.write", h(&F::handleStorageForecastQuotaSave)},
      {"GET /api/v1/storage-forecast", Guard::APIToken, "storage.read", h(&F::handleStorageForecastAPI)},
  };
}

Result<storageForecastConfig> ForecastRoutes::getForecastConfig(const Context& ctx, const UUID& tenant) const {
  return core_.svc().forecast().GetStorageForecastConfig(ctx, tenant);
}

// Errors from the configuration, the daily figures or the stored total end the collection, since
// no projection can be made without them. AlertThresholdDays is not set here and keeps the value
// forecastInput starts with.
Result<forecastInput> ForecastRoutes::collectForecastInput(const Context& ctx, const UUID& tenant) const {
  auto cfg = getForecastConfig(ctx, tenant);
  if (!cfg.ok()) return errorf("forecast config: %w", cfg.error());
  const authifadapter::ForecastStore& store = core_.svc().forecast();
  forecastInput in;
  in.QuotaBytes = cfg->QuotaBytes;
  PLM_ASSIGN_OR_RETURN(auto days, store.ListDailyNewBytes(ctx, tenant));
  in.Points.reserve(days.size());
  for (const authifadapter::DailyNewBytes& d : days) in.Points.push_back({d.Day, d.Bytes});
  PLM_ASSIGN_OR_RETURN(in.StoredBytes, store.StoredBytes(ctx, tenant));
  // Locked bytes are asked for only when object lock is on. If that query fails, the forecast goes
  // on with the field's initial value.
  if (cfg->S3ObjectLockEnabled) {
    if (auto locked = store.WormLockedBytes(ctx, tenant); locked.ok()) {
      in.WormLockedBytes = *locked;
    } else {
      log::printf("[forecast] worm locked bytes: %v", locked.error());
    }
  }
  return in;
}

Status ForecastRoutes::persistForecastSnapshot(const Context& ctx, const UUID& tenant,
                                               const forecast::Projection& p) const {
  authifadapter::ForecastSnapshotValues v{p.UsedBytes, p.WormLockedBytes, p.QuotaBytes, p.DailyGrowthBytes,
                                          std::nullopt};
  // Without a projected date the column stays empty, which keeps "not filling up" apart from zero
  // days left.
  if (p.DaysUntilFull) v.DaysUntilFull = *p.DaysUntilFull;
  return core_.svc().forecast().InsertForecastSnapshot(ctx, tenant, v);
}

Result<forecast::Projection> ForecastRoutes::runForecastAndPersist(const Context& ctx, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(forecastInput in, collectForecastInput(ctx, tenant));
  forecast::Projection p =
      forecast::Project(in.Points, in.StoredBytes, in.QuotaBytes, in.WormLockedBytes, in.AlertThresholdDays);
  // Projections on too little data are not recorded, so they never enter the history. A failed
  // insert is only logged, because the caller can still use the projection.
  if (p.HasEnoughData) {
    if (Status st = persistForecastSnapshot(ctx, tenant, p); !st.ok()) {
      log::printf("[forecast] persist snapshot: %v", st.error());
    }
  }
  return p;
}

// The limit counts snapshots, not days: three runs on one day take up three of the rows.
Result<std::vector<forecastHistoryRow>> ForecastRoutes::forecastHistory(const Context& ctx, int limit,
                                                                        const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(auto snapshots, core_.svc().forecast().ListForecastSnapshots(ctx, tenant, limit));
  std::vector<forecastHistoryRow> out;
  out.reserve(snapshots.size());
  for (const authifadapter::ForecastSnapshot& s : snapshots) {
    out.push_back({s.MeasuredAt, s.UsedBytes, s.WormLockedBytes, s.DailyGrowthBytes, s.DaysUntilFull});
  }
  return out;
}

void ForecastRoutes::evaluateStorageForecastFull(const Context& ctx, const UUID& tenant,
                                                 const authifadapter::alertRule& rule) const {
  auto p = runForecastAndPersist(ctx, tenant);
  if (!p.ok()) {
    log::printf("[alerts] storage_forecast_full collect: %v", p.error());
    return;
  }
  // An alert needs all three. The last test also protects the dereference of DaysUntilFull in the
  // message.
  if (!p->HasEnoughData || !p->AlertFires || !p->DaysUntilFull) return;
  const std::string message = base::strf(
      "Storage-Prognose: Ziel in %d Tagen voll (Verbrauch %s, Zuwachs %s/Tag, Schwelle %d Tage)", *p->DaysUntilFull,
      web::humanBytes(p->UsedBytes), web::humanBytes(p->DailyGrowthBytes), p->AlertThresholdDays);
  // Without a callback no alert goes out, though the run above may already have saved its
  // snapshot.
  if (fire_) fire_(ctx, tenant, rule, "storage:forecast", "Storage", message);
}

}  // namespace pellomar::api
