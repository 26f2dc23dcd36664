// SCIMRoutes: the SCIM 2.0 endpoint under /scim/v2/ as a feature of the
// console: one scim::Handler over the Service's SCIM store, with the
// console's public address for locations and the audit chain for its
// writes. Every route sits behind the SCIM token guard (Guard::SCIMToken),
// which reads the bearer token from a header and so takes no CSRF token.
//
// One per Server, built by NewServer; it holds nothing that changes after
// construction, so it is safe to use from the HTTP server's threads at once.
#pragma once

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/scim/handler.hpp"

namespace pellomar::api {

class SCIMRoutes {
 public:
  explicit SCIMRoutes(ServerCore& core);

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  const scim::Handler& handler() const { return handler_; }

 private:
  scim::Handler handler_;
};

}  // namespace pellomar::api
