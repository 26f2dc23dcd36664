// Server: the console's request-handling object. One per process, built once
// by NewServer at start-up and shared by every request and worker until the
// process ends. Every console handler is a method of it.
//
// Fields do not change after construction, except: `ha` is installed once by
// serve before requests are served, and the caches and limiters guard their
// own contents. Everything here is therefore safe to use from the HTTP
// server's threads and the workers at once.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "internal/api/ha_state.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/sysinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::api {

namespace pg = platform::pg;

// The build's version and commit, handed over by the console's entry.
void SetBuildInfo(std::string version, std::string commit);

class Server {
 public:
  static Result<std::unique_ptr<Server>> NewServer(pg::Pool pool, config::Config cfg,
                                                   std::string configDir);

  // Installs the leader election; called once before the workers start and
  // before any request is served.
  void SetHA(std::shared_ptr<const haState> state);
  // The request handler: the middleware chain around the route table.
  http::Handler Routes();

  // True without HA, or when the election says this node leads.
  bool isLeader() const;
  // The schema version for the page footer: "173", "173 (dirty)" or "?".
  std::string schemaVersion() const;

  const config::Config& cfg() const { return cfg_; }
  pg::Pool& pool() { return pool_; }
  const std::string& configDir() const { return configDir_; }

  // Handlers.
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  void handleReady(http::ResponseWriter& w, http::Request& r);

  // Middleware.
  http::Handler standbyWriteGuard(http::Handler next);

 private:
  Server() = default;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  config::Config cfg_;
  std::string configDir_;
  std::string version_;
  std::string gitCommit_;
  std::array<unsigned char, 32> secret_{};
  std::unique_ptr<idempotencyCache> idemCache_;
  std::unique_ptr<sysinfoCollector> sysinfo_;
  std::shared_ptr<const haState> ha_;
};

// The console's start time, taken when the program starts.
TimePoint processStartTime();

}  // namespace pellomar::api
