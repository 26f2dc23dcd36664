// The cockpit's situation banner and the texts it shows for its data: the
// reason of a health row, the labels of coverage reasons and agent health
// codes, the banner summaries and the start label of a failure. Pure
// functions of the locale and their inputs; German texts pass through T.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::api {

struct cpAction {
  std::string Label, Href, Variant;
};
struct cpFailureView {
  std::string ObjectName, ObjectMeta, AgentName, ErrorText, SinceLabel, AttemptsLabel, DetailHref;
  std::vector<cpAction> Actions;
};
struct cpHealthView {
  std::string ObjectName, ObjectMeta, ObjectID;
  std::string StatusDot;  // "red", "yellow", "green" or ""
  std::string LastBackup;
  std::vector<std::string> Sparkline;  // "success", "failed" or "none", oldest first
  std::string Reason;
  bool AgentOffline = false;
  std::string AgentVersion, LastFailedJobID;
  bool CanTrigger = false, CanManage = false;
};
struct coverageSignalView {
  std::string AgentName, Reason, AgentHref;
};
using healthSignalView = coverageSignalView;
struct complianceWarningView {
  std::string DatabaseName, Reason, Tone;
};

// What the banner is chosen from, and the banner itself.
struct cockpitBannerData {
  std::vector<cpFailureView> Failures;
  std::vector<healthSignalView> HealthSignals;
  std::vector<coverageSignalView> CoverageSignals;
  std::vector<complianceWarningView> ComplianceWarnings;
  std::vector<cpHealthView> HealthRows;

  bool BannerRed = false, BannerWarn = false;
  std::string BannerText, BannerObject, BannerAgent, BannerSince, BannerHref;
  std::vector<std::string> BannerBulkIDs;
};

// The first level that applies: failures (red), agent health (yellow),
// coverage (yellow), compliance (red with a danger warning, else yellow),
// a health row that is not green (yellow), else "Alles im Soll".
void setCockpitBanner(std::string_view locale, cockpitBannerData& v);

// The reason line of a health row; "" for a green dot.
std::string buildHealthReason(std::string_view locale, std::string_view dot, TimePoint now,
                              const authifadapter::CockpitHealth& row);
std::string coverageReasonText(std::string_view locale, std::string_view agentID, std::string_view agentName,
                               std::string_view reason, std::string_view detail);
std::string coverageBannerText(std::string_view locale, const std::vector<coverageSignalView>& signals);
std::string healthIssuesText(std::string_view locale, const std::vector<authifadapter::HealthIssue>& issues);
std::string healthBannerText(std::string_view locale, const std::vector<healthSignalView>& signals);
std::string complianceBannerText(std::string_view locale, const std::vector<complianceWarningView>& warnings);
// "seit 14:05".
std::string tSince(std::string_view locale, TimePoint t);

}  // namespace pellomar::api
