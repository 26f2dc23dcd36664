/*
 * Covers both directions of the cookie code through its public functions: exact Set-Cookie text
 * for good cookies, the kind of error for bad ones, and the pairs read back from Cookie headers.
 * The first two tests are tables, so a new case is one more row.
 */
#include "internal/platform/http/cookie.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace pellomar::platform::http {
namespace {

// Takes the month as 1 to 12 and the full year, shifting both to what std::tm counts from: 2026
// and 12 become 126 and 11. timegm reads the fields as UTC, so the result doesn't depend on the
// machine's time zone.
TimePoint utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return TimePoint(std::chrono::seconds(timegm(&tm)));
}

TEST(CookieTest, SetCookieHeaderText) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.name = "lang", .value = "en", .path = "/", .max_age = 31536000, .http_only = true, .same_site = SameSite::Lax},
       "lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"},
      {{.name = "pellomar_oidc_state",
        .value = "",
        .path = "/",
        .max_age = -1,
        .http_only = true,
        .secure = true,
        .same_site = SameSite::Lax},
       "pellomar_oidc_state=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
      {{.name = "s", .value = "a b,c", .domain = ".example.org", .same_site = SameSite::Strict},
       "s=\"a b,c\"; Domain=example.org; SameSite=Strict"},
      {{.name = "x", .value = "1", .expires = utc(2026, 12, 15, 3, 21, 22), .same_site = SameSite::None},
       "x=1; Expires=Tue, 15 Dec 2026 03:21:22 GMT; SameSite=None"},
      {{.name = "ip", .value = "1", .domain = "10.0.0.1"}, "ip=1; Domain=10.0.0.1"},
  };
  for (const auto& c : cases) {
    // The ok() assertion has to come before *v is read.
    auto v = cookie_header_value(c.cookie);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(CookieTest, RefusesWhatABrowserWouldMisread) {
  const std::vector<std::pair<Cookie, std::string>> cases = {
      {{.name = "bad name", .value = "v"}, "invalid cookie name"},
      {{.name = "", .value = "v"}, "invalid cookie name"},
      {{.name = "n", .value = "a;b"}, "invalid value"},
      {{.name = "n", .value = "quo\"te"}, "invalid value"},
      {{.name = "n", .value = "line\nbreak"}, "invalid value"},
      {{.name = "n", .value = "v", .path = "/a;Secure"}, "invalid path"},
      {{.name = "n", .value = "v", .domain = "exa mple.org"}, "invalid domain"},
      {{.name = "n", .value = "v", .domain = "a..b"}, "invalid domain"},
      {{.name = "n", .value = "v", .domain = "[::1]"}, "invalid domain"},
  };
  for (const auto& [c, want] : cases) {
    auto v = cookie_header_value(c);
    ASSERT_FALSE(v.ok()) << c.name << "=" << c.value;
    // Only a part of the message is compared, because the cookie's name follows it.
    EXPECT_THAT(v.error().message(), ::testing::HasSubstr(want));
  }
}

TEST(CookieTest, ParsesRequestCookies) {
  // Two header lines yield one list in order. "bad name" and the empty name before "=novalue" are
  // dropped, and the empty part in ";;" is passed over.
  auto got = parse_cookies({"lang=de; sid=\"abc\"; bad name=x; empty=; =novalue", "second=2;;  third = 3"});
  std::vector<std::pair<std::string, std::string>> want = {
      {"lang", "de"}, {"sid", "abc"}, {"empty", ""}, {"second", "2"}};
  EXPECT_EQ(got, want);  // "third " has a blank in its name
}

}  // namespace
}  // namespace pellomar::platform::http
