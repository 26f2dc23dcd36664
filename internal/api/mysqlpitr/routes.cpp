/*
 * Builds the route table through which agents list, upload, download and clean up MySQL binlogs,
 * create, claim and complete base backups, and do the same for restores. Every entry sits behind
 * the agent key guard and names no permission. The entries differ in their transfer options: the
 * two PUT uploads lift the body limit and use the inactivity timeout, the two pattern downloads
 * use the timeout alone, and the remaining calls keep the server's defaults.
 */
#include "internal/wire/routes.hpp"

#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"

namespace pellomar::api {

namespace {
// A binlog or base-dump transfer ends when it makes no progress for this
// long.
constexpr Duration kTransferInactivity = platform::base::seconds(120);
}  // namespace

RouteTable MySQLPITRRoutes::routes() {
  using P = MySQLPITRRoutes;
  // The handlers are bound to this object by pointer, so it must outlive the server that
  // dispatches through the table.
  auto h = [this](void (P::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The handlers hold bodies to their own limits and answer them; a
  // transfer is bounded by inactivity, not by the whole request's deadline.
  const http::RouteOptions streaming{.body_limit = http::kNoBodyLimit, .inactivity_timeout = kTransferInactivity};
  // A download request carries no large body, so the default body limit stays; only the response
  // needs the inactivity rule, since a big file may take far longer than 120 seconds while still
  // progressing.
  const http::RouteOptions serving{.inactivity_timeout = kTransferInactivity};
  return {
      {wire::routeOf("GET", wire::kAgentMySQLBinlogsPath), Guard::AgentKey, "", h(&P::handleAgentListMySQLBinlogs)},
      {wire::routeOf("POST", wire::kAgentMySQLBinlogCleanupPath), Guard::AgentKey, "",
       h(&P::handleAgentMySQLBinlogCleanup)},
      {wire::routeOf("PUT", wire::kAgentMySQLBinlogPattern), Guard::AgentKey, "", h(&P::handleAgentMySQLBinlogUpload),
       streaming},
      {wire::routeOf("GET", wire::kAgentMySQLBinlogPattern), Guard::AgentKey, "", h(&P::handleAgentMySQLBinlogDownload),
       serving},
      {wire::routeOf("POST", wire::kAgentMySQLBasebackupsPath), Guard::AgentKey, "",
       h(&P::handleAgentCreateMySQLBasebackup)},
      {wire::routeOf("POST", wire::kAgentMySQLBasebackupClaimPath), Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupClaim)},
      {wire::routeOf("POST", wire::kAgentMySQLBasebackupCompletePath), Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupComplete)},
      {wire::routeOf("PUT", wire::kAgentMySQLBasebackupUploadPattern), Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupUpload), streaming},
      {wire::routeOf("GET", wire::kAgentMySQLBasebackupDownloadPattern), Guard::AgentKey, "",
       h(&P::handleAgentMySQLBasebackupDownload), serving},
      {wire::routeOf("POST", wire::kAgentMySQLRestoresPath), Guard::AgentKey, "", h(&P::handleAgentMySQLPITRRestore)},
      {wire::routeOf("POST", wire::kAgentMySQLRestoreClaimPath), Guard::AgentKey, "",
       h(&P::handleAgentMySQLRestoreClaim)},
      {wire::routeOf("POST", wire::kAgentMySQLRestoreCompletePath), Guard::AgentKey, "",
       h(&P::handleAgentMySQLRestoreComplete)},
  };
}

}  // namespace pellomar::api
