/*
 * Checks the request wrappers and their small helpers without a server: handlers are run on
 * made-up requests and the recorded answers compared, mostly from tables of cases. The cases fix
 * the exact matching of header values, languages, methods and paths.
 */
#include "internal/api/core/middleware.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/api_testing.hpp"

namespace pellomar::api {
namespace {

using testing::run;

// Writes the locale as the body, so a test sees what a handler behind localeMiddleware would read.
http::Handler echo_locale() {
  return localeMiddleware([](http::ResponseWriter& w, http::Request& r) { (void)w.write(localeFromContext(r)); });
}

TEST(SecurityHeaders, OnEveryAnswerAndHSTSOnlyForHTTPS) {
  auto h = securityHeaders(std::string(kContentSecurityPolicy), [](http::ResponseWriter& w, http::Request&) {
    w.set("X-Frame-Options", "SAMEORIGIN");  // a handler cannot weaken it
    http::write_text(w, 404, "404 page not found");
  });
  struct Case {
    std::string proto;
    bool hsts;
  };
  // An empty proto means that the header is not sent at all. "HTTPS" gets no HSTS because
  // isTLSRequest compares the value exactly.
  const Case cases[] = {{"", false}, {"https", true}, {"HTTPS", false}, {"http", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> hdr;
    if (!c.proto.empty()) hdr["X-Forwarded-Proto"] = c.proto;
    auto rec = run(h, {"GET", "/nowhere", hdr});
    EXPECT_EQ(rec.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(rec.header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(rec.header("Strict-Transport-Security").empty(), !c.hsts) << c.proto;
  }
}

TEST(Locale, QueryCookieAndDefault) {
  struct Case {
    std::string target;
    std::string cookie;
    std::string want;
    bool sets_cookie;
  };
  // A known language in the query beats the cookie and is stored; an unknown one ("EN", "fr")
  // falls back to the cookie, then to "de", and stores nothing.
  const Case cases[] = {
      {"/?lang=en", "", "en", true},  {"/?lang=de", "lang=en", "de", true},
      {"/", "lang=en", "en", false},  {"/?lang=EN", "lang=en", "en", false},
      {"/?lang=fr", "", "de", false}, {"/", "lang=fr", "de", false},
      {"/", "", "de", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> hdr;
    if (!c.cookie.empty()) hdr["Cookie"] = c.cookie;
    auto rec = run(echo_locale(), {"GET", c.target, hdr});
    EXPECT_EQ(rec.body, c.want) << c.target << " " << c.cookie;
    const std::string set = rec.header("Set-Cookie");
    EXPECT_EQ(!set.empty(), c.sets_cookie) << c.target;
    if (c.sets_cookie) {
      // The whole header is compared, so a change to the cookie's lifetime or attributes in
      // localeFromRequest must be made here too.
      EXPECT_EQ(set, "lang=" + c.want + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
    }
  }
}

TEST(WriteMethods, ExactNames) {
  for (auto m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(isWriteMethod(m)) << m;
  for (auto m : {"GET", "HEAD", "OPTIONS", "post", "TRACE"}) EXPECT_FALSE(isWriteMethod(m)) << m;
  for (auto p : {"/login", "/logout", "/mfa/setup", "/mfa/verify", "/mfa/reenroll"}) {
    EXPECT_TRUE(standbyWriteAllowed(p)) << p;
  }
  // Near misses: a trailing slash, a longer path and ordinary writes must stay blocked on a
  // standby.
  for (auto p : {"/login/", "/admin/password", "/mfa/setup/x", "/api/v1/agent/heartbeat"}) {
    EXPECT_FALSE(standbyWriteAllowed(p)) << p;
  }
}

TEST(FormatDateTimeShort, ByLocale) {
  const TimePoint t{std::chrono::seconds(1765807500)};  // 2025-12-15 14:05 UTC
  EXPECT_EQ(formatDateTimeShort("en", t), "2025-12-15 14:05");
  EXPECT_EQ(formatDateTimeShort("de", t), "15.12. 14:05");
  EXPECT_EQ(formatDateTimeShort("fr", t), "15.12. 14:05");
  // 14:05 plus 10 hours is 00:05 on the next day, which shows that the offset moves the date as
  // well as the time.
  EXPECT_EQ(formatDateTimeShort("de", t, std::chrono::hours(10)), "16.12. 00:05");
}

}  // namespace
}  // namespace pellomar::api
