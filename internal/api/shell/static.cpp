#include "internal/api/static.hpp"

#include "internal/platform/http/file_server.hpp"
#include "web/static.hpp"

namespace pellomar::api {

void registerStaticRoutes(http::Router& router) {
  // The file server hashes the tree once here for its ETags; requests share it.
  http::FileServer files(web::StaticFS());
  router.must_handle("GET /static/", http::strip_prefix("/static/", files.handler()));
  router.must_handle("GET /sw.js", [](http::ResponseWriter& w, http::Request&) {
    auto worker = web::StaticFS().read("sw.js");
    if (!worker) return http::write_text(w, 404, "404 page not found");
    w.set("Content-Type", "application/javascript");
    w.set("Cache-Control", "no-cache");
    w.set("Service-Worker-Allowed", "/");
    (void)w.write(*worker);
  });
}

}  // namespace pellomar::api
