/*
 * Turns loaded cockpit data into the situation banner and the reason lines beside it.
 * setCockpitBanner goes down a fixed list of levels, stops at the first that has something to show
 * and writes the result into the struct it reads from. The health, coverage and compliance
 * summaries share one template and differ in their heading and the fields they pick. German
 * literals serve as the keys T looks up, so changing one here also needs its translation changed.
 */
#include "internal/api/cockpit/cockpit_texts.hpp"

#include <algorithm>

#include "internal/api/core/agent_labels.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/platform/text/time.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using web::T;

namespace {

// At most this many failures are loaded, so the count says no more.
constexpr size_t kMaxFailures = 20;

// "<head>: a (x), b (y)".
template <class V, class Name, class Reason>
std::string summary(std::string head, const std::vector<V>& items, Name name, Reason reason) {
  // An empty list would leave a bare "head: "; setCockpitBanner calls the summaries just for lists
  // it has found non-empty.
  head += ": ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) head += ", ";
    head += name(items[i]) + " (" + reason(items[i]) + ")";
  }
  return head;
}

// No parts give an empty string, which is how a health row without anything to say ends up with no
// reason.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Sets banner fields but clears none, so v must arrive with them at their defaults; a second call
// on the same struct would add the bulk ids again.
void setCockpitBanner(std::string_view locale, cockpitBannerData& v) {
  if (!v.Failures.empty()) {
    // The first failure stands for all, so the order of the list decides which one is named and
    // linked. Object, agent and since are filled at this level alone.
    const cpFailureView& first = v.Failures.front();
    v.BannerRed = true;
    v.BannerText =
        T(locale, "%d Fehler in den letzten 24 h", static_cast<int64_t>(std::min(v.Failures.size(), kMaxFailures)));
    v.BannerObject = first.ObjectName;
    v.BannerAgent = first.AgentName;
    v.BannerSince = first.SinceLabel;
    v.BannerHref = first.DetailHref;
    return;
  }
  if (!v.HealthSignals.empty()) {
    v.BannerWarn = true;
    v.BannerText = healthBannerText(locale, v.HealthSignals);
    v.BannerHref = v.HealthSignals.front().AgentHref;
    return;
  }
  if (!v.CoverageSignals.empty()) {
    v.BannerWarn = true;
    v.BannerText = coverageBannerText(locale, v.CoverageSignals);
    v.BannerHref = v.CoverageSignals.front().AgentHref;
    return;
  }
  if (!v.ComplianceWarnings.empty()) {
    // One danger entry is enough to turn the banner red, and exactly one of the two flags is set.
    const bool danger = std::any_of(v.ComplianceWarnings.begin(), v.ComplianceWarnings.end(),
                                    [](const complianceWarningView& w) { return w.Tone == "danger"; });
    v.BannerRed = danger;
    v.BannerWarn = !danger;
    v.BannerText = complianceBannerText(locale, v.ComplianceWarnings);
    v.BannerHref = "/admin/compliance";
    return;
  }
  std::vector<std::string> names;
  std::string href;
  for (const cpHealthView& row : v.HealthRows) {
    if (row.StatusDot == "green") continue;
    names.push_back(row.ObjectName);
    // The link goes to the first row that is not green and has an id; a row without one is still
    // named but passed over here.
    if (href.empty() && !row.ObjectID.empty()) href = "/admin/jobs?database_id=" + row.ObjectID;
    // Only overdue databases go into the bulk backup; a failed one needs a
    // look first.
    if (row.StatusDot == "yellow" && !row.ObjectID.empty()) v.BannerBulkIDs.push_back(row.ObjectID);
  }
  if (!names.empty()) {
    v.BannerWarn = true;
    v.BannerText = T(locale, "Nicht alle Datenbanken im Soll") + ": " + join(names, ", ");
    v.BannerHref = href;
    return;
  }
  v.BannerText = T(locale, "Alles im Soll");
}

// The parts come in a fixed order: the last run, then the agent's state, then its version. A dot
// other than green, red or yellow gets the agent parts alone.
std::string buildHealthReason(std::string_view locale, std::string_view dot, TimePoint now,
                              const authifadapter::CockpitHealth& row) {
  if (dot == "green") return "";
  std::vector<std::string> parts;
  if (dot == "red") {
    parts.push_back(!row.LastError.empty() ? row.LastError : T(locale, "Letzter Lauf fehlgeschlagen"));
  } else if (dot == "yellow") {
    // Without a successful backup time there is no age to compute, so the line says overdue and
    // nothing more.
    parts.push_back(row.LastBackupAt
                        ? T(locale, "Überfällig seit %s", web::humanDurationLoc(locale, now - *row.LastBackupAt))
                        : T(locale, "Überfällig"));
    if (!row.LastError.empty()) parts.push_back(row.LastError);
  }
  // A row without an agent id has no agent to call offline, whatever AgentOnline holds.
  if (!row.AgentID.empty() && !row.AgentOnline) parts.push_back(T(locale, "Agent offline"));
  if (!row.AgentVersion.empty()) parts.push_back(T(locale, "Agent v%s", row.AgentVersion));
  return join(parts, " · ");
}

std::string coverageReasonText(std::string_view locale, std::string_view, std::string_view, std::string_view reason,
                               std::string_view detail) {
  if (reason == "discovery_error") {
    std::string out = T(locale, "Discovery-Fehler");
    if (!detail.empty()) out += ": " + std::string(detail);
    return out;
  }
  if (reason == "zero_discovered") return T(locale, "Discovery meldet 0 Datenbanken");
  if (reason == "no_registered_dbs") return T(locale, "keine Datenbanken registriert");
  if (reason == "db_not_found_on_agent") return T(locale, "Datenbank auf diesem Agent nicht gefunden");
  // An unknown reason is shown as it came and its detail is dropped: "something_new" with detail
  // "x" reads "something_new".
  return std::string(reason);
}

std::string coverageBannerText(std::string_view locale, const std::vector<coverageSignalView>& signals) {
  return summary(
      T(locale, "Abdeckung beeinträchtigt"), signals, [](const auto& s) { return s.AgentName; },
      [](const auto& s) { return s.Reason; });
}

std::string healthIssuesText(std::string_view locale, const std::vector<authifadapter::HealthIssue>& issues) {
  std::vector<std::string> parts;
  for (const auto& i : issues) {
    std::string p = healthCodeLabel(locale, i.Code);
    // The colon comes with a message, so an issue without one shows its label alone.
    if (!i.Message.empty()) p += ": " + i.Message;
    parts.push_back(std::move(p));
  }
  return join(parts, "; ");
}

std::string healthBannerText(std::string_view locale, const std::vector<healthSignalView>& signals) {
  return summary(
      T(locale, "Agent-Gesundheit beeinträchtigt"), signals, [](const auto& s) { return s.AgentName; },
      [](const auto& s) { return s.Reason; });
}

std::string complianceBannerText(std::string_view locale, const std::vector<complianceWarningView>& warnings) {
  return summary(
      T(locale, "Compliance"), warnings, [](const auto& w) { return w.DatabaseName; },
      [](const auto& w) { return w.Reason; });
}

std::string tSince(std::string_view locale, TimePoint t) {
  // Clock time without a day, so 14:05 yesterday and 14:05 today read the same.
  return T(locale, "seit %s", platform::text::format_local(t, "%H:%M"));
}

}  // namespace pellomar::api
