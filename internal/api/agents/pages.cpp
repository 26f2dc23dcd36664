// GET /admin/agents and GET /admin/agents/{id}.
#include "internal/api/agents/agents_routes.hpp"
#include "internal/api/core/agent_labels.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/enrollment_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Decides what the pages offer, through CanManage. The POST routes check the role themselves: the
// tests expect 403 for an auditor who posts a pause directly.
bool canManageAgents(const adminSession& s) { return s.Role == "owner" || s.Role == "admin" || s.Role == "operator"; }
// Narrower than canManageAgents: an operator may manage agents but is not offered the rename form.
bool canRenameAgents(const adminSession& s) { return s.Role == "owner" || s.Role == "admin"; }

std::string localTime(TimePoint t, const char* format) { return platform::text::format_local(t, format); }

// The secret a POST made for this page, shown once: an enrollment token
// with its fingerprint and expiry, or the installation key.
struct agentsPageSecret {
  // Either the three token fields or InstallationKey are filled, not both. Empty strings tell the
  // template that there is nothing to show.
  std::string Token, Fingerprint, Expires, InstallationKey;
};

// Chooses by the label. A token label carries data after its fixed start and is matched by prefix;
// the key label must match exactly. No secret, or some other label, leaves all fields empty.
agentsPageSecret agentsPageSecretOf(const std::optional<oneTimeSecret>& created) {
  agentsPageSecret out;
  if (created && created->Label.starts_with(kAgentSecretTokenLabel)) {
    // The label holds the fingerprint, a blank and the expiry text.
    const std::string rest = created->Label.substr(kAgentSecretTokenLabel.size());
    // Splits at the first blank only, since the expiry may contain blanks itself: "ab12 2030-01-31
    // 10:00" gives the fingerprint "ab12" and the expiry "2030-01-31 10:00".
    const size_t sp = rest.find(' ');
    out.Token = created->Secret;
    out.Fingerprint = rest.substr(0, sp);
    // Without a blank the whole rest is the fingerprint. The check is needed because npos + 1
    // wraps to 0, which would copy the fingerprint into the expiry.
    if (sp != std::string::npos) out.Expires = rest.substr(sp + 1);
  } else if (created && created->Label == kAgentSecretKeyLabel) {
    out.InstallationKey = created->Secret;
  }
  return out;
}

// The agent list with its tallies by connectivity, errors and version drift.
struct agentFleet {
  std::vector<Value> Rows;
  // An agent adds to at most one of Online, Stale and Offline. WithError is counted independently,
  // so an offline agent with failed databases appears in both.
  int64_t Online = 0, Stale = 0, Offline = 0, WithError = 0, DriftCount = 0;
  std::string ReferenceVersion;
};

// Builds the rows and tallies in one pass. The caller passes `now`, so each agent is measured
// against the same instant and the tallies agree with the rows.
agentFleet agentFleetOf(const ServerCore& core, const http::Request& r, const std::vector<authifadapter::Agent>& agents,
                        TimePoint now, bool manage) {
  agentFleet out;
  std::vector<agentDriftInput> drift;
  for (const authifadapter::Agent& a : agents) {
    const agentPill conn = agentConnectivity(a.LastSeenAt, now);
    // Needs the connectivity first, because the status pill combines it with the lifecycle. A
    // paused agent last seen two hours ago shows as paused but is still tallied as stale.
    const agentPill status = agentStatus(a.LifecycleStatus, conn);
    // Compares the untranslated labels; translation happens only when the row is built. Renaming a
    // label in agentConnectivity without changing these lines would leave its tally at zero.
    if (conn.Label == "online") ++out.Online;
    if (conn.Label == "stale") ++out.Stale;
    if (conn.Label == "offline") ++out.Offline;
    // Counts agents, not databases: one agent with three failed databases adds one.
    if (a.DBFailedCount > 0) ++out.WithError;
    drift.push_back({a.UpgradeChannel, a.Version});
    const std::string machineShort = agentMachineIDShort(a.MachineID);
    // LastSeenAt may be empty for an agent that has not reported yet; the row then shows a dash
    // and "nie" instead of a time.
    out.Rows.push_back(Value::record({
        {"ID", a.ID},
        {"Hostname", a.Name()},
        {"Version", a.Version},
        {"EngineRevision", a.EngineRevision},
        {"RunMode", a.RunMode},
        {"LifecycleStatus", a.LifecycleStatus},
        {"StatusTone", status.Tone},
        {"StatusLabel", core.tr(r, status.Label)},
        {"ConnectivityTone", conn.Tone},
        {"ConnectivityLabel", core.tr(r, conn.Label)},
        {"LastSeenAt", a.LastSeenAt ? localTime(*a.LastSeenAt, "%Y-%m-%d %H:%M") : std::string("—")},
        {"LastSeenAgo", a.LastSeenAt ? humanDurationLoc("de", now - *a.LastSeenAt) : std::string("nie")},
        {"CreatedAt", localTime(a.CreatedAt, "%Y-%m-%d")},
        {"IsOnline", conn.Label == "online"},
        {"CanManage", manage},
        {"MachineIDShort", machineShort},
        {"ConfigHash", a.ConfigHash},
        {"DBCount", a.DBCount},
        {"DBFailedCount", a.DBFailedCount},
        {"Detail", agentDetailLine(a.ID, machineShort, a.Version, a.ConfigHash, a.Hostname, a.DisplayName)},
        {"UpgradeChannel", a.UpgradeChannel},
        {"BinlogArchiveError", a.MySQLBinlogArchiveError},
    }));
  }
  // Runs after the loop because drift is judged over the whole list: the reference version is not
  // known until all agents have been collected.
  std::tie(out.DriftCount, out.ReferenceVersion) = agentVersionDrift(drift);
  return out;
}

