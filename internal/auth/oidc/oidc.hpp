// oidc: the console's OpenID Connect relying party.
//
// It makes the random values of an authorisation-code sign-in with PKCE,
// discovers an identity provider from its issuer, builds the authorisation
// URL, exchanges the returned code for tokens, verifies the ID token, reads
// the identity claims and the groups from a configurable claim path, and
// turns groups into a console role.
//
// The protocol work (discovery, the OAuth 2.0 token requests, the JSON Web
// Key Set and the signature check) goes through a Facility: it owns the
// HTTP client (built on the caller's outbound guard), the clock the token
// times are judged by, the random source, and the caches (discovery and key
// sets per issuer for five minutes; an unknown key id refetches the key set
// at most once a minute). A Facility is safe to use from many threads; a
// Provider belongs to the request that built it.
//
// Only issuers and endpoints over https are accepted, except on loopback
// addresses and "localhost", where an identity provider under test lives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::auth::oidc {

// An error answer of a token endpoint (RFC 6749 5.2): the status and the
// start of the body. Carried as the detail of ErrTokenEndpoint.
inline constexpr Sentinel ErrTokenEndpoint{"oidc: token endpoint answered with an error", Code::PermissionDenied};
struct TokenEndpointError final : ErrorDetail {
  int Status = 0;
  std::string Body;
};

// Input of NewProvider and of TestConnection.
struct ProviderSettings {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::string GroupsClaim;
};

// The parts of a discovery document this package uses.
struct Discovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string JWKSURI;
  std::string DeviceAuthorizationEndpoint;
};

struct AuthRequest {
  std::string URL;
  std::string CodeVerifier;
};

struct Claims {
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string PreferredUsername;
  std::vector<std::string> Groups;
};

// A verified ID token: its claims payload as JSON text (empty: none).
struct IDToken {
  std::string Payload;
};

struct Token {
  std::string IDToken;
  std::string AccessToken;
  std::string RefreshToken;
  oidc::Claims Claims;
};

class Facility {
 public:
  struct Options {
    // The outbound guard's check (egress::TransportOf); empty: none.
    platform::http::OutboundGuard guard;
    const Clock* clock = nullptr;                      // null: the real one
    platform::crypto::RandomSource* random = nullptr;  // null: the system's
    std::string ca_file;                               // empty: the system's trust store
  };
  explicit Facility(Options o);
  ~Facility();
  Facility(const Facility&) = delete;
  Facility& operator=(const Facility&) = delete;

  const Clock& clock() const { return *clock_; }
  platform::crypto::RandomSource& random() const { return *random_; }

  // The discovery document of `issuer`; `fresh` skips the cache (the
  // connection test asks the provider itself). The document's issuer must
  // equal `issuer`.
  Result<Discovery> discover(const Context& ctx, std::string_view issuer, bool fresh = false) const;
  // A token request to `endpoint` with `form` (grant and its parameters),
  // the client authenticated by HTTP Basic first and by form parameters
  // when the endpoint refuses Basic. The parsed JSON answer as text.
  Result<std::string> tokenRequest(const Context& ctx, std::string_view endpoint, std::string_view clientID,
                                   std::string_view clientSecret, const platform::http::Values& form) const;
  // Verifies the compact JWS `jwt` against the key set at `jwksURI` and
  // checks issuer, audience (and `azp` with several audiences), expiry and
  // issue time (60 s of skew); the payload on success.
  Result<IDToken> verify(const Context& ctx, std::string_view jwt, std::string_view jwksURI, std::string_view issuer,
                         std::string_view clientID) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Clock* clock_;
  platform::crypto::RandomSource* random_;
};

class Provider {
 public:
  const std::string& issuer() const { return issuer_; }
  const Discovery& endpoints() const { return discovery_; }
  const std::vector<std::string>& scopes() const { return scopes_; }
  const std::string& groupsClaim() const { return groupsClaim_; }

  Result<AuthRequest> AuthCodeURL(std::string_view state, std::string_view nonce) const;
  Result<Token> Exchange(const Context& ctx, std::string_view code, std::string_view codeVerifier,
                         std::string_view expectedNonce) const;

 private:
  friend Result<Provider> NewProvider(const Context& ctx, const ProviderSettings& settings, const Facility& f);
  const Facility* facility_ = nullptr;
  std::string issuer_;
  std::string clientID_;
  std::string clientSecret_;
  std::string redirectURL_;
  std::vector<std::string> scopes_;
  std::string groupsClaim_;
  Discovery discovery_;
};

Result<std::string> GenerateCodeVerifier(platform::crypto::RandomSource& random);
std::string codeChallengeS256(std::string_view verifier);
Result<std::string> GenerateNonce(platform::crypto::RandomSource& random);
Result<std::string> GenerateState(platform::crypto::RandomSource& random);

Result<Provider> NewProvider(const Context& ctx, const ProviderSettings& settings, const Facility& f);

// The groups at `path` ("." separated) of the token's claims.
Result<std::vector<std::string>> extractGroups(const IDToken& token, std::string_view path);

// 5 for owner down to 1 for viewer; 0 for anything else.
int rolePrecedence(std::string_view role);
// The role the groups give under the mappings (the default role only for
// no groups); nullopt when none.
std::optional<std::string> ResolveRole(const std::vector<std::string>& groups,
                                       const std::map<std::string, std::string, std::less<>>& mappings,
                                       std::string_view defaultRole);

// https, or http to a loopback address or "localhost".
bool secureIssuerURL(std::string_view url);

// --- The connection test of the settings page ---

struct ConnectionTestResult {
  bool OK = false;
  std::string Stage;  // "config", "discovery" or "" when OK
  std::string Message;
  bool CredentialsChecked = false;
  // The failure behind Message when one stage failed on the network or on
  // an answer, for the console's log only: Message never names it.
  std::string Cause;
};

// Never fails: every problem is a result with a German message.
ConnectionTestResult TestConnection(const Context& ctx, const ProviderSettings& settings, const Facility& f);
std::pair<std::string, bool> classifyCredentialsError(const Error& err);

}  // namespace pellomar::auth::oidc
