/*
 * Plays an OpenID Connect provider on loopback for login tests, with one handler for discovery,
 * key set, authorization and token requests. An authorization request leaves a one-time code with
 * its nonce, PKCE challenge and redirect URI in the shared state; the token request redeems it and
 * gets an ID token for the configured user, spoiled in one way if a fault is set. Setters,
 * counters and the handler share that state under one mutex, so a test can change behaviour
 * between two steps of a login.
 */
#include "test/support/oidc_provider.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::test {

namespace {

namespace http = platform::http;
namespace text = platform::text;
using json = nlohmann::json;

// JWTs, JWKs and PKCE challenges use base64url without padding; ordinary base64 with '+', '/' or
// '=' would not compare equal.
std::string b64url(std::string_view s) { return text::base64_encode(s, text::kRawUrlEncoding); }

// Copies share one OpenSSL key, freed with the last of them. The random kid lets clients tell a
// rotated key from the one before.
struct rsaKey {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string kid;

  static rsaKey generate() {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    if (k == nullptr) log::fatalf("test provider: RSA key generation failed");
    return {std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free), "k-" + *platform::crypto::random_hex(6)};
  }
  std::string component(const char* name) const {
    // OpenSSL allocates the number when handed a null pointer, so it must be freed here. BN_bn2bin
    // writes it big-endian without leading zeros, as a JWK needs it: exponent 65537 becomes the
    // bytes 01 00 01, "AQAB" once encoded.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), name, &bn) != 1) log::fatalf("test provider: key parameter");
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }
  json jwk() const {
    return {{"kty", "RSA"},
            {"use", "sig"},
            {"alg", "RS256"},
            {"kid", kid},
            {"n", b64url(component(OSSL_PKEY_PARAM_RSA_N))},
            {"e", b64url(component(OSSL_PKEY_PARAM_RSA_E))}};
  }
  std::string sign(std::string_view input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    // RSA keys sign with PKCS#1 v1.5 padding by default, which with SHA-256 is RS256, so no
    // padding is set. The first EVP_DigestSign only asks for the size, 256 bytes for a 2048-bit
    // key; the second one signs.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      sig.resize(n);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        sig.clear();
      }
      sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

// What the token request must be checked against (challenge and redirect URI) and the nonce its ID
// token has to repeat.
struct pendingCode {
  std::string nonce;
  std::string challenge;
  std::string redirectURI;
};

}  // namespace

// The mutex guards every other member, counters included.
struct TestOIDCProvider::State {
  mutable std::mutex mu;
  User user;
  Fault fault = Fault::None;
  ClientCredentials credentials = ClientCredentials::Allow;
  bool refuseBasic = false;
  bool denyNext = false;
  std::string tokenEndpoint;
  rsaKey key = rsaKey::generate();
  // Signs tokens under Fault::UnpublishedKey and never appears in the key set.
  rsaKey unpublished = rsaKey::generate();
  std::map<std::string, pendingCode> codes;
  int discovery = 0, keySet = 0, token = 0;
};

// The server starts last, because its handler uses the state and the client's credentials through
// this object.
TestOIDCProvider::TestOIDCProvider(std::string clientID, std::string clientSecret)
    : clientID_(std::move(clientID)), clientSecret_(std::move(clientSecret)), state_(std::make_unique<State>()) {
  server_ = std::make_unique<LoopbackServer>([this](http::ResponseWriter& w, http::Request& r) { handle(w, r); });
}

// Takes the server down before the state its handler works on, whatever the order of the members.
TestOIDCProvider::~TestOIDCProvider() { server_.reset(); }

