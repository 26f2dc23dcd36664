// ShellRoutes: the console's shell feature over the ServerCore — the health
// and readiness probes, the host-information and about pages, the branding
// form with its logo, and the static front end. One per Server, built by
// NewServer; it installs the branding's readers for the page chrome and the
// sign-in page into the core, both served from its brandingCache.
//
// The host-information collector and the branding cache guard their own
// contents; everything else is fixed at construction, so the object is safe
// to use from the HTTP server's threads at once.
#pragma once

#include <memory>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/shell/branding_cache.hpp"
#include "internal/api/shell/sysinfo.hpp"

namespace pellomar::api {

class ShellRoutes {
 public:
  explicit ShellRoutes(ServerCore& core);
  // Takes the branding readers out of the core again.
  ~ShellRoutes();

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // The catch-all of GET: "/" leads to the landing page or the sign-in,
  // every other path is 404 (root.cpp).
  void handleRoot(http::ResponseWriter& w, http::Request& r);
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  void handleReady(http::ResponseWriter& w, http::Request& r);

  // Host information (system.cpp).
  void handleSystemPage(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1System(http::ResponseWriter& w, http::Request& r);
  void handleAboutPage(http::ResponseWriter& w, http::Request& r);

  // Branding: the settings form, its submission and the logo
  // (branding_pages.cpp; the row and the logo checks are in branding.hpp).
  void handleBrandingPage(http::ResponseWriter& w, http::Request& r);
  void handleBrandingSave(http::ResponseWriter& w, http::Request& r);
  void handleBrandingLogo(http::ResponseWriter& w, http::Request& r);

  // The branding every page shows; serve starts its refresher.
  brandingCache& branding() { return *branding_; }

 private:
  ServerCore& core_;
  std::unique_ptr<brandingCache> branding_;
  std::unique_ptr<sysinfoCollector> sysinfo_;
  http::Handler staticFiles_;  // the compiled-in tree, hashed once for its ETags
};

// The console's start time, taken when the program starts.
TimePoint processStartTime();

}  // namespace pellomar::api
