// The protocol facility: discovery, token requests, key sets and the ID-token
// checks, with the caches shared by every sign-in of the process.
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/auth/oidc/jose.hpp"
#include "internal/auth/oidc/oidc.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::auth::oidc {

namespace {

namespace http = platform::http;
namespace text = platform::text;
using json = nlohmann::json;

// Age up to which discovery documents and key sets are answered from memory.
constexpr Duration kCacheFor = std::chrono::minutes(5);
// Least age of a cached key set before a token that matches none of its keys may cause another
// fetch. Without it, each token with an unknown kid would cost a request to the provider.
constexpr Duration kKeyRefetchEvery = std::chrono::minutes(1);
// Leeway for clocks that differ between provider and console, applied to both exp and iat.
constexpr std::chrono::seconds kSkew{60};
constexpr size_t kMaxDocument = 1 << 20;

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A missing member and one of another type both come back as an empty string, so callers need a
// single test for "not usable".
std::string member(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// GET of a JSON document; a status outside 2xx is an error.
Result<json> getJSON(http::Client& client, const Context& ctx, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.headers.set("Accept", "application/json");
  PLM_ASSIGN_OR_RETURN(http::ClientResponse resp, client.send(ctx, req, kMaxDocument));
  if (resp.status < 200 || resp.status > 299) {
    return errorf("%s returned status %d", http::redact_url(url), resp.status);
  }
  auto doc = platform::json::parse(resp.body, kMaxDocument);
  if (!doc.ok()) return errorf("%s: invalid json: %w", http::redact_url(url), doc.error());
  if (!doc->is_object()) return errorf("%s: invalid json: not an object", http::redact_url(url));
  return std::move(*doc);
}

// Whether an answer of the token endpoint is the refusal of the client
// authentication style rather than of the request.
bool refusesAuthStyle(const http::ClientResponse& resp) { return resp.status == 400 || resp.status == 401; }

}  // namespace

// State behind the const methods of Facility. The mutex covers the three maps and is held only for
// a lookup or a store, not during a request, so a slow provider does not block other sign-ins. Two
// threads may therefore fetch the same document at once; the later store wins.
struct Facility::Impl {
  std::unique_ptr<http::Client> client;

  struct discoveryEntry {
    Discovery doc;
    TimePoint at;
  };
  struct keyEntry {
    // Shared, so that a verify still working with this set keeps it alive after fetchKeys has
    // replaced the entry.
    std::shared_ptr<const std::vector<jose::PublicKey>> keys;
    TimePoint at;
  };
  std::mutex mu;
  std::map<std::string, discoveryEntry, std::less<>> discovery;
  std::map<std::string, keyEntry, std::less<>> keys;
  std::map<std::string, bool, std::less<>> formAuth;  // token endpoints that refused Basic

  // Fetches and parses a key set, then replaces the cached one. Any failure returns before the
  // store, so the previous entry stays. The entry carries the caller's `now`, taken before the
  // request, and thus counts the request time as part of its age.
  Result<std::shared_ptr<const std::vector<jose::PublicKey>>> fetchKeys(const Context& ctx, const std::string& uri,
                                                                        TimePoint now) {
    http::ClientRequest req;
    req.url = uri;
    PLM_ASSIGN_OR_RETURN(http::ClientResponse resp, client->send(ctx, req, kMaxDocument));
    if (resp.status < 200 || resp.status > 299) {
      return errorf("fetch keys: %s returned status %d", http::redact_url(uri), resp.status);
    }
    PLM_ASSIGN_OR_RETURN(auto parsed, jose::parseKeySet(resp.body));
    auto shared = std::make_shared<const std::vector<jose::PublicKey>>(std::move(parsed));
    std::lock_guard lock(mu);
    keys[uri] = keyEntry{shared, now};
    return shared;
  }
};

// A clock or random source passed in is kept as a plain pointer and must outlive the facility;
// null selects the process-wide one.
Facility::Facility(Options o)
    : impl_(std::make_unique<Impl>()),
      clock_(o.clock != nullptr ? o.clock : &real_clock()),
      random_(o.random != nullptr ? o.random : &platform::crypto::system_random()) {
  http::ClientOptions co;
  co.guard = std::move(o.guard);
  co.ca_file = std::move(o.ca_file);
  co.timeout = std::chrono::seconds(30);
  impl_->client = std::make_unique<http::Client>(std::move(co));
}

// Defined here because destroying Impl needs its complete type.
Facility::~Facility() = default;

// With `fresh` the cache is not consulted, but the answer is still stored, so a connection test
// also renews what later sign-ins see.
Result<Discovery> Facility::discover(const Context& ctx, std::string_view issuer, bool fresh) const {
  const TimePoint now = clock_->now();
  if (!fresh) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->discovery.find(issuer);
    // The second comparison handles a clock that was set back: an entry stored at 12:00 and read
    // at 11:00 has an age of minus 60 minutes, which is below the limit, and would otherwise count
    // as fresh for over an hour.
    if (it != impl_->discovery.end() && now - it->second.at < kCacheFor && now >= it->second.at) {
      return it->second.doc;
    }
  }
  const std::string url = trimSlashes(issuer) + "/.well-known/openid-configuration";
  PLM_ASSIGN_OR_RETURN(json doc, getJSON(*impl_->client, ctx, url));
  Discovery d;
  d.Issuer = member(doc, "issuer");
  // Compared with the issuer exactly as passed in, trailing slash included. verify later compares
  // the token's iss just as strictly.
  if (d.Issuer != issuer) {
    return errorf("issuer did not match the issuer returned by provider, expected %q got %q", issuer, d.Issuer);
  }
  d.AuthorizationEndpoint = member(doc, "authorization_endpoint");
  d.TokenEndpoint = member(doc, "token_endpoint");
  d.JWKSURI = member(doc, "jwks_uri");
  d.DeviceAuthorizationEndpoint = member(doc, "device_authorization_endpoint");
  std::lock_guard lock(impl_->mu);
  impl_->discovery[std::string(issuer)] = Impl::discoveryEntry{d, now};
  return d;
}

