#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"

namespace pellomar::api {

namespace {
// A binlog or base-dump transfer ends when it makes no progress for this
// long.
constexpr Duration kTransferInactivity = platform::base::seconds(120);
}  // namespace

RouteTable MySQLPITRRoutes::routes() {
  using P = MySQLPITRRoutes;
  auto h = [this](void (P::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The handlers hold bodies to their own limits and answer them; a
  // transfer is bounded by inactivity, not by the whole request's deadline.
  const http::RouteOptions streaming{.body_limit = http::kNoBodyLimit, .inactivity_timeout = kTransferInactivity};
  const http::RouteOptions serving{.inactivity_timeout = kTransferInactivity};
  return {
      {"GET /api/v1/agent/pitr/mysql/binlogs", Guard::AgentKey, "", h(&P::handleAgentListMySQLBinlogs)},
      {"POST /api/v1/agent/pitr/mysql/binlogs/cleanup", Guard::AgentKey, "", h(&P::handleAgentMySQLBinlogCleanup)},
      {"PUT /api/v1/agent/pitr/mysql/binlogs/{filename}", Guard::AgentKey, "", h(&P::handleAgentMySQLBinlogUpload),
       streaming},
      {"GET /api/v1/agent/pitr/mysql/binlogs/{filename}", Guard::AgentKey, "", h(&P::handleAgentMySQLBinlogDownload),
       serving},
      {"POST /api/v1/agent/pitr/mysql/basebackups", Guard::AgentKey, "", h(&P::handleAgentCreateMySQLBasebackup)},
      {"POST /api/v1/agent/pitr/mysql/basebackups/claim", Guard::AgentKey, "", h(&P::handleAgentMySQLBasebackupClaim)},
      {"POST /api/v1/agent/pitr/mysql/basebackups/complete", Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupComplete)},
      {"PUT /api/v1/agent/pitr/mysql/basebackups/{id}/upload", Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupUpload), streaming},
      {"GET /api/v1/agent/pitr/mysql/basebackups/{id}/download", Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupDownload), serving},
      {"POST /api/v1/agent/pitr/mysql/restores", Guard::AgentKey, "", h(&P::handleAgentMySQLPITRRestore)},
      {"POST /api/v1/agent/pitr/mysql/restores/claim", Guard::AgentKey, "", h(&P::handleAgentMySQLRestoreClaim)},
      {"POST /api/v1/agent/pitr/mysql/restores/complete", Guard::AgentKey, "", h(&P::handleAgentMySQLRestoreComplete)},
  };
}

}  // namespace pellomar::api
