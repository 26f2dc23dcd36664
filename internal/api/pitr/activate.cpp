// Switching point-in-time recovery on for a database: the archive switch
// and the engine's target in its agent's configuration (archive first),
// then the first base backup; the page's archive switch and its request
// for a new base backup. Only the two archive keys of the configuration
// are ever written, in one statement, so nothing an operator set on the
// agent is lost on the way.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// An agent that has not reported for longer is not trusted to pick the
// change up soon.
constexpr Duration kActivateFreshness = std::chrono::seconds(300);
// The API's wording, as it names the JSON field to send. The page does not use this text: it
// redirects with the code pitr_target_replace and takes the answer from the confirm_replace_target
// form field.
constexpr std::string_view kTargetReplaceAPI =
    "Der Agent archiviert bereits eine andere Datenbank dieser Engine; mit \"replace_target\": true ersetzen.";

// Carries no query string, because the callers append "?error=..." or "?success=..." themselves.
std::string pitrPage(const UUID& db) { return "/admin/databases/" + db.str() + "/pitr"; }

// The words of each refusal; its status is the feature's for the
// sentinel's code (restoreRequestStatus).
struct activateErrorInfo {
  // Matched with is(), so an entry stands for the sentinel and not for one particular message
  // text.
  const platform::base::Sentinel* err;
  // Goes into the page's redirect as the error parameter; the API answer leaves it out and sends
  // the message instead.
  std::string_view code;
  std::string_view message;
};
// The common wording for internal failures. The cause goes to the log and the caller learns only
// that the activation failed; the API also uses it for an error the table does not know.
constexpr std::string_view kActivateFailed = "PITR-Aktivierung fehlgeschlagen.";
const activateErrorInfo kActivateErrors[] = {
    {&errPITRActivateNoAgent, "wal_no_agent", "Für diese Datenbank ist kein Agent zugeordnet."},
    {&errPITRActivateAgentOffline, "pitr_agent_offline", "Agent nicht erreichbar."},
    {&errPITRActivateAgentStale, "pitr_agent_stale", "Agent hat sich zuletzt nicht frisch gemeldet."},
    {&errPITRActivateWALSave, "pitr_wal_save", kActivateFailed},
    {&errPITRActivateAgentLookup, "pitr_activate_failed", kActivateFailed},
    {&errPITRActivateBasebackupCheck, "pitr_bb_check", kActivateFailed},
    {&errPITRActivateBasebackupActive, "pitr_bb_active", "Für diese Datenbank läuft bereits ein PITR-Basebackup."},
    {&errPITRActivateBasebackupCreate, "pitr_bb_create", kActivateFailed},
    {&errPITRActivateUnsupportedEngine, "pitr_engine_unsupported",
     "PITR-Aktivierung wird für diese Engine nicht unterstützt."},
    {&errPITRActivateTargetTaken, "pitr_target_replace", kTargetReplaceAPI},
};

// Returns nullptr for an error without an entry, and each caller brings its own fallback:
// activateErrRedirectCode a general code, the API handler a 500.
const activateErrorInfo* activateErrorOf(const Error& err) {
  for (const activateErrorInfo& e : kActivateErrors) {
    if (is(err, *e.err)) return &e;
  }
  return nullptr;
}

// The new job of `store` (PostgreSQL's or MySQL's base-backup queue,
// `engine` naming the latter in the log) unless one is active.
template <class Store>
Result<std::string> queueFirstBasebackup(const Context& ctx, const Store& store,
                                         const platform::base::Sentinel& activeErr, std::string_view engine,
                                         const UUID& tenant, const UUID& db) {
  // Keeps the log text tidy for both engines: an empty engine gives "HasActiveJob(...)" and
  // "Create basebackup(...)", while "mysql" gives "HasActiveJob mysql(...)" and "Create mysql
  // basebackup(...)".
  const std::string sep = engine.empty() ? "" : " ";
  auto active = store.HasActiveJob(ctx, tenant, db);
  if (!active.ok()) {
    log::printf("[pitr-activate] HasActiveJob%s(%s): %v", sep + std::string(engine), db.str(), active.error());
    // The cause is logged here because only the sentinel travels on; whoever receives it can no
    // longer tell what the store reported.
    return Error(errPITRActivateBasebackupCheck);
  }
  if (*active) return Error(errPITRActivateBasebackupActive);
  auto job = store.Create(ctx, tenant, db);
  if (!job.ok()) {
    // Another request can queue a job between the check above and this insert. The store then
    // reports activeErr, and the caller gets the same refusal as if the check had seen the job.
    if (is(job.error(), activeErr)) return Error(errPITRActivateBasebackupActive);
    log::printf("[pitr-activate] Create %sbasebackup(%s): %v", std::string(engine) + sep, db.str(), job.error());
    return Error(errPITRActivateBasebackupCreate);
  }
  return job->ID.str();
}

}  // namespace

