// SAMLRoutes: sign-in through a SAML 2.0 identity provider, the console's
// service-provider metadata, and the provider's settings page.
//
// The settings page and its three posts need "saml.write" and answer 503
// in air-gap mode, as every single sign-on does then: so do the sign-in
// start, the assertion consumer and the metadata. A sign-in that left for
// the provider is kept in `sso_pending` (shared by every console node,
// taken once) and named by the browser's "saml_request_id" cookie; an
// assertion signs in once over all nodes. Sign-in starts share the OIDC
// start limiter, and the console's public URL is the OIDC routes' one.
//
// One per Server. The session issuer is installed once before serving;
// the object keeps no other state and is safe to use from the HTTP
// server's threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/oidc/oidc_routes.hpp"
#include "internal/auth/saml/saml.hpp"
#include "internal/authifadapter/saml_store.hpp"

namespace pellomar::api {

inline constexpr std::string_view kSAMLRequestCookie = "saml_request_id";

// The page's text for a failed save.
std::string userFacingSAMLError(const Error& err);

class SAMLRoutes : private sign_in::Protocol {
 public:
  SAMLRoutes(ServerCore& core, OIDCRoutes& sso);

  RouteTable routes();

  void setSessionIssuer(sign_in::SessionIssuer s) { flow_.setSessionIssuer(std::move(s)); }

  void handleSAMLLogin(http::ResponseWriter& w, http::Request& r);
  void handleSAMLACS(http::ResponseWriter& w, http::Request& r);
  void handleSAMLMetadata(http::ResponseWriter& w, http::Request& r);
  void handleSAMLPage(http::ResponseWriter& w, http::Request& r);
  void handleSAMLSave(http::ResponseWriter& w, http::Request& r);
  void handleSAMLUploadMetadata(http::ResponseWriter& w, http::Request& r);
  void handleSAMLTestConnection(http::ResponseWriter& w, http::Request& r);

 private:
  struct samlPageData;
  samlPageData samlPage(http::ResponseWriter& w, http::Request& r, const adminSession& s);
  void renderSAML(http::ResponseWriter& w, http::Request& r, const samlPageData& d);
  // The provider of `cfg` as sign-in and test see it: the stored SP entity
  // ID (else the public URL) and the public URL's consumer.
  Result<auth::saml::ServiceProvider> providerFor(const http::Request& r, const authifadapter::SAMLConfig& cfg);
  http::Cookie requestCookie(const std::string& value) const;

  // The sign-in's SAML side: the AuthnRequest whose ID names the pending
  // sign-in, the posted response validated against it and used once over
  // every node, and its subject or address finding the account.
  Result<std::optional<sign_in::Departure>> depart(http::ResponseWriter& w, http::Request& r) override;
  std::optional<sign_in::Return> returned(http::ResponseWriter& w, http::Request& r) override;
  std::optional<sign_in::Arrival> arrive(http::ResponseWriter& w, http::Request& r, const sign_in::Return& back,
                                         const sign_in::Pending& pending) override;
  void successDetails(nlohmann::json& details, const sign_in::Arrival& a, bool mfaPending) const override;
  void sessionStarted(http::ResponseWriter& w) override;

  ServerCore& core_;
  OIDCRoutes& sso_;
  sign_in::Flow flow_;
};

}  // namespace pellomar::api
