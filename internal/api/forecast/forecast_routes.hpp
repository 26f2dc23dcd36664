// ForecastRoutes: the capacity forecast of a tenant's storage — the page
// that shows it with its history and keeps the quota, the token API that
// answers it as JSON, and the evaluation of a "storage_forecast_full"
// alert rule. There is no timer: each of the three computes the forecast
// afresh and records it as a snapshot when there is enough data, so
// simultaneous computations simply add rows.
//
// One per Server, built by NewServer; it holds its core and the alert
// hand-off, both set before serving, so it is safe to use from the HTTP
// server's threads and the alert worker at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/forecast_store.hpp"
#include "internal/forecast/forecast.hpp"

namespace pellomar::api {

using storageForecastConfig = authifadapter::StorageForecastConfig;

// What a computation starts from: the day totals of the last 90 days
// (oldest first), what is stored now, and the target's settings.
struct forecastInput {
  std::vector<forecast::DataPoint> Points;
  int64_t StoredBytes = 0;
  int64_t QuotaBytes = 0;
  int64_t WormLockedBytes = 0;
  int AlertThresholdDays = forecast::kDefaultAlertThresholdDays;
};

// One snapshot read back.
struct forecastHistoryRow {
  TimePoint MeasuredAt{};
  int64_t UsedBytes = 0, WormLockedBytes = 0, DailyGrowthBytes = 0;
  std::optional<int64_t> DaysUntilFull;
};

// One line of the page's history, formatted.
struct storageForecastHistoryView {
  std::string MeasuredAt, UsedBytes, WormLockedBytes, DailyGrowthBytes, DaysUntilFull;
};

// The lines of `rows` (newest first): the newest snapshot of each local
// calendar day, dated "dd.mm.yyyy", byte counts by formatBytesLoc, "—" for
// a missing day count.
std::vector<storageForecastHistoryView> dailyForecastHistory(std::string_view locale,
                                                             const std::vector<forecastHistoryRow>& rows);

// The form's value and unit for a stored quota: "" and "GiB" for none; else
// the largest of TiB, GiB, MiB that fits (MiB for less) and the shortest
// decimal that reads back as the same quotient ("1.5", "0.5").
std::pair<std::string, std::string> quotaInput(int64_t quotaBytes);
// The bytes of a submitted quota: the first "," read as ".", blanks
// trimmed; empty is 0 (no quota) whatever the unit. A value that is no
// finite non-negative number fails with "ungültige Quota %q", a unit other
// than exactly "TiB", "GiB" or "MiB" with "unbekannte Quota-Einheit %q";
// the product is rounded to the nearest byte, halves away from zero.
Result<int64_t> quotaBytesFromInput(std::string_view value, std::string_view unit);

// The alert hand-off: fires `rule` for the object unless it is cooling
// down. Empty until alerting is wired in; then nothing fires.
using forecastAlertFn =
    std::function<void(const Context& ctx, const platform::id::UUID& tenant, const authifadapter::alertRule& rule,
                       std::string_view objectRef, std::string_view objectLabel, std::string_view message)>;

class ForecastRoutes {
 public:
  explicit ForecastRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();
  // Set once before serving.
  void setAlertFiring(forecastAlertFn fire) { fire_ = std::move(fire); }

  // Reads the settings ("forecast config: %w"), the day totals and what is
  // stored; an object-lock target adds the bytes the lock may hold (a
  // failure there is logged and counts 0).
  Result<forecastInput> collectForecastInput(const Context& ctx, const platform::id::UUID& tenant) const;
  Result<storageForecastConfig> getForecastConfig(const Context& ctx, const platform::id::UUID& tenant) const;
  Status persistForecastSnapshot(const Context& ctx, const platform::id::UUID& tenant,
                                 const forecast::Projection& p) const;
  // Gathers and projects; records a snapshot when there is enough data (a
  // failed insert is logged only). A failed gathering gives the all-zero
  // projection with the error.
  Result<forecast::Projection> runForecastAndPersist(const Context& ctx, const platform::id::UUID& tenant) const;
  // Newest first, at most `limit` (30 for 0 and less).
  Result<std::vector<forecastHistoryRow>> forecastHistory(const Context& ctx, int limit,
                                                          const platform::id::UUID& tenant) const;
  // Computes for the rule's tenant and hands a firing alert to the alert
  // hand-off with the object "storage:forecast" labelled "Storage".
  void evaluateStorageForecastFull(const Context& ctx, const platform::id::UUID& tenant,
                                   const authifadapter::alertRule& rule) const;

  void handleStorageForecastPage(http::ResponseWriter& w, http::Request& r);
  void handleStorageForecastQuotaSave(http::ResponseWriter& w, http::Request& r);
  void handleStorageForecastAPI(http::ResponseWriter& w, http::Request& r);

 private:
  // The session's tenant, or the installation's when the session has none.
  platform::id::UUID pageTenant(const http::Request& r) const;

  ServerCore& core_;
  forecastAlertFn fire_;
};

}  // namespace pellomar::api
