// The forecast page with its quota form, and the token API's JSON answer.
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/forecast/forecast_routes.hpp"
#include "internal/authifadapter/forecast_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

// Shows the forecast page, saves the quota from its form and gives API clients the same projection
// as JSON. Quotas are stored in bytes; quotaInput splits them into a number and a unit for the
// form, and quotaBytesFromInput turns the submitted pair back. The page replaces a part that
// failed to load with an empty one and still renders, while the API answers a failed forecast with
// 500.
constexpr int kForecastHistoryRows = 90;

// The shift is the unit's power of two: GiB with 30 stands for 1 << 30, or 1073741824 bytes. The
// name is also the value the form sends back.
struct quotaUnit {
  const char* name;
  int shift;
};
// Largest first: quotaInput picks the first that fits.
constexpr quotaUnit kQuotaUnits[] = {{"TiB", 40}, {"GiB", 30}, {"MiB", 20}};

// The result is both the text shown and the key by which snapshots of one day are merged, so the
// format must not contain a time.
std::string localDate(TimePoint t) { return base::format_local(t, "%d.%m.%Y"); }

Value historyValue(const std::vector<storageForecastHistoryView>& rows) {
  std::vector<Value> out;
  out.reserve(rows.size());
  for (const storageForecastHistoryView& h : rows) {
    out.push_back(Value::record({{"MeasuredAt", h.MeasuredAt},
                                 {"UsedBytes", h.UsedBytes},
                                 {"WormLockedBytes", h.WormLockedBytes},
                                 {"DailyGrowthBytes", h.DailyGrowthBytes},
                                 {"DaysUntilFull", h.DaysUntilFull}}));
  }
  return Value::list(std::move(out));
}

// This is the order of the drop-down list and is independent of kQuotaUnits, whose order serves
// the search for a fitting unit.
Value unitOptions(std::string_view selected) {
  std::vector<Value> out;
  for (const char* unit : {"GiB", "TiB", "MiB"}) out.push_back(formOption{unit, unit, selected == unit}.value());
  return Value::list(std::move(out));
}

}  // namespace

// Reduces the snapshots to one row per local calendar day. The first row seen for a date wins, so
// the order of the input decides which snapshot represents the day.
std::vector<storageForecastHistoryView> dailyForecastHistory(std::string_view locale,
                                                             const std::vector<forecastHistoryRow>& rows) {
  std::vector<storageForecastHistoryView> out;
  std::set<std::string> seen;
  for (const forecastHistoryRow& r : rows) {
    std::string date = localDate(r.MeasuredAt);
    // The set takes a copy of the date, so the string can still be moved into the row below.
    if (!seen.insert(date).second) continue;
    out.push_back({std::move(date), web::formatBytesLoc(locale, r.UsedBytes),
                   web::formatBytesLoc(locale, r.WormLockedBytes), web::formatBytesLoc(locale, r.DailyGrowthBytes),
                   r.DaysUntilFull ? std::to_string(*r.DaysUntilFull) : "—"});
  }
  return out;
}

// Picks the largest unit that gives at least 1. For 1610612736 bytes TiB is too large and GiB
// fits, giving "1.5" and "GiB". Zero or less means no quota and leaves the field empty.
std::pair<std::string, std::string> quotaInput(int64_t quotaBytes) {
  if (quotaBytes <= 0) return {"", "GiB"};
  // The smallest unit is the fallback for quotas under 1 MiB: 524288 bytes become "0.5" MiB.
  const quotaUnit* unit = &kQuotaUnits[std::size(kQuotaUnits) - 1];
  for (const quotaUnit& u : kQuotaUnits) {
    if (quotaBytes >= (int64_t(1) << u.shift)) {
      unit = &u;
      break;
    }
  }
  const double v = static_cast<double>(quotaBytes) / static_cast<double>(int64_t(1) << unit->shift);
  char buf[512];
  // Fixed format without a precision writes the shortest digits that read back as the same double,
  // without an exponent and with a point in every locale.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {"", unit->name};
  return {std::string(buf, end), unit->name};
}

