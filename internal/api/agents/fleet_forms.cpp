// The list's forms for joining hosts and steering upgrades: enrollment
// tokens, the installation key, an agent's upgrade channel, a channel's
// target version and a halted rollout.
#include <nlohmann/json.hpp>

#include "internal/api/agents/agents_routes.hpp"
#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/enrollment_token.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/enrollment_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

namespace {

// The installation key: this prefix and kKeyRandomBytes in lowercase hex.
constexpr std::string_view kInstallationKeyPrefix = "plm-install-";

// A plain substring test: "text/html, application/json;q=0.9" counts as asking for JSON, since
// neither order nor q weights are looked at.
bool acceptsJSON(const http::Request& r) { return r.header("Accept").find("application/json") != std::string::npos; }

}  // namespace

// An empty result ends the handler with nothing written here, so createEnrollmentToken has to
// answer its own failures through w. A caller that asks for JSON gets the token in the body; a
// form post gets it through showSecretOnce, which keeps the secret out of the URL.
void AgentsRoutes::handleCreateEnrollmentToken(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::optional<newEnrollmentToken> t = createEnrollmentToken(core_, w, r, s, "[enrollment]");
  if (!t) return;
  if (acceptsJSON(r)) {
    platform::json::Writer j;
    j.begin_object();
    j.field("token", t->Token);
    j.field("fingerprint", t->Fingerprint);
    // The nanosecond form keeps the fraction of a second: an expiry at 10:37:00.25 is answered
    // with .25, where the text for the page below stops at the minute.
    j.field("expires_at", platform::text::format_rfc3339_nano_local(t->ExpiresAt));
    j.end_object();
    return writeAgentJSON(w, 200, j.take());
  }
  core_.showSecretOnce(w, r, s, kAgentsListPage,
                       {t->Token, std::string(kAgentSecretTokenLabel) + t->Fingerprint + " " +
                                      platform::text::format_local(t->ExpiresAt, "%Y-%m-%d %H:%M")});
}

// Takes a token by its id, not by its secret. A missing id and one that is no UUID get separate
// 400 answers before the store is asked, so the 404 below speaks of well-formed ids alone.
void AgentsRoutes::handleRevokeEnrollmentToken(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.form_value("token_id");
  if (id.empty()) return http::write_text(w, 400, core_.tr(r, "Token-ID fehlt."));
  const adminSession& s = sessionFromRequest(r);
  auto token = platform::id::UUID::parse_any_form(id);
  if (!token.ok()) return http::write_text(w, 400, core_.tr(r, "Ungültige Token-ID."));
  auto revoked =
      core_.svc().enrollment().RevokeEnrollmentToken(r.context(), s.TenantID, token->str(), enrollmentActorName(s));
  if (!revoked.ok()) {
    log::printf("[enrollment] revoke UPDATE: %v", revoked.error());
    return http::write_text(w, 500, core_.tr(r, "Token-Zurückziehung fehlgeschlagen."));
  }
  // The count of changed rows decides: an unknown id, a used token and one already revoked all
  // give zero and share the 404. Revoking a token twice therefore answers 303, then 404, with one
  // audit entry.
  if (*revoked == 0) {
    return http::write_text(w, 404, core_.tr(r, "Token nicht gefunden oder bereits verbraucht/zurückgezogen."));
  }
  core_.auditAdmin(r, "enrollment_token.revoked", {{"token_id", id}}, s);
  http::redirect(w, r, "/admin/agents?token_revoked=1", 303);
}