// Read when a code is redeemed, not when it is issued: a change between the two steps shows up in
// the ID token.
void TestOIDCProvider::setUser(User u) {
  std::lock_guard l(state_->mu);
  state_->user = std::move(u);
}
// Stays in force for every later token until it is set again.
void TestOIDCProvider::setFault(Fault f) {
  std::lock_guard l(state_->mu);
  state_->fault = f;
}
void TestOIDCProvider::setClientCredentials(ClientCredentials c) {
  std::lock_guard l(state_->mu);
  state_->credentials = c;
}
void TestOIDCProvider::setRefuseBasic(bool refuse) {
  std::lock_guard l(state_->mu);
  state_->refuseBasic = refuse;
}
// Holds for one well-formed authorization request; the handler clears it when it sends the denial.
void TestOIDCProvider::setDenyNext(bool deny) {
  std::lock_guard l(state_->mu);
  state_->denyNext = deny;
}
// An empty URL brings back the provider's own /token.
void TestOIDCProvider::setAdvertisedTokenEndpoint(std::string url) {
  std::lock_guard l(state_->mu);
  state_->tokenEndpoint = std::move(url);
}
// The key is generated before the lock is taken, since that is slow and would hold up requests.
// The old key leaves the key set at once, so tokens it signed no longer verify against a newly
// fetched set.
void TestOIDCProvider::rotateKey() {
  rsaKey fresh = rsaKey::generate();
  std::lock_guard l(state_->mu);
  state_->key = std::move(fresh);
}
int TestOIDCProvider::discoveryRequests() const {
  std::lock_guard l(state_->mu);
  return state_->discovery;
}
int TestOIDCProvider::keySetRequests() const {
  std::lock_guard l(state_->mu);
  return state_->keySet;
}
int TestOIDCProvider::tokenRequests() const {
  std::lock_guard l(state_->mu);
  return state_->token;
}

