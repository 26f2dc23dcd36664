// ActivityRoutes: the activity feed over the ServerCore — the page that
// polls, and the JSON answer of the last events. One per Server, built by
// NewServer. The events come from the store (ListActivityEvents); nothing
// is kept between requests, so the object is safe to use from the HTTP
// server's threads at once.
#pragma once

#include <string>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/activity_store.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

// The window of the feed: 24 hours back unless `since` (RFC 3339) says
// otherwise, and never more than 7 days back nor later than `now`.
inline constexpr Duration kActivityWindow = base::kHour * 24;
inline constexpr Duration kActivityMaxWindow = base::kHour * 24 * 7;
TimePoint activityWindowStart(std::string_view since, TimePoint now);

// The wire form of one event: time (UTC, whole seconds, "Z"), level,
// source, source_id, label, then detail, database_id and agent_id where not
// empty.
void activityEventJSON(platform::json::Writer& w, const authifadapter::ActivityEvent& e);

class ActivityRoutes {
 public:
  explicit ActivityRoutes(ServerCore& core) : core_(core) {}

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  void handleActivityPage(http::ResponseWriter& w, http::Request& r);
  // {"events":[...]} of the session tenant; `since` and `level` from the
  // query.
  void handleActivityEvents(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
