// The page chrome of every shell page.
#include <array>

#include "internal/api/core/middleware.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Gathers the frame data of a shell page and turns it, like the small form and toast records, into
// template values. chromeFor fills in the translated title, the user, the nonce and form token,
// then branding, then the sidebar flags from a single permission lookup, and last the build facts.
// A failing token, branding or permission lookup leaves its own fields at their defaults and the
// page goes on. The value methods then publish the fields under the names the templates read. An
// absent optional action becomes an empty Value.
Value optionalAction(const std::optional<pageAction>& a) { return a ? a->value() : Value(); }

}  // namespace

Value pillData::value() const { return Value::record({{"Tone", Tone}, {"Label", Label}}); }

Value pageAction::value() const { return Value::record({{"Label", Label}, {"Href", Href}, {"Variant", Variant}}); }

// Built as a record, so a template that reads a name not listed here fails to execute instead of
// showing a blank. A field added to pageChrome therefore needs its line here before a template may
// use it.
Value pageChrome::value() const {
  return Value::record({
      {"PageTitle", PageTitle},
      {"PageSubline", PageSubline},
      {"ActiveNav", ActiveNav},
      {"UserName", UserName},
      {"UserEmail", UserEmail},
      {"Role", Role},
      {"RolePill", RolePill.value()},
      {"HasLogo", HasLogo},
      {"CSRFToken", CSRFToken},
      {"CSPNonce", CSPNonce},
      {"OrgName", OrgName},
      {"InstanceLabel", InstanceLabel},
      {"Environment", Environment},
      {"AccentColor", AccentColor},
      {"NavAgents", NavAgents},
      {"NavDatabases", NavDatabases},
      {"NavStorage", NavStorage},
      {"NavKMS", NavKMS},
      {"NavKeys", NavKeys},
      {"NavJobs", NavJobs},
      {"NavRetention", NavRetention},
      {"NavRecoverability", NavRecoverability},
      {"NavAudit", NavAudit},
      {"NavAuditExport", NavAuditExport},
      {"NavActivity", NavActivity},
      {"NavUsers", NavUsers},
      {"NavIDP", NavIDP},
      {"NavBranding", NavBranding},
      {"NavAlerts", NavAlerts},
      {"NavCompliance", NavCompliance},
      {"NavAPITokens", NavAPITokens},
      {"NavSystem", NavSystem},
      {"NavApproval", NavApproval},
      {"NavScopes", NavScopes},
      {"NavGroupBetrieb", NavGroupBetrieb},
      {"NavGroupNachweise", NavGroupNachweise},
      {"NavGroupOrganisation", NavGroupOrganisation},
      {"NavGroupEinstellungen", NavGroupEinstellungen},
      {"PrimaryAction", optionalAction(PrimaryAction)},
      {"Lang", Lang},
      {"AppVersion", AppVersion},
      {"AppCommit", AppCommit},
      {"SchemaVersion", SchemaVersion},
      {"StatusStrip", StatusStrip},
  });
}

Value toastValue(const toastData& t) { return Value::record({{"Kind", t.Kind}, {"Message", t.Message}}); }

// Two meanings of one name meet here: before "::" lookup skips the string member and finds the
// template type, while the bare Value inside the braces is the member.
Value formOption::value() const { return Value::record({{"Value", Value}, {"Label", Label}, {"Selected", Selected}}); }

Value formRowValue(const formField& f) {
  // Options ends up as a list in any case, empty for a control that has no choices.
  std::vector<Value> options;
  options.reserve(f.Options.size());
  for (const auto& o : f.Options) options.push_back(o.value());
  return Value::map({{"ID", f.ID},
                     {"Name", f.Name},
                     {"Label", f.Label},
                     {"Help", f.Help},
                     {"Error", f.Error},
                     {"Type", f.Type},
                     {"Value", f.Value},
                     {"Placeholder", f.Placeholder},
                     {"Required", f.Required},
                     {"MaxLength", f.MaxLength},
                     {"Options", Value::list(std::move(options))}});
}

// The match is exact and case-sensitive: "Teal", "#ff0000" and the empty string are all refused.
// chromeFor then leaves AccentColor empty.
bool isKnownAccent(std::string_view a) {
  return a == "green" || a == "blue" || a == "teal" || a == "violet" || a == "amber" || a == "rose";
}

// The result views a string literal, so it stays valid for the whole run; chromeFor copies it into
// the pill nonetheless because Tone is a std::string.
std::string_view rolePillTone(std::string_view role) {
  if (role == "owner" || role == "admin") return "success";
  if (role == "auditor") return "warning";
  if (role == "operator") return "info";
  return "neutral";
}

