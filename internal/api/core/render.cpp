// Page rendering: the template set of the request's language, executed into
// memory before anything is sent.
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/platform/template/template.hpp"

namespace pellomar::api {

// Only the exact string "en" selects en_; every other locale, an empty one included, falls to de_.
platform::tmpl::Set& ServerCore::templates(std::string_view locale) const { return locale == "en" ? *en_ : *de_; }

void ServerCore::render(http::Request& r, http::ResponseWriter& w, std::string_view name,
                        const tmpl::Value& data) const {
  renderL(localeFromContext(r), w, name, data);
}

void ServerCore::renderL(std::string_view locale, http::ResponseWriter& w, std::string_view name,
                         const tmpl::Value& data) const {
  renderLocale(locale, w, name, data, 0);
}

void ServerCore::renderStatus(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                              int status) const {
  renderLocale(localeFromContext(r), w, name, data, status);
}

// The page is built in a string first, so a template that fails halfway can still be answered with
// a 500: nothing has been sent by then.
void ServerCore::renderLocale(std::string_view locale, http::ResponseWriter& w, std::string_view name,
                              const tmpl::Value& data, int status) const {
  std::string page;
  Status st = templates(locale).execute(page, name, data);
  if (!st.ok()) {
    http::write_text(w, 500, "Template-Fehler: " + st.error().message());
    return;
  }
  w.set("Content-Type", "text/html; charset=utf-8");
  // A status of 0 means none was asked for: renderL() passes it, and the status is left to the
  // writer. The header is set before, as it belongs ahead of the status and body.
  if (status != 0) w.write_header(status);
  (void)w.write(page);
}

}  // namespace pellomar::api
