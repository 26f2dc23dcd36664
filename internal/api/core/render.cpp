// Page rendering: the template set of the request's language, executed into
// memory before anything is sent.
#include "internal/api/middleware.hpp"
#include "internal/api/shell_internal.hpp"
#include "web/templates.hpp"

namespace pellomar::api {

Status Server::initShell() {
  shell_ = std::make_shared<shellState>();
  PLM_ASSIGN_OR_RETURN(auto de, web::ParseTemplatesForLocale("de"));
  PLM_ASSIGN_OR_RETURN(auto en, web::ParseTemplatesForLocale("en"));
  shell_->de = std::make_unique<platform::tmpl::Set>(std::move(de));
  shell_->en = std::make_unique<platform::tmpl::Set>(std::move(en));
  setTranslator([](std::string_view locale, std::string_view german) { return web::T(locale, german); });
  return Status();
}

void Server::render(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) {
  renderL(localeFromContext(r), w, name, data);
}

void Server::renderL(std::string_view locale, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) {
  renderLocale(locale, w, name, data, 0);
}

void Server::renderStatus(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                          int status) {
  renderLocale(localeFromContext(r), w, name, data, status);
}

void Server::renderLocale(std::string_view locale, http::ResponseWriter& w, std::string_view name,
                          const tmpl::Value& data, int status) {
  const platform::tmpl::Set* set = locale == "en" && shell_->en ? shell_->en.get() : shell_->de.get();
  std::string page;
  Status st = set ? set->execute(page, name, data) : Status(Error("no template set"));
  if (!st.ok()) {
    http::write_text(w, 500, "Template-Fehler: " + st.error().message());
    return;
  }
  w.set("Content-Type", "text/html; charset=utf-8");
  if (status != 0) w.write_header(status);
  (void)w.write(page);
}

}  // namespace pellomar::api