// The fleet's rollout: the canary's target and the oldest active halt,
// whose banner names and clears its own channel.
struct agentRollout {
  std::string CanaryTarget;
  bool Halted = false;
  std::string HaltChannel, HaltReason;
};

// Reads the canary target and the halts separately. A failed halt lookup gives the same result as
// an empty list: Halted stays false and the channel and reason stay empty.
agentRollout agentRolloutOf(const authifadapter::Service& svc, const Context& ctx, const platform::id::UUID& tenant) {
  agentRollout out;
  out.CanaryTarget = svc.fleet().GetFleetUpgradeTarget(ctx, tenant, "canary");
  // The empty check protects front() below. With several active halts only the first in the list
  // reaches the page.
  if (auto halts = svc.fleet().ListActiveRollbackHalts(ctx, tenant); halts.ok() && !halts->empty()) {
    out.Halted = true;
    out.HaltChannel = halts->front().Channel;
    out.HaltReason = halts->front().HaltedReason;
  }
  return out;
}

std::vector<Value> usableEnrollmentTokens(const authifadapter::Service& svc, const Context& ctx,
                                          const platform::id::UUID& tenant) {
  std::vector<Value> out;
  // A failed lookup is logged and gives an empty list, so the rest of the agents page still
  // renders.
  if (auto t = svc.enrollment().ListUsableEnrollmentTokens(ctx, tenant); t.ok()) {
    for (const auto& tok : *t) {
      out.push_back(Value::record({
          {"ID", tok.ID},
          {"Fingerprint", tok.Fingerprint},
          {"ExpiresAt", localTime(tok.ExpiresAt, "%Y-%m-%d %H:%M")},
      }));
    }
  } else {
    log::printf("[enrollment] loadActiveTokens: %v", t.error());
  }
  return out;
}

}  // namespace

void AgentsRoutes::handleAgentsPage(http::ResponseWriter& w, http::Request& r) { renderAgentsPage(w, r); }

