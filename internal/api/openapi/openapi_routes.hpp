// OpenAPIRoutes: the description of the token API as an OpenAPI 3.1
// document (YAML), compiled into the console and served unchanged without
// authentication, so clients can be generated and scripts can look up the
// permission each operation needs.
//
// The document changes only with a new build; one test holds it to the
// real route table, another runs a linter over the served bytes.
//
// Holds nothing; safe to use from the HTTP server's threads at once.
#pragma once

#include <string_view>

#include "internal/api/core/route.hpp"

namespace pellomar::api {

// The document's bytes as compiled in.
std::string_view openAPIDocument();

class OpenAPIRoutes {
 public:
  RouteTable routes();

  void handleOpenAPISpec(http::ResponseWriter& w, http::Request& r);
};

}  // namespace pellomar::api