// The page's counterpart to the API's message lookup. An error without a table entry still gives a
// code, so the redirect always carries one.
std::string_view activateErrRedirectCode(const Error& err) {
  const activateErrorInfo* e = activateErrorOf(err);
  return e ? e->code : "pitr_activate_failed";
}

// Accepts exactly these three spellings after trimming and is case-sensitive: " on " switches on,
// while "ON", "yes" and an empty value mean off.
bool walToggleOn(std::string_view value) {
  const std::string_view v = platform::text::trim_ascii_space(value);
  return v == "on" || v == "true" || v == "1";
}

// MariaDB and MySQL share one key, so an agent has a single target for both. Code that reads the
// targets must map the engine the same way, as pitrWALArchiveView does.
std::string pitrEngineKey(std::string_view engine) {
  if (engine == "mariadb") return "mysql";
  return std::string(engine);
}

// Shared by the page and the API, which differ only in how they ask for replaceTarget and how they
// word a refusal. The order is fixed: engine check, settings, agent freshness, base backup. Errors
// after the settings write leave the settings in place. Scope is not checked here; both handlers
// call scopeCoversAgent first.
Result<pitrActivateResult> PITRRoutes::activatePITR(const Context& ctx, const UUID& tenant,
                                                    const authifadapter::DatabaseRow& db, bool replaceTarget) {
  // Without an agent there is no configuration to write to, so this comes before everything else.
  if (db.AgentID.empty()) return Error(errPITRActivateNoAgent);
  // An engine without an archive is refused before anything is written:
  // an activation either leaves its settings and its first base backup,
  // or nothing that a second attempt would have to undo.
  const bool pg = db.Engine == "postgresql", mysql = db.Engine == "mysql" || db.Engine == "mariadb";
  if (!pg && !mysql) return Error(errPITRActivateUnsupportedEngine);
  // Pairs the engine key with this database. A MariaDB database is therefore stored under "mysql"
  // with its own id.
  const authifadapter::AgentStore::PITRTarget target{pitrEngineKey(db.Engine), db.ID.str()};
  if (Status st = core_.svc().agents().SetAgentPITRSettings(ctx, db.AgentID, tenant, true, target, replaceTarget);
      !st.ok()) {
    // A taken target is an ordinary answer that the caller can resolve by confirming the
    // replacement, so it is not logged as a failure.
    if (is(st.error(), authifadapter::ErrPITRTargetTaken)) return Error(errPITRActivateTargetTaken);
    log::printf("[pitr-activate] SetAgentPITRSettings(%s): %v", db.AgentID, st.error());
    return Error(errPITRActivateWALSave);
  }
  // The settings stay even when the agent is not fresh: it takes them
  // with its next heartbeat.
  auto found = core_.svc().agents().GetAgent(ctx, db.AgentID, tenant);
  // A failed lookup and an agent that does not exist are kept apart: this one is an internal
  // error, the next is reported as an unreachable agent.
  if (!found.ok()) {
    log::printf("[pitr-activate] GetAgent(%s): %v", db.AgentID, found.error());
    return Error(errPITRActivateAgentLookup);
  }
  const std::optional<authifadapter::Agent>& agent = *found;
  if (!agent) {
    log::printf("[pitr-activate] GetAgent(%s): %v", db.AgentID, "no agent");
    return Error(errPITRActivateAgentOffline);
  }
  // An agent that has never reported counts as stale too. The limit itself still passes: last seen
  // exactly 300 seconds ago is accepted, 301 seconds ago is refused.
  if (!agent->LastSeenAt || core_.clock().now() - *agent->LastSeenAt > kActivateFreshness) {
    return Error(errPITRActivateAgentStale);
  }
  // A retry after a stale agent or a failed insert writes the same
  // settings again and queues the job that is still missing.
  auto job =
      pg ? queueFirstBasebackup(ctx, basebackups_.store(), pitr::ErrBasebackupActive, "", tenant, db.ID)
         : queueFirstBasebackup(ctx, mysqlBasebackups_, mysqlpitr::ErrMySQLBasebackupActive, "mysql", tenant, db.ID);
  // The settings are already written at this point. An active job also ends here as a refusal,
  // although archiving has been switched on by then.
  if (!job.ok()) return job.error();
  // The status is "enabling" because only the configuration and the queue entry exist so far; the
  // agent still has to pick up the one and the base backup still has to run.
  return pitrActivateResult{.Status = "enabling", .BasebackupJobID = *std::move(job)};
}

