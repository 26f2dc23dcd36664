// The backup history: the filter of the query, the section the cockpit
// embeds, and the CSV download of its daily figures.
#include <algorithm>
#include <charconv>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/authifadapter/history_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using platform::id::UUID;
using tmpl::Value;

namespace {

// Turns the query parameters days, database_id and agent_id into a filter and reads the backup
// history through it, once for the section inside the dashboard and once for the CSV download.
// Both paths run parseHistoryFilter, then toServiceFilter, then set ScopeIDs from the caller's
// database scope, which the conversion leaves out. They part on a refused filter: the section
// falls back to the defaults, the download answers with the parser's status and message.
// buildCSVHref writes the section's filter back as parameters that the same parser reads.
constexpr int64_t kDefaultHistoryDays = 30;
// Counted in bytes, not characters, so an ID with multi-byte characters reaches the limit sooner;
// exactly 64 bytes still pass.
constexpr size_t kMaxAgentIDBytes = 64;

}  // namespace

// A DatabaseID that does not parse leaves the filter's ID unset instead of failing, so
// parseHistoryFilter has to refuse such text beforehand.
authifadapter::HistoryFilter historyFilterData::toServiceFilter() const {
  authifadapter::HistoryFilter f{.Days = Days, .AgentID = AgentID};
  if (!DatabaseID.empty()) {
    if (auto id = UUID::parse(DatabaseID); id.ok()) f.DatabaseID = *id;
  }
  return f;
}

// An unusable period silently becomes the default, while a bad ID ends with 400 and a message; the
// filter of a refused result is a fresh one, without the days already read.
parsedHistoryFilter parseHistoryFilter(const http::Values& query) {
  parsedHistoryFilter out;
  const std::string_view days = query.get("days");
  int64_t n = 0;
  auto r = std::from_chars(days.data(), days.data() + days.size(), n);
  // The number must fill the whole parameter: "30x" yields 30 but stops before the x, and "14"
  // parses but is no offered period, so both give the default of 30 days.
  out.filter.Days = r.ec == std::errc() && r.ptr == days.data() + days.size() && (n == 7 || n == 30 || n == 90)
                        ? n
                        : kDefaultHistoryDays;
  const std::string_view db = query.get("database_id");
  if (!db.empty() && !UUID::parse(db).ok()) return {.status = 400, .message = "Ungültige Datenbank-ID."};
  // Kept as written, so an upper-case ID stays upper-case here; only the parse in toServiceFilter
  // brings it into UUID form.
  out.filter.DatabaseID = std::string(db);
  const std::string_view agent = query.get("agent_id");
  if (agent.size() > kMaxAgentIDBytes) return {.status = 400, .message = "Ungültige Agent-ID."};
  out.filter.AgentID = std::string(agent);
  return out;
}

// Escaping keeps an ID from adding parameters of its own: the agent "t&x=1 y" becomes
// "t%26x%3D1+y". Empty IDs are left out.
std::string buildCSVHref(int64_t days, std::string_view databaseID, std::string_view agentID) {
  std::string href = strf("/admin/dashboard/history.csv?days=%d", days);
  if (!databaseID.empty()) href += "&database_id=" + http::query_escape(databaseID);
  if (!agentID.empty()) href += "&agent_id=" + http::query_escape(agentID);
  return href;
}

