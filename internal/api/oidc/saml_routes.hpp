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

class SAMLRoutes {
 public:
  SAMLRoutes(ServerCore& core, OIDCRoutes& sso);

  RouteTable routes();

  void setSessionIssuer(OIDCRoutes::SessionIssuer s) { issueSession_ = std::move(s); }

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
  void setRequestCookie(http::ResponseWriter& w, const std::string& value, int maxAge);
  // Records the pending request ID for 600 s / takes it once.
  Status storeSAMLState(const Context& ctx, const authifadapter::SAMLConfig& cfg, const std::string& id);
  Result<bool> validateSAMLState(const Context& ctx, const std::string& id);

  ServerCore& core_;
  OIDCRoutes& sso_;
  OIDCRoutes::SessionIssuer issueSession_;
};

}  // namespace pellomar::api
