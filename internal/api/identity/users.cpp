// User administration: the users page of a tenant and its four actions
// (create a local account, change a role, enable or disable, delete).
//
// Beside the permission guards, a few rules go by the role itself: only an
// owner deletes accounts, and only an owner hands out or takes away the
// owner role, so an administrator cannot raise anyone (itself included, by
// way of a second account) above administrator. The store keeps the last
// active owner of a tenant in place; the handlers turn its refusal into a
// clear answer.
#include "internal/api/identity/users.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/identity/identity_internal.hpp"
#include "internal/auth/password.hpp"
#include "internal/authifadapter/member_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

constexpr std::string_view kUsersPage = "/admin/users";

// Refusals of the role rules, answered like the permission guard's.
constexpr std::string_view kOwnerRoleOnlyByOwner = "Nur ein Owner darf die Owner-Rolle vergeben oder entziehen.";
constexpr std::string_view kOwnerCreateOnlyByOwner = "Nur ein Owner darf Konten mit der Owner-Rolle anlegen.";
constexpr std::string_view kLastOwnerDemote = "Der letzte Owner kann nicht herabgestuft werden.";
constexpr std::string_view kLastOwnerDisable = "Der letzte Owner kann nicht deaktiviert werden.";
constexpr std::string_view kLastOwnerDelete = "Der letzte Owner kann nicht gelöscht werden.";
constexpr std::string_view kLastAdminDelete = "Der letzte Administrator kann nicht gelöscht werden.";

std::string localTimeText(TimePoint t, const char* format) { return base::format_local(t, format); }

Value optionList(const std::vector<formOption>& options) {
  std::vector<Value> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back(o.value());
  return Value::list(std::move(out));
}

// The data of "users.html"; the chrome comes first so the shell blocks read
// its fields.
struct usersPageData {
  pageChrome Chrome;
  std::string CSRFToken;
  std::vector<memberRow> Members;
  std::vector<formOption> Roles;
  std::string Error;
  std::string Success;
  // What the create form shows: empty, or what a refused create sent.
  userDraft Draft;
  // Set when the list could not be read: the table's place says so.
  std::string ListError;
  // What the role may change: without users.write the page only shows the
  // accounts (the routes refuse a write all the same); without
  // rbac_scopes.write it links to no scope page.
  bool CanWrite = false;
  bool CanScopes = false;

  Value value() const {
    std::vector<Value> rows;
    rows.reserve(Members.size());
    for (const auto& m : Members) rows.push_back(m.value());
    return Value::record({
        Field::embed(Chrome.value()),
        {"CSRFToken", CSRFToken},
        {"Members", Value::list(std::move(rows))},
        {"Roles", optionList(Roles)},
        {"Error", Error},
        {"Success", Success},
        {"Toast", Value()},  // these handlers never set one
        {"FormEmail", Draft.Email},
        {"FormDisplayName", Draft.DisplayName},
        {"ListError", ListError},
        {"CanWrite", CanWrite},
        {"CanScopes", CanScopes},
    });
  }
};

// Active owners among the listed members (fixtures are not listed).
int activeOwners(const std::vector<authifadapter::MemberUser>& members) {
  return static_cast<int>(
      std::count_if(members.begin(), members.end(), [](const auto& m) { return m.Role == "owner" && m.IsActive; }));
}

}  // namespace

Value memberRow::value() const {
  return Value::record({
      {"ID", ID},
      {"Email", Email},
      {"DisplayName", DisplayName},
      {"Role", Role},
      {"RoleLabel", RoleLabel},
      {"IsActive", IsActive},
      {"HasPassword", HasPassword},
      {"LastLoginAt", LastLoginAt},
      {"CreatedAt", CreatedAt},
      {"IsSelf", IsSelf},
      {"CanToggle", CanToggle},
      {"CanDelete", CanDelete},
      {"RoleOptions", optionList(RoleOptions)},
  });
}

bool isRoleName(std::string_view role) {
  return std::find(kRoleNames.begin(), kRoleNames.end(), role) != kRoleNames.end();
}

std::string roleLabel(std::string_view role) {
  if (role == "owner") return "Betreiber";
  if (role == "admin") return "Administrator";
  if (role == "operator") return "Operator";
  if (role == "auditor") return "Auditor";
  if (role == "viewer") return "Betrachter";
  return std::string(role);
}

std::vector<formOption> roleOptions(std::string_view selected) {
  std::vector<formOption> out;
  out.reserve(kRoleNames.size());
  for (auto name : kRoleNames) out.push_back({std::string(name), roleLabel(name), name == selected});
  return out;
}

void IdentityRoutes::handleUsersPage(http::ResponseWriter& w, http::Request& r) {
  renderUsersPage(w, r, sessionFromRequest(r), "", userDraft{});
}