// Sends the client credentials as a Basic header first and repeats the request with them in the
// form when the answer is 400 or 401. An endpoint where the form worked is remembered and gets the
// form at once from then on. Success returns the answer as JSON text that is known to be an object
// with a non-empty access_token.
Result<std::string> Facility::tokenRequest(const Context& ctx, std::string_view endpoint, std::string_view clientID,
                                           std::string_view clientSecret, const http::Values& form) const {
  bool formFirst = false;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->formAuth.find(endpoint);
    formFirst = it != impl_->formAuth.end() && it->second;
  }
  auto attempt = [&](bool inForm) -> Result<http::ClientResponse> {
    http::ClientRequest req;
    req.method = "POST";
    req.url = std::string(endpoint);
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.headers.set("Accept", "application/json");
    // Each attempt works on its own copy, so credentials added for one style do not end up in the
    // caller's form.
    http::Values body = form;
    if (inForm) {
      body.set("client_id", clientID);
      // A client without a secret identifies itself by client_id alone.
      if (!clientSecret.empty()) body.set("client_secret", clientSecret);
    } else {
      // RFC 6749 2.3.1: both parts form-encoded before they are joined.
      const std::string pair = http::query_escape(clientID) + ":" + http::query_escape(clientSecret);
      req.headers.set("Authorization", "Basic " + text::base64_encode(pair));
    }
    req.body = body.encode();
    return impl_->client->send(ctx, req, kMaxDocument);
  };
  PLM_ASSIGN_OR_RETURN(http::ClientResponse resp, attempt(formFirst));
  if (!formFirst && refusesAuthStyle(resp)) {
    PLM_ASSIGN_OR_RETURN(http::ClientResponse second, attempt(true));
    // Only a success proves that the endpoint wants the form. If both styles fail, nothing is
    // stored and the next call starts with Basic again.
    if (second.status >= 200 && second.status <= 299) {
      std::lock_guard lock(impl_->mu);
      impl_->formAuth[std::string(endpoint)] = true;
    }
    // From here on the second answer counts, also when it is the failure to report.
    resp = std::move(second);
  }
  if (resp.status < 200 || resp.status > 299) {
    auto detail = std::make_shared<TokenEndpointError>();
    detail->Status = resp.status;
    // The start of the body travels with the error, where classifyCredentialsError searches it for
    // the OAuth error code.
    detail->Body = resp.body.substr(0, 4096);
    return Error::wrap(strf("oauth2: cannot fetch token: status %d: %s", resp.status, detail->Body),
                       Error(ErrTokenEndpoint))
        .with_detail(std::move(detail));
  }
  auto doc = platform::json::parse(resp.body, kMaxDocument);
  if (!doc.ok()) return errorf("oauth2: cannot parse token response: %w", doc.error());
  if (!doc->is_object()) return errorf("oauth2: cannot parse token response: not an object");
  if (member(*doc, "access_token").empty()) return errorf("oauth2: server response missing access_token");
  return doc->dump();
}