// A name that chromeFor tests through has() must also stand here, or it is not asked for and its
// flag stays false. The 19 names serve 20 flags, since NavStorage and NavKMS share storage.read.
// The list is built on the first call and the reference stays valid.
const std::vector<std::string>& navPermissions() {
  static const std::vector<std::string> names = {
      "agents.read",     "databases.read",      "storage.read",   "keys.read",         "jobs.read",
      "retention.read",  "recoverability.read", "audit.read",     "audit_export.read", "activity.read",
      "users.read",      "idp.write",           "branding.write", "alerts.read",       "compliance.read",
      "api_tokens.read", "system.read",         "approval.read",  "rbac_scopes.write",
  };
  return names;
}

pageChrome ServerCore::chromeFor(http::ResponseWriter& w, http::Request& r, std::string_view title,
                                 std::string_view subline, const adminSession& s, std::string_view activeNav) {
  pageChrome c;
  const std::string locale = localeFromContext(r);
  c.PageTitle = T(locale, title);
  c.PageSubline = T(locale, subline);
  c.UserName = !s.DisplayName.empty() ? s.DisplayName : !s.Email.empty() ? s.Email : "Administrator";
  // The label is the raw role name, not passed through T, so it reads the same in both languages.
  c.RolePill = pillData{std::string(rolePillTone(s.Role)), s.Role};

  c.CSPNonce = cspNonce(w, r);
  // Without a token the page still shows; its forms are refused on post,
  // which the user cures by reloading.
  if (auto token = csrfTokenForRequest(w, r); token.ok()) {
    c.CSRFToken = std::move(token).value();
  } else {
    log::printf("[chrome] csrf token: %v", token.error());
  }

  c.Lang = locale;
  c.ActiveNav = std::string(activeNav);
  c.UserEmail = s.Email;
  c.Role = s.Role;

  // A branding that cannot be read leaves the default look, silently.
  if (branding_) {
    // Calling an empty std::function throws std::bad_function_call, hence the test before this
    // call.
    if (auto b = branding_(r.context()); b.ok()) {
      c.HasLogo = b->HasLogo;
      c.OrgName = b->OrgName;
      c.InstanceLabel = b->InstanceLabel;
      c.Environment = b->Environment;
      // The accent lands in the page's start script: only names the style
      // sheet knows get there.
      if (isKnownAccent(b->AccentColor)) c.AccentColor = b->AccentColor;
    }
  }

  // Set ahead of the lookup, so this group stays visible when the lookup fails; all other groups
  // then keep their default of false.
  c.NavGroupBetrieb = true;
  auto held = svc_->permissions().BatchPermissions(r.context(), s.Role, navPermissions());
  if (!held.ok()) {
    log::printf("[chrome] BatchPermissions: %v", held.error());
  } else {
    // A name absent from the answer counts the same as one answered with false.
    const auto has = [&](const char* p) {
      auto it = held->find(p);
      return it != held->end() && it->second;
    };
    c.NavAgents = has("agents.read");
    c.NavDatabases = has("databases.read");
    c.NavStorage = has("storage.read");
    c.NavKMS = has("storage.read");
    c.NavKeys = has("keys.read");
    c.NavJobs = has("jobs.read");
    c.NavRetention = has("retention.read");
    c.NavRecoverability = has("recoverability.read");
    c.NavAudit = has("audit.read");
    c.NavAuditExport = has("audit_export.read");
    c.NavActivity = has("activity.read");
    c.NavUsers = has("users.read");
    c.NavIDP = has("idp.write");
    c.NavBranding = has("branding.write");
    c.NavAlerts = has("alerts.read");
    c.NavCompliance = has("compliance.read");
    c.NavAPITokens = has("api_tokens.read");
    c.NavSystem = has("system.read");
    c.NavApproval = has("approval.read");
    c.NavScopes = has("rbac_scopes.write");
    // A group heading shows as soon as one of its flags is set: alerts.read alone opens this one.
    // The group lines must follow the single flags they are computed from.
    c.NavGroupNachweise = c.NavAudit || c.NavAuditExport || c.NavActivity || c.NavAlerts || c.NavCompliance;
    c.NavGroupOrganisation = c.NavUsers || c.NavApproval || c.NavScopes;
    // Needs no permission, only a lookup that succeeded, because the group holds an entry open to
    // all roles.
    c.NavGroupEinstellungen = true;
  }

  c.AppVersion = build_.Version;
  c.AppCommit = build_.Commit;
  c.SchemaVersion = schemaVersion();
  // Asked anew for each page, so a route noted as served later takes effect with the next page
  // drawn.
  c.StatusStrip = serves("GET /admin/status-strip");
  return c;
}

}  // namespace pellomar::api
