// The sign-in flow of every single sign-on.
#include "internal/api/oidc/sign_in.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/core/guards.hpp"
#include "internal/authifadapter/idp_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api::sign_in {

using platform::id::UUID;

// Drives a Protocol through two separate requests, joined by a stored entry: start puts it under
// the departure's key, and complete takes it by the key the browser brought back. An empty
// optional from a protocol step means the response is already written, so the flow returns at once
// and writes nothing more. An account from arrive leads to startSession, which needs the session
// issuer installed.
Flow::Flow(ServerCore& core, Texts texts, rateLimiter& starts) : core_(core), texts_(texts), starts_(starts) {}

void Flow::start(http::ResponseWriter& w, http::Request& r, Protocol& p) {
  if (core_.cfg().AirGap) return http::write_text(w, 503, kAirGap);
  if (!starts_.allow("ip:" + core_.clientIP(r).ip)) {
    return http::write_text(w, 429, "Zu viele Anmeldeversuche. Bitte später erneut versuchen.");
  }
  auto departure = p.depart(w, r);
  if (departure.ok() && !departure->has_value()) return;
  // The entry is stored before the cookie and redirect go out, so no browser leaves with a key the
  // console does not know.
  Status kept = departure.ok() ? core_.svc().ssoPending().put(r.context(), texts_.kind, (*departure)->key,
                                                              (*departure)->pending, kPendingFor)
                               : Status(departure.error());
  if (!kept.ok()) {
    log::printf("[%s] %s: %v", texts_.kind, texts_.startLog, kept.error());
    return http::write_text(w, 500, texts_.startFailed);
  }
  Departure& d = **departure;
  // Lets the cookie expire together with the stored entry, after 600 seconds.
  d.cookie.max_age = static_cast<int>(kPendingFor.count());
  (void)http::set_cookie(w, d.cookie);
  w.set("Cache-Control", "no-store");
  http::redirect(w, r, d.url, 302);
}

void Flow::complete(http::ResponseWriter& w, http::Request& r, Protocol& p) {
  if (core_.cfg().AirGap) return http::write_text(w, 503, kAirGap);
  w.set("Cache-Control", "no-store");
  const auto back = p.returned(w, r);
  if (!back) return;
  // Taken before the answer is checked, so a failed check uses the entry up as well and a second
  // try with the same key gets the 400.
  auto pending = core_.svc().ssoPending().take(r.context(), texts_.kind, back->key);
  if (!pending.ok()) {
    log::printf("[%s] take pending sign-in: %v", texts_.kind, pending.error());
    return http::write_text(w, 500, texts_.checkFailed);
  }
  if (!pending->has_value()) return http::write_text(w, 400, texts_.unknownRequest);
  const auto arrival = p.arrive(w, r, *back, **pending);
  if (!arrival) return;
  startSession(w, r, p, *arrival);
}

void Flow::refused(const http::Request& r, const UUID& tenant, std::string_view event,
                   const nlohmann::json& details) const {
  (void)core_.writeAuditLog(event, details, r, tenant, UUID());
}

void Flow::startSession(http::ResponseWriter& w, http::Request& r, Protocol& p, const Arrival& a) {
  // Owners and administrators owe the second factor here as after every
  // other sign-in.
  auto pendingMFA = issueSession_ ? issueSession_(r.context(), w, r, a.user, a.tenant)
                                  : Result<bool>(errorf("no session issuer installed"));
  // No session means no success event and no redirect. A locked second factor gets its own refusal
  // instead of the general 500.
  if (!pendingMFA.ok()) {
    log::printf("[%s] issue session: %v", texts_.kind, pendingMFA.error());
    if (is(pendingMFA.error(), ErrSecondFactorLocked)) return core_.refuseLockedSecondFactor(w, r);
    return http::write_text(w, 500, "Sitzung konnte nicht erstellt werden.");
  }
  (void)core_.svc().users().TouchLastLogin(r.context(), a.user);
  nlohmann::json details = nlohmann::json::object();
  p.successDetails(details, a, *pendingMFA);
  (void)core_.writeAuditLog(std::string(texts_.kind) + "_login_success", details, r, a.tenant, a.user);
  // Must run before the redirects below, as it may still set a cookie header.
  p.sessionStarted(w);
  if (*pendingMFA) {
    // Just the user and tenant are filled in for the redirect to the second factor.
    adminSession s;
    s.UserID = a.user;
    s.TenantID = a.tenant;
    return core_.redirectToMFA(w, r, s);
  }
  http::redirect(w, r, kLandingPage, 303);
}

}  // namespace pellomar::api::sign_in