void TestOIDCProvider::handle(http::ResponseWriter& w, http::Request& r) {
  auto reply = [&](int status, const json& body) {
    w.set("Content-Type", "application/json");
    w.set("Cache-Control", "no-store");
    w.write_header(status);
    (void)w.write(body.dump());
  };
  auto oauthError = [&](int status, const char* code) { reply(status, {{"error", code}}); };
  const std::string iss = issuer();
  // A unique_lock, because the token branch has to let go of it while it reads the body.
  std::unique_lock l(state_->mu);
  State& s = *state_;

  if (r.path() == "/.well-known/openid-configuration") {
    ++s.discovery;
    return reply(200, {{"issuer", iss},
                       {"authorization_endpoint", iss + "/authorize"},
                       {"token_endpoint", s.tokenEndpoint.empty() ? iss + "/token" : s.tokenEndpoint},
                       {"jwks_uri", iss + "/jwks"},
                       {"response_types_supported", {"code"}},
                       {"code_challenge_methods_supported", {"S256"}}});
  }
  if (r.path() == "/jwks") {
    ++s.keySet;
    return reply(200, {{"keys", {s.key.jwk()}}});
  }
  if (r.path() == "/authorize") {
    const auto& q = r.query();
    const std::string redirect(q.get("redirect_uri"));
    // PKCE with S256 is mandatory. A bad request is answered directly with 400 and not by a
    // redirect, and it does not use up a pending denial.
    if (q.get("client_id") != clientID_ || q.get("response_type") != "code" || redirect.empty() ||
        q.get("code_challenge_method") != "S256" || q.get("code_challenge").empty()) {
      return oauthError(400, "invalid_request");
    }
    http::Values back;
    back.set("state", q.get("state"));
    if (s.denyNext) {
      s.denyNext = false;
      back.set("error", "access_denied");
    } else {
      const std::string code = *platform::crypto::random_hex(16);
      s.codes[code] = pendingCode{std::string(q.get("nonce")), std::string(q.get("code_challenge")), redirect};
      back.set("code", code);
    }
    // A redirect URI may have a query already: "/cb" is continued with "?", "/cb?x=1" with "&".
    w.set("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + back.encode());
    w.write_header(302);
    return;
  }
  if (r.path() != "/token" || r.method() != "POST") return http::write_text(w, 404, "not found");

  // Counted before anything is checked, so refused token requests count too. The lock is released
  // while the body arrives, so a slow client does not block setters or other requests; settings
  // are read only after it is taken again.
  ++s.token;
  l.unlock();
  auto form = r.post_form();
  l.lock();
  if (!form.ok()) return oauthError(400, "invalid_request");
  // Client authentication: Basic, or the form's parameters.
  std::string id, secret;
  const std::string_view authz = r.header("Authorization");
  if (authz.substr(0, 6) == "Basic ") {
    // Refused without looking at the credentials, while the form's parameters still work, so a
    // client can be tested for falling back to them.
    if (s.refuseBasic) return oauthError(401, "invalid_client");
    auto raw = text::base64_decode(authz.substr(6));
    const std::string pair = raw.ok() ? *raw : "";
    // Id and secret are form-encoded before they are joined, so the first bare colon is the
    // separator and decoding comes after the split: a secret "a:b" arrives as "a%3Ab".
    const auto colon = pair.find(':');
    id = *http::query_unescape(pair.substr(0, colon));
    secret = colon == std::string::npos ? "" : *http::query_unescape(pair.substr(colon + 1));
  } else {
    id = std::string(form->get("client_id"));
    secret = std::string(form->get("client_secret"));
  }
  if (id != clientID_ || !platform::crypto::constant_time_equal(secret, clientSecret_)) {
    return oauthError(401, "invalid_client");
  }
  const std::string_view grant = form->get("grant_type");
  if (grant == "client_credentials") {
    // Reached only after client authentication, so a wrong secret gives invalid_client whatever
    // this setting says.
    if (s.credentials == ClientCredentials::UnauthorizedClient) return oauthError(400, "unauthorized_client");
    return reply(200, {{"access_token", "cc-" + *platform::crypto::random_hex(8)}, {"token_type", "Bearer"}});
  }
  if (grant != "authorization_code") return oauthError(400, "unsupported_grant_type");
  auto it = s.codes.find(std::string(form->get("code")));
  if (it == s.codes.end()) return oauthError(400, "invalid_grant");
  // Copied because the erase destroys the entry. The code is gone before the verifier is checked,
  // so a failed attempt uses it up as well.
  const pendingCode pc = it->second;
  s.codes.erase(it);  // a code is good once
  const std::string verifier(form->get("code_verifier"));
  // The S256 rule: the base64url form of the verifier's SHA-256, 43 characters for 32 bytes, must
  // equal the challenge sent to /authorize.
  const auto digest = platform::crypto::sha256(verifier);
  if (verifier.empty() || b64url(platform::crypto::digest_bytes(digest)) != pc.challenge ||
      form->get("redirect_uri") != pc.redirectURI) {
    return oauthError(400, "invalid_grant");
  }

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json claims = {
      {"iss", iss},         {"sub", s.user.sub}, {"aud", clientID_},      {"iat", now},
      {"exp", now + 300},   {"nonce", pc.nonce}, {"email", s.user.email}, {"email_verified", s.user.emailVerified},
      {"name", s.user.name}};
  if (!s.user.preferredUsername.empty()) claims["preferred_username"] = s.user.preferredUsername;
  if (s.user.groups) claims["groups"] = *s.user.groups;
  // Each fault spoils one thing and leaves the rest valid, so a client that accepts the token
  // lacks that one check.
  switch (s.fault) {
    case Fault::OtherNonce:
      claims["nonce"] = pc.nonce + "x";
      break;
    case Fault::Expired:
      claims["iat"] = now - 7200;
      claims["exp"] = now - 3600;
      break;
    case Fault::OtherAudience:
      claims["aud"] = clientID_ + "-other";
      break;
    case Fault::OtherParty:
      // The audience does include this client, so only a look at azp shows that the token was
      // issued to another party.
      claims["aud"] = json::array({clientID_, "reporting"});
      claims["azp"] = "reporting";
      break;
    case Fault::GroupsString:
      claims["groups"] = "admins";
      break;
    case Fault::EmailVerifiedString:
      claims["email_verified"] = "true";
      break;
    default:
      break;
  }
  std::string alg = "RS256";
  if (s.fault == Fault::AlgNone) alg = "none";
  if (s.fault == Fault::HS256) alg = "HS256";
  const rsaKey& signer = s.fault == Fault::UnpublishedKey ? s.unpublished : s.key;
  // The unpublished key borrows the published kid: the client finds a key, and it is the signature
  // check that has to fail, not the lookup.
  const std::string kid = s.fault == Fault::UnpublishedKey ? s.key.kid : signer.kid;
  const std::string input =
      b64url(json({{"alg", alg}, {"typ", "JWT"}, {"kid", kid}}).dump()) + "." + b64url(claims.dump());
  std::string sig;
  if (alg == "RS256") sig = signer.sign(input);
  // A correct HMAC under the client secret, so only a client that insists on RS256 refuses it. For
  // "none" neither branch runs, and the token ends in a dot with nothing after it.
  if (alg == "HS256") sig = platform::crypto::hmac_sha256(clientSecret_, input);
  json answer = {
      {"access_token", "at-" + *platform::crypto::random_hex(8)}, {"token_type", "Bearer"}, {"expires_in", 300}};
  // Without the ID token the answer is still a 200 with an access token, so the client has to
  // notice the gap itself.
  if (s.fault != Fault::NoIDToken) answer["id_token"] = input + "." + b64url(sig);
  reply(200, answer);
}

}  // namespace pellomar::test
