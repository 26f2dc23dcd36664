// AgentsRoutes: the operator's view of the agents. The agents list with
// the fleet summary, the installation card and the canary card; the
// detail page of one agent; the forms that pause, resume, decommission,
// rename, delete and configure an agent and reset its key; and the forms
// of the list that make and revoke enrollment tokens, make a new
// installation key, set an agent's upgrade channel, set a channel's target
// version and clear a halted rollout.
//
// Secrets made here (an enrollment token, the installation key) are shown
// once: a browser is sent back to the list, which takes the secret kept for
// its session; a caller that asks for JSON gets it in the answer.
//
// One per Server, built by NewServer; it holds only its core, so it is safe
// to use from the HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/core/agent_labels.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"

namespace pellomar::api {

// An agent counts as online while its last heartbeat is younger than
// kAgentOnlineWithin, and as stale until kAgentStaleFor has passed.
inline constexpr auto kAgentStaleFor = std::chrono::hours(24);
// The list page, where the secrets its forms make are shown once; the
// kept secret's label says which kind it is ("token " with the
// fingerprint, a blank and the expiry; or "key").
inline constexpr std::string_view kAgentsListPage = "/admin/agents";
inline constexpr std::string_view kAgentSecretTokenLabel = "token ";
inline constexpr std::string_view kAgentSecretKeyLabel = "key";
// The longest display name an operator may give.
inline constexpr size_t kAgentDisplayNameMax = 128;

// A pill: its tone ("success", "warning", "neutral", "danger") and label.
struct agentPill {
  std::string Tone;
  std::string Label;
  friend bool operator==(const agentPill&, const agentPill&) = default;
};

// "online", "stale" or "offline" by the time since the last heartbeat at
// `now`; a heartbeat slightly ahead of the console's clock is online.
agentPill agentConnectivity(const std::optional<TimePoint>& lastSeen, TimePoint now);
// "pausiert" and "stillgelegt" for those states, else the connectivity.
agentPill agentStatus(std::string_view lifecycle, const agentPill& connectivity);
// The first 12 bytes and "…" for a longer machine id, else the whole id.
std::string agentMachineIDShort(std::string_view machineID);

// The list's banners for its query: (success text, error text), German.
std::pair<std::string, std::string> agentListFeedback(const http::Values& query);
// The detail page's banners for the raw `success` and `error` values.
std::pair<std::string, std::string> agentDetailFeedback(std::string_view success, std::string_view error);

// What the drift count reads of one listed agent.
struct agentDriftInput {
  std::string UpgradeChannel;
  std::string Version;
};
// Among canary agents with a version: how many differ from the most common
// version (ties: the greatest), and that version; (0, "") with fewer than
// two versions.
std::pair<int64_t, std::string> agentVersionDrift(const std::vector<agentDriftInput>& rows);

// The name cell's tooltip: identity, machine id, version, configuration
// hash, and the host name when a display name hides it.
std::string agentDetailLine(std::string_view id, std::string_view machineIDShort, std::string_view version,
                            std::string_view configHash, std::string_view hostname, std::string_view displayName);

// The public URL without trailing "/", else scheme and Host of the request
// (https, unless insecure cookies are allowed and the request came neither
// over TLS nor with X-Forwarded-Proto "https").
std::string agentBaseURL(const config::Config& cfg, const http::Request& r);
// The agent's detail page when the Referer's path lies below it, else the
// list; `query` appended after "?".
std::string agentRedirectTarget(const http::Request& r, std::string_view agentID, std::string_view query);

// A configuration form's number: empty is 0, otherwise a decimal integer
// with an optional sign and nothing else; none when it is not one.
std::optional<int64_t> agentConfigInt(std::string_view text);

class AgentsRoutes {
 public:
  explicit AgentsRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  // --- Pages (pages.cpp) ---

  void handleAgentsPage(http::ResponseWriter& w, http::Request& r);
  void handleAgentDetail(http::ResponseWriter& w, http::Request& r);

  // --- The agent's forms (forms.cpp) ---

  void handleAgentPause(http::ResponseWriter& w, http::Request& r);
  void handleAgentResume(http::ResponseWriter& w, http::Request& r);
  void handleAgentDecommission(http::ResponseWriter& w, http::Request& r);
  void handleAgentDelete(http::ResponseWriter& w, http::Request& r);
  void handleAgentRename(http::ResponseWriter& w, http::Request& r);
  void handleAgentConfigSave(http::ResponseWriter& w, http::Request& r);
  void handleAgentResetKey(http::ResponseWriter& w, http::Request& r);

  // --- Tokens, installation key and fleet (fleet_forms.cpp) ---

  void handleCreateEnrollmentToken(http::ResponseWriter& w, http::Request& r);
  void handleRevokeEnrollmentToken(http::ResponseWriter& w, http::Request& r);
  void handleGenerateInstallationAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleAgentSetChannel(http::ResponseWriter& w, http::Request& r);
  void handleFleetPromote(http::ResponseWriter& w, http::Request& r);
  void handleFleetClearHalt(http::ResponseWriter& w, http::Request& r);

 private:
  // The list, with the secret kept for this session when there is one.
  void renderAgentsPage(http::ResponseWriter& w, http::Request& r);
  void agentLifecycleAction(http::ResponseWriter& w, http::Request& r, std::string_view target);
  // The form's agent_id, once the route has checked the form and its CSRF
  // token (with `ownersAndAdmins`, only when the session's role is one of
  // those, else 403: the route's permission alone is not enough); none
  // after answering.
  std::optional<std::string> formAgentID(http::ResponseWriter& w, http::Request& r, bool ownersAndAdmins = false);

  ServerCore& core_;
};

}  // namespace pellomar::api