void IdentityRoutes::renderUsersPage(http::ResponseWriter& w, http::Request& r, const adminSession& s,
                                     std::string_view error, const userDraft& entered) {
  usersPageData d;
  d.Chrome = core_.chromeFor(w, r, "Benutzer", "Nutzerkonten und Rollen dieser Installation verwalten.", s, "users");
  d.CSRFToken = d.Chrome.CSRFToken;
  // The create form stays usable whatever else fails: the roles are fixed.
  d.Roles = roleOptions(entered.Role);
  d.Draft = entered;
  d.Error = std::string(error);
  d.CanScopes = d.Chrome.NavScopes;
  if (auto may = core_.svc().permissions().HasPermission(r.context(), s.Role, "users.write"); may.ok()) {
    d.CanWrite = *may;
  } else {
    log::printf("[users] HasPermission(%s, users.write): %v", s.Role, may.error());
  }

  auto members = core_.svc().members().ListMembers(r.context(), s.TenantID);
  if (!members.ok()) {
    log::printf("[users] ListMembers: %v", members.error());
    d.ListError = core_.tr(r, "Nutzerliste konnte nicht geladen werden.");
    if (d.Error.empty()) d.Error = d.ListError;
    return core_.render(r, w, "users.html", d.value());
  }

  const auto admins = std::count_if(members->begin(), members->end(), [](const auto& m) { return m.Role == "admin"; });
  const int owners = activeOwners(*members);
  const bool mayToggle = s.Role == "owner" || s.Role == "admin";
  d.Members.reserve(members->size());
  for (const auto& m : *members) {
    memberRow row;
    row.ID = m.ID.str();
    row.Email = m.Email;
    row.DisplayName = m.DisplayName;
    row.Role = m.Role;
    row.RoleLabel = roleLabel(m.Role);
    row.IsActive = m.IsActive;
    row.HasPassword = m.HasPassword;
    if (m.LastLoginAt) row.LastLoginAt = localTimeText(*m.LastLoginAt, "%Y-%m-%d %H:%M");
    row.CreatedAt = localTimeText(m.CreatedAt, "%Y-%m-%d");
    row.IsSelf = m.ID == s.UserID;
    // The last active owner can be neither disabled nor deleted, so it is
    // offered neither.
    const bool lastOwner = m.Role == "owner" && m.IsActive && owners <= 1;
    row.CanToggle = !row.IsSelf && mayToggle && !lastOwner;
    row.CanDelete = s.Role == "owner" && !row.IsSelf && !(m.Role == "admin" && admins < 2) && !lastOwner;
    row.RoleOptions = roleOptions(m.Role);
    d.Members.push_back(std::move(row));
  }

  if (d.Error.empty()) {
    const http::Values& q = r.query();
    const std::string_view err = q.get("error");
    if (err == "role")
      d.Error = core_.tr(r, "Rolle konnte nicht aktualisiert werden.");
    else if (err == "delete")
      d.Error = core_.tr(r, "Nutzer konnte nicht gelöscht werden.");
    else if (err == "toggle")
      d.Error = core_.tr(r, "Nutzerstatus konnte nicht geändert werden.");
    if (q.get("created") == "1")
      d.Success = core_.tr(r, "Nutzer wurde angelegt.");
    else if (q.get("updated") == "1")
      d.Success = core_.tr(r, "Rolle wurde aktualisiert.");
    else if (q.get("toggled") == "1")
      d.Success = core_.tr(r, "Nutzerstatus wurde aktualisiert.");
    else if (q.get("deleted") == "1")
      d.Success = core_.tr(r, "Nutzer wurde gelöscht.");
  }
  core_.render(r, w, "users.html", d.value());
}

void IdentityRoutes::handleUserCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string email = platform::text::fold_case(platform::text::trim_ascii_space(r.form_value("email")));
  const std::string displayName = std::string(platform::text::trim_ascii_space(r.form_value("display_name")));
  const std::string password = r.form_value("password");
  const std::string role = r.form_value("role");
  // A posted "is_fixture" is ignored: fixture accounts are hidden from every
  // list, so a browser must not be able to make one.
  // A refused create shows the list and the form again with what was sent
  // (never the password), so it can be corrected and sent again.
  const userDraft entered{email, displayName, isRoleName(role) ? role : std::string("viewer")};
  const auto refuse = [&](std::string_view message) { renderUsersPage(w, r, s, core_.tr(r, message), entered); };

  if (email.empty() || password.empty() || role.empty()) {
    return refuse("Alle Pflichtfelder müssen ausgefüllt sein.");
  }
  if (password.size() < 8) return refuse("Das Passwort muss mindestens 8 Zeichen lang sein.");
  if (!isRoleName(role)) return refuse("Ungültige Rolle.");
  if (role == "owner" && s.Role != "owner") return http::write_text(w, 403, kOwnerCreateOnlyByOwner);

  auto hash = auth::HashPassword(password);
  if (!hash.ok()) {
    log::printf("[users] bcrypt: %v", hash.error());
    return refuse("Passwort konnte nicht erzeugt werden.");
  }
  auto id = core_.svc().members().CreateLocalUser(r.context(), s.TenantID, email, displayName, *hash, role, false);
  if (!id.ok()) {
    log::printf("[users] CreateLocalUser: %v", id.error());
    if (is(id.error(), authifadapter::ErrUserExists)) {
      return refuse("Ein Konto mit dieser E-Mail-Adresse existiert bereits.");
    }
    return refuse("Nutzer konnte nicht angelegt werden.");
  }
  core_.auditAdmin(r, "users.create", {{"email", email}, {"role", role}}, s);
  http::redirect(w, r, std::string(kUsersPage) + "?created=1", 303);
}

