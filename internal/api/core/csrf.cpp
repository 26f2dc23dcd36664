// CSRF tokens. A token is bound to the browser that holds it: to the session
// cookie's secret when there is one, otherwise to a random pre-session value
// kept in the cookie pellomar_csrf (the sign-in form). It carries its issue
// time and a MAC under the installation's CSRF key (csrf.key in the
// configuration directory, the same file on every console node), so a token
// is valid on every node, for 24 hours, and only together with the cookie it
// was made for:
//
//   <issue time: 8 bytes big-endian Unix seconds, base64url> "." <MAC, base64url>
//   MAC = HMAC-SHA256(key, "csrf" LF binding LF issue-part)
//
// A new session (sign-in) therefore starts with new tokens, and a token read
// from one browser's page is worthless in another browser. Nothing is stored
// on the server.
#include <memory>

#include "internal/api/core/server_core.hpp"
#include "internal/api/core/signing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace text = platform::text;

namespace {

constexpr int64_t kTokenMaxAgeSeconds = 86400;
constexpr std::string_view kCSRFMessage = "Ungültiges CSRF-Token. Bitte Seite neu laden und erneut senden.";

// A pre-session value this request has just been given (not yet in its
// cookies).
struct freshPreValue {
  std::string value;
};

bool wellFormedB64(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> bindingOf(const http::Request& r) {
  auto sc = r.cookie(kSessionCookie);
  if (sc && !sc->empty()) return "s:" + platform::crypto::sha256_hex(*sc);
  if (const auto* fresh = r.value<freshPreValue>()) return "p:" + fresh->value;
  auto pc = r.cookie(kCSRFCookie);
  if (pc && wellFormedB64(*pc, 43)) return "p:" + *pc;
  return std::nullopt;
}

std::string macOf(const auth::Key32& key, const std::string& binding, std::string_view issue) {
  std::string msg = "csrf\n" + binding + "\n";
  msg += issue;
  return hmacB64(key, msg);
}

bool validToken(const auth::Key32& key, const std::string& binding, std::string_view token, int64_t now) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view issue = token.substr(0, dot);
  const std::string_view mac = token.substr(dot + 1);
  if (!wellFormedB64(mac, 43)) return false;
  const auto issued = parseIssueTimePart(issue);
  if (!issued || !platform::crypto::constant_time_equal(macOf(key, binding, issue), mac)) return false;
  return *issued <= now + kClockSkewSeconds && now - *issued <= kTokenMaxAgeSeconds;
}

}  // namespace

Result<std::string> ServerCore::csrfTokenForRequest(http::ResponseWriter& w, http::Request& r) {
  auto key = csrfKey();
  if (!key.ok()) return errorf("csrf: %w", key.error());
  auto binding = bindingOf(r);
  if (!binding) {
    auto raw = platform::crypto::random_bytes(32, random_);
    if (!raw.ok()) return errorf("csrf: read random: %w", raw.error());
    const std::string value = text::base64_encode(*raw, text::kRawUrlEncoding);
    http::Cookie c;
    c.name = std::string(kCSRFCookie);
    c.value = value;
    c.path = "/";
    c.http_only = true;
    c.secure = !cfg_.InsecureCookies;
    c.same_site = http::SameSite::Lax;
    c.max_age = 86400;
    (void)http::set_cookie(w, c);
    r.set_value<freshPreValue>(std::make_shared<const freshPreValue>(freshPreValue{value}));
    binding = "p:" + value;
  }
  const std::string issue = issueTimePart(unixSeconds(clock_.now()));
  return issue + "." + macOf(*key, *binding, issue);
}

bool ServerCore::checkCSRF(http::ResponseWriter& w, const http::Request& r, std::string_view candidate) {
  auto key = csrfKey();
  if (!key.ok()) {
    log::printf("[csrf] key: %v", key.error());
    http::write_text(w, 500, "CSRF-Prüfung nicht möglich.");
    return false;
  }
  auto binding = bindingOf(r);
  if (!binding || candidate.empty() || !validToken(*key, *binding, candidate, unixSeconds(clock_.now()))) {
    http::write_text(w, 403, kCSRFMessage);
    return false;
  }
  return true;
}

bool ServerCore::requireCSRF(http::ResponseWriter& w, http::Request& r) {
  return checkCSRF(w, r, r.post_form_value("csrf"));
}

bool ServerCore::requireFormAndCSRF(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) {
    http::write_text(w, 400, "Formular-Fehler.");
    return false;
  }
  return requireCSRF(w, r);
}

bool ServerCore::requireCSRFJSON(http::ResponseWriter& w, http::Request& r, std::string_view body_value) {
  std::string candidate(r.header("X-CSRF-Token"));
  if (candidate.empty()) candidate = text::trim_ascii_space(body_value);
  return checkCSRF(w, r, candidate);
}

}  // namespace pellomar::api