// Accepts a decimal comma or point: "1,5" with GiB gives 1610612736 bytes. An empty value means no
// quota and returns 0 before the unit is looked at.
Result<int64_t> quotaBytesFromInput(std::string_view value, std::string_view unit) {
  std::string v(value);
  // Only the first comma is replaced. "1.000,5" becomes "1.000.5", where parsing stops at the
  // second point, so the input is refused instead of misread.
  if (size_t comma = v.find(','); comma != std::string::npos) v[comma] = '.';
  const std::string trimmed(platform::text::trim_space(v));
  if (trimmed.empty()) return int64_t{0};
  std::string_view digits = trimmed;
  // from_chars does not accept a leading plus sign. A lone "+" leaves nothing to parse and is
  // refused below.
  if (digits.front() == '+') digits.remove_prefix(1);
  double f = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  // The end pointer must reach the last character, or "5x" would pass as 5. from_chars also reads
  // "inf" and "nan", hence the isfinite test.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(f) || f < 0) {
    return errorf("ungültige Quota %q", trimmed);
  }
  for (const quotaUnit& u : kQuotaUnits) {
    if (unit != u.name) continue;
    // Fractions rarely land on a whole byte: 0.3 MiB is 314572.8 bytes and becomes 314573.
    const double bytes = std::round(f * static_cast<double>(int64_t(1) << u.shift));
    // 2^63 does not fit; a quota that large is no quota anyone can mean.
    if (!(bytes < 9.2e18)) return errorf("ungültige Quota %q", trimmed);
    return static_cast<int64_t>(bytes);
  }
  return errorf("unbekannte Quota-Einheit %q", unit);
}

// The session's tenant comes first, then the one resolved for the request. If that fails too, the
// result is the nil UUID, not an error.
UUID ForecastRoutes::pageTenant(const http::Request& r) const {
  if (const UUID& t = sessionFromRequest(r).TenantID; !t.is_nil()) return t;
  auto t = core_.resolveTenantID(r.context());
  return t.ok() ? *t : UUID();
}

void ForecastRoutes::handleStorageForecastPage(http::ResponseWriter& w, http::Request& r) {
  const std::string locale = localeFromContext(r);
  const adminSession& s = sessionFromRequest(r);
  const UUID tenant = pageTenant(r);
  pageChrome c = core_.chromeFor(w, r, "Speicherprognose", "Nutzungsverlauf und Prognose bis zum Speicherlimit.", s,
                                 "storage-forecast");

  forecast::Projection p;
  // This runs before the history is read, so a snapshot saved now can already appear in the table.
  if (auto run = runForecastAndPersist(r.context(), tenant); run.ok()) {
    p = *run;
  } else {
    log::printf("[storage-forecast] runForecastAndPersist: %v", run.error());
  }
  // Read separately from the projection, so that the form still shows the stored quota when the
  // forecast failed or lacks data.
  int64_t quota = 0;
  if (auto cfg = getForecastConfig(r.context(), tenant); cfg.ok()) quota = cfg->QuotaBytes;
  const auto [quotaValue, quotaUnitName] = quotaInput(quota);

  std::string used, locked, quotaText, growth, days, tone, measured;
  if (p.HasEnoughData) {
    used = web::formatBytesLoc(locale, p.UsedBytes);
    locked = web::formatBytesLoc(locale, p.WormLockedBytes);
    quotaText = web::formatBytesLoc(locale, p.QuotaBytes);
    growth = web::formatBytesLoc(locale, p.DailyGrowthBytes);
    measured = web::FormatDateTime("de", p.MeasuredAt);
    // A firing alert is "danger" whatever the number of days. Otherwise 31 days give "success" and
    // 30 give "warning". Without a date, the quota tells stable use from a missing limit.
    if (p.DaysUntilFull) {
      days = std::to_string(*p.DaysUntilFull);
      tone = p.AlertFires ? "danger" : *p.DaysUntilFull > 30 ? "success" : "warning";
    } else if (p.QuotaBytes > 0) {
      days = T(locale, "Stabil");
      tone = "success";
    } else {
      days = T(locale, "Keine Quota gesetzt");
      tone = "neutral";
    }
  }

  std::vector<forecastHistoryRow> rows;
  // The limit applies before the snapshots are merged by day, so the table may cover fewer than 90
  // days.
  if (auto h = forecastHistory(r.context(), kForecastHistoryRows, tenant); h.ok()) {
    rows = std::move(*h);
  } else {
    log::printf("[storage-forecast] forecastHistory: %v", h.error());
  }

  Value data = Value::record({
      Field::embed(c.value()),
      {"CSRFToken", c.CSRFToken},
      {"HasData", p.HasEnoughData},
      {"UsedBytes", used},
      {"WormLockedBytes", locked},
      {"QuotaBytes", quotaText},
      {"DailyGrowthBytes", growth},
      {"DaysUntilFull", days},
      {"DaysUntilFullTone", tone},
      {"AlertThresholdDays", int64_t{forecast::kDefaultAlertThresholdDays}},
      {"MeasuredAt", measured},
      {"QuotaBytesInput", quota},
      {"QuotaValue", quotaValue},
      {"QuotaUnit", quotaUnitName},
      {"QuotaUnits", unitOptions(quotaUnitName)},
      {"HasQuota", quota > 0},
      {"History", historyValue(dailyForecastHistory(locale, rows))},
      {"Error", r.query().get("error")},
      {"Success", r.query().get("success")},
  });
  core_.render(r, w, "storage_forecast.html", data);
}

