// The traffic light, the detail line and the status of an SLA colour.
#include "internal/api/core/compliance_labels.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/compliance_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::ComplianceRow;

TEST(ComplianceLabels, TrafficLight) {
  struct Case {
    bool backup, drill;
    int64_t rpoTarget, rtoTarget;
    double rpo, rto;
    const char *code, *tone, *detail;
  };
  // The limits are inclusive: 24 hours against 24 and 60 minutes against 60 still give "ok". One
  // exceeded target outranks a missing drill, so 30 hours against 24 without a drill is
  // "verletzt", not "warn". The value 61.25 is exact in binary and its tie goes to the even digit,
  // hence "61.2". In the last row, targets of 0 and -1 let even 900 pass.
  const Case cases[] = {
      {false, false, 24, 60, 0, 0, "keine_daten", "neutral", "Weder Backup- noch Drill-Daten vorhanden."},
      {true, true, 24, 60, 24, 60, "ok", "success", "RPO und RTO innerhalb der Sollwerte."},
      {true, false, 24, 60, 3, 0, "warn", "warning", "RTO: kein Drill"},
      {false, true, 24, 60, 0, 5, "warn", "warning", "RPO: kein Backup"},
      {true, false, 24, 60, 30, 0, "verletzt", "danger", "RPO 30.0h (Soll: 24h, überschritten); RTO: kein Drill"},
      {true, true, 24, 60, 1, 61.25, "verletzt", "danger", "RTO 61.2min (Soll: 60min, überschritten)"},
      {true, true, 0, -1, 900, 900, "ok", "success", "RPO und RTO innerhalb der Sollwerte."},
  };
  for (const Case& c : cases) {
    const complianceStatus s = complianceTrafficLight("de", c.backup, c.drill, c.rpoTarget, c.rtoTarget, c.rpo, c.rto);
    // The detail text differs between most rows, so it tells which one failed.
    EXPECT_EQ(s.Code, c.code) << c.detail;
    EXPECT_EQ(s.Tone, c.tone) << c.detail;
    EXPECT_EQ(s.Detail, c.detail);
  }
  // Same input as the fifth row above, so only the locale can account for the different text.
  EXPECT_EQ(complianceTrafficLight("en", true, false, 24, 60, 30, 0).Detail,
            "RPO 30.0h (target: 24h, exceeded); RTO: no drill");
}

TEST(ComplianceLabels, DetailForRow) {
  struct Case {
    ComplianceRow row;
    const char* detail;
  };
  // Rows that set no target are still expected to show 24h and 60min. In the second row the
  // drill's 18000000 ms are 5 hours, which beats the backup's 1 hour and exceeds the target of 4.
  const Case cases[] = {
      {{.HasBackup = true, .ActualRPOHrs = 2.04, .HasDrill = true, .ActualRTOMin = 12.5},
       "RPO 2.0h (Soll: 24h); RTO 12.5min (Soll: 60min)"},
      // The drill's RPO is shown where it is the larger.
      {{.RPOHours = 4, .HasBackup = true, .ActualRPOHrs = 1, .HasDrill = true, .DrillRPOMs = 5 * 3600000LL},
       "RPO 5.0h (Soll: 4h, überschritten); RTO 0.0min (Soll: 60min)"},
      {{.HasBackup = true, .ActualRPOHrs = 1}, "RPO 1.0h (Soll: 24h); RTO: kein Drill"},
      {{.RTOMinutes = 1, .HasDrill = true, .ActualRTOMin = 2},
       "RPO: keine Daten; RTO 2.0min (Soll: 1min, überschritten)"},
  };
  for (const Case& c : cases) {
    // The table is const, and classifySLA needs a row it can modify to set the statuses that the
    // detail line is built from.
    ComplianceRow row = c.row;
    authifadapter::classifySLA(row);
    EXPECT_EQ(complianceDetailForRow("de", row), c.detail);
  }
  // Without classifySLA the row has no statuses, so the fallback sentence appears although there
  // is neither backup nor drill.
  EXPECT_EQ(complianceDetailForRow("de", ComplianceRow{}), "RPO und RTO innerhalb der Sollwerte.");
}

TEST(ComplianceLabels, StatusFromSLA) {
  // An empty colour takes the same branch as "green".
  const struct {
    const char *sla, *code, *label, *tone;
  } cases[] = {{"red", "verletzt", "Verletzt", "danger"},
               {"yellow", "ungeprueft", "Ungeprüft", "neutral"},
               {"green", "ok", "Erfüllt", "success"},
               {"", "ok", "Erfüllt", "success"}};
  for (const auto& c : cases) {
    const complianceStatus s = complianceStatusFromSLA("de", c.sla, "d");
    EXPECT_EQ(s.Code, c.code);
    EXPECT_EQ(s.Label, c.label);
    EXPECT_EQ(s.Tone, c.tone);
    EXPECT_EQ(s.Detail, "d");
  }
}

}  // namespace
}  // namespace pellomar::api
