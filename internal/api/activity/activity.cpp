// The activity feed inside the console. The page carries its own polling
// script; the events route answers the script's requests.
#include <algorithm>

#include "internal/api/activity/activity_routes.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/authifadapter/activity_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

TimePoint activityWindowStart(std::string_view since, TimePoint now) {
  TimePoint start = now - kActivityWindow;
  if (!since.empty()) {
    if (auto t = platform::text::parse_rfc3339(since); t.ok()) start = *t;
  }
  return std::clamp(start, now - kActivityMaxWindow, now);
}

void activityEventJSON(platform::json::Writer& w, const authifadapter::ActivityEvent& e) {
  w.begin_object();
  w.field("time", platform::text::format_rfc3339(e.Time));
  w.field("level", e.Level);
  w.field("source", e.Source);
  w.field("source_id", e.SourceID);
  w.field("label", e.Label);
  if (!e.Detail.empty()) w.field("detail", e.Detail);
  if (!e.DatabaseID.empty()) w.field("database_id", e.DatabaseID);
  if (!e.AgentID.empty()) w.field("agent_id", e.AgentID);
  w.end_object();
}

RouteTable ActivityRoutes::routes() {
  using A = ActivityRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/activity", Guard::Permission, "activity.read", h(&A::handleActivityPage)},
      {"GET /admin/activity/events", Guard::Permission, "activity.read", h(&A::handleActivityEvents)},
  };
}

void ActivityRoutes::handleActivityPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c = core_.chromeFor(w, r, "Aktivität", "Abgeleitet aus Console-Daten — kein Agent-Rohlog.", s, "activity");
  core_.render(r, w, "activity.html", tmpl::Value::record({tmpl::Field::embed(c.value()), {"Error", std::string()}}));
}

void ActivityRoutes::handleActivityEvents(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  if (s.UserID.is_nil()) return writeTextError(w, 403, "Keine Berechtigung.");
  const TimePoint now = core_.clock().now();
  const TimePoint since = activityWindowStart(r.query().get("since"), now);
  const std::string level(r.query().get("level"));
  // Events of a database outside the member's scope are left out, before
  // the feed is cut to its newest; those of agents and the audit trail name
  // none. The store narrows backups by id, the list below by name as well.
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "activity");
  auto events = core_.svc().activity().ListActivityEvents(r.context(), s.TenantID, since, level, now, &scope);
  if (!events.ok()) {
    log::printf("[activity] ListActivityEvents: %v", events.error());
    return writeTextError(w, 500, "Events konnten nicht geladen werden.");
  }
  std::erase_if(*events, [&](const authifadapter::ActivityEvent& e) {
    return e.Source != "agent" && e.Source != "audit" && !scope.allowsName(e.DatabaseName);
  });
  platform::json::Writer j;
  j.begin_object();
  j.key("events");
  j.begin_array();
  for (const auto& e : *events) activityEventJSON(j, e);
  j.end_array();
  j.end_object();
  writeJSON(w, 200, j.take());
}

}  // namespace pellomar::api
