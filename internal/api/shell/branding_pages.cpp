// The branding pages: the form, its submission and the stored logo.
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/report/logo.hpp"
#include "internal/api/shell/branding.hpp"
#include "internal/api/shell/shell_routes.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/multipart.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

namespace text = platform::text;

constexpr std::string_view kTitle = "Branding";
constexpr std::string_view kSubline = "Kundenname und -logo für Console-Header und PDF-Reports.";
constexpr std::string_view kSaved = "Einstellungen wurden gespeichert.";
constexpr std::string_view kSaveFailed = "Speichern fehlgeschlagen. Bitte erneut versuchen.";

// File parts beyond the memory budget are spooled; the whole request may not
// exceed the body cap, so a logo upload cannot fill memory or disk.
constexpr size_t kFormMemory = 3 << 20;

Value choices(const std::vector<brandingChoice>& set, std::string_view selected) {
  std::vector<Value> out;
  out.reserve(set.size());
  for (const auto& c : set) {
    out.push_back(Value::record({{"Value", c.Key}, {"Label", c.Label}, {"Selected", c.Key == selected}}));
  }
  return Value::list(std::move(out));
}

// The form's texts, as shown (stored, or submitted and trimmed).
Value pageData(const pageChrome& c, const brandingConfig& shown, std::string_view error, std::string_view success) {
  return Value::record({
      Field::embed(c.value()),
      {"OrgName", shown.OrgName},
      {"InstanceLabel", shown.InstanceLabel},
      {"Environment", shown.Environment},
      {"AccentColor", shown.AccentColor},
      {"SupportContact", shown.SupportContact},
      {"LoginNotice", shown.LoginNotice},
      {"Error", error},
      {"Success", success},
      {"EnvironmentOptions", choices(brandingEnvironments(), shown.Environment)},
      {"AccentOptions", choices(accentColors(), shown.AccentColor)},
  });
}

// The form's first failing check, or empty.
std::string_view checkTexts(const brandingConfig& b) {
  if (text::utf8_length(b.OrgName) > 120) return "Kundenname ist zu lang (max. 120 Zeichen).";
  if (text::utf8_length(b.InstanceLabel) > 60) return "Instanzbezeichnung ist zu lang (max. 60 Zeichen).";
  if (!isBrandingEnvironment(b.Environment)) return "Ungültige Umgebung.";
  if (!isAccentColor(b.AccentColor)) return "Ungültige Akzentfarbe.";
  if (text::utf8_length(b.SupportContact) > 200) return "Support-Kontakt ist zu lang (max. 200 Zeichen).";
  if (text::utf8_length(b.LoginNotice) > 300) return "Login-Hinweis ist zu lang (max. 300 Zeichen).";
  return {};
}

