// The cockpit's health rows from the stores' answers, without HTTP.
#include "internal/api/cockpit/cockpit_panels.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/cockpit_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::CockpitHealth;
using authifadapter::SparkPoint;
using std::chrono::hours;

// Runs all cases through one call, so the test also covers that the echoed refusal touches its own
// row and leaves the others alone.
TEST(CockpitHealthViews, DotStripAgentAndTheEchoedRefusalPerRow) {
  // A fixed moment 400 days after the epoch keeps the test independent of the real clock and
  // leaves room to subtract hours.
  const TimePoint now = TimePoint{} + hours(24 * 400);
  struct Case {
    const char* name;
    CockpitHealth row;
    std::string dot;
    bool agentOffline;
    bool echoed;  // the refusal names this row's database
  };
  // In the third case the interval of 3600 seconds is one hour, so two intervals are two hours and
  // a backup three hours old turns yellow.
  const std::vector<Case> cases = {
      {"failed last backup",
       {.DatabaseID = "d1", .LastBackupAt = now - hours(1), .LastStatus = "failed"},
       "red",
       false,
       false},
      {"never backed up, agent offline",
       {.DatabaseID = "d2", .AgentID = "a", .AgentOnline = false},
       "yellow",
       true,
       false},
      {"older than two agent intervals",
       {.DatabaseID = "d3",
        .LastBackupAt = now - hours(3),
        .LastStatus = "success",
        .AgentBackupIntervalSeconds = 3600},
       "yellow",
       false,
       true},
      {"fresh, agent online",
       {.DatabaseID = "d4",
        .AgentID = "a",
        .AgentOnline = true,
        .LastBackupAt = now - hours(1),
        .LastStatus = "success"},
       "green",
       false,
       false},
  };
  // The case's name becomes the object name, which is also the key the strips are looked up by.
  std::vector<CockpitHealth> rows;
  for (const Case& c : cases) {
    CockpitHealth h = c.row;
    h.ObjectName = c.name;
    rows.push_back(std::move(h));
  }
  // Added last, so that dropping it leaves the views in step with the cases and rows by index.
  CockpitHealth outside{.ObjectName = "outside", .DatabaseID = "x"};
  rows.push_back(outside);
  const std::map<std::string, std::vector<SparkPoint>> sparks = {
      {"failed last backup", {SparkPoint::Success, SparkPoint::None, SparkPoint::Failed}}};
  // Filled directly, because decodeCockpitActionEcho would drop "d3" as it is no UUID.
  const cockpitActionEcho echo{.TriggerError = "Kein Agent online", .TriggerErrorDB = "d3"};
  const cockpitRights rights{.CanTrigger = true, .CanManage = false};

  const std::vector<cpHealthView> views =
      cockpitHealthViews("de", now, rows, sparks, rights, echo, [](std::string_view id) { return id != "x"; });

  // An assertion that stops the test here, since the loop indexes the views by case.
  ASSERT_EQ(views.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const cpHealthView& v = views[i];
    EXPECT_EQ(v.ObjectID, cases[i].row.DatabaseID);
    EXPECT_EQ(v.StatusDot, cases[i].dot);
    EXPECT_EQ(v.AgentOffline, cases[i].agentOffline);
    EXPECT_TRUE(v.CanTrigger);
    EXPECT_FALSE(v.CanManage);
    if (cases[i].echoed) {
      EXPECT_EQ(v.Reason, "Kein Agent online");
    } else {
      // Compared with the function's own result for the same dot and row, so the wording may
      // change without breaking this test.
      EXPECT_EQ(v.Reason, buildHealthReason("de", v.StatusDot, now, rows[i]));
    }
  }
  EXPECT_EQ(views[0].Sparkline, (std::vector<std::string>{"success", "none", "failed"}));
  EXPECT_TRUE(views[1].Sparkline.empty());
  EXPECT_EQ(views[1].LastBackup, "nie");

  // A failed source must give no rows even with a scope test that admits everything.
  EXPECT_TRUE(cockpitHealthViews("de", now, Error("down"), sparks, rights, echo, [](std::string_view) {
                return true;
              }).empty());
}

}  // namespace
}  // namespace pellomar::api
