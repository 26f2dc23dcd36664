// The sign-in flow every single sign-on shares, whatever the protocol.
//
// A start passes the air-gap and per-address gates, keeps the protocol's
// pending sign-in in `sso_pending` for kPendingFor under a key the browser
// carries in a cookie, and sends the browser to the provider. The return
// passes the air-gap gate, takes that pending sign-in once over all nodes,
// lets the protocol check the provider's answer and find the account, and
// ends in the session: refused when the second factor is locked, else the
// last sign-in is touched, "<kind>_login_success" recorded, and the browser
// sent to the second factor or the landing page.
//
// A Protocol brings the request to the provider and the check of what comes
// back; each of its steps either gives what the flow needs next or has
// answered the browser itself and gives none.
//
// One Flow per protocol and Server. The session issuer is installed once
// before serving; after that the flow keeps no state of its own (the
// limiter guards its own) and is safe to use from the HTTP server's
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/ratelimit.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/idp_store.hpp"
#include "internal/platform/http/cookie.hpp"

namespace pellomar::api::sign_in {

inline constexpr std::string_view kAirGap = "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.";
// How long a started sign-in may take to come back from the provider.
inline constexpr std::chrono::seconds kPendingFor{600};

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

using Pending = authifadapter::SSOPendingStore::entry;

// Creates the session of a signed-in user in `tenant` and sets its cookie;
// true when the second factor is still owed.
using SessionIssuer = std::function<Result<bool>(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                                                 const platform::id::UUID& user, const platform::id::UUID& tenant)>;

// What tells one protocol's sign-ins apart in the flow's records and texts.
struct Texts {
  // The pending sign-ins' kind, the events' prefix and the log's tag.
  std::string_view kind;
  // What the log calls a start that could not be prepared or kept, and the
  // browser's text then (500).
  std::string_view startLog;
  std::string_view startFailed;
  // The browser's text when pending sign-ins cannot be read (500), and when
  // the browser names none that is pending (400).
  std::string_view checkFailed;
  std::string_view unknownRequest;
};

// A request to the provider, ready to leave.
struct Departure {
  std::string key;  // names the pending sign-in
  Pending pending;
  http::Cookie cookie;  // carries the key back; the flow gives it its lifetime
  std::string url;
};

// What the browser brought back: the pending sign-in's key and what the
// protocol's check needs beside it.
struct Return {
  std::string key;
  std::string carried;
};

// An account the protocol's check signed in.
struct Arrival {
  platform::id::UUID user;
  // The session's organisation, whatever tenant the account was first
  // created in.
  platform::id::UUID tenant;
  std::string email;
  std::string role;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // The provider's request: an error is a start that could not be prepared.
  virtual Result<std::optional<Departure>> depart(http::ResponseWriter& w, http::Request& r) = 0;
  virtual std::optional<Return> returned(http::ResponseWriter& w, http::Request& r) = 0;
  // Checks the provider's answer for the pending sign-in and finds its
  // account; records a refusal through Flow::refused.
  virtual std::optional<Arrival> arrive(http::ResponseWriter& w, http::Request& r, const Return& back,
                                        const Pending& pending) = 0;
  // The success event's details beside the flow's.
  virtual void successDetails(nlohmann::json& details, const Arrival& a, bool mfaPending) const = 0;
  // Called once the session is made, before the browser is sent on.
  virtual void sessionStarted(http::ResponseWriter&) {}
};

class Flow {
 public:
  // `starts` counts sign-in starts per client address; it may be shared by
  // several flows.
  Flow(ServerCore& core, Texts texts, rateLimiter& starts);

  void setSessionIssuer(SessionIssuer s) { issueSession_ = std::move(s); }

  void start(http::ResponseWriter& w, http::Request& r, Protocol& p);
  void complete(http::ResponseWriter& w, http::Request& r, Protocol& p);

  // Records a sign-in refused in `tenant` as `event`.
  void refused(const http::Request& r, const platform::id::UUID& tenant, std::string_view event,
               const nlohmann::json& details) const;

 private:
  void startSession(http::ResponseWriter& w, http::Request& r, Protocol& p, const Arrival& a);

  ServerCore& core_;
  Texts texts_;
  rateLimiter& starts_;
  SessionIssuer issueSession_;
};

}  // namespace pellomar::api::sign_in