// Checks run from the outside in: algorithm, key, signature, and only then the claims, so no claim
// is acted on before the signature holds. The nonce is not checked here; Provider::Exchange does
// that.
Result<IDToken> Facility::verify(const Context& ctx, std::string_view jwt, std::string_view jwksURI,
                                 std::string_view issuer, std::string_view clientID) const {
  PLM_ASSIGN_OR_RETURN(jose::Compact c, jose::splitCompact(jwt));
  if (!jose::supportedAlg(c.alg)) return errorf("unsupported alg %q", c.alg);
  const std::string uri(jwksURI);
  const TimePoint now = clock_->now();

  std::shared_ptr<const std::vector<jose::PublicKey>> keys;
  bool mayRefetch = true;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->keys.find(uri);
    if (it != impl_->keys.end()) {
      // Two age limits apply to one entry. At 30 seconds its keys are used and an unknown kid
      // fails without a fetch; at 2 minutes its keys are used, but an unknown kid causes a fetch;
      // at 6 minutes `keys` stays null and the set is fetched in any case.
      if (now - it->second.at < kCacheFor && now >= it->second.at) keys = it->second.keys;
      mayRefetch = !(now - it->second.at < kKeyRefetchEvery && now >= it->second.at);
    }
  }
  auto pick = [&](const std::vector<jose::PublicKey>& set) -> std::vector<const jose::PublicKey*> {
    std::vector<const jose::PublicKey*> out;
    for (const auto& k : set) {
      // A token without a kid gets every key that fits its algorithm, and the signature decides
      // among them.
      if (jose::keyFits(k, c.alg) && (c.kid.empty() || k.kid == c.kid)) out.push_back(&k);
    }
    return out;
  };
  std::vector<const jose::PublicKey*> candidates;
  if (keys) candidates = pick(*keys);
  if (candidates.empty() && (mayRefetch || !keys)) {
    // Replacing `keys` may free the old set. That is harmless to `candidates`, which is empty here
    // and is filled again from the new set.
    PLM_ASSIGN_OR_RETURN(keys, impl_->fetchKeys(ctx, uri, now));
    candidates = pick(*keys);
  }
  if (candidates.empty()) return errorf("no signing key for kid %q", c.kid);
  Status sig = errorf("invalid signature");
  for (const auto* k : candidates) {
    sig = jose::verifySignature(c, *k);
    if (sig.ok()) break;
  }
  if (!sig.ok()) return std::move(sig).error();

  auto claims = platform::json::parse(c.payload, kMaxDocument);
  if (!claims.ok() || !claims->is_object()) return errorf("malformed jwt payload");
  const json& p = *claims;
  if (member(p, "iss") != issuer)
    return errorf("id token issued by a different provider, expected %q got %q", issuer, member(p, "iss"));

  std::vector<std::string> aud;
  // aud may be one string or an array of strings. If it is missing or of another type the list
  // stays empty and the audience check below refuses the token.
  if (auto it = p.find("aud"); it != p.end()) {
    if (it->is_string()) {
      aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return errorf("malformed jwt: aud holds a non-string");
        aud.push_back(a.get<std::string>());
      }
    }
  }
  if (std::find(aud.begin(), aud.end(), clientID) == aud.end()) {
    return errorf("expected audience %q got %v", clientID, p.contains("aud") ? p["aud"].dump() : "none");
  }
  // With several audiences the party the token was issued to must be us.
  if (aud.size() > 1 && member(p, "azp") != clientID) {
    return errorf("authorized party %q is not the client %q", member(p, "azp"), clientID);
  }
  // Reads seconds since the epoch, fractions included. A missing or non-numeric claim gives
  // nullopt, which is an error for exp but skips the check for iat.
  auto timeClaim = [&](const char* name) -> std::optional<TimePoint> {
    auto it = p.find(name);
    if (it == p.end() || !it->is_number()) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(it->get<double>())));
  };
  auto exp = timeClaim("exp");
  if (!exp) return errorf("malformed jwt: exp missing");
  // With exp at second 1000 the token is accepted through second 1060.
  if (now > *exp + kSkew) return errorf("token is expired");
  if (auto iat = timeClaim("iat"); iat && *iat > now + kSkew) return errorf("token issued in the future");
  return IDToken{std::move(c.payload)};
}

}  // namespace pellomar::auth::oidc
