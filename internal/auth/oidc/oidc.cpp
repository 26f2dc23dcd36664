/*
 * Carries a sign-in through the authorization code flow with PKCE. NewProvider validates settings
 * and discovered endpoints, AuthCodeURL builds the redirect, and Exchange trades the returned code
 * for tokens whose ID token is verified before its claims are read. Between the last two the
 * caller has to keep the nonce and the code verifier, since Provider stores neither. The group
 * list taken from the claims is what ResolveRole maps to a role.
 */
#include "internal/auth/oidc/oidc.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/net/ip.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::auth::oidc {

namespace {

namespace text = platform::text;
using json = nlohmann::json;

// 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding, the
// shortest length PKCE allows for a verifier.
Result<std::string> random43(platform::crypto::RandomSource& random, std::string_view what) {
  auto raw = platform::crypto::random_bytes(32, random);
  if (!raw.ok()) return errorf("generate %s: %w", what, raw.error());
  return text::base64_encode(*raw, text::kRawUrlEncoding);
}

std::string_view trimSpace(std::string_view s) { return text::trim_ascii_space(s); }

// The %T of a JSON value.
std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::array:
      return "[]interface {}";
    // Integers and floating-point numbers alike.
    default:
      return "float64";
  }
}

Result<json> claimsOf(const IDToken& token) {
  if (token.Payload.empty()) return errorf("oidc: claims not set");
  auto doc = platform::json::parse(token.Payload, 1 << 20);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return errorf("claims are not a JSON object");
  return std::move(*doc);
}

}  // namespace

Result<std::string> GenerateCodeVerifier(platform::crypto::RandomSource& random) {
  return random43(random, "pkce verifier");
}
Result<std::string> GenerateNonce(platform::crypto::RandomSource& random) { return random43(random, "nonce"); }
Result<std::string> GenerateState(platform::crypto::RandomSource& random) { return random43(random, "state"); }

// Hashes the verifier's text as it is later sent, not the 32 bytes it was encoded from; the
// provider repeats this computation on code_verifier.
std::string codeChallengeS256(std::string_view verifier) {
  const auto d = platform::crypto::sha256(verifier);
  return text::base64_encode(platform::crypto::digest_bytes(d), text::kRawUrlEncoding);
}

// Accepts https with anything after the scheme, and http only when the host is localhost or a
// loopback address. Host names are not resolved, so another name that points to loopback is
// refused. The scheme has to be in lower case.
bool secureIssuerURL(std::string_view url) {
  if (url.substr(0, 8) == "https://") return url.size() > 8;
  if (url.substr(0, 7) != "http://") return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (text::ascii_lower(host) == "localhost") return true;
  auto ip = platform::net::parseIP(host);
  if (!ip) return false;
  // Parsed once, on first use; dereferencing without a check relies on both literals being valid.
  static const auto v4 = *platform::net::parseCIDR("127.0.0.0/8");
  static const auto v6 = *platform::net::parseCIDR("::1/128");
  return v4.contains(*ip) || v6.contains(*ip);
}

// The provider keeps a pointer to `f`, which must outlive it and its copies.
Result<Provider> NewProvider(const Context& ctx, const ProviderSettings& settings, const Facility& f) {
  if (trimSpace(settings.Issuer).empty()) return errorf("oidc: issuer is required");
  if (settings.ClientID.empty()) return errorf("oidc: client_id is required");
  if (settings.RedirectURL.empty()) return errorf("oidc: redirect_url is required");
  auto d = f.discover(ctx, settings.Issuer);
  if (!d.ok()) return errorf("oidc: discover %q: %w", settings.Issuer, d.error());
  // The sign-in needs these three endpoints. They come from the provider's document, so each has
  // to pass the same URL rule as an issuer. The device authorization endpoint is not required.
  for (const auto& [name, url] :
       {std::pair<const char*, const std::string*>{"authorization_endpoint", &d->AuthorizationEndpoint},
        {"token_endpoint", &d->TokenEndpoint},
        {"jwks_uri", &d->JWKSURI}}) {
    if (url->empty()) return errorf("oidc: discover %q: %s missing from the discovery document", settings.Issuer, name);
    if (!secureIssuerURL(*url)) return errorf("oidc: discover %q: endpoint %s is not https", settings.Issuer, *url);
  }
  Provider p;
  p.facility_ = &f;
  p.issuer_ = settings.Issuer;
  p.clientID_ = settings.ClientID;
  p.clientSecret_ = settings.ClientSecret;
  p.redirectURL_ = settings.RedirectURL;
  // Configured scopes replace the default list as a whole, so they need to name "openid"
  // themselves.
  p.scopes_ = settings.Scopes.empty() ? std::vector<std::string>{"openid", "profile", "email"} : settings.Scopes;
  p.groupsClaim_ = settings.GroupsClaim.empty() ? "groups" : settings.GroupsClaim;
  p.discovery_ = std::move(*d);
  return p;
}

// Makes a new verifier for each call. Only its hash goes into the URL; the verifier itself goes
// back to the caller, who hands it to Exchange.
Result<AuthRequest> Provider::AuthCodeURL(std::string_view state, std::string_view nonce) const {
  PLM_ASSIGN_OR_RETURN(std::string verifier, GenerateCodeVerifier(facility_->random()));
  std::string scope;
  for (const auto& s : scopes_) scope += (scope.empty() ? "" : " ") + s;
  platform::http::Values q;
  q.set("response_type", "code");
  q.set("client_id", clientID_);
  q.set("redirect_uri", redirectURL_);
  q.set("scope", scope);
  q.set("state", state);
  q.set("nonce", nonce);
  q.set("code_challenge", codeChallengeS256(verifier));
  q.set("code_challenge_method", "S256");
  const std::string& ep = discovery_.AuthorizationEndpoint;
  AuthRequest out;
  // An endpoint that already has a query, such as "/auth?tenant=a", is continued with "&".
  out.URL = ep + (ep.find('?') == std::string::npos ? "?" : "&") + q.encode();
  out.CodeVerifier = std::move(verifier);
  return out;
}