// Gathers what the page shows from two separate reads. Toggle comes from the agent's
// configuration, Enabled and the errors from the agent's own record, so the two sides can differ
// for a while after a change.
PITRRoutes::walArchiveView PITRRoutes::pitrWALArchiveView(const Context& ctx, const UUID& tenant,
                                                          const authifadapter::DatabaseRow& db) {
  walArchiveView v;
  // Without an agent the view keeps its defaults.
  if (db.AgentID.empty()) return v;
  bool archivesThis = false;
  if (auto c = core_.svc().agents().GetAgentConfig(ctx, db.AgentID, tenant); c.ok()) {
    // An unset switch counts as off. If the configuration cannot be read, Toggle and archivesThis
    // keep their defaults and the page is still built.
    v.Toggle = c->WALArchive.value_or(false);
    // The literal key matches pitrEngineKey, which puts MariaDB under "mysql" as well.
    const auto target = c->PITRTargets.find("mysql");
    archivesThis =
        pitrEngineKey(db.Engine) == "mysql" && target != c->PITRTargets.end() && target->second == db.ID.str();
  }
  if (auto a = core_.svc().agents().GetAgent(ctx, db.AgentID, tenant); !a.ok()) {
    log::printf("[pitr] GetAgent(%s): %v", db.AgentID, a.error());
  } else if (*a) {
    v.Enabled = (*a)->WALArchiveEnabled;
    v.Error = (*a)->WALArchiveError;
    // The binlog error belongs to the agent's one MySQL target. It is shown only when that target
    // is this database; otherwise the page would report another database's trouble.
    if (archivesThis) v.BinlogError = (*a)->MySQLBinlogArchiveError;
  }
  return v;
}

Result<std::vector<pitrSiblingDB>> PITRRoutes::loadAgentSiblingPGDatabases(const Context& ctx, std::string_view agentID,
                                                                           const UUID& tenant, const UUID& database) {
  // Returns the store's error unchanged; the callers decide whether to log it and what a failed
  // lookup means for them.
  PLM_ASSIGN_OR_RETURN(std::vector<pitr::SiblingDatabase> rows,
                       activation_.AgentSiblingPGDatabases(ctx, agentID, tenant, database));
  std::vector<pitrSiblingDB> out;
  out.reserve(rows.size());
  for (pitr::SiblingDatabase& row : rows) out.push_back({row.ID.str(), std::move(row.Name), std::move(row.Engine)});
  return out;
}

// A failed lookup gives an empty string and is not logged, so the caller cannot tell it from a
// status that is itself empty.
std::string PITRRoutes::latestPITRBasebackupStatus(const Context& ctx, std::string_view engine, const UUID& tenant,
                                                   const UUID& database) {
  auto s = activation_.LatestBasebackupStatus(ctx, engine, tenant, database);
  return s.ok() ? *s : "";
}

// Archiving is switched per agent, so a caller limited to some databases must be allowed each
// PostgreSQL sibling it would affect. If the agent serves A, B and C and the scope covers A and B,
// a change asked for through A is refused. Global scopes, other engines and databases without an
// agent pass at once.
bool PITRRoutes::scopeCoversAgent(const http::Request& r, const UUID& tenant, const authifadapter::DatabaseRow& db) {
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "pitr");
  if (scope.Global || db.Engine != "postgresql" || db.AgentID.empty()) return true;
  auto list = loadAgentSiblingPGDatabases(r.context(), db.AgentID, tenant, db.ID);
  if (!list.ok()) {
    log::printf("[pitr] loadAgentSiblingPGDatabases(%s): %v", db.AgentID, list.error());
    // If the siblings cannot be listed the answer is no, because the scope cannot be compared with
    // databases nobody knows.
    return false;
  }
  // With no siblings all_of is true, so a limited scope is enough for an agent that serves this
  // database alone.
  return std::all_of(list->begin(), list->end(),
                     [&](const pitrSiblingDB& sib) { return scope.allows(UUID::parse(sib.ID).value_or(UUID())); });
}

