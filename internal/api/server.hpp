// Server: the console's request-handling object and the composition point
// of its features. One per process, built once by NewServer at start-up and
// shared by every request and worker until the process ends.
//
// It owns the ServerCore (pool, configuration, clock, store, guards,
// rendering) and one route object per feature (shell, identity, audit,
// activity, agent gateway, SCIM, support, OIDC and SAML sign-in, storage,
// alerts, storage forecast, targeted restores, the token API), each
// of which declares its routes as one table over the core; Routes()
// registers all tables with one loop and wraps the middleware chain around
// them. The features' handlers are methods of their route objects.
//
// After construction only the core's documented setters change anything,
// before serving; everything is safe to use from the HTTP server's threads
// and the workers at once.
#pragma once

#include <memory>
#include <string>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"

namespace pellomar::archiveingest {
class ArchiveIngest;
class BasebackupIngest;
}  // namespace pellomar::archiveingest

namespace pellomar::api {

class ShellRoutes;
class IdentityRoutes;
class AuditRoutes;
class ActivityRoutes;
class AgentGatewayRoutes;
class EnrollRoutes;
class SCIMRoutes;
class SupportRoutes;
class OIDCRoutes;
class StorageRoutes;
class DownloadRoutes;
class AgentReportRoutes;
class PITRRoutes;
class MySQLPITRRoutes;
class SAMLRoutes;
class AlertsRoutes;
class ForecastRoutes;
class ApprovalRoutes;
class RetentionRoutes;
class AgentsRoutes;
class JobsRoutes;
class DatabaseRoutes;
class CockpitRoutes;
class ComplianceRoutes;
class RestoreToDBRoutes;
class TablePITRRoutes;
class APIV1Routes;
class MetricsRoutes;
class OpenAPIRoutes;

class Server {
 public:
  static Result<std::unique_ptr<Server>> NewServer(pg::Pool pool, config::Config cfg, std::string configDir,
                                                   BuildInfo build = {});
  ~Server();

  // Installs the leader election; called once before the workers start and
  // before any request is served.
  void SetHA(std::shared_ptr<const haState> state) { core_->SetHA(std::move(state)); }
  // The request handler: the middleware chain around the route table.
  http::Handler Routes();
  // Every feature's routes, in the order they are registered.
  RouteTable routeTable();
  // The route table alone, without the middleware chain.
  http::Router router();

  // Fills missing chain hashes of every tenant; serve calls it once before
  // anything else runs.
  Status BackfillAuditHashChain(const Context& ctx);
  // Starts the anchor worker (HA leader only, per pass); returns at once.
  void StartAuditAnchorWorker(Context ctx);
  // Starts the audit forwarding worker (HA leader only, per cycle); returns
  // at once.
  void StartAuditExportWorker(Context ctx);
  // Starts the alert worker (HA leader only, per pass); returns at once.
  void StartAlertWorker(Context ctx);
  // Starts the retention worker (HA leader only, per cycle) unless it is
  // switched off; returns at once.
  void StartRetentionPruneWorker(Context ctx);
  // Starts the automatic drill scheduler and the job watchdog (HA leader
  // only, per cycle); each returns at once.
  void StartAutoDrillScheduler(Context ctx);
  void StartWatchdog(Context ctx);
  // Reads the branding now and starts its refresher (on every node), which
  // stops when `ctx` is done or the Server is destroyed.
  void StartBrandingRefresher(Context ctx);

  ServerCore& core() const { return *core_; }
  ShellRoutes& shell() const { return *shell_; }
  IdentityRoutes& identity() const { return *identity_; }
  AuditRoutes& audit() const { return *audit_; }
  ActivityRoutes& activity() const { return *activity_; }
  AgentGatewayRoutes& agentgw() const { return *agentgw_; }
  SCIMRoutes& scim() const { return *scim_; }
  SupportRoutes& support() const { return *support_; }
  OIDCRoutes& oidc() const { return *oidc_; }
  AlertsRoutes& alerts() const { return *alerts_; }
  // Later actions register their executors here before serving.
  ApprovalRoutes& approval() const { return *approval_; }
  RetentionRoutes& retention() const { return *retention_; }
  JobsRoutes& jobs() const { return *jobs_; }

 private:
  Server() = default;

  // The features are destroyed before the core they refer to; the audit
  // feature's worker asks the core's isLeader(), and the branding refresher
  // waits on the core's clock, until they are joined.
  std::unique_ptr<ServerCore> core_;
  std::unique_ptr<ShellRoutes> shell_;
  std::unique_ptr<IdentityRoutes> identity_;
  std::unique_ptr<AuditRoutes> audit_;
  std::unique_ptr<ActivityRoutes> activity_;
  std::unique_ptr<AgentGatewayRoutes> agentgw_;
  std::unique_ptr<AgentsRoutes> agents_;
  std::unique_ptr<EnrollRoutes> enroll_;
  std::unique_ptr<SCIMRoutes> scim_;
  std::unique_ptr<SupportRoutes> support_;
  std::unique_ptr<OIDCRoutes> oidc_;
  std::unique_ptr<StorageRoutes> storage_;
  std::unique_ptr<SAMLRoutes> saml_;
  std::unique_ptr<DownloadRoutes> downloads_;
  std::unique_ptr<AgentReportRoutes> agentReports_;
  std::unique_ptr<archiveingest::ArchiveIngest> archiveIngest_;
  std::unique_ptr<archiveingest::BasebackupIngest> basebackupIngest_;
  std::unique_ptr<PITRRoutes> pitr_;
  std::unique_ptr<MySQLPITRRoutes> mysqlpitr_;
  std::unique_ptr<AlertsRoutes> alerts_;
  std::unique_ptr<ForecastRoutes> forecast_;
  std::unique_ptr<ApprovalRoutes> approval_;
  std::unique_ptr<DatabaseRoutes> databases_;
  std::unique_ptr<CockpitRoutes> cockpit_;
  std::unique_ptr<RestoreToDBRoutes> restoreToDB_;
  std::unique_ptr<TablePITRRoutes> tablePITR_;
  std::unique_ptr<APIV1Routes> apiV1_;
  std::unique_ptr<RetentionRoutes> retention_;
  std::unique_ptr<JobsRoutes> jobs_;
  std::unique_ptr<ComplianceRoutes> compliance_;
  std::unique_ptr<MetricsRoutes> metrics_;
  std::unique_ptr<OpenAPIRoutes> openapi_;
};

}  // namespace pellomar::api
