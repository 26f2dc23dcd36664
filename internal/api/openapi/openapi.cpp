#include "embedded/openapi_document.hpp"
#include "internal/api/openapi/openapi_routes.hpp"

namespace pellomar::api {

std::string_view openAPIDocument() {
  static const std::string_view doc = *embedded::openapi_document().read("openapi.yaml");
  return doc;
}

RouteTable OpenAPIRoutes::routes() {
  return {{"GET /api/v1/openapi.json", Guard::Public, "", handlerOf(this, &OpenAPIRoutes::handleOpenAPISpec)}};
}

void OpenAPIRoutes::handleOpenAPISpec(http::ResponseWriter& w, http::Request&) {
  // YAML, although the path ends in .json: the path is what clients know.
  w.set("Content-Type", "application/yaml; charset=utf-8");
  w.set("Cache-Control", "no-store");
  w.write_header(200);
  (void)w.write(openAPIDocument());
}

}  // namespace pellomar::api