// Each of the three reads may fail on its own: its part then stays empty and the rest of the
// section is still built.
Value loadHistorySection(ServerCore& core, const Context& ctx, const std::string& locale, const http::Values& query,
                         const UUID& tenant, const authifadapter::DatabaseScope& scope) {
  parsedHistoryFilter parsed = parseHistoryFilter(query);
  // A bad filter shows the default history rather than no history.
  const historyFilterData filter = parsed.status == 200 ? parsed.filter : historyFilterData{};
  authifadapter::HistoryFilter f = filter.toServiceFilter();
  f.ScopeIDs = scope.restriction();
  const TimePoint now = core.clock().now();

  std::vector<Value> dbOptions, agentOptions, daily, dailyDB;
  if (auto o = core.svc().history().ListDatabaseOptions(ctx, tenant); o.ok()) {
    // An option whose ID does not parse is judged by the scope as the default UUID.
    scope.keepAllowed(*o, [](const auto& d) { return UUID::parse(d.ID).value_or(UUID()); });
    for (const auto& d : *o) {
      dbOptions.push_back(Value::record({{"ID", d.ID}, {"Name", d.Name}, {"Selected", d.ID == filter.DatabaseID}}));
    }
  }
  if (auto o = core.svc().inventory().ListAgentOptions(ctx, tenant); o.ok()) {
    for (const auto& a : *o) {
      agentOptions.push_back(Value::record({{"ID", a.ID}, {"Name", a.Name}, {"Selected", a.ID == filter.AgentID}}));
    }
  }
  authifadapter::HistoryOverview o;
  if (auto got = core.svc().history().GetHistoryOverview(ctx, tenant, f, now); got.ok()) {
    o = std::move(*got);
  } else {
    log::printf("[cockpit-history] GetHistoryOverview: %v", got.error());
  }
  const authifadapter::HistorySummary& sum = o.Summary;
  int64_t maxDaily = 0;
  // This cursor is shared by all days and never reset, so each named row is visited once; that
  // only works while both lists ascend by date.
  auto named = o.ByDatabase.cbegin();
  for (const auto& row : o.Daily) {
    // Successes and failures together set the scale: a day with 3 and 1 counts as 4.
    maxDaily = std::max(maxDaily, row.SuccessCount + row.FailedCount);
    // Both lists run by date: each day takes its named databases and
    // shows the rest of its backups as one bar.
    std::vector<Value> bars;
    // Two different units: shown counts databases, counted counts their backups.
    int64_t shown = 0, counted = 0;
    for (; named != o.ByDatabase.cend() && named->Date <= row.Date; ++named) {
      // Steps over a named row whose date has no daily row. Stopping at it instead would block the
      // cursor and take the names from all later days.
      if (named->Date != row.Date) continue;
      Value bar = Value::record(
          {{"Date", named->Date}, {"DatabaseName", named->DatabaseName}, {"Count", named->Count}, {"Rest", false}});
      // The bar goes into the flat list and into its day, so the copy has to come before the move.
      dailyDB.push_back(bar);
      bars.push_back(std::move(bar));
      ++shown;
      counted += named->Count;
    }
    // With 13 databases of one backup each and one of them named, the rest bar says 12 databases
    // and counts 13 - 1 = 12 backups.
    if (row.Databases > shown) {
      bars.push_back(Value::record({{"Date", row.Date},
                                    {"DatabaseName", T(locale, "%d weitere Datenbanken", row.Databases - shown)},
                                    {"Count", row.SuccessCount + row.FailedCount - counted},
                                    {"Rest", true}}));
    }
    daily.push_back(Value::record({{"Date", row.Date},
                                   {"SuccessCount", row.SuccessCount},
                                   {"FailedCount", row.FailedCount},
                                   {"TotalBytes", row.TotalBytes},
                                   {"Databases", Value::list(std::move(bars))}}));
  }
  return Value::record({
      {"Days", filter.Days},
      {"DatabaseID", filter.DatabaseID},
      {"AgentID", filter.AgentID},
      {"DatabaseOptions", Value::list(std::move(dbOptions))},
      {"AgentOptions", Value::list(std::move(agentOptions))},
      {"TotalBytes", sum.TotalBytes},
      {"TotalBytesHuman", formatBytesLoc(locale, sum.TotalBytes)},
      {"SuccessCount", sum.SuccessCount},
      {"FailedCount", sum.FailedCount},
      {"DailyRows", Value::list(std::move(daily))},
      {"MaxDaily", maxDaily},
      {"DailyDBRows", Value::list(std::move(dailyDB))},
      {"HasData", sum.SuccessCount + sum.FailedCount > 0},
      {"CSVHref", buildCSVHref(filter.Days, filter.DatabaseID, filter.AgentID)},
  });
}

void CockpitRoutes::handleCockpitHistoryCSV(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const parsedHistoryFilter parsed = parseHistoryFilter(r.query());
  if (parsed.status != 200) return http::write_text(w, parsed.status, parsed.message);
  const TimePoint now = core_.clock().now();
  authifadapter::HistoryFilter f = parsed.filter.toServiceFilter();
  f.ScopeIDs = core_.databaseScope(r, "cockpit-history").restriction();
  // Read before any header is written, so a failure can still answer with 500.
  auto daily = core_.svc().history().GetHistoryDaily(r.context(), s.TenantID, f, now);
  if (!daily.ok()) {
    log::printf("[cockpit-history] CSV GetHistoryDaily: %v", daily.error());
    return http::write_text(w, 500, "Verlaufsdaten konnten nicht geladen werden.");
  }
  // The name carries the period in effect, not the one requested: days=14 gives "30d".
  const std::string name =
      strf("backup-verlauf-%dd-%s.csv", parsed.filter.Days, platform::text::format_local(now, "%Y-%m-%d"));
  w.set("Content-Type", "text/csv; charset=utf-8");
  w.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.write_header(200);
  // Dates and decimal numbers only: no field ever needs quoting.
  std::string body = "datum,erfolgreich,fehlgeschlagen,volumen_bytes\n";
  for (const auto& d : *daily) {
    body += strf("%s,%d,%d,%d\n", d.Date, d.SuccessCount, d.FailedCount, d.TotalBytes);
  }
  (void)w.write(body);
}

}  // namespace pellomar::api