// Makes the key, stores its hash, audits, and only then shows it. Each failure returns before the
// key is in an answer, so nobody is handed a key whose hash was not stored.
void AgentsRoutes::handleGenerateInstallationAPIKey(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto raw = platform::crypto::random_hex(kKeyRandomBytes, core_.random());
  if (!raw.ok()) {
    log::printf("[installation-apikey] rand.Read: %v", raw.error());
    return writeAgentError(w, 500, "key generation failed");
  }
  const std::string key = std::string(kInstallationKeyPrefix) + *raw;
  const std::string prefix = key.substr(0, 8);
  // The store is given the SHA-256 of the whole key, prefix text included, so a later check has to
  // hash the key exactly as it is shown.
  if (Status st = core_.svc().agents().SetInstallationAPIKey(r.context(), s.TenantID, platform::crypto::sha256_hex(key),
                                                             prefix);
      !st.ok()) {
    log::printf("[installation-apikey] UPDATE: %v", st.error());
    return writeAgentError(w, 500, "key storage failed");
  }
  core_.auditAdmin(r, "installation_apikey.created", {{"prefix", prefix}}, s);
  if (acceptsJSON(r)) {
    platform::json::Writer j;
    j.begin_object();
    j.field("api_key", key);
    j.field("prefix", prefix);
    j.field("warning", "Dieser Key wird nur einmal angezeigt. Sicher aufbewahren.");
    j.end_object();
    return writeAgentJSON(w, 200, j.take());
  }
  core_.showSecretOnce(w, r, s, kAgentsListPage, {key, std::string(kAgentSecretKeyLabel)});
}

// The channel is checked here for being present and no more; the store refuses one it does not
// know, such as "beta", and an unknown agent too. Both come back as error=channel.
void AgentsRoutes::handleAgentSetChannel(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.form_value("agent_id");
  const std::string channel = r.form_value("channel");
  if (id.empty() || channel.empty()) return http::write_text(w, 400, core_.tr(r, "Ungültige Anfrage."));
  const adminSession& s = sessionFromRequest(r);
  if (Status st = core_.svc().fleet().SetAgentUpgradeChannel(r.context(), s.TenantID, id, channel); !st.ok()) {
    log::printf("[fleet] SetAgentUpgradeChannel(%s, %s): %v", id, channel, st.error());
    return http::redirect(w, r, agentRedirectTarget(r, id, "error=channel"), 303);
  }
  core_.auditAdmin(r, "agents.channel", {{"agent_id", id}, {"channel", channel}}, s);
  http::redirect(w, r, agentRedirectTarget(r, id, "success=channel"), 303);
}

void AgentsRoutes::handleFleetPromote(http::ResponseWriter& w, http::Request& r) {
  const std::string channel = r.form_value("channel");
  if (channel.empty()) return http::write_text(w, 400, core_.tr(r, "Ungültige Anfrage."));
  // Stored as typed: the version is the one the operator means.
  const std::string version = r.form_value("target_version");
  const adminSession& s = sessionFromRequest(r);
  if (Status st = core_.svc().fleet().SetFleetUpgradeTarget(r.context(), s.TenantID, channel, version, s.Email);
      !st.ok()) {
    log::printf("[fleet] SetFleetUpgradeTarget(%s, %s): %v", channel, version, st.error());
    return http::redirect(w, r, "/admin/agents?error=promote", 303);
  }
  // An empty target version is a valid request that clears the channel's target, and the trail
  // tells the two apart by action name. The redirect does not: both end at success=promoted.
  core_.auditAdmin(r, version.empty() ? "fleet.unpromote" : "fleet.promote",
                   {{"channel", channel}, {"target_version", version}}, s);
  http::redirect(w, r, "/admin/agents?success=promoted", 303);
}

void AgentsRoutes::handleFleetClearHalt(http::ResponseWriter& w, http::Request& r) {
  const std::string channel = r.form_value("channel");
  if (channel.empty()) return http::write_text(w, 400, core_.tr(r, "Ungültige Anfrage."));
  const adminSession& s = sessionFromRequest(r);
  // Clearing a channel that has no halt is an error from the store and ends at error=clear-halt,
  // without an audit entry.
  if (Status st = core_.svc().fleet().ClearRolloutHalt(r.context(), s.TenantID, channel, s.Email); !st.ok()) {
    log::printf("[fleet] ClearRolloutHalt(%s): %v", channel, st.error());
    return http::redirect(w, r, "/admin/agents?error=clear-halt", 303);
  }
  core_.auditAdmin(r, "fleet.clear-halt", {{"channel", channel}}, s);
  http::redirect(w, r, "/admin/agents?success=halt-cleared", 303);
}

}  // namespace pellomar::api