Result<Token> Provider::Exchange(const Context& ctx, std::string_view code, std::string_view codeVerifier,
                                 std::string_view expectedNonce) const {
  platform::http::Values form;
  form.set("grant_type", "authorization_code");
  form.set("code", code);
  // Has to equal the value sent by AuthCodeURL, or the provider refuses the code.
  form.set("redirect_uri", redirectURL_);
  form.set("code_verifier", codeVerifier);
  auto answer = facility_->tokenRequest(ctx, discovery_.TokenEndpoint, clientID_, clientSecret_, form);
  if (!answer.ok()) return errorf("oidc: exchange code: %w", answer.error());
  const json resp = json::parse(*answer);  // the facility's own dump of a parsed object
  auto str = [&](const char* name) {
    auto it = resp.find(name);
    return it != resp.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string raw = str("id_token");
  if (raw.empty()) return errorf("oidc: id_token missing from token response");
  // Checked against the configured issuer and client, with the key set address from discovery.
  auto verified = facility_->verify(ctx, raw, discovery_.JWKSURI, issuer_, clientID_);
  if (!verified.ok()) return errorf("oidc: verify id_token: %w", verified.error());
  auto claims = claimsOf(*verified);
  if (!claims.ok()) return errorf("oidc: decode claims: %w", claims.error());
  const json& c = *claims;
  auto nonce = c.find("nonce");
  // Ties the token to the sign-in that sent this nonce, so a valid token from another sign-in is
  // refused, as is one without a nonce.
  if (nonce == c.end() || !nonce->is_string() || nonce->get<std::string>() != expectedNonce) {
    return errorf("oidc: nonce mismatch");
  }
  Token t;
  t.IDToken = raw;
  t.AccessToken = str("access_token");
  t.RefreshToken = str("refresh_token");
  // Absent and null claims leave their field untouched; a value of another type fails the whole
  // sign-in.
  for (auto [name, out] : {std::pair<const char*, std::string*>{"sub", &t.Claims.Subject},
                           {"email", &t.Claims.Email},
                           {"name", &t.Claims.Name},
                           {"preferred_username", &t.Claims.PreferredUsername}}) {
    auto it = c.find(name);
    if (it == c.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return errorf("oidc: decode claims: %w", errorf("%s is %s, not a string", name, platform::json::type_word(*it)));
    }
    *out = it->get<std::string>();
  }
  if (auto it = c.find("email_verified"); it != c.end() && !it->is_null()) {
    // Strictly a boolean: the string "true" is an error.
    if (!it->is_boolean()) {
      return errorf("oidc: decode claims: %w",
                    errorf("email_verified is %s, not a boolean", platform::json::type_word(*it)));
    }
    t.Claims.EmailVerified = it->get<bool>();
  }
  auto groups = extractGroups(*verified, groupsClaim_);
  if (!groups.ok()) return errorf("oidc: groups claim: %w", groups.error());
  t.Claims.Groups = std::move(*groups);
  return t;
}

// Follows a dotted path through nested objects: "realm.roles" looks up "realm", then "roles"
// inside it. A dot always separates, so a claim with a dot in its own name cannot be reached.
Result<std::vector<std::string>> extractGroups(const IDToken& token, std::string_view path) {
  PLM_ASSIGN_OR_RETURN(json claims, claimsOf(token));
  const json* cur = &claims;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return errorf("claim path %q traverses a non-object", path);
    auto it = cur->find(std::string(seg));
    // A claim that is not there means no groups, not an error; the role then depends on the
    // default in ResolveRole.
    if (it == cur->end()) return std::vector<std::string>{};
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!cur->is_array()) return errorf("groups claim %q is not an array (got %s)", path, kindOf(*cur));
  std::vector<std::string> out;
  for (const auto& g : *cur) {
    if (!g.is_string()) return errorf("groups claim %q is not an array of strings", path);
    out.push_back(g.get<std::string>());
  }
  return out;
}

// Higher numbers win in ResolveRole, and 0 marks a name that is no role.
int rolePrecedence(std::string_view role) {
  if (role == "owner") return 5;
  if (role == "admin") return 4;
  if (role == "operator") return 3;
  if (role == "auditor") return 2;
  if (role == "viewer") return 1;
  return 0;
}

// The default role is for users without any groups. Someone who has groups, none of them mapped,
// gets no role at all.
std::optional<std::string> ResolveRole(const std::vector<std::string>& groups,
                                       const std::map<std::string, std::string, std::less<>>& mappings,
                                       std::string_view defaultRole) {
  if (groups.empty()) {
    if (rolePrecedence(defaultRole) > 0) return std::string(defaultRole);
    return std::nullopt;
  }
  std::optional<std::string> best;
  for (const auto& g : groups) {
    auto it = mappings.find(g);
    if (it == mappings.end()) continue;
    // With groups mapped to viewer (1) and admin (4) the result is admin, whatever their order. An
    // unknown role name may be held for a while at 0; a real role displaces it, and if none
    // follows, the check after the loop drops it.
    if (!best || rolePrecedence(it->second) > rolePrecedence(*best)) best = it->second;
  }
  if (!best || rolePrecedence(*best) == 0) return std::nullopt;
  return best;
}

}  // namespace pellomar::auth::oidc
