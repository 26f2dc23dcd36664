// The cockpit's banner chain and its text helpers, in both locales where
// the English table matters.
#include "internal/api/cockpit/cockpit_texts.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/agent_labels.hpp"
#include "internal/authifadapter/cockpit_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::CockpitHealth;
using std::chrono::hours;

// Fills the three fields the banner reads from a health row; the rest stay at their defaults.
cpHealthView healthRow(std::string name, std::string dot, std::string id) {
  cpHealthView v;
  v.ObjectName = std::move(name);
  v.StatusDot = std::move(dot);
  v.ObjectID = std::move(id);
  return v;
}

// The first two cases also fill the level below the expected one, so they fail if the order of the
// levels changes.
TEST(CockpitBanner, FirstLevelThatAppliesWins) {
  const cpFailureView failure{.ObjectName = "gone",
                              .AgentName = "host-1",
                              .SinceLabel = "seit 10:00",
                              .DetailHref = "/admin/jobs?database_id=f"};
  const healthSignalView health{.AgentName = "a1", .Reason = "Speicher voll", .AgentHref = "/admin/agents/a1"};
  const coverageSignalView coverage{
      .AgentName = "a2", .Reason = "keine Datenbanken registriert", .AgentHref = "/admin/agents/a2"};
  struct Case {
    const char* name;
    // Serves as input and result at once, because the banner is written into the struct it is
    // chosen from.
    cockpitBannerData in;
    bool red, warn;
    std::string text, href;
    std::vector<std::string> bulk;
  };
  // In the case of mixed health rows a and c are yellow, b is red and ok is green: the text names
  // a, b and c, the link takes a's id as the first, and the bulk list holds ida and idc but not
  // the failed idb.
  std::vector<Case> cases = {
      {"failures beat agent health",
       {.Failures = {failure, failure}, .HealthSignals = {health}},
       true,
       false,
       "2 Fehler in den letzten 24 h",
       "/admin/jobs?database_id=f",
       {}},
      {"agent health",
       {.HealthSignals = {health}, .CoverageSignals = {coverage}},
       false,
       true,
       "Agent-Gesundheit beeinträchtigt: a1 (Speicher voll)",
       "/admin/agents/a1",
       {}},
      {"coverage",
       {.CoverageSignals = {coverage}},
       false,
       true,
       "Abdeckung beeinträchtigt: a2 (keine Datenbanken registriert)",
       "/admin/agents/a2",
       {}},
      {"compliance with a danger warning is red",
       {.ComplianceWarnings = {{"a", "RTO: kein Drill", "warning"}, {"b", "RPO 30.0h", "danger"}}},
       true,
       false,
       "Compliance: a (RTO: kein Drill), b (RPO 30.0h)",
       "/admin/compliance",
       {}},
      {"compliance warnings alone are yellow",
       {.ComplianceWarnings = {{"a", "x", "warning"}}},
       false,
       true,
       "Compliance: a (x)",
       "/admin/compliance",
       {}},
      {"health rows not all green",
       {.HealthRows = {healthRow("ok", "green", "g"), healthRow("a", "yellow", "ida"), healthRow("b", "red", "idb"),
                       healthRow("c", "yellow", "idc")}},
       false,
       true,
       "Nicht alle Datenbanken im Soll: a, b, c",
       "/admin/jobs?database_id=ida",
       {"ida", "idc"}},
      {"an empty dot counts as not green and without an id links nowhere",
       {.HealthRows = {healthRow("x", "", "")}},
       false,
       true,
       "Nicht alle Datenbanken im Soll: x",
       "",
       {}},
      {"all green", {.HealthRows = {healthRow("ok", "green", "g")}}, false, false, "Alles im Soll", "", {}},
  };
  // Taken by non-const reference, since setCockpitBanner writes into the case itself.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    setCockpitBanner("de", c.in);
    EXPECT_EQ(c.in.BannerRed, c.red);
    EXPECT_EQ(c.in.BannerWarn, c.warn);
    EXPECT_EQ(c.in.BannerText, c.text);
    EXPECT_EQ(c.in.BannerHref, c.href);
    EXPECT_EQ(c.in.BannerBulkIDs, c.bulk);
    // Red alone does not name an object: the compliance case with a danger warning is red too, but
    // has no failure to take one from.
    EXPECT_EQ(c.in.BannerObject, c.red && !c.in.Failures.empty() ? "gone" : "");
  }
  // Agent and start label are checked apart from the table, which has no columns for them.
  cockpitBannerData f{.Failures = {failure}};
  setCockpitBanner("de", f);
  EXPECT_EQ(f.BannerAgent, "host-1");
  EXPECT_EQ(f.BannerSince, "seit 10:00");
  // With every list empty the chain runs to its end, so no databases at all also counts as on
  // target. The English locale shows that the closing text is translated.
  cockpitBannerData en{};
  setCockpitBanner("en", en);
  EXPECT_EQ(en.BannerText, "All on target");
}