// Collects the one-time secret, the fleet, the rollout and the open tokens for the session's
// tenant, and renders them in a single call at the end. A failed agent list still ends in a
// rendered page, not in an error status.
void AgentsRoutes::renderAgentsPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // Taking the secret uses it up, so the next GET finds none. It is passed to the template even
  // when the agent list fails to load; otherwise it would be lost unseen.
  const agentsPageSecret secret = agentsPageSecretOf(core_.takeSecret(w, s, kAgentsListPage));
  pageChrome c =
      core_.chromeFor(w, r, "Agents", "Registrierte Backup-Agents dieser Installation verwalten.", s, "agents");
  const bool manage = canManageAgents(s);
  agentFleet fleet;
  agentRollout rollout;
  std::vector<Value> tokens;
  std::string success, error;
  // The signed-in user's organisation, never the installation's first one.
  const platform::id::UUID& tenant = s.TenantID;
  // On failure the fleet, rollout and tokens keep their empty defaults, and the load error is
  // shown instead of the feedback from the query string.
  if (auto agents = core_.svc().agents().ListAgentsHealth(r.context(), tenant); !agents.ok()) {
    log::printf("[agents] ListAgentsHealth: %v", agents.error());
    error = "Agent-Liste konnte nicht geladen werden.";
  } else {
    fleet = agentFleetOf(core_, r, *agents, core_.clock().now(), manage);
    rollout = agentRolloutOf(core_.svc(), r.context(), tenant);
    tokens = usableEnrollmentTokens(core_.svc(), r.context(), tenant);
    // Turns the query of a redirect into a message: "error=notfound", set by the detail handler,
    // becomes "Agent nicht gefunden."
    std::tie(success, error) = agentListFeedback(r.query());
  }
  const std::string baseURL = agentBaseURL(core_.cfg(), r);
  // Moving fleet.Rows leaves the counters intact, as they are separate members read further down.
  // Empty messages stay empty and do not go through the translation.
  core_.render(r, w, "agents.html",
               Value::record({
                   Field::embed(c.value()),
                   {"Agents", Value::list(std::move(fleet.Rows))},
                   {"InstallURL", baseURL + "/install-agent.sh"},
                   {"AgentBaseURL", baseURL},
                   {"EnrollmentToken", secret.Token},
                   {"TokenFingerprint", secret.Fingerprint},
                   {"TokenExpiresAt", secret.Expires},
                   {"ActiveTokens", Value::list(std::move(tokens))},
                   {"InstallationAPIKey", secret.InstallationKey},
                   {"OnlineCount", fleet.Online},
                   {"StaleCount", fleet.Stale},
                   {"OfflineCount", fleet.Offline},
                   {"WithErrorCount", fleet.WithError},
                   {"VersionDriftCount", fleet.DriftCount},
                   {"ReferenceVersion", fleet.ReferenceVersion},
                   {"CanaryTargetVersion", rollout.CanaryTarget},
                   {"RollbackHalted", rollout.Halted},
                   {"RollbackHaltChannel", rollout.HaltChannel},
                   {"RollbackHaltReason", rollout.HaltReason},
                   {"CanManage", manage},
                   {"Error", error.empty() ? std::string() : core_.tr(r, error)},
                   {"Success", success.empty() ? std::string() : core_.tr(r, success)},
                   {"TokenRevoked", r.query().get("token_revoked") == "1"},
               }));
}

