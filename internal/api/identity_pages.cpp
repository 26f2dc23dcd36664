// The stand-in pages: plain forms that carry every field the real templates
// will, so sign-in and the second factor work end to end before the web
// shell exists. Every value is HTML-escaped.
#include "internal/api/identity_pages.hpp"

#include "internal/auth/qr.hpp"

namespace pellomar::api {

// Builds the sign-in, second-factor and password pages as one HTML string and sends it.
// renderFallbackPage picks the build overload for the page it holds, build appends the parts to a
// Page in document order, and end closes the document. Markup written here goes in through
// Page::raw, values through Page::text, which calls htmlEscape. htmlEscape makes a single pass, so
// the ampersand of an entity it has just written is not escaped again, while an entity already
// present in the input is escaped once more and shows literally.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Collects the markup of one page. The calls must follow document order: head first, end last, and
// each form closed by end_form, since nothing here checks the nesting.
struct Page {
  std::string html;
  void raw(std::string_view s) { html += s; }
  void text(std::string_view s) { html += htmlEscape(s); }
  void head(std::string_view title) {
    raw("<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>");
    text(title);
    raw(" — Pellomar Viredevuru</title></head><body>\n<h1>");
    text(title);
    raw("</h1>\n");
  }
  // An empty message adds nothing, so the builders call this without a test of their own.
  void error(std::string_view e) {
    if (e.empty()) return;
    raw("<p class=\"error\" role=\"alert\">");
    text(e);
    raw("</p>\n");
  }
  void toast(const std::optional<toastData>& t) {
    if (!t) return;
    raw("<p class=\"toast ");
    text(t->Kind);
    raw("\">");
    text(t->Message);
    raw("</p>\n");
  }
  void hidden(std::string_view name, std::string_view value) {
    raw("<input type=\"hidden\" name=\"");
    text(name);
    raw("\" value=\"");
    text(value);
    raw("\">\n");
  }
  // Without a value the field is rendered empty. The password and code fields rely on this, so
  // what was typed there is not written back into the page.
  void input(std::string_view label, std::string_view name, std::string_view type, std::string_view value = "") {
    raw("<label>");
    text(label);
    raw(" <input type=\"");
    text(type);
    raw("\" name=\"");
    text(name);
    raw("\" value=\"");
    text(value);
    raw("\"></label><br>\n");
  }
  void form(std::string_view action) {
    raw("<form method=\"post\" action=\"");
    text(action);
    raw("\">\n");
  }
  void end_form(std::string_view button) {
    raw("<button type=\"submit\">");
    text(button);
    raw("</button></form>\n");
  }
  // A form of its own, so it may only be added after end_form: HTML does not allow one form inside
  // another.
  void logout(std::string_view csrf) {
    form("/logout");
    hidden("csrf", csrf);
    end_form("Abmelden");
  }
  // Without a QR code only the image is left out; the key for typing and the otpauth link still
  // let the user enrol.
  void secret(std::string_view secret, std::string_view url) {
    auto qr = auth::QRDataURI(url);
    if (qr.ok()) {
      raw("<p><img width=\"200\" height=\"200\" alt=\"QR-Code\" src=\"");
      text(*qr);
      raw("\"></p>\n");
    }
    raw("<p>Oder geben Sie diesen Schlüssel manuell ein: <code class=\"secret\">");
    text(secret);
    raw("</code></p>\n<p><a class=\"otpauth\" href=\"");
    text(url);
    raw("\">");
    text(url);
    raw("</a></p>\n");
  }
  void end() { raw("</body></html>\n"); }
};

void build(Page& p, const loginPageData& d) {
  p.head("Anmelden");
  if (!d.LoginNotice.empty()) {
    p.raw("<p class=\"notice\">");
    p.text(d.LoginNotice);
    p.raw("</p>\n");
  }
  p.toast(d.Toast);
  p.error(d.Error);
  p.form("/login");
  p.hidden("csrf", d.CSRFToken);
  p.hidden("next", d.Next);
  p.input("E-Mail", "email", "email", d.Email);
  p.input("Passwort", "password", "password");
  p.end_form("Anmelden");
  if (d.ShowOIDC) p.raw("<p><a href=\"/login/oidc\">Mit OIDC anmelden</a></p>\n");
}

void build(Page& p, const mfaVerifyPageData& d) {
  p.head("Zweiter Faktor");
  p.error(d.Error);
  p.form("/mfa/verify");
  p.hidden("csrf", d.CSRFToken);
  p.input("TOTP-Code", "totp_code", "text");
  p.end_form("Bestätigen");
  // The recovery code has its own form to the same address, so a submission carries either
  // totp_code or recovery_code, not both.
  if (d.HasRecovery) {
    p.form("/mfa/verify");
    p.hidden("csrf", d.CSRFToken);
    p.input("Wiederherstellungscode", "recovery_code", "text");
    p.end_form("Code einlösen");
  }
  p.logout(d.CSRFToken);
}

void build(Page& p, const mfaSetupPageData& d) {
  p.head("MFA einrichten");
  p.error(d.Error);
  p.secret(d.Secret, d.OTPAuthURL);
  p.form("/mfa/setup");
  p.hidden("csrf", d.CSRFToken);
  // The secret and its secret_sig travel back with the code, so the post names the same secret the
  // page has just shown.
  p.hidden("secret", d.Secret);
  p.hidden("secret_sig", d.SecretSig);
  p.input("TOTP-Code", "totp_code", "text");
  p.end_form("Einrichtung abschließen");
  p.logout(d.CSRFToken);
}

void build(Page& p, const mfaReEnrollPageData& d) {
  p.head("MFA neu einrichten");
  p.error(d.Error);
  p.secret(d.Secret, d.OTPAuthURL);
  p.form("/mfa/reenroll");
  p.hidden("csrf", d.CSRFToken);
  p.hidden("secret", d.Secret);
  p.hidden("secret_sig", d.SecretSig);
  p.input("Neuer TOTP-Code (aus der neuen App)", "totp_code", "text");
  p.input("Aktueller TOTP-Code (zur Bestätigung)", "current_totp_code", "text");
  if (d.HasRecovery) p.input("Wiederherstellungscode", "recovery_code", "text");
  p.end_form("Zweiten Faktor ersetzen");
  p.logout(d.CSRFToken);
}

void build(Page& p, const mfaSetupDonePageData& d) {
  p.head("MFA eingerichtet");
  p.raw("<p class=\"ok\">Ihr zweiter Faktor ist jetzt aktiv.</p>\n<pre class=\"recovery-codes\">");
  // The list stands inside a pre element, so the line break after each code is what puts it on its
  // own line.
  for (const auto& c : d.RecoveryCodes) {
    p.text(c);
    p.raw("\n");
  }
  p.raw("</pre>\n<p><a href=\"/admin/dashboard\">Weiter zur Konsole</a></p>\n");
}

void build(Page& p, const passwordPageData& d) {
  p.head("Passwort ändern");
  p.toast(d.Toast);
  p.error(d.Error);
  p.form("/admin/password");
  p.hidden("csrf", d.CSRFToken);
  for (const auto& f : d.Fields) p.input(f.Label, f.Name, f.Type);
  p.end_form("Passwort speichern");
}

}  // namespace

void renderFallbackPage(http::ResponseWriter& w, http::Request&, std::string_view, const identityPage& page,
                        int status) {
  Page p;
  // The overload is chosen by the alternative's type, so a new kind of page needs its own build.
  // The whole page is built before the status and body are written.
  std::visit([&](const auto& d) { build(p, d); }, page);
  p.end();
  w.set("Content-Type", "text/html; charset=utf-8");
  w.write_header(status);
  (void)w.write(p.html);
}

}  // namespace pellomar::api
