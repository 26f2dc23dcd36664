// SupportRoutes: the console's support feature over the ServerCore — the
// support page, the support bundle download and the diagnosis page, all
// behind "system.read". The bundle itself is written by package doctor.
//
// Nothing is held between requests; the object is safe to use from the
// HTTP server's threads at once.
#pragma once

#include <string>
#include <vector>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"

namespace pellomar::api {

// One live check of the diagnosis page.
struct doctorCheck {
  std::string Name;
  std::string Status;  // "ok", "warn" or "fail"
  std::string Detail;
};

// The web route's bundle inputs.
struct supportBundleConfig {
  std::string DatabaseURL;
  std::string ConfigPath;
  std::string LogDir;
  std::string Version;
  std::string Commit;
};

class SupportRoutes {
 public:
  explicit SupportRoutes(ServerCore& core) : core_(core) {}

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  void handleSupportPage(http::ResponseWriter& w, http::Request& r);
  void handleSupportBundle(http::ResponseWriter& w, http::Request& r);
  void handleDoctorPage(http::ResponseWriter& w, http::Request& r);
  // The diagnosis page while the console's database does not answer: 503
  // with what the command-line doctor collects instead. No session stands
  // behind it, so it names nothing of the installation.
  void handleDoctorPageWithoutDatabase(http::ResponseWriter& w, http::Request& r);

  // The console's own database URL, "console.env" in its configuration
  // directory, its log directory, version and commit.
  supportBundleConfig bundleConfig() const;
  // Database, schema and air-gap checks, in this order; the database
  // checks share one deadline of 5 s.
  std::vector<doctorCheck> runDoctorChecks(const Context& ctx);

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
