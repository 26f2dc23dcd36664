/*
 * Answers two JSON probes about this node. The health probe sends 200 whatever it finds and puts
 * the details in the body, while the readiness probe expresses its verdict through the status, 200
 * or 503. Both forbid caching and treat a null core_.ha() as a single node with the role "leader".
 */
#include <algorithm>

#include "internal/api/shell/shell_routes.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

namespace json = platform::json;

void ShellRoutes::handleHealth(http::ResponseWriter& w, http::Request& r) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  w.write_header(200);

  const sysinfoSnapshot snap = sysinfo_->snapshot();
  bool warn = false;
  double worst = 0;
  for (const auto& d : snap.Dynamic.Disks) {
    // Keeps the fullest disk at or above 80 percent: 70, 85, 92, 88 gives 92. Below the threshold
    // both disk fields are left out of the body.
    if (d.UsedPct >= 80 && (!warn || d.UsedPct > worst)) {
      warn = true;
      worst = d.UsedPct;
    }
  }
  // Keys in byte order, as the probes have always seen them.
  json::Writer j;
  j.begin_object();
  j.field("commit", core_.build().Commit);
  if (warn) {
    j.field("disk_usage_pct", worst);
    j.field("disk_warning", true);
  }
  j.field("ha_enabled", core_.ha() != nullptr);
  if (core_.ha()) j.field("leader_stale", core_.ha()->LeaderStale());
  j.field("node_id", core_.ha() ? core_.ha()->NodeID() : std::string());
  j.field("role", core_.ha() ? core_.ha()->Role() : std::string("leader"));
  j.field("status", "ok");
  j.field("version", core_.build().Version);
  j.end_object();
  std::string body = j.take();
  body.push_back('\n');
  (void)w.write(body);
}

void ShellRoutes::handleReady(http::ResponseWriter& w, http::Request& r) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  // Read once, so the decision and the reported role agree even if the role changes meanwhile.
  const std::string role = core_.ha() ? core_.ha()->Role() : "leader";
  // Writes the status line first, so extra headers must be set before calling it.
  auto answer = [&](int status, bool ready, std::string_view reason) {
    w.write_header(status);
    json::Writer j;
    j.begin_object();
    j.field("ready", ready);
    j.field("reason", reason);
    j.field("role", role);
    j.end_object();
    std::string body = j.take();
    body.push_back('\n');
    (void)w.write(body);
  };
  // Decided before the database is pinged, so such a standby answers without waiting for it.
  if (core_.ha() && role == "standby" && !core_.ha()->ReadyWhenStandby()) {
    w.set("Retry-After", "5");
    answer(503, false, "standby");
    return;
  }
  auto [ctx, cancel] = r.context().with_timeout(base::seconds(2));
  if (!core_.pingDatabase(ctx).ok()) {
    answer(503, false, "database unreachable");
    return;
  }
  answer(200, true, "");
}

}  // namespace pellomar::api
