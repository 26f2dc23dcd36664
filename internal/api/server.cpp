/*
 * Assembles the console: NewServer builds one core and the feature objects on top of it, then
 * connects features that need each other through callbacks. Routes() gathers the features' route
 * tables into one router and wraps it in the core's chain, while the backfill and Start methods
 * pass straight on to the feature that does the work. The callbacks hold raw pointers into objects
 * the Server owns, so the Server must outlive the handlers and workers made from it. Construction
 * and destruction both follow an order set by these dependencies.
 */
#include "internal/api/server.hpp"

#include "internal/api/activity/activity_routes.hpp"
#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentreports/agentreports_routes.hpp"
#include "internal/api/agents/agents_routes.hpp"
#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/apiv1/apiv1_routes.hpp"
#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/compliance/compliance_routes.hpp"
#include "internal/api/databases/databases_routes.hpp"
#include "internal/api/downloads/downloads_routes.hpp"
#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/api/forecast/forecast_routes.hpp"
#include "internal/api/identity/identity_routes.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/api/metrics/metrics_routes.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/oidc/oidc_routes.hpp"
#include "internal/api/oidc/saml_routes.hpp"
#include "internal/api/openapi/openapi_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/api/restoretodb/restoretodb_routes.hpp"
#include "internal/api/retention/retention_routes.hpp"
#include "internal/api/scim/scim_routes.hpp"
#include "internal/api/shell/shell_routes.hpp"
#include "internal/api/storage/storage_routes.hpp"
#include "internal/api/support/support_routes.hpp"
#include "internal/api/tablepitr/tablepitr_routes.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

