/*
 * Serves the embedded front-end tree under /static/ and two of its files at fixed root paths,
 * where the handlers set their headers themselves because they bypass the file server.
 */
#include "internal/api/shell/static.hpp"

#include "internal/platform/http/file_server.hpp"
#include "web/static.hpp"

namespace pellomar::api {

http::Handler staticFilesHandler() {
  http::FileServer files(web::StaticFS());
  return http::strip_prefix("/static/", files.handler());
}

void handleServiceWorker(http::ResponseWriter& w, http::Request&) {
  auto worker = web::StaticFS().read("sw.js");
  if (!worker) return http::write_text(w, 404, "404 page not found");
  w.set("Content-Type", "application/javascript");
  // Caches must revalidate the worker before each reuse, so a changed one is noticed.
  w.set("Cache-Control", "no-cache");
  w.set("Service-Worker-Allowed", "/");
  (void)w.write(*worker);
}

void handleFavicon(http::ResponseWriter& w, http::Request&) {
  auto icon = web::StaticFS().read("icon.svg");
  if (!icon) return http::write_text(w, 404, "404 page not found");
  w.set("Content-Type", "image/svg+xml");
  // 86400 seconds is one day.
  w.set("Cache-Control", "public, max-age=86400");
  (void)w.write(*icon);
}

}  // namespace pellomar::api
