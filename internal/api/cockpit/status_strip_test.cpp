// The status strip's texts and tones, and its JSON per role through the
// console's route table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/cockpit/cockpit_testing.hpp"

namespace pellomar::api {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The cases sit on both sides of the limits where the text or the tone changes.
TEST(StatusStripTexts, AgeAndTones) {
  struct Case {
    std::optional<Duration> age;
    const char* text;
    const char* tone;
  };
  // 59 and 61 seconds straddle the first minute, and 119 seconds proves that minutes are cut off.
  // At 24 and 48 hours the limit itself already belongs to the worse tone. 47 hours is still one
  // day and still yellow.
  const Case cases[] = {
      {std::nullopt, "—", "red"},       {seconds(59), "gerade eben", "green"}, {seconds(61), "1 Min", "green"},
      {seconds(119), "1 Min", "green"}, {hours(10), "10 Std", "green"},        {hours(24), "1 Tag", "yellow"},
      {hours(47), "1 Tag", "yellow"},   {hours(48), "2 Tage", "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatStatusStripAge(c.age), c.text);
    EXPECT_EQ(statusStripRecoveryTone(c.age), c.tone);
  }
  // The calls above leave the locale out and expect German; these name English and cover each
  // unit, with singular and plural days.
  EXPECT_EQ(formatStatusStripAge(seconds(30), "en"), "just now");
  EXPECT_EQ(formatStatusStripAge(seconds(61), "en"), "1 min");
  EXPECT_EQ(formatStatusStripAge(hours(10), "en"), "10 h");
  EXPECT_EQ(formatStatusStripAge(hours(24), "en"), "1 day");
  EXPECT_EQ(formatStatusStripAge(hours(48), "en"), "2 days");
  // No agents at all is green, while none online out of three is red.
  EXPECT_EQ(statusStripAgentsTone(0, 0), "green");
  EXPECT_EQ(statusStripAgentsTone(2, 3), "yellow");
  EXPECT_EQ(statusStripAgentsTone(0, 3), "red");
  EXPECT_EQ(statusStripAgentsTone(3, 3), "green");
}

using StatusStripRoute = testing::CockpitTest;

// Asks the same route as admin, as viewer and without a session.
TEST_F(StatusStripRoute, AnswersPerRole) {
  // Just seen, so it counts as online. As the only agent it makes one of one, hence green.
  exec("INSERT INTO agents (id, tenant_id, hostname, last_seen_at) VALUES ('a1', $1, 'h', now())", admin.tenant);
  auto viewer = authifadapter::testing::seedUser(pool(), ctx(), "viewer@example.com", testing::testPasswordHash(),
                                                 "viewer", admin.tenant);
  ASSERT_TRUE(viewer.ok());

  auto a = signedIn(routes_, admin).get("/admin/status-strip");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  const auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["agents"], (nlohmann::json{{"online", 1}, {"tone", "green"}, {"total", 1}}));
  EXPECT_EQ(j["backups"]["running"], 0);
  EXPECT_EQ(j["failed"]["count"], 0);
  // No backup is seeded, so the age is missing: a dash for the text and red for the tone.
  EXPECT_EQ(j["recovery"], (nlohmann::json{{"age", "—"}, {"tone", "red"}}));

  auto v = signedIn(routes_, *viewer).get("/admin/status-strip");
  ASSERT_EQ(v.status, 200);
  // The viewer is signed in but holds none of the three read permissions, so the answer succeeds
  // with no sections.
  EXPECT_EQ(v.text(), "{}");

  testing::Browser anonymous(routes_);
  // Only a success is ruled out; a redirect to the login and an error status both pass.
  EXPECT_NE(anonymous.get("/admin/status-strip").status, 200);
}

}  // namespace
}  // namespace pellomar::api
