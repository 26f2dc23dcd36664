// The status strip every page's top bar polls: agents online of all,
// running jobs, failures of the last 24 hours and the age of the newest
// recovery evidence, each shown only to roles that may read it.
#include <chrono>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/status_strip_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

// Each unit is cut off, not rounded: 119 seconds give 1 Min and 47 hours give 1 Tag. No age at all
// gives a dash, which keeps "no evidence" apart from "just now".
std::string formatStatusStripAge(std::optional<Duration> age, std::string_view locale) {
  using std::chrono::duration_cast;
  if (!age) return "—";
  // A negative age also ends here, since it is below one minute.
  if (*age < std::chrono::minutes(1)) return T(locale, "gerade eben");
  if (*age < std::chrono::hours(1)) {
    const int64_t m = duration_cast<std::chrono::minutes>(*age).count();
    return T(locale, "%d Min", m);
  }
  const int64_t h = duration_cast<std::chrono::hours>(*age).count();
  if (h < 24) return T(locale, "%d Std", h);
  const int64_t d = h / 24;
  // Hours below 24 have already returned, so d is at least 1 and only the singular needs its own
  // text.
  return d == 1 ? T(locale, "1 Tag") : T(locale, "%d Tage", d);
}

// The empty fleet has to be tested first: with no agents, online is 0 as well, and the next line
// would turn the strip red.
std::string statusStripAgentsTone(int64_t online, int64_t total) {
  if (total == 0) return "green";
  if (online == 0) return "red";
  return online < total ? "yellow" : "green";
}

// Green below 24 hours, yellow from 24 up to but not including 48, red from 48 on. The missing age
// is tested first in the condition, so the later dereferences always have a value.
std::string statusStripRecoveryTone(std::optional<Duration> age) {
  if (!age || *age >= std::chrono::hours(48)) return "red";
  return *age < std::chrono::hours(24) ? "green" : "yellow";
}

// Every failure answers before a success body is written, so the client gets either a plain error
// status or one complete JSON object.
void CockpitRoutes::handleStatusStrip(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // A zero user id counts as no signed-in user and is turned away before any store is read.
  if (s.UserID == platform::id::UUID()) return writeTextError(w, 403, "Keine Berechtigung.");
  const Context& ctx = r.context();
  // One call answers for all three sections. Its result only decides which keys are written below;
  // the strip data is read in full for each role.
  auto perms =
      core_.svc().permissions().BatchPermissions(ctx, s.Role, {"agents.read", "jobs.read", "recoverability.read"});
  if (!perms.ok()) {
    log::printf("[status-strip] BatchPermissions: %v", perms.error());
    return writeTextError(w, 500, "Berechtigungen konnten nicht geladen werden.");
  }
  // A failed read greys the strip instead of showing zeros as a healthy
  // fleet.
  auto data = core_.svc().statusStrip().GetStatusStrip(ctx, s.TenantID);
  if (!data.ok()) {
    log::printf("[status-strip] GetStatusStrip: %v", data.error());
    return writeTextError(w, 500, "Status konnte nicht geladen werden.");
  }
  platform::json::Writer j;
  j.begin_object();
  // A section the role may not read is left out entirely, not sent as zero, so the reader can tell
  // "not allowed" from "nothing there". A role with none of the three permissions gets an empty
  // object and status 200.
  if ((*perms)["agents.read"]) {
    j.key("agents");
    j.begin_object();
    j.field("online", data->AgentsOnline);
    j.field("tone", statusStripAgentsTone(data->AgentsOnline, data->AgentsTotal));
    j.field("total", data->AgentsTotal);
    j.end_object();
  }
  if ((*perms)["jobs.read"]) {
    j.key("backups");
    j.begin_object();
    j.field("running", data->RunningBackups);
    j.end_object();
    j.key("failed");
    j.begin_object();
    j.field("count", data->FailedJobs24h);
    j.end_object();
  }
  if ((*perms)["recoverability.read"]) {
    j.key("recovery");
    j.begin_object();
    j.field("age", formatStatusStripAge(data->OldestBackupAge, localeFromContext(r)));
    j.field("tone", statusStripRecoveryTone(data->OldestBackupAge));
    j.end_object();
  }
  j.end_object();
  auto doc = j.finish();
  if (!doc.ok()) return writeTextError(w, 500, "Status konnte nicht geladen werden.");
  writeJSON(w, 200, *doc);
}

}  // namespace pellomar::api
