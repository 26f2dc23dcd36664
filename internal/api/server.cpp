#include "internal/api/server.hpp"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/api/middleware.hpp"
#include "internal/api/static.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace {

std::mutex build_mu;
std::string build_version = "dev";
std::string build_commit = "unknown";

// Taken while the program's static objects are built, before any command.
const TimePoint kProcessStart = real_clock().now();

}  // namespace

TimePoint processStartTime() { return kProcessStart; }

void SetBuildInfo(std::string version, std::string commit) {
  std::lock_guard<std::mutex> lock(build_mu);
  build_version = std::move(version);
  build_commit = std::move(commit);
}

Result<std::unique_ptr<Server>> Server::NewServer(pg::Pool pool, config::Config cfg, std::string configDir) {
  std::unique_ptr<Server> s(new Server());
  s->pool_ = std::move(pool);
  s->configDir_ = std::move(configDir);
  {
    std::lock_guard<std::mutex> lock(build_mu);
    s->version_ = build_version;
    s->gitCommit_ = build_commit;
  }
  s->idemCache_ = std::make_unique<idempotencyCache>();
  const char* paths = std::getenv("PELLOMAR_SYSINFO_PATHS");
  s->sysinfo_ = std::make_unique<sysinfoCollector>(processStartTime(), s->version_, s->gitCommit_, cfg.AirGap,
                                                   defaultDiskPaths(paths ? paths : ""));
  s->cfg_ = std::move(cfg);
  s->initIdentity();
  PLM_TRY(s->initShell());
  s->initBranding();
  Server* self = s.get();
  s->anchors_ = std::make_unique<auditchain::AnchorService>(
      s->pool_,
      auditchain::AnchorSettings{s->cfg_.AuditAnchorInterval, s->cfg_.AuditAnchorTSAURL, s->cfg_.AuditAnchorKeyFile,
                                 s->configDir_, s->cfg_.AuditAnchorTSACAFile},
      real_clock(), auditchain::EgressPolicy{}, [self] { return self->isLeader(); });
  // Sign-in, second-factor and password events go into the tenant's chain.
  s->setAuditSink([self](const http::Request&, const auditEntry& e) {
    if (e.tenant.is_nil()) return;  // nothing to attribute the event to
    nlohmann::json details = nlohmann::json::object();
    for (const auto& [k, v] : e.details) std::visit([&](const auto& x) { details[k] = x; }, v);
    auto st = auditchain::writeAuditLog(self->pool_, e.action, details, e.ip, e.tenant, e.actor);
    if (!st.ok()) log::printf("audit write failed (tenant=%s action=%s): %v", e.tenant.str(), e.action, st.error());
  });
  return s;
}

Server::~Server() = default;

void Server::SetHA(std::shared_ptr<const haState> state) { ha_ = std::move(state); }

bool Server::isLeader() const { return !ha_ || ha_->IsLeader(); }

std::string Server::schemaVersion() const {
  // Not bound to a request: the footer must not fail because a client left.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(5));
  auto rows = pool_.query(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!rows.ok() || rows->empty()) return "?";
  auto version = rows->template get<int64_t>(0, 0);
  auto dirty = rows->template get<bool>(0, 1);
  if (!version.ok() || !dirty.ok()) return "?";
  return *dirty ? strf("%d (dirty)", *version) : strf("%d", *version);
}

http::Handler Server::Routes() {
  http::Router router;
  // Static front end: style sheet, scripts, icons, the service worker.
  registerStaticRoutes(router);
  router.must_handle("GET /health", [this](http::ResponseWriter& w, http::Request& r) { handleHealth(w, r); });
  router.must_handle("GET /ready", [this](http::ResponseWriter& w, http::Request& r) { handleReady(w, r); });
  registerIdentityRoutes(router);
  registerAuditRoutes(router);
  registerSystemRoutes(router);
  registerTokenRoutes(router);
  registerUserRoutes(router);
  registerBrandingRoutes(router);
  return securityHeaders(std::string(kContentSecurityPolicy), localeMiddleware(standbyWriteGuard(router.handler())));
}

}  // namespace pellomar::api
