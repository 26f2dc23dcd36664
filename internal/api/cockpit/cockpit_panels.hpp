// The cockpit's panels from what its stores answered: one builder per
// panel, each keeping only the member's scope. A source that failed is
// logged under "[cockpit]" with the call that failed and leaves its panel
// empty. Pure apart from that log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/cockpit/cockpit_texts.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::api {

namespace tmpl = platform::tmpl;

// The member's rights that decide what the cockpit shows and offers.
struct cockpitRights {
  bool ShowJobs = false, ShowAgents = false, ShowDatabases = false;
  bool CanTrigger = false, CanManage = false;
  bool ShowCompliance = false, ShowRecoverability = false;
};
// The permissions the rights are read from, in the order they are asked.
const std::vector<std::string>& cockpitPermissionNames();
cockpitRights cockpitRightsOf(const std::map<std::string, bool>& granted);

// What an action's redirect carried back: only a fixed code and a
// database id; nothing of the query's own text reaches the page.
struct cockpitActionEcho {
  std::string Triggered;
  std::string TriggerError;    // the line of the code, "" without one
  std::string TriggerErrorDB;  // a valid UUID or ""
};
cockpitActionEcho decodeCockpitActionEcho(std::string_view locale, std::string_view triggered,
                                          std::string_view triggerError, std::string_view db);

// Whether a row's database id lies in the member's scope.
using cockpitScopeTest = std::function<bool(std::string_view)>;

std::vector<cpFailureView> cockpitFailureViews(std::string_view locale,
                                               const Result<std::vector<authifadapter::CockpitFailure>>& failures,
                                               const cockpitScopeTest& inScope);
std::vector<tmpl::Value> cockpitEventRows(std::string_view locale,
                                          const Result<std::vector<authifadapter::CockpitEvent>>& events,
                                          const authifadapter::DatabaseScope& scope);
// The running and waiting jobs; each may be cancelled with `canManage`.
std::vector<tmpl::Value> cockpitPendingRows(std::string_view locale,
                                            const Result<std::vector<authifadapter::CockpitPendingAction>>& actions,
                                            bool canManage, const cockpitScopeTest& inScope);
// A health row per database with its dot, strip and reason; the row the
// echoed refusal names shows that refusal as its reason.
std::vector<cpHealthView> cockpitHealthViews(
    std::string_view locale, TimePoint now, const Result<std::vector<authifadapter::CockpitHealth>>& health,
    const std::map<std::string, std::vector<authifadapter::SparkPoint>>& sparks, const cockpitRights& rights,
    const cockpitActionEcho& echo, const cockpitScopeTest& inScope);
std::vector<coverageSignalView> cockpitCoverageSignals(
    std::string_view locale, const Result<std::vector<authifadapter::CoverageSignalAgent>>& agents);
std::vector<healthSignalView> cockpitHealthSignals(std::string_view locale,
                                                   const Result<std::vector<authifadapter::HealthSignalAgent>>& agents);
// The databases whose backup misses its targets ("warn" or "verletzt").
std::vector<complianceWarningView> cockpitComplianceWarnings(
    std::string_view locale, const Result<std::vector<authifadapter::ComplianceRow>>& rows,
    const authifadapter::DatabaseScope& scope);
// The restore drill of each database: passed, failed, "kein Drill" where a
// restore test verified it, else "ungeprüft".
std::vector<tmpl::Value> cockpitDrillRows(std::string_view locale, TimePoint now,
                                          const Result<std::vector<authifadapter::RecoverabilityRow>>& rows,
                                          const authifadapter::DatabaseScope& scope);

// A template list of texts.
tmpl::Value cockpitStringList(const std::vector<std::string>& list);
// The template's records of the banner's failures and health rows.
tmpl::Value cockpitFailureValues(const std::vector<cpFailureView>& failures);
tmpl::Value cockpitHealthRowValues(const std::vector<cpHealthView>& rows);

}  // namespace pellomar::api