// Returns a Server with its features built and connected, or the core's error. A feature has to
// exist before its reference or pointer goes to another one, so lines here cannot be moved freely.
Result<std::unique_ptr<Server>> Server::NewServer(pg::Pool pool, config::Config cfg, std::string configDir,
                                                  BuildInfo build) {
  std::unique_ptr<Server> s(new Server());
  // On an error the function returns here and s destroys the Server. Its feature pointers are
  // still null then, and reset() on a null unique_ptr does nothing.
  PLM_ASSIGN_OR_RETURN(s->core_,
                       ServerCore::New(std::move(pool), std::move(cfg), std::move(configDir), std::move(build)));
  // The stores of the features outside Service, built once here: the
  // routes never reach the pool themselves. They read the core's clock,
  // which follows a later setClock.
  const restoretodb::Store restoreToDB(s->core_->pool(), s->core_->clock());
  const tablepitr::Store tablePITR(s->core_->pool(), s->core_->clock());
  // Handed to both PITRRoutes and MySQLPITRRoutes, so restore requests of the two engines go
  // through the same kind of store on the same pool.
  const pitrrequest::RestoreRequests pitrRequests = pitrrequest::NewRestoreRequests(s->core_->pool());
  // The shell first: it installs the branding readers the other pages use.
  s->shell_ = std::make_unique<ShellRoutes>(*s->core_);
  s->identity_ = std::make_unique<IdentityRoutes>(*s->core_);
  s->audit_ = std::make_unique<AuditRoutes>(*s->core_, s->core_->pool());
  s->activity_ = std::make_unique<ActivityRoutes>(*s->core_);
  s->agentgw_ = std::make_unique<AgentGatewayRoutes>(*s->core_);
  s->agents_ = std::make_unique<AgentsRoutes>(*s->core_);
  s->enroll_ = std::make_unique<EnrollRoutes>(*s->core_);
  s->scim_ = std::make_unique<SCIMRoutes>(*s->core_);
  s->support_ = std::make_unique<SupportRoutes>(*s->core_);
  s->oidc_ = std::make_unique<OIDCRoutes>(*s->core_);
  s->storage_ = std::make_unique<StorageRoutes>(*s->core_);
  // Takes the OIDC feature as an argument, so oidc_ must be built first; the destructor resets
  // saml_ before it.
  s->saml_ = std::make_unique<SAMLRoutes>(*s->core_, *s->oidc_);
  s->downloads_ = std::make_unique<DownloadRoutes>(*s->core_);
  s->agentReports_ = std::make_unique<AgentReportRoutes>(*s->core_, restoreToDB);
  // One archive ingest for the WAL and the binlog uploads, one for the
  // base backups of both engines.
  s->archiveIngest_ = std::make_unique<archiveingest::ArchiveIngest>(archivePortsOf(*s->core_));
  s->basebackupIngest_ = std::make_unique<archiveingest::BasebackupIngest>(basebackupIngestOf(*s->core_));
  const pg::Pool& consoleDB = s->core_->pool();
  // Needs both ingest objects, which are therefore built just above and reset after the two PITR
  // features.
  s->pitr_ = std::make_unique<PITRRoutes>(*s->core_, pitrRequests, PITRArchiveStores(consoleDB), *s->archiveIngest_,
                                          *s->basebackupIngest_);
  s->mysqlpitr_ = std::make_unique<MySQLPITRRoutes>(*s->core_, pitrRequests, MySQLArchiveStores(consoleDB),
                                                    *s->archiveIngest_, *s->basebackupIngest_);
  // pitr_ gets two callbacks into the MySQL feature, one for a signed-in session and one for an
  // API token. They capture the raw pointer, which stays valid because the Server owns both
  // features and does not replace mysqlpitr_ after this point.
  MySQLPITRRoutes* mysql = s->mysqlpitr_.get();
  s->pitr_->setMySQLRestore(
      [mysql](http::ResponseWriter& w, http::Request& r, const adminSession& session,
              const authifadapter::DatabaseRow& db,
              std::string_view body) { mysql->handleMySQLPITRRestore(w, r, session, db.ID, db, body); },
      [mysql](http::ResponseWriter& w, http::Request& r, const apiTokenIdentity& id,
              const authifadapter::DatabaseRow& db) { mysql->doAPIPITRRestoreMySQL(w, r, id, db.ID, db); });
  s->alerts_ = std::make_unique<AlertsRoutes>(*s->core_);
  s->forecast_ = std::make_unique<ForecastRoutes>(*s->core_);
  // The forecast's alert goes out through the alerts feature's firing.
  AlertsRoutes* alerts = s->alerts_.get();
  s->forecast_->setAlertFiring([alerts](const Context& ctx, const platform::id::UUID& tenant,
                                        const authifadapter::alertRule& rule, std::string_view ref,
                                        std::string_view label, std::string_view message) {
    // Asked for at each alert, not once at start-up. If it fails, that one alert is logged and
    // dropped, and neither the forecast run nor the building of the server gets an error from it.
    auto firing = alerts->firing();
    if (!firing.ok()) {
      log::printf("[alerts] secret box: %v", firing.error());
      return;
    }
    firing->fireIfNotCooling(ctx, tenant, rule, ref, label, message);
  });
  s->approval_ = std::make_unique<ApprovalRoutes>(*s->core_);
  s->retention_ = std::make_unique<RetentionRoutes>(*s->core_, pitr::NewBasebackupStore(s->core_->pool()));
  s->jobs_ = std::make_unique<JobsRoutes>(*s->core_, restoreToDB, tablePITR);
  // Needs approval_, built just before; tablePITR_ registers its own actions with the same object
  // further down.
  s->jobs_->registerApprovalActions(*s->approval_);
  // The rules that other features evaluate: the forecast its own, and the
  // watchdog hands its time-outs to the alert worker's evaluator at once.
  ForecastRoutes* forecast = s->forecast_.get();
  // Closes a ring: the forecast fires through the alerts feature, and the alerts feature evaluates
  // forecast rules through the forecast. Neither can be given to the other's constructor, so
  // setters connect them once both exist.
  alerts->setStorageForecastEvaluator(
      [forecast](const Context& ctx, const platform::id::UUID& tenant, const authifadapter::alertRule& rule) {
        forecast->evaluateStorageForecastFull(ctx, tenant, rule);
      });
  // Points into the core, which outlives jobs_ and the callback that keeps this pointer.
  authifadapter::Service* svc = &s->core_->svc();
  // The jobs feature gets just two functions, one to list a tenant's rules and one to evaluate a
  // rule, and so needs no reference to the alerts feature itself.
  s->jobs_->setTimeoutAlerting(
      {.listAlertRules = [svc](const Context& ctx,
                               const platform::id::UUID& tenant) { return svc->alerts().listAlertRules(ctx, tenant); },
       .evaluateJobTimedOut =
           [alerts](const Context& ctx, const platform::id::UUID& tenant, const authifadapter::alertRule& rule) {
             alerts->evaluateJobTimedOut(ctx, tenant, rule);
           }});
  s->databases_ = std::make_unique<DatabaseRoutes>(*s->core_);
  s->cockpit_ = std::make_unique<CockpitRoutes>(*s->core_);
  s->compliance_ = std::make_unique<ComplianceRoutes>(*s->core_);
  s->restoreToDB_ = std::make_unique<RestoreToDBRoutes>(*s->core_, restoreToDB);
  s->tablePITR_ = std::make_unique<TablePITRRoutes>(*s->core_, tablePITR, restoreToDB);
  s->tablePITR_->registerApprovalActions(*s->approval_);
  s->apiV1_ = std::make_unique<APIV1Routes>(*s->core_);
  s->metrics_ = std::make_unique<MetricsRoutes>(*s->core_);
  s->openapi_ = std::make_unique<OpenAPIRoutes>();
  // Every sign-in gets its session from the identity feature, which also
  // shows the provider's button on its sign-in page.
  IdentityRoutes* identity = s->identity_.get();
  // OIDC and SAML get the same function, so both kinds of sign-in have their sessions made by one
  // piece of code. An error from issueSession goes back to the caller; otherwise the result is the
  // pending flag of the issued session.
  const OIDCRoutes::SessionIssuer issuer = [identity](const Context& ctx, http::ResponseWriter& w, http::Request& r,
                                                      const platform::id::UUID& user,
                                                      const platform::id::UUID& tenant) -> Result<bool> {
    PLM_ASSIGN_OR_RETURN(auto issued, identity->issueSession(ctx, w, r, false, user, tenant));
    return issued.pending;
  };
  s->oidc_->setSessionIssuer(issuer);
  s->saml_->setSessionIssuer(issuer);
  OIDCRoutes* oidc = s->oidc_.get();
  // Runs at each call with the caller's context, so availability is not fixed at the moment the
  // server is built.
  identity->setSSOAvailability([oidc](const Context& ctx) { return oidc->oidcLoginAvailable(ctx); });
  return s;
}

