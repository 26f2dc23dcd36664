#include <algorithm>

#include "internal/api/server.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

namespace json = platform::json;

void Server::handleHealth(http::ResponseWriter& w, http::Request& r) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  w.write_header(200);

  const sysinfoSnapshot snap = sysinfo_->snapshot();
  bool warn = false;
  double worst = 0;
  for (const auto& d : snap.Dynamic.Disks) {
    if (d.UsedPct >= 80 && (!warn || d.UsedPct > worst)) {
      warn = true;
      worst = d.UsedPct;
    }
  }
  // Keys in byte order, as the probes have always seen them.
  json::Writer j;
  j.begin_object();
  j.field("commit", gitCommit_);
  if (warn) {
    j.field("disk_usage_pct", worst);
    j.field("disk_warning", true);
  }
  j.field("ha_enabled", ha_ != nullptr);
  if (ha_) j.field("leader_stale", ha_->LeaderStale());
  j.field("node_id", ha_ ? ha_->NodeID() : std::string());
  j.field("role", ha_ ? ha_->Role() : std::string("leader"));
  j.field("status", "ok");
  j.field("version", version_);
  j.end_object();
  std::string body = j.take();
  body.push_back('\n');
  (void)w.write(body);
}

void Server::handleReady(http::ResponseWriter& w, http::Request& r) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  const std::string role = ha_ ? ha_->Role() : "leader";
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
  if (ha_ && role == "standby" && !ha_->ReadyWhenStandby()) {
    w.set("Retry-After", "5");
    answer(503, false, "standby");
    return;
  }
  auto [ctx, cancel] = r.context().with_timeout(base::seconds(2));
  if (!pool_.ping(ctx).ok()) {
    answer(503, false, "database unreachable");
    return;
  }
  answer(200, true, "");
}

}  // namespace pellomar::api
