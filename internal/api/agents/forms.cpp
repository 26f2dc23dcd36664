// The forms of one agent: pause, resume, decommission, delete, rename,
// configuration and key reset.
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/api/agents/agents_routes.hpp"
#include "internal/api/core/artifact_cleanup.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

// The number of characters of a UTF-8 text (bytes that start one).
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  // A continuation byte has the top bits 10, so the mask gives 0x80 and the comparison adds 0. "ä"
  // is the bytes C3 A4: C3 adds 1 and A4 adds 0, which makes one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Goes through encodeAgentConfig so that the audit entry has the encoder's shape: a config without
// cores has no "cores" key here. Parsing the text again nests it in the entry as an object, not as
// a quoted string.
nlohmann::json storedConfig(const authifadapter::AgentConfig& c) {
  return nlohmann::json::parse(authifadapter::encodeAgentConfig(c));
}

}  // namespace

// On nullopt the answer has already been written, so the caller must return without touching w.
// The role comes first: an operator who sends no agent_id to an owners-and-admins form gets 403,
// not 400.
std::optional<std::string> AgentsRoutes::formAgentID(http::ResponseWriter& w, http::Request& r, bool ownersAndAdmins) {
  if (const adminSession& s = sessionFromRequest(r); ownersAndAdmins && s.Role != "owner" && s.Role != "admin") {
    http::write_text(w, 403, core_.tr(r, "Keine Berechtigung für diese Aktion."));
    return std::nullopt;
  }
  std::string id = r.form_value("agent_id");
  if (id.empty()) {
    http::write_text(w, 400, core_.tr(r, "Ungültige Anfrage."));
    return std::nullopt;
  }
  return id;
}

// In agentLifecycleAction the target word is the state to store, the status in the audit entry and
// the value in the query, so pausing ends at success=paused. Changing a word here changes all
// three.
void AgentsRoutes::handleAgentPause(http::ResponseWriter& w, http::Request& r) { agentLifecycleAction(w, r, "paused"); }
void AgentsRoutes::handleAgentResume(http::ResponseWriter& w, http::Request& r) {
  agentLifecycleAction(w, r, "active");
}
void AgentsRoutes::handleAgentDecommission(http::ResponseWriter& w, http::Request& r) {
  agentLifecycleAction(w, r, "decommissioned");
}

void AgentsRoutes::agentLifecycleAction(http::ResponseWriter& w, http::Request& r, std::string_view target) {
  const std::optional<std::string> id = formAgentID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // The present state is not looked at here, so a decommissioned agent can be resumed to active.
  // An id the store does not find fails and ends at error=lifecycle.
  if (Status st = core_.svc().agents().SetAgentLifecycle(r.context(), *id, target, s.TenantID); !st.ok()) {
    log::printf("[agents] SetAgentLifecycle(%s, %s): %v", *id, target, st.error());
    return http::redirect(w, r, agentRedirectTarget(r, *id, "error=lifecycle"), 303);
  }
  core_.auditAdmin(r, "agents.lifecycle", {{"agent_id", *id}, {"status", target}}, s);
  http::redirect(w, r, agentRedirectTarget(r, *id, "success=" + std::string(target)), 303);
}

void AgentsRoutes::handleAgentDelete(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> id = formAgentID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // The rows go first, in one transaction; the artifacts they named are
  // removed only then, so a deletion that fails leaves every backup
  // restorable. What a failed removal leaves behind is an unreferenced
  // file, which the orphan sweep finds.
  auto refs = core_.svc().agents().DeleteAgent(r.context(), *id, s.TenantID);
  if (!refs.ok()) {
    log::printf("[agents] DeleteAgent: %v", refs.error());
    // A legal hold has its own query value because the list page explains it in its own words;
    // other failures, an already deleted agent among them, share error=delete. The redirects name
    // the list because the agent's own page has nothing to show after success.
    if (is(refs.error(), authifadapter::ErrAgentDatabaseOnLegalHold)) {
      return http::redirect(w, r, "/admin/agents?error=delete_legal_hold", 303);
    }
    return http::redirect(w, r, "/admin/agents?error=delete", 303);
  }
  // The rows are already gone at this point, so a shortfall is logged and the request still
  // succeeds: with three refs and two files removed, the log says 2 of 3 and the audit entry and
  // redirect follow as usual.
  const int64_t removed = removeBackupArtifacts(core_, r.context(), s.TenantID, *refs);
  if (removed < static_cast<int64_t>(refs->size())) {
    log::printf("[agents] DeleteAgent(%s): %d of %d artifacts removed; the orphan sweep takes the rest", *id, removed,
                static_cast<int64_t>(refs->size()));
  }
  core_.auditAdmin(r, "agents.delete", {{"agent_id", *id}}, s);
  http::redirect(w, r, "/admin/agents?deleted=1", 303);
}