// core_ is not reset here: it goes with the members after this body, so the features can still use
// it while they are destroyed. Among the features, users go before what they use: saml_ before
// oidc_, the PITR features before the ingests, and jobs_ and forecast_ before alerts_, into which
// their callbacks point. Without these lines the order would be the reverse of the member
// declarations.
Server::~Server() {
  apiV1_.reset();
  openapi_.reset();
  metrics_.reset();
  compliance_.reset();
  tablePITR_.reset();
  restoreToDB_.reset();
  jobs_.reset();
  databases_.reset();
  cockpit_.reset();
  forecast_.reset();
  approval_.reset();
  retention_.reset();
  mysqlpitr_.reset();
  pitr_.reset();
  basebackupIngest_.reset();
  archiveIngest_.reset();
  agentReports_.reset();
  downloads_.reset();
  alerts_.reset();
  storage_.reset();
  saml_.reset();
  oidc_.reset();
  support_.reset();
  scim_.reset();
  enroll_.reset();
  agents_.reset();
  agentgw_.reset();
  activity_.reset();
  audit_.reset();
  identity_.reset();
  shell_.reset();
}

// A feature missing from this list is built but its paths are not served, so a new one has to be
// added here as well as in NewServer.
RouteTable Server::routeTable() {
  RouteTable all;
  // t is a copy because the elements of a braced list are const; the routes can then be moved out
  // of it.
  for (RouteTable t : {shell_->routes(),       identity_->routes(),     audit_->routes(),   activity_->routes(),
                       agentgw_->routes(),     agents_->routes(),       enroll_->routes(),  scim_->routes(),
                       support_->routes(),     oidc_->routes(),         storage_->routes(), saml_->routes(),
                       downloads_->routes(),   agentReports_->routes(), alerts_->routes(),  forecast_->routes(),
                       approval_->routes(),    retention_->routes(),    pitr_->routes(),    mysqlpitr_->routes(),
                       jobs_->routes(),        databases_->routes(),    cockpit_->routes(), compliance_->routes(),
                       restoreToDB_->routes(), tablePITR_->routes(),    apiV1_->routes(),   metrics_->routes(),
                       openapi_->routes()}) {
    for (Route& r : t) all.push_back(std::move(r));
  }
  return all;
}

// Builds a new router at each call. Its route functions point into this Server's features.
http::Router Server::router() {
  http::Router router;
  registerRoutes(router, *core_, routeTable());
  return router;
}

// The core's chain goes around the router as a whole, not around single routes.
http::Handler Server::Routes() { return core_->chain(router().handler()); }

// Gives its outcome back as a Status, unlike the Start methods below, which return nothing and so
// cannot report a failure to the caller.
Status Server::BackfillAuditHashChain(const Context& ctx) { return audit_->BackfillAuditHashChain(ctx); }

// Takes the Context by value and moves it on, as the other Start methods do, so the caller's own
// copy need not stay alive.
void Server::StartAuditAnchorWorker(Context ctx) { audit_->StartAuditAnchorWorker(std::move(ctx)); }

void Server::StartAuditExportWorker(Context ctx) { audit_->StartAuditExportWorker(std::move(ctx)); }

void Server::StartAlertWorker(Context ctx) { alerts_->StartAlertWorker(std::move(ctx)); }

void Server::StartRetentionPruneWorker(Context ctx) { retention_->StartRetentionPruneWorker(std::move(ctx)); }

void Server::StartAutoDrillScheduler(Context ctx) { jobs_->StartAutoDrillScheduler(std::move(ctx)); }

// Time-outs reach the alerts feature through the callbacks set in NewServer, which are in place
// before a caller can hold a Server.
void Server::StartWatchdog(Context ctx) { jobs_->StartWatchdog(std::move(ctx)); }

void Server::StartBrandingRefresher(Context ctx) { shell_->branding().start(std::move(ctx)); }

}  // namespace pellomar::api