// The form behind the page. Each outcome is a 303 redirect, so the browser loads the next page
// with GET and a reload does not send the form again.
void PITRRoutes::handlePITRActivate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  // Whatever the reason for the failed load, the visitor sees "notfound", and no database id is
  // echoed back.
  if (!db.ok()) return http::redirect(w, r, "/admin/databases?error=notfound", 303);
  const std::string page = pitrPage(db->ID);
  if (!scopeCoversAgent(r, s.TenantID, *db)) return http::redirect(w, r, page + "?error=pitr_scope_agent", 303);
  const bool pg = db->Engine == "postgresql";
  // Used twice: before the activation to decide whether a confirmation is needed, and afterwards
  // to list the affected databases in the audit entry. Other engines give an empty list, as their
  // target is a single database.
  auto siblings = [&]() -> std::vector<pitrSiblingDB> {
    if (!pg) return {};
    auto list = loadAgentSiblingPGDatabases(ctx, db->AgentID, s.TenantID, db->ID);
    if (!list.ok()) {
      log::printf("[pitr-activate] loadAgentSiblingPGDatabases(%s): %v", db->AgentID, list.error());
      return {};
    }
    return *std::move(list);
  };
  // Archiving is one switch per agent: every PostgreSQL database it serves
  // is archived from now on, which the operator confirms.
  if (!siblings().empty() && r.form_value("confirm_agent_scope") != "on") {
    // activate=1 goes along with the two refusals that a confirmation resolves, this one and the
    // taken target below; the other errors are sent without it.
    return http::redirect(w, r, page + "?error=pitr_confirm_required&activate=1", 303);
  }
  auto res = activatePITR(ctx, s.TenantID, *db, r.form_value("confirm_replace_target") == "on");
  if (!res.ok()) {
    // The table holds the same code for this error; the branch exists only to add activate=1.
    if (is(res.error(), errPITRActivateTargetTaken)) {
      return http::redirect(w, r, page + "?error=pitr_target_replace&activate=1", 303);
    }
    return http::redirect(w, r, page + "?error=" + std::string(activateErrRedirectCode(res.error())), 303);
  }
  // Starts with the database itself; PostgreSQL siblings follow, while for MySQL and MariaDB it
  // stays the only entry.
  nlohmann::json affected = nlohmann::json::array({db->ID.str()});
  for (const pitrSiblingDB& sib : siblings()) affected.push_back(sib.ID);
  // Reached only after a successful activation, so refused attempts leave no entry from here.
  core_.auditAdmin(r, "pitr.activate",
                   {{"database_id", db->ID.str()},
                    {"agent_id", db->AgentID},
                    {"engine", db->Engine},
                    {"basebackup_job_id", res->BasebackupJobID},
                    {"affected_database_ids", affected}},
                   s);
  http::redirect(w, r, page + "?success=pitr_activated", 303);
}

// The token API's way to the same activation, answering in JSON with status codes instead of
// redirects. The replacement of a target is asked for in the body.
void PITRRoutes::handleAPIV1PITRActivate(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& id = apiTokenFromRequest(r);
  const auto db = apiDatabase(w, r, id.TenantID, "[api/v1/pitr/activate]");
  // This handler writes nothing itself here: apiDatabase gets the writer and has to have answered
  // when it returns no database.
  if (!db) return;
  if (!scopeCoversAgent(r, id.TenantID, *db)) return writeAPIErrorV1(w, 403, kAgentScopeRefusal);
  // An empty body asks for nothing more; replace_target must be said.
  bool replace = false;
  {
    // At most 1 << 20 bytes, that is 1 MiB, are read, and the parser gets the same limit.
    auto body = r.read_body(1 << 20);
    if (!body.ok()) return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
    if (!platform::text::trim_ascii_space(*body).empty()) {
      auto doc = platform::json::parse(*body, 1 << 20);
      // Broken JSON and a document that is not an object, such as [], are turned into the same
      // error as a bad flag, so all of them end in one 400. An object without the field, such as
      // {}, leaves replace false.
      auto flag = doc.ok() && doc->is_object() ? platform::json::get_optional_bool(*doc, "replace_target")
                                               : Result<std::optional<bool>>(Error("invalid"));
      if (!flag.ok()) return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
      replace = flag->value_or(false);
    }
  }
  auto res = activatePITR(r.context(), id.TenantID, *db, replace);
  if (!res.ok()) {
    const activateErrorInfo* e = activateErrorOf(res.error());
    const int status = restoreRequestStatus(res.error());
    // Refusals the caller can act on stay out of the log; only internal failures and errors
    // without a table entry are written, here with the database id.
    if (e == nullptr || status == 500) {
      log::printf("[api/v1/pitr/activate] activatePITR(%s): %v", db->ID.str(), res.error());
    }
    if (e == nullptr) return writeAPIErrorV1(w, 500, kActivateFailed);
    return writeAPIErrorV1(w, status, e->message);
  }
  nlohmann::json affected = nlohmann::json::array({db->ID.str()});
  if (db->Engine == "postgresql") {
    // The siblings only complete the audit entry at this point. If they cannot be read, the entry
    // names this database alone and the request still succeeds.
    if (auto list = loadAgentSiblingPGDatabases(r.context(), db->AgentID, id.TenantID, db->ID); list.ok()) {
      for (const pitrSiblingDB& sib : *list) affected.push_back(sib.ID);
    }
  }
  auditToken(r, id, "api.pitr.activate",
             {{"database_id", db->ID.str()},
              {"agent_id", db->AgentID},
              {"engine", db->Engine},
              {"basebackup_job_id", res->BasebackupJobID},
              {"affected_database_ids", affected},
              {"token_id", id.TokenID.str()}});
  platform::json::Writer j;
  j.begin_object();
  j.field("status", res->Status);
  j.field("database_id", db->ID.str());
  j.field("engine", db->Engine);
  if (!res->BasebackupJobID.empty()) j.field("basebackup_job_id", res->BasebackupJobID);
  j.end_object();
  // 202 and not 200, because the base backup is only queued when the answer goes out.
  writeJSON(w, 202, j.take());
}

