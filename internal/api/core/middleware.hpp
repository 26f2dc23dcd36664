// The wrappers every request passes before the route table, outermost first:
// securityHeaders, localeMiddleware, queryTextGuard, then
// ServerCore::standbyWriteGuard (ServerCore::chain puts them together).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"
#include "internal/platform/http/router.hpp"

namespace pellomar::api {

namespace http = platform::http;

// The policy of every answer: scripts only from the console's own files.
// Styles keep inline permission (the templates use style attributes; a
// style cannot run script).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'self'; form-action 'self'";
// The policy of an answer that renders a page: its inline scripts run when
// they carry the answer's nonce (ServerCore::cspNonce).
std::string pageContentSecurityPolicy(std::string_view nonce);

http::Handler securityHeaders(std::string policy, http::Handler next);
http::Handler localeMiddleware(http::Handler next);
// Query parameters are text on every route: one whose name or value holds
// a NUL byte or bytes that are no UTF-8 names nothing and cannot reach
// PostgreSQL as text, so the request is refused with 400 before any
// handler reads it (the public API's error envelope under /api/v1/, a
// JSON error under /api/, else plain text).
http::Handler queryTextGuard(http::Handler next);

// "de" or "en"; sets the `lang` cookie when the query chose a language.
std::string localeFromRequest(http::ResponseWriter& w, const http::Request& r);
// The language stored by localeMiddleware; "de" when there is none.
std::string localeFromContext(const http::Request& r);

bool isTLSRequest(const http::Request& r);
bool isWriteMethod(std::string_view method);
bool standbyWriteAllowed(std::string_view path);

// "2026-12-15 14:05" for "en", "15.12. 14:05" for every other locale; the
// time is shown in the zone given by `utc_offset`.
std::string formatDateTimeShort(std::string_view locale, TimePoint t, Duration utc_offset = Duration(0));

}  // namespace pellomar::api