void ForecastRoutes::handleStorageForecastQuotaSave(http::ResponseWriter& w, http::Request& r) {
  auto bytes = quotaBytesFromInput(r.form_value("quota_value"), r.form_value("quota_unit"));
  // Status 303 makes the browser fetch the page with GET, so reloading it does not send the form
  // again. The code in the query reaches the template as Error.
  if (!bytes.ok()) return http::redirect(w, r, "/admin/storage-forecast?error=invalid_quota", 303);
  const adminSession& s = sessionFromRequest(r);
  const UUID tenant = pageTenant(r);
  if (Status st = core_.svc().forecast().SetStorageQuota(r.context(), tenant, *bytes); !st.ok()) {
    log::printf("[storage-forecast] quota save: %v", st.error());
    return http::redirect(w, r, "/admin/storage-forecast?error=save_failed", 303);
  }
  // The audit entry is written only after the quota was stored, so a failed save leaves none.
  core_.auditAdmin(r, "storage_forecast.quota.save", {{"quota_bytes", *bytes}}, s);
  http::redirect(w, r, "/admin/storage-forecast?success=quota_saved", 303);
}

// The tenant comes from the token alone. As on the page, a call with enough data also saves a
// snapshot.
void ForecastRoutes::handleStorageForecastAPI(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& id = apiTokenFromRequest(r);
  auto p = runForecastAndPersist(r.context(), id.TenantID);
  if (!p.ok()) {
    log::printf("[storage-forecast] api (tenant=%s): %v", id.TenantID.str(), p.error());
    platform::json::Writer e;
    e.begin_object();
    e.field("error", "Forecast-Berechnung fehlgeschlagen.");
    e.end_object();
    return writeJSON(w, 500, e.take());
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("used_bytes", p->UsedBytes);
  j.field("worm_locked_bytes", p->WormLockedBytes);
  j.field("quota_bytes", p->QuotaBytes);
  j.field("daily_growth_bytes", p->DailyGrowthBytes);
  // The key is written in both cases, with null when no date is projected, so clients need not
  // handle a missing field.
  if (p->DaysUntilFull) {
    j.field("days_until_full", *p->DaysUntilFull);
  } else {
    j.field("days_until_full", nullptr);
  }
  j.field("alert_fires", p->AlertFires);
  j.field("alert_threshold_days", p->AlertThresholdDays);
  j.field("has_enough_data", p->HasEnoughData);
  // An unset time becomes an empty string, where formatting it would give a date in 1970.
  j.field("measured_at", p->MeasuredAt == TimePoint{} ? std::string() : platform::text::format_rfc3339(p->MeasuredAt));
  j.end_object();
  writeJSONAs(w, 200, "application/json", j.take());
}

}  // namespace pellomar::api
