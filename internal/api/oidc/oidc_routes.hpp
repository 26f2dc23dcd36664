// OIDCRoutes: sign-in through an OpenID Connect identity provider, and the
// administration of the provider's settings and group role mappings.
//
// The settings page and its four posts need "idp.write" and answer 503 in
// air-gap mode; the sign-in start and the provider's return are public. A
// sign-in that left for the provider is kept in `sso_pending` (shared by
// every console node, taken once) and in the browser's state cookie.
// Every call to the provider goes through the console's outbound guard, in
// the name of the configuration's tenant.
//
// One per Server. The session issuer is installed once before serving; the
// relying-party facility and the limiter guard their own state, so the
// object is safe to use from the HTTP server's threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/core/ratelimit.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/oidc/sign_in.hpp"
#include "internal/auth/oidc/oidc.hpp"
#include "internal/authifadapter/idp_store.hpp"

namespace pellomar::api {

inline constexpr std::string_view kOIDCStateCookie = "pellomar_oidc_state";

// One pending sign-in: its configuration and the sealed PKCE verifier.
using oidcStateEntry = authifadapter::SSOPendingStore::entry;

// The state and nonce of the request's state cookie ("state.nonce").
struct oidcCookieState {
  std::string state;
  std::string nonce;
};
// None when the cookie is absent, has no "." or nothing before it.
std::optional<oidcCookieState> oidcStateFromCookie(const http::Request& r);

// The browser texts and audit reasons of a refused sign-in.
std::string oidcUserFacingError(const Error& err);
std::string oidcFailureReason(const Error& err);
std::string userFacingSaveError(const Error& err);
std::string userFacingMappingError(const Error& err);

class OIDCRoutes : private sign_in::Protocol {
 public:
  explicit OIDCRoutes(ServerCore& core);
  ~OIDCRoutes();

  RouteTable routes();

  // Creates the session of a signed-in user in `tenant` and sets its cookie;
  // true when the second factor is still owed. Installed by the Server
  // (the identity feature issues sessions for every sign-in).
  using SessionIssuer = sign_in::SessionIssuer;
  void setSessionIssuer(SessionIssuer s) { flow_.setSessionIssuer(std::move(s)); }

  // Whether the login page offers the provider: not in air-gap mode, and a
  // configuration with issuer and client id exists.
  bool oidcLoginAvailable(const Context& ctx) const;
  // The console's external base URL without a trailing "/".
  std::string publicURL(const http::Request& r) const;

  void handleIDPPage(http::ResponseWriter& w, http::Request& r);
  void handleIDPSave(http::ResponseWriter& w, http::Request& r);
  void handleIDPTest(http::ResponseWriter& w, http::Request& r);
  void handleMappingSave(http::ResponseWriter& w, http::Request& r);
  void handleMappingDelete(http::ResponseWriter& w, http::Request& r);
  void handleOIDCLogin(http::ResponseWriter& w, http::Request& r);
  void handleOIDCCallback(http::ResponseWriter& w, http::Request& r);

  const auth::oidc::Facility& facility() const { return *facility_; }
  // Sign-in starts per client address, shared by every single sign-on.
  rateLimiter& startLimiter() { return startLimiter_; }

 private:
  struct idpPageData;
  idpPageData idpPage(http::ResponseWriter& w, http::Request& r, const adminSession& s);
  void renderIDP(http::ResponseWriter& w, http::Request& r, const idpPageData& d);
  // The provider of `cfg` for this request, its secret opened.
  Result<auth::oidc::Provider> providerFor(const Context& ctx, const http::Request& r,
                                           const authifadapter::IDPConfig& cfg);
  void clearStateCookie(http::ResponseWriter& w);

  // The sign-in's OIDC side: the authorization request with its PKCE
  // verifier sealed into the pending sign-in, the state cookie, and the
  // code exchanged for the token whose claims find the account.
  Result<std::optional<sign_in::Departure>> depart(http::ResponseWriter& w, http::Request& r) override;
  std::optional<sign_in::Return> returned(http::ResponseWriter& w, http::Request& r) override;
  std::optional<sign_in::Arrival> arrive(http::ResponseWriter& w, http::Request& r, const sign_in::Return& back,
                                         const sign_in::Pending& pending) override;
  void successDetails(nlohmann::json& details, const sign_in::Arrival& a, bool mfaPending) const override;

  ServerCore& core_;
  std::unique_ptr<auth::oidc::Facility> facility_;
  // Sign-in starts per client address: 30 in 10 minutes.
  rateLimiter startLimiter_;
  sign_in::Flow flow_;
};

}  // namespace pellomar::api
