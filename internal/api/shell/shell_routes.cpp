#include "internal/api/shell/shell_routes.hpp"

#include "internal/api/shell/branding.hpp"
#include "internal/api/shell/static.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/egress/guard.hpp"

namespace pellomar::api {

namespace {

// Taken while the program's static objects are built, before any command.
const TimePoint kProcessStart = real_clock().now();

}  // namespace

TimePoint processStartTime() { return kProcessStart; }

ShellRoutes::ShellRoutes(ServerCore& core)
    : core_(core),
      branding_(std::make_unique<brandingCache>(core.svc().branding(), core.clock())),
      sysinfo_(std::make_unique<sysinfoCollector>(processStartTime(), core.build().Version, core.build().Commit,
                                                  // Blocked only where a guard enforces it.
                                                  core.egress() != nullptr && core.egress()->Enabled(),
                                                  defaultDiskPaths(core.cfg().SysinfoPaths))),
      staticFiles_(staticFilesHandler()) {
  // The chrome and the sign-in page show the branding from memory.
  core_.setBrandingReader([cache = branding_.get()](const Context& ctx) -> Result<chromeBranding> {
    PLM_ASSIGN_OR_RETURN(auto b, cache->current(ctx));
    return chromeBranding{b->HasLogo, b->OrgName, b->InstanceLabel, b->Environment, b->AccentColor};
  });
  core_.setLoginNoticeReader([cache = branding_.get()](const Context& ctx) -> Result<std::string> {
    PLM_ASSIGN_OR_RETURN(auto b, cache->current(ctx));
    return b->LoginNotice;
  });
}

ShellRoutes::~ShellRoutes() {
  core_.setBrandingReader(nullptr);
  core_.setLoginNoticeReader(nullptr);
}

RouteTable ShellRoutes::routes() {
  using S = ShellRoutes;
  auto h = [this](void (S::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      // Static front end: style sheet, scripts, icons, the service worker.
      {"GET /static/", Guard::Public, "", staticFiles_},
      {"GET /sw.js", Guard::Public, "", handleServiceWorker},
      {"GET /favicon.ico", Guard::Public, "", handleFavicon},
      {"GET /health", Guard::Public, "", h(&S::handleHealth)},
      {"GET /ready", Guard::Public, "", h(&S::handleReady)},
      // The catch-all: "GET /" matches every path, so a write to a path
      // without a route of its method is answered 405 (Allow: GET, HEAD).
      {"GET /", Guard::Public, "", h(&S::handleRoot)},
      // Host information.
      {"GET /admin/system", Guard::Permission, "system.read", h(&S::handleSystemPage)},
      {"GET /api/v1/system", Guard::APIToken, "system.read", h(&S::handleAPIV1System)},
      {"GET /admin/about", Guard::Session, "", h(&S::handleAboutPage)},
      // Branding; the form carries a logo of up to 2 MiB.
      {"GET /admin/branding", Guard::Permission, "branding.write", h(&S::handleBrandingPage)},
      {"POST /admin/branding",
       Guard::Permission,
       "branding.write",
       h(&S::handleBrandingSave),
       {.body_limit = kBrandingFormBodyLimit},
       {},
       csrfInHandler("a multipart form with a logo, read under the handler's own limits before its token can be seen")},
      // The sidebar of every signed-in user shows the logo; reading it
      // changes nothing, so the session is the whole guard.
      {"GET /admin/branding/logo", Guard::Session, "", h(&S::handleBrandingLogo)},
  };
}

}  // namespace pellomar::api