// Shows one agent, or redirects to the list with a code that the list turns into a message. Only
// the agent itself is required; a missing configuration does not stop the page.
void AgentsRoutes::handleAgentDetail(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.path_param("id"));
  // Without an id there is nothing to look up, so the list opens without an error code.
  if (id.empty()) return http::redirect(w, r, "/admin/agents", 303);
  const adminSession& s = sessionFromRequest(r);
  const platform::id::UUID& tenant = s.TenantID;
  // The tenant is part of the lookup, so another organisation's agent comes back as not found. The
  // result has two layers: an error means the read failed, an empty optional means there is no
  // such agent.
  auto found = core_.svc().agents().GetAgent(r.context(), id, tenant);
  if (!found.ok()) {
    log::printf("[agents] GetAgent(%s): %v", id, found.error());
    // A different code from the one below, so that a failed read is not reported as a missing
    // agent.
    return http::redirect(w, r, "/admin/agents?error=detail", 303);
  }
  // Refers into `found`, which must therefore stay alive and unmoved until the page is rendered.
  const std::optional<authifadapter::Agent>& a = *found;
  if (!a) return http::redirect(w, r, "/admin/agents?error=notfound", 303);

  pageChrome c = core_.chromeFor(w, r, a->Name(), "Agent-Detail", s, "agents");
  const std::string locale = localeFromContext(r);
  const TimePoint now = core_.clock().now();
  const agentPill conn = agentConnectivity(a->LastSeenAt, now);
  const agentPill status = agentStatus(a->LifecycleStatus, conn);
  std::vector<Value> issues;
  // The label follows the request's language, while the message is shown as the agent reported it.
  // A code without a label of its own appears as it is, like "odd" in the tests.
  for (const authifadapter::HealthIssue& h : a->Health) {
    issues.push_back(Value::record({{"Label", healthCodeLabel(locale, h.Code)}, {"Message", h.Message}}));
  }
  // Starts from the raw value, so a status not listed below still shows something. The German
  // words are translated when the record is built.
  std::string lifecycleLabel = a->LifecycleStatus;
  if (a->LifecycleStatus == "active") lifecycleLabel = "aktiv";
  if (a->LifecycleStatus == "paused") lifecycleLabel = "pausiert";
  if (a->LifecycleStatus == "decommissioned") lifecycleLabel = "stillgelegt";
  // An empty or unlisted run mode shows as a dash; the raw value goes to the template beside it as
  // RunMode.
  std::string runModeLabel = "—";
  if (a->RunMode == "daemon") runModeLabel = "Daemon";
  if (a->RunMode == "once") runModeLabel = "Once";

  authifadapter::AgentConfig cfg;
  // A failed read is logged and leaves cfg at its defaults, so the page opens as if nothing were
  // configured.
  if (auto got = core_.svc().agents().GetAgentConfig(r.context(), id, tenant); got.ok()) {
    cfg = std::move(*got);
  } else {
    log::printf("[agents] GetAgentConfig(%s): %v", id, got.error());
  }
  // Zero and empty mean unset. ParallelJobs 2 with Compression "gzip" gives true; a configuration
  // whose fields are all zero or empty gives false, the same as none.
  const bool hasConfig = !cfg.Profile.empty() || cfg.Cores != 0 || cfg.ParallelJobs != 0 || !cfg.Compression.empty() ||
                         cfg.CompressionLevel != 0;
  const std::string machineShort = a->MachineID.empty() ? "—" : agentMachineIDShort(a->MachineID);
  // The codes come from the address and may be anything: an unlisted error such as "bogus" gives a
  // general message.
  auto [success, error] = agentDetailFeedback(r.query().get("success"), r.query().get("error"));
  const bool manage = canManageAgents(s);
  // Raw values and their display labels go in side by side. An agent that reported no discovery
  // count shows a dash, while a reported zero shows as 0.
  core_.render(
      r, w, "agent_detail.html",
      Value::record({
          Field::embed(c.value()),
          {"Agent",
           Value::record({
               {"ID", a->ID},
               {"Hostname", a->Hostname},
               {"Name", a->Name()},
               {"DisplayName", a->DisplayName},
               {"MachineIDShort", machineShort},
               {"Version", a->Version},
               {"EngineRevision", a->EngineRevision.empty() ? std::string("—") : a->EngineRevision},
               {"RunMode", a->RunMode},
               {"RunModeLabel", runModeLabel},
               {"LifecycleStatus", a->LifecycleStatus},
               {"LifecycleLabel", core_.tr(r, lifecycleLabel)},
               {"StatusTone", status.Tone},
               {"StatusLabel", core_.tr(r, status.Label)},
               {"ConnectivityTone", conn.Tone},
               {"ConnectivityLabel", core_.tr(r, conn.Label)},
               {"LastSeenAt", a->LastSeenAt ? localTime(*a->LastSeenAt, "%Y-%m-%d %H:%M:%S") : std::string("—")},
               {"LastSeenAgo", a->LastSeenAt ? humanDurationLoc("de", now - *a->LastSeenAt) : std::string("nie")},
               {"CreatedAt", localTime(a->CreatedAt, "%Y-%m-%d")},
               {"CreatedAtFull", localTime(a->CreatedAt, "%Y-%m-%d %H:%M:%S")},
               {"DiscoveredCountLabel", a->DiscoveredCount ? std::to_string(*a->DiscoveredCount) : std::string("—")},
               {"DiscoveryError", a->DiscoveryError},
               {"BinlogArchiveError", a->MySQLBinlogArchiveError},
               {"UpgradeChannel", a->UpgradeChannel},
               {"HealthIssues", Value::list(std::move(issues))},
           })},
          {"BackHref", "/admin/agents"},
          {"CanManage", manage},
          {"CanRename", canRenameAgents(s)},
          {"Config", Value::record({
                         {"Profile", cfg.Profile},
                         {"Cores", cfg.Cores},
                         {"ParallelJobs", cfg.ParallelJobs},
                         {"Compression", cfg.Compression},
                         {"CompressionLevel", cfg.CompressionLevel},
                         {"HasConfig", hasConfig},
                     })},
          {"Success", success.empty() ? std::string() : core_.tr(r, success)},
          {"Error", error.empty() ? std::string() : core_.tr(r, error)},
      }));
}

}  // namespace pellomar::api
