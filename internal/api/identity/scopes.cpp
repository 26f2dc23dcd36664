// Per-database scopes: the page that narrows one member of the session's
// tenant to chosen databases, and its save route. The rule itself lives in
// the store (HasDatabaseAccess); these handlers only read and replace a
// member's rows.
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/identity/identity_internal.hpp"
#include "internal/api/identity/users.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// The data of "scopes.html". Its own UserEmail, UserName and UserRole name
// the member on the page; the shell blocks are drawn from Chrome, so the
// top bar keeps showing the signed-in user.
struct scopesPageData {
  pageChrome Chrome;
  std::string CSRFToken;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string UserRole;
  std::vector<scopeDBRow> Databases;
  bool IsGlobal = false;
  std::string Success;
  std::string Error;

  Value value() const {
    std::vector<Value> rows;
    rows.reserve(Databases.size());
    for (const auto& d : Databases) rows.push_back(d.value());
    const Value chrome = Chrome.value();
    return Value::record({
        Field::embed(chrome),
        {"Chrome", chrome},
        {"CSRFToken", CSRFToken},
        {"UserID", UserID},
        {"UserEmail", UserEmail},
        {"UserName", UserName},
        {"UserRole", UserRole},
        {"Databases", Value::list(std::move(rows))},
        {"IsGlobal", IsGlobal},
        {"Success", Success},
        {"Error", Error},
    });
  }
};

std::string scopesPage(const platform::id::UUID& user) { return "/admin/scopes?user_id=" + user.str(); }

}  // namespace

Value scopeDBRow::value() const {
  return Value::record({{"ID", ID}, {"Name", Name}, {"Engine", Engine}, {"Checked", Checked}});
}

std::vector<std::string> scopeIDStrings(const std::vector<platform::id::UUID>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.str());
  return out;
}

void IdentityRoutes::handleScopesPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string_view raw = r.query().get("user_id");
  if (raw.empty()) return http::write_text(w, 400, "user_id fehlt.");
  auto user = platform::id::UUID::parse(raw);
  if (!user.ok()) return http::write_text(w, 400, "Ungültige user_id.");

  scopesPageData d;
  d.Chrome = core_.chromeFor(w, r, "Datenbank-Zugriff", "Rollen auf bestimmte Datenbanken beschränken.", s, "users");
  d.CSRFToken = d.Chrome.CSRFToken;
  const Context& ctx = r.context();

  auto dbs = core_.svc().scopes().ListDatabasesForScope(ctx, *user, s.TenantID);
  if (!dbs.ok()) {
    log::printf("[scopes] ListDatabasesForScope: %v", dbs.error());
    scopesPageData e;
    e.Chrome = d.Chrome;
    e.CSRFToken = d.CSRFToken;
    e.Error = core_.tr(r, "Datenbanken konnten nicht geladen werden.");
    return core_.render(r, w, "scopes.html", e.value());
  }
  auto scopes = core_.svc().scopes().ListUserScopes(ctx, *user, s.TenantID);
  if (!scopes.ok()) log::printf("[scopes] ListUserScopes: %v", scopes.error());

  d.Databases.reserve(dbs->size());
  for (const auto& db : *dbs) d.Databases.push_back({db.ID.str(), db.Name, db.Engine, db.Scope});

  // Names only for a member of this tenant.
  if (auto role = core_.svc().users().GetMembershipRole(ctx, *user, s.TenantID); role.ok()) {
    d.UserRole = *role;
    if (auto u = core_.svc().users().GetUserByID(ctx, *user); u.ok()) {
      d.UserEmail = u->Email;
      d.UserName = u->DisplayName;
    } else {
      log::printf("[scopes] user lookup: %v", u.error());
    }
  } else {
    log::printf("[scopes] user lookup: %v", role.error());
  }

  const http::Values& q = r.query();
  if (q.get("result") == "saved")
    d.Success = "Datenbank-Zugriff wurde aktualisiert.";
  else if (q.get("result") == "cleared")
    d.Success = "Globaler Zugriff wiederhergestellt.";
  if (q.get("error") == "save") d.Error = core_.tr(r, "Zugriff konnte nicht gespeichert werden.");

  d.UserID = user->str();
  d.IsGlobal = !scopes.ok() || scopes->empty();
  core_.render(r, w, "scopes.html", d.value());
}

void IdentityRoutes::handleScopesSave(http::ResponseWriter& w, http::Request& r) {
  // The route's CSRF check has parsed the form.
  auto form = r.form();
  const adminSession& s = sessionFromRequest(r);
  auto user = platform::id::UUID::parse(form->get("user_id"));
  if (!user.ok()) return http::write_text(w, 400, "Ungültige user_id.");

  // Body values first, then the query's; what is no UUID is left out.
  std::vector<platform::id::UUID> ids;
  for (const auto& v : form->all("database_id")) {
    if (auto id = platform::id::UUID::parse(v); id.ok()) ids.push_back(*id);
  }
  if (Status st = core_.svc().scopes().SetUserScopes(r.context(), *user, s.TenantID, ids); !st.ok()) {
    // Only members of this tenant are narrowed here, and only to its
    // databases; a refused save changes nothing and is not audited.
    if (is(st.error(), authifadapter::ErrMembershipNotFound)) {
      return http::write_text(w, statusOf(st.error()), "Nutzer nicht gefunden.");
    }
    log::printf("[scopes] SetUserScopes: %v", st.error());
    return http::redirect(w, r, scopesPage(*user) + "&error=save", 303);
  }
  const bool set = !ids.empty();
  core_.auditAdmin(
      r, set ? "scopes.set" : "scopes.clear",
      {{"user_id", user->str()}, {"database_ids", nlohmann::json(scopeIDStrings(ids))}, {"count", ids.size()}}, s);
  http::redirect(w, r, scopesPage(*user) + (set ? "&result=saved" : "&result=cleared"), 303);
}

}  // namespace pellomar::api