std::string changedFields(const brandingConfig& before, const brandingConfig& after) {
  std::vector<std::string_view> names;
  if (before.OrgName != after.OrgName) names.push_back("org_name");
  if (before.InstanceLabel != after.InstanceLabel) names.push_back("instance_label");
  if (before.Environment != after.Environment) names.push_back("environment");
  if (before.AccentColor != after.AccentColor) names.push_back("accent_color");
  if (before.SupportContact != after.SupportContact) names.push_back("support_contact");
  if (before.LoginNotice != after.LoginNotice) names.push_back("login_notice");
  // A logo replaced by another is a change as much as one added or removed.
  if (before.Logo != after.Logo) names.push_back("logo");
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

void ShellRoutes::handleBrandingPage(http::ResponseWriter& w, http::Request& r) {
  // The form edits what is stored, so it reads the row, not the cache.
  auto stored = core_.svc().branding().GetBranding(r.context());
  if (!stored.ok()) {
    log::printf("[branding] %v", stored.error());
    return http::write_text(w, 500, "Branding konnte nicht geladen werden.");
  }
  const std::string success = r.query().get("success") == "1" ? core_.tr(r, kSaved) : std::string();
  const pageChrome c = core_.chromeFor(w, r, kTitle, kSubline, sessionFromRequest(r), "branding");
  core_.render(r, w, "branding.html", pageData(c, *stored, "", success));
}

void ShellRoutes::handleBrandingSave(http::ResponseWriter& w, http::Request& r) {
  http::MultipartLimits limits;
  limits.max_memory = kFormMemory;
  limits.max_body = kBrandingFormBodyLimit;
  // The form has eight fields and one file; room for more is room to abuse.
  limits.max_parts = 32;
  limits.max_spooled_files = 2;
  auto form = http::parse_multipart_form(r, limits);
  if (!form.ok()) {
    if (is(form.error(), http::ErrBodyTooLarge)) return http::write_text(w, 413, http::status_text(413));
    if (!is(form.error(), http::ErrMalformedMultipart) && !is(form.error(), http::ErrNotMultipart)) {
      log::printf("[branding] read form: %v", form.error());
    }
    return http::write_text(w, 400, core_.tr(r, "Formular-Fehler."));
  }
  if (!core_.requireCSRF(w, r)) return;
  const http::MultipartForm& f = **form;
  const adminSession& s = sessionFromRequest(r);

  // Text that can never be stored (NUL, bytes that are not UTF-8) is a bad
  // request, not a failed save to try again.
  for (const auto& [name, values] : f.values().map()) {
    for (const auto& v : values) {
      if (v.find('\0') != std::string::npos || !text::valid_utf8(v)) {
        return http::write_text(w, 400, core_.tr(r, "Formular-Fehler."));
      }
    }
  }
  const auto field = [&](std::string_view name) { return std::string(text::trim_space(f.value(name))); };
  brandingConfig next;
  next.OrgName = field("org_name");
  next.InstanceLabel = field("instance_label");
  next.Environment = field("environment");
  next.AccentColor = field("accent_color");
  next.SupportContact = field("support_contact");
  // Browsers send a textarea's line breaks as CR LF but count each as one
  // character against its maxlength; stored as LF, the limit reads the same.
  next.LoginNotice = field("login_notice");
  for (size_t at = next.LoginNotice.find("\r\n"); at != std::string::npos; at = next.LoginNotice.find("\r\n", at)) {
    next.LoginNotice.erase(at, 1);
  }

  const pageChrome c = core_.chromeFor(w, r, kTitle, kSubline, s, "branding");
  const auto refuse = [&](std::string_view message) {
    core_.render(r, w, "branding.html", pageData(c, next, core_.tr(r, message), ""));
  };

  if (auto message = checkTexts(next); !message.empty()) return refuse(message);

  // Without the stored branding a save would drop the stored logo and list
  // every field as changed; the user tries again instead.
  auto previous = core_.svc().branding().GetBranding(r.context());
  if (!previous.ok()) {
    log::printf("[branding] %v", previous.error());
    return refuse(kSaveFailed);
  }

  next.Logo = f.value("remove_logo") == "on" ? std::string() : previous->Logo;
  // The browser sends a part without a file name when no file was chosen.
  if (const http::MultipartFile* upload = f.file("logo")) {
    auto in = upload->open();
    auto logo = readLogo(*in);
    if (!logo.ok()) return refuse("Logo konnte nicht gelesen werden (max. 2 MB).");
    if (!validateLogo(*logo).ok()) return refuse("Logo muss ein JPEG- oder PNG-Bild sein.");
    next.Logo = std::move(logo).value();
  }
  // Reports embed the logo in a form made here, once, rather than decoding
  // it for every document.
  if (next.Logo.empty()) {
    next.ReportLogo.reset();
  } else if (next.Logo == previous->Logo && previous->ReportLogo) {
    next.ReportLogo = previous->ReportLogo;
  } else {
    auto made = reportLogo(next.Logo);
    next.ReportLogo = made.ok() ? std::move(made->JPEG) : std::string();
  }

  if (Status st = core_.svc().branding().SaveBranding(r.context(), next); !st.ok()) {
    log::printf("[branding] %v", st.error());
    return refuse(kSaveFailed);
  }
  branding_->replace(authifadapter::summaryOf(next));
  core_.auditAdmin(r, "branding.update", nlohmann::json{{"changed_fields", changedFields(*previous, next)}}, s);
  http::redirect(w, r, "/admin/branding?success=1", 303);
}

void ShellRoutes::handleBrandingLogo(http::ResponseWriter& w, http::Request& r) {
  auto stored = core_.svc().branding().GetBranding(r.context());
  const std::string_view type = stored.ok() ? logoContentType(stored->Logo) : std::string_view();
  if (type.empty()) return http::write_text(w, 404, "404 page not found");
  w.set("Content-Type", type);
  w.set("Cache-Control", "no-store");
  w.write_header(200);
  (void)w.write(stored->Logo);
}

}  // namespace pellomar::api