void IdentityRoutes::handleUserRoleUpdate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto user = platform::id::UUID::parse(r.form_value("user_id"));
  const std::string role = r.form_value("role");
  if (!user.ok() || !isRoleName(role)) return http::write_text(w, 400, "Ungültige Anfrage.");
  if (*user == s.UserID) return http::write_text(w, 403, "Die eigene Rolle kann nicht geändert werden.");

  if (Status st = core_.svc().members().UpdateMembershipRole(r.context(), *user, s.TenantID, role, s.Role == "owner");
      !st.ok()) {
    if (is(st.error(), authifadapter::ErrOwnerRole)) {
      return http::write_text(w, statusOf(st.error()), kOwnerRoleOnlyByOwner);
    }
    if (is(st.error(), authifadapter::ErrLastOwner)) return http::write_text(w, statusOf(st.error()), kLastOwnerDemote);
    log::printf("[users] UpdateMembershipRole: %v", st.error());
    return http::redirect(w, r, std::string(kUsersPage) + "?error=role", 303);
  }
  core_.auditAdmin(r, "users.role_update", {{"user_id", user->str()}, {"role", role}}, s);
  http::redirect(w, r, std::string(kUsersPage) + "?updated=1", 303);
}

void IdentityRoutes::handleUserToggle(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto user = platform::id::UUID::parse(r.form_value("user_id"));
  if (!user.ok()) return http::write_text(w, 400, "Ungültige Anfrage.");
  if (*user == s.UserID) return http::write_text(w, 403, "Das eigene Konto kann nicht deaktiviert werden.");
  const bool active = r.form_value("active") == "true";

  if (Status st = core_.svc().members().SetUserActive(r.context(), s.TenantID, *user, active); !st.ok()) {
    if (is(st.error(), authifadapter::ErrLastOwner)) {
      return http::write_text(w, statusOf(st.error()), kLastOwnerDisable);
    }
    log::printf("[users] SetUserActive: %v", st.error());
    return http::redirect(w, r, std::string(kUsersPage) + "?error=toggle", 303);
  }
  if (!active) {
    // A disabled account's open sessions end now, not at their expiry.
    if (Status st = core_.svc().members().RevokeUserSessions(r.context(), s.TenantID, *user); !st.ok()) {
      log::printf("[users] RevokeUserSessions: %v", st.error());
    }
  }
  core_.auditAdmin(r, "users.toggle", {{"user_id", user->str()}, {"active", active}}, s);
  http::redirect(w, r, std::string(kUsersPage) + "?toggled=1", 303);
}

void IdentityRoutes::handleUserDelete(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  if (s.Role != "owner") return http::write_text(w, 403, "Nur der Owner darf Nutzer endgültig löschen.");
  auto user = platform::id::UUID::parse(r.form_value("user_id"));
  if (!user.ok()) return http::write_text(w, 400, "Ungültige Anfrage.");
  if (*user == s.UserID) return http::write_text(w, 403, "Das eigene Konto kann nicht gelöscht werden.");

  auto members = core_.svc().members().ListMembers(r.context(), s.TenantID);
  if (!members.ok()) {
    log::printf("[users] ListMembers (last-admin guard): %v", members.error());
    return http::redirect(w, r, std::string(kUsersPage) + "?error=delete", 303);
  }
  const auto target = std::find_if(members->begin(), members->end(), [&](const auto& m) { return m.ID == *user; });
  if (target != members->end()) {
    const auto admins =
        std::count_if(members->begin(), members->end(), [](const auto& m) { return m.Role == "admin"; });
    if (target->Role == "admin" && admins <= 1) {
      return http::write_text(w, 403, kLastAdminDelete);
    }
    // Checked before the sessions are ended, so a refused deletion leaves
    // the owner signed in.
    if (target->Role == "owner" && target->IsActive && activeOwners(*members) <= 1) {
      return http::write_text(w, 403, kLastOwnerDelete);
    }
  }

  if (Status st = core_.svc().members().RevokeUserSessions(r.context(), s.TenantID, *user); !st.ok()) {
    log::printf("[users] RevokeUserSessions: %v", st.error());
  }
  if (Status st = core_.svc().members().DeleteUser(r.context(), s.TenantID, *user, true); !st.ok()) {
    if (is(st.error(), authifadapter::ErrLastOwner)) return http::write_text(w, statusOf(st.error()), kLastOwnerDelete);
    if (is(st.error(), authifadapter::ErrLastAdmin)) return http::write_text(w, statusOf(st.error()), kLastAdminDelete);
    log::printf("[users] DeleteUser: %v", st.error());
    return http::redirect(w, r, std::string(kUsersPage) + "?error=delete", 303);
  }
  core_.auditAdmin(r, "users.delete", {{"user_id", user->str()}}, s);
  http::redirect(w, r, std::string(kUsersPage) + "?deleted=1", 303);
}

}  // namespace pellomar::api