TEST(CockpitTexts, HealthReasonPartsInOrder) {
  // A fixed time in place of the clock keeps the ages exact; 1000 hours leaves room to subtract
  // from.
  const TimePoint now = TimePoint{} + hours(1000);
  // Has no LastBackupAt, so as a yellow row it stands for a database that was never backed up.
  const CockpitHealth offline{.AgentID = "a", .AgentOnline = false, .AgentVersion = "1.4.0", .LastError = "boom"};
  CockpitHealth stale = offline;
  stale.LastError.clear();
  // 30 hours is one whole day and 6 hours, and the expected text shows just the day.
  stale.LastBackupAt = now - hours(30);
  struct Case {
    const char* name;
    std::string dot;
    CockpitHealth row;
    std::string want;
  };
  // The row with nothing set has no agent id, so its reason must not claim that an agent is
  // offline. The yellow row with an online agent and no version shows that both agent parts can
  // drop out.
  const Case cases[] = {
      {"green says nothing, even offline", "green", offline, ""},
      {"red with its error", "red", offline, "boom · Agent offline · Agent v1.4.0"},
      {"red without an error", "red", CockpitHealth{}, "Letzter Lauf fehlgeschlagen"},
      {"yellow never backed up: four parts", "yellow", offline, "Überfällig · boom · Agent offline · Agent v1.4.0"},
      {"yellow with a last success", "yellow", stale, "Überfällig seit vor 1 Tag · Agent offline · Agent v1.4.0"},
      {"online agent, no version", "yellow", CockpitHealth{.AgentID = "a", .AgentOnline = true}, "Überfällig"},
      {"another dot has only the agent parts", "", offline, "Agent offline · Agent v1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildHealthReason("de", c.dot, now, c.row), c.want);
  }
}

TEST(CockpitTexts, LabelsOfReasonsAndCodes) {
  struct Case {
    std::string reason, detail, want;
  };
  // The detail is used for discovery_error alone: "timeout" follows its label after a colon, while
  // the "x" given with the unknown reason is dropped.
  const Case coverage[] = {
      {"discovery_error", "", "Discovery-Fehler"},
      {"discovery_error", "timeout", "Discovery-Fehler: timeout"},
      {"zero_discovered", "", "Discovery meldet 0 Datenbanken"},
      {"no_registered_dbs", "", "keine Datenbanken registriert"},
      {"db_not_found_on_agent", "", "Datenbank auf diesem Agent nicht gefunden"},
      {"something_new", "x", "something_new"},
  };
  for (const Case& c : coverage) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(coverageReasonText("de", "id", "name", c.reason, c.detail), c.want);
  }
  // The agent id and name are empty here and filled in the loop above; neither shows in the text.
  EXPECT_EQ(coverageReasonText("en", "", "", "zero_discovered", ""), "Discovery reports 0 databases");

  // A code without a label comes back as it is, so a new one still shows something on the page.
  const std::pair<const char*, const char*> codes[] = {
      {"disk_full", "Speicher voll"},
      {"permission_denied", "Zugriff verweigert"},
      {"engine_unreachable", "Engine nicht erreichbar"},
      {"weird", "weird"},
  };
  for (const auto& [code, label] : codes) EXPECT_EQ(healthCodeLabel("de", code), label);

  // The first issue has no message and so gets no colon; the second has an unknown code, which
  // stands in for its label.
  EXPECT_EQ(healthIssuesText("de", {{"disk_full", ""}, {"odd", "it broke"}}), "Speicher voll; odd: it broke");
  // The label follows the locale while the message is passed through unchanged.
  EXPECT_EQ(healthIssuesText("en", {{"disk_full", "95%"}}), "Storage full: 95%");
}

}  // namespace
}  // namespace pellomar::api
