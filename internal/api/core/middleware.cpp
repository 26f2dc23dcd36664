/*
 * Wraps the route table in the checks and headers common to all requests, and holds the locale and
 * nonce helpers that pages use. A request passes the security headers, the locale, the query check
 * and the standby check, in that order, before it reaches a route. The order matters: refusals by
 * the inner wrappers still carry the security headers, and the query check needs the locale
 * already stored to translate its message. The locale and the nonce travel as typed values on the
 * request, so later code can read them without working them out again.
 */
#include "internal/api/core/middleware.hpp"

#include <array>
#include <memory>
#include <optional>

#include "internal/api/core/respond.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/locale.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

http::Handler securityHeaders(std::string policy, http::Handler next) {
  return [policy = std::move(policy), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before `next` runs, because headers must be in place before the body is written. For a
    // page, cspNonce later sets the policy again with the nonce in it.
    w.set("X-Content-Type-Options", "nosniff");
    w.set("X-Frame-Options", "DENY");
    w.set("Referrer-Policy", "same-origin");
    w.set("Content-Security-Policy", policy);
    if (isTLSRequest(r)) w.set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
    next(w, r);
  };
}

std::string pageContentSecurityPolicy(std::string_view nonce) {
  return strf(
      "default-src 'self'; script-src 'self' 'nonce-%s'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'",
      nonce);
}

namespace {

// The nonce an answer's page was given, kept on its request.
struct cspNonceValue {
  std::string nonce;
};

}  // namespace

// The first call makes the nonce, puts it into the policy header and keeps it on the request;
// later calls return the same one, so the scripts of a page all match the header. It must be
// called before the answer's headers are sent. On a random failure the result is empty and the
// policy without a nonce stays in force.
std::string ServerCore::cspNonce(http::ResponseWriter& w, http::Request& r) {
  if (const auto* n = r.value<cspNonceValue>()) return n->nonce;
  std::array<uint8_t, 16> bytes{};
  if (Status st = random_.fill(bytes.data(), bytes.size()); !st.ok()) {
    // The page then runs no inline script, which is safe.
    log::printf("[csp] nonce: %v", st.error());
    return std::string();
  }
  std::string nonce =
      platform::text::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  w.set("Content-Security-Policy", pageContentSecurityPolicy(nonce));
  r.set_value<cspNonceValue>(std::make_shared<const cspNonceValue>(cspNonceValue{nonce}));
  return nonce;
}

// The query wins over the cookie, and the cookie over the default "de". The match is exact:
// "?lang=EN" is ignored, so the cookie decides and no new one is set.
std::string localeFromRequest(http::ResponseWriter& w, const http::Request& r) {
  if (r.query().has("lang")) {
    const std::string_view q = r.query().get("lang");
    if (q == "en" || q == "de") {
      http::Cookie c;
      c.name = "lang";
      c.value = std::string(q);
      c.path = "/";
      c.http_only = true;
      c.same_site = http::SameSite::Lax;
      // 365 days in seconds: 365 * 86400 = 31536000.
      c.max_age = 31536000;
      (void)http::set_cookie(w, c);
      return std::string(q);
    }
  }
  auto cookie = r.cookie("lang");
  if (cookie && *cookie == "en") return "en";
  return "de";
}

std::string localeFromContext(const http::Request& r) {
  const auto* l = r.value<web::Locale>();
  return l ? l->code : "de";
}

http::Handler localeMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto loc = std::make_shared<web::Locale>();
    // May add a Set-Cookie header, so it has to run before `next` writes the answer.
    loc->code = localeFromRequest(w, r);
    r.set_value<web::Locale>(std::move(loc));
    next(w, r);
  };
}

// Only the first X-Forwarded-Proto value counts, and only as the exact lower-case "https".
bool isTLSRequest(const http::Request& r) {
  if (r.tls()) return true;
  auto values = r.header_values("X-Forwarded-Proto");
  return !values.empty() && values.front() == "https";
}

bool isWriteMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// Whole paths are compared, so "/login/" or "/mfa/setup/x" is not let through. A new sign-in step
// that posts to a standby has to be added here.
bool standbyWriteAllowed(std::string_view p) {
  // The SAML consumer is a sign-in too: the identity provider's page may
  // post it to any node behind the balancer.
  return p == "/login" || p == "/logout" || p == "/mfa/setup" || p == "/mfa/verify" || p == "/mfa/reenroll" ||
         p == "/auth/saml/acs";
}

http::Handler ServerCore::standbyWriteGuard(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The leader serves every method and a standby serves reads; only a write outside the sign-in
    // paths gets the 503, with a hint to retry after 5 seconds.
    if (isLeader() || !isWriteMethod(r.method()) || standbyWriteAllowed(r.path())) {
      next(w, r);
      return;
    }
    w.set("Content-Type", "application/json");
    w.set("Cache-Control", "no-store");
    w.set("Retry-After", "5");
    w.write_header(503);
    (void)w.write(
        "{\"error\":\"standby\",\"hint\":\"Diese Instanz ist der HA-Standby; Schreibzugriffe muessen an "
        "den Leader gehen.\"}\n");
  };
}

namespace {

// The first query parameter whose name or value is no text, or none.
std::optional<std::string> firstNonTextParameter(const http::Values& query) {
  const auto isText = [](std::string_view s) {
    // NUL is valid UTF-8, so it needs a test of its own.
    return s.find('\0') == std::string_view::npos && platform::text::valid_utf8(s);
  };
  for (const auto& [name, values] : query.map()) {
    if (!isText(name)) return name;
    for (const std::string& v : values) {
      // A bad value is reported by its parameter's name, so the message does not repeat the value.
      if (!isText(v)) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

http::Handler queryTextGuard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::optional<std::string> bad = firstNonTextParameter(r.query());
    if (!bad) {
      next(w, r);
      return;
    }
    // Quoted with escapes: the name itself may be what is not text.
    const std::string message =
        web::T(localeFromContext(r), "Ungültiger Parameter %s: enthält ein NUL-Zeichen oder ungültiges UTF-8.",
               platform::base::strf("%q", *bad));
    const std::string_view path = r.path();
    // The agent paths under /api/v1/ are left out here and fall to the /api/ case below:
    // "/api/v1/jobs" gets the public error envelope, "/api/v1/agent/heartbeat" the other API
    // error. The narrower prefix has to be tested first.
    if (path.starts_with("/api/v1/") && !path.starts_with("/api/v1/agent/")) {
      return writeAPIErrorV1(w, 400, message);
    }
    if (path.starts_with("/api/")) return writeTextError(w, 400, message);
    http::write_text(w, 400, message);
  };
}

http::Handler ServerCore::chain(http::Handler routes) {
  return securityHeaders(std::string(kContentSecurityPolicy),
                         localeMiddleware(queryTextGuard(standbyWriteGuard(std::move(routes)))));
}

std::string formatDateTimeShort(std::string_view locale, TimePoint t, Duration utc_offset) {
  return platform::base::format_at_offset(t, utc_offset, locale == "en" ? "%Y-%m-%d %H:%M" : "%d.%m. %H:%M");
}

}  // namespace pellomar::api
