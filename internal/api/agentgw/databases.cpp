// The databases an agent serves: POST /api/v1/agent/databases registers one
// it found (insert, claim, or take over from a silent agent),
// GET /api/v1/agent/databases lists the agent's, and POST
// /api/v1/agent/resume keeps them active when the agent starts. The agent
// is the one its key names; every answer is JSON.
#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_database.hpp"

namespace pellomar::api {

using agentgw::encode;

namespace json = platform::json;

namespace {

// Compares exact lower-case names, so pass it the result of normalizeAgentEngine: "mariadb" gives
// 3306, but a raw "MariaDB" would fall through to 5432 like every other string.
int64_t defaultPort(std::string_view engine) { return engine == "mysql" || engine == "mariadb" ? 3306 : 5432; }

}  // namespace

// Trims and lower-cases before matching, so " Postgres " becomes "postgresql". The two PostgreSQL
// spellings collapse into one, while "mysql" and "mariadb" stay distinct. Anything else, an empty
// string included, gives nullopt, which registration turns into a 400.
std::optional<std::string> normalizeAgentEngine(std::string_view engine) {
  const std::string e = platform::text::ascii_lower(platform::text::trim_space(engine));
  if (e == "postgresql" || e == "postgres") return "postgresql";
  if (e == "mysql" || e == "mariadb") return e;
  return std::nullopt;
}

void AgentGatewayRoutes::handleAgentRegisterDatabase(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  // Registration has this extra check, made before the body is read; the list and resume handlers
  // go without it.
  if (!core_.requireActiveAgent(w, r, caller->AgentID, caller->TenantID)) return;

  auto body = r.read_body(wire::kAgentBodyLimit);
  // Carries a failed read over as a failed decode, so the single check below answers 400 for both
  // and *body is touched only when the read succeeded.
  auto req =
      body.ok() ? wire::decodeRegisterDatabaseRequest(*body) : Result<wire::registerDatabaseRequest>(body.error());
  if (!req.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  // Tests the raw strings: an engine of only spaces passes here and is refused by
  // normalizeAgentEngine with the other message.
  if (req->name.empty() || req->engine.empty()) return writeAgentJSONError(w, 400, "name and engine are required");
  const auto engine = normalizeAgentEngine(req->engine);
  if (!engine) return writeAgentJSONError(w, 400, "invalid database engine");

  auto db = core_.svc().databases().RegisterDatabaseForAgent(r.context(), caller->TenantID, caller->AgentID, req->name,
                                                             *engine, "127.0.0.1", defaultPort(*engine),
                                                             req->wal_archive_enabled);
  if (!db.ok()) {
    // These expected refusals send the sentinel's own text to the agent. Any other error falls out
    // of the loop, where its detail goes to the log and the agent gets a generic 500.
    for (const auto& [sentinel, status] : {std::pair{&authifadapter::ErrDatabaseAssignedToOtherAgent, 409},
                                           std::pair{&authifadapter::ErrDatabaseTombstoned, 410},
                                           std::pair{&authifadapter::ErrDatabaseEngineMismatch, 409}}) {
      if (is(db.error(), *sentinel)) return writeAgentJSONError(w, status, sentinel->text);
    }
    log::printf("[agent-databases] register (tenant=%s agent=%s db=%s): %v", caller->TenantID.str(), caller->AgentID,
                req->name, db.error());
    return writeAgentJSONError(w, 500, "could not register database");
  }
  writeAgentJSON(w, 200, encode(*db));
}

void AgentGatewayRoutes::handleListAgentDatabases(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto list = core_.svc().databases().ListDatabasesByAgentID(r.context(), caller->TenantID, caller->AgentID);
  if (!list.ok()) {
    log::printf("[agent-databases] list (tenant=%s agent=%s): %v", caller->TenantID.str(), caller->AgentID,
                list.error());
    return writeAgentJSONError(w, 500, "could not list databases");
  }
  writeAgentJSON(w, 200, encode(*list));
}

void AgentGatewayRoutes::handleAgentResumeDatabases(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  // On success the value returned here is the whole payload of the answer; on failure the agent
  // sees only a fixed message.
  auto n = core_.svc().databases().ResumeAgentDatabases(r.context(), caller->TenantID, caller->AgentID);
  if (!n.ok()) {
    log::printf("[agent-resume] resume (tenant=%s agent=%s): %v", caller->TenantID.str(), caller->AgentID, n.error());
    return writeAgentJSONError(w, 500, "could not update agent database lifecycle");
  }
  writeAgentJSON(w, 200, encode(wire::resumeDatabasesResponse{*n}));
}

}  // namespace pellomar::api