// Switches archiving on or off without queueing a base backup, which handlePITRActivate and
// handlePITRRebasebackup do. All refusals come before the write, so a refused request changes
// nothing.
void PITRRoutes::handlePITRWALToggle(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) return http::redirect(w, r, "/admin/databases?error=notfound", 303);
  const std::string page = pitrPage(db->ID);
  if (db->Engine != "postgresql") return http::redirect(w, r, page + "?error=wal_toggle_pg_only", 303);
  if (db->AgentID.empty()) return http::redirect(w, r, page + "?error=wal_no_agent", 303);
  // Needed for switching off as well: it would end archiving for the siblings too.
  if (!scopeCoversAgent(r, s.TenantID, *db)) return http::redirect(w, r, page + "?error=pitr_scope_agent", 303);
  const bool on = walToggleOn(r.form_value("wal_archive"));
  // No target is passed and no replacement asked for, as this form is about the agent's switch
  // alone.
  if (Status st =
          core_.svc().agents().SetAgentPITRSettings(r.context(), db->AgentID, s.TenantID, on, std::nullopt, false);
      !st.ok()) {
    log::printf("[pitr] wal-toggle SetAgentPITRSettings(%s): %v", db->AgentID, st.error());
    return http::redirect(w, r, page + "?error=wal_save", 303);
  }
  core_.auditAdmin(r, "pitr.wal_archive.toggle",
                   {{"database_id", db->ID.str()}, {"agent_id", db->AgentID}, {"wal_archive", on}}, s);
  http::redirect(w, r, page + "?success=wal_toggled", 303);
}

// Queues another base backup for a PostgreSQL database and leaves the agent's settings alone.
// There is no sibling check because the job concerns only this database.
void PITRRoutes::handlePITRRebasebackup(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) return http::redirect(w, r, "/admin/databases?error=notfound", 303);
  const std::string page = pitrPage(db->ID);
  if (db->Engine != "postgresql") return http::redirect(w, r, page + "?error=pitr_pg_only", 303);
  const pitr::BasebackupStore& store = basebackups_.store();
  auto active = store.HasActiveJob(r.context(), s.TenantID, db->ID);
  if (!active.ok()) {
    log::printf("[pitr-rebasebackup] HasActiveJob(%s): %v", db->ID.str(), active.error());
    return http::redirect(w, r, page + "?error=pitr_bb_check", 303);
  }
  if (*active) return http::redirect(w, r, page + "?error=pitr_bb_active", 303);
  auto job = store.Create(r.context(), s.TenantID, db->ID);
  if (!job.ok()) {
    // The check above gives the usual answer early; this one catches a job that another request
    // created in between, so both end in pitr_bb_active and only real failures are logged.
    if (is(job.error(), pitr::ErrBasebackupActive)) return http::redirect(w, r, page + "?error=pitr_bb_active", 303);
    log::printf("[pitr-rebasebackup] Create(%s): %v", db->ID.str(), job.error());
    return http::redirect(w, r, page + "?error=pitr_bb_create", 303);
  }
  core_.auditAdmin(r, "pitr.rebasebackup", {{"database_id", db->ID.str()}}, s);
  http::redirect(w, r, page + "?success=pitr_rebasebackup", 303);
}

}  // namespace pellomar::api