void AgentsRoutes::handleAgentRename(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> agentID = formAgentID(w, r, true);
  if (!agentID) return;
  const std::string& id = *agentID;
  const adminSession& s = sessionFromRequest(r);
  // Trimming comes before counting, so blanks around the name do not use up the limit, and a name
  // of blanks alone becomes empty, which takes the display name away.
  const std::string name(platform::text::trim_ascii_space(r.form_value("display_name")));
  // The limit counts characters, not bytes: 128 times "ä" is 256 bytes and passes, and one more
  // letter is refused.
  if (utf8Length(name) > kAgentDisplayNameMax) {
    return http::redirect(w, r, agentRedirectTarget(r, id, "error=rename"), 303);
  }
  // The old name is only the audit entry's; a failed read of it must not
  // rename without the trail saying what the name was.
  auto before = core_.svc().agents().GetAgent(r.context(), id, s.TenantID);
  if (!before.ok()) {
    log::printf("[agents] GetAgent(%s): %v", id, before.error());
    return http::redirect(w, r, agentRedirectTarget(r, id, "error=rename"), 303);
  }
  if (Status st = core_.svc().agents().SetAgentDisplayName(r.context(), id, name, s.TenantID); !st.ok()) {
    log::printf("[agents] SetAgentDisplayName(%s): %v", id, st.error());
    return http::redirect(w, r, agentRedirectTarget(r, id, "error=rename"), 303);
  }
  nlohmann::json details = {{"agent_id", id}, {"display_name", name}};
  // The read can succeed and still hold no agent; the old name is then left out instead of being
  // read through an empty value.
  if (*before) details["display_name_old"] = (*before)->DisplayName;
  core_.auditAdmin(r, "agents.rename", details, s);
  http::redirect(w, r, agentRedirectTarget(r, id, "success=renamed"), 303);
}

void AgentsRoutes::handleAgentConfigSave(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> id = formAgentID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  const std::string detail = "/admin/agents/" + *id;
  authifadapter::AgentConfig next;
  next.Profile = r.form_value("profile");
  next.Compression = r.form_value("compression");
  // Each row ties a form field to its error query and to the member it fills. The loop stops at
  // the first bad number in this order, so cores=2 with parallel_jobs=x ends at config_parallel
  // with nothing stored.
  const struct {
    const char* field;
    const char* error;
    int64_t* into;
  } numbers[] = {
      {"cores", "?error=config_cores", &next.Cores},
      {"parallel_jobs", "?error=config_parallel", &next.ParallelJobs},
      {"compression_level", "?error=config_complevel", &next.CompressionLevel},
  };
  for (const auto& n : numbers) {
    // An empty field is accepted and leaves the number unset, while "abc" or "1.5" is refused. A
    // number that parses but is out of range, such as 300 cores, gets past this and is refused by
    // SetAgentConfig.
    const std::optional<int64_t> v = agentConfigInt(r.form_value(n.field));
    if (!v) return http::redirect(w, r, detail + n.error, 303);
    *n.into = *v;
  }
  // WAL archiving and its targets belong to the point-in-time pages; this
  // form passes them on as they are.
  authifadapter::AgentConfig old;
  if (auto got = core_.svc().agents().GetAgentConfig(r.context(), *id, s.TenantID); got.ok()) old = std::move(*got);
  next.WALArchive = old.WALArchive;
  next.PITRTargets = old.PITRTargets;
  if (Status st = core_.svc().agents().SetAgentConfig(r.context(), *id, s.TenantID, next); !st.ok()) {
    log::printf("[agent-config] SetAgentConfig(%s): %v", *id, st.error());
    return http::redirect(w, r, detail + "?error=config_save", 303);
  }
  core_.auditAdmin(r, "agent.config.update",
                   {{"agent_id", *id}, {"config_old", storedConfig(old)}, {"config_new", storedConfig(next)}}, s);
  http::redirect(w, r, detail + "?success=config_saved", 303);
}

void AgentsRoutes::handleAgentResetKey(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> agentID = formAgentID(w, r, true);
  if (!agentID) return;
  const std::string& id = *agentID;
  const adminSession& s = sessionFromRequest(r);
  // The reset clears the stored key hash and its confirmation time; no new key is made or shown
  // here.
  if (Status st = core_.svc().agents().ResetAgentKey(r.context(), id, s.TenantID); !st.ok()) {
    log::printf("[agents] ResetAgentKey(%s): %v", id, st.error());
    return http::redirect(w, r, agentRedirectTarget(r, id, "error=key_reset"), 303);
  }
  core_.auditAdmin(r, "agents.key_reset", {{"agent_id", id}}, s);
  http::redirect(w, r, agentRedirectTarget(r, id, "success=key_reset"), 303);
}

}  // namespace pellomar::api
