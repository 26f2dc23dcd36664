// The web shell as handlers use it: the page chrome every shell page embeds,
// the form-token and branding inputs of the chrome, the small blocks' data
// (toast, form row), the random hex helper, and the display formatters
// handlers call while they build page data.
//
// A page handler, after its guard:
//
//   const adminSession& s = sessionFromRequest(r);
//   pageChrome c = core_.chromeFor(w, r, "Jobs", "Backup-, Restore-, PITR- und Drill-Läufe dieser Installation.",
//                            s, "jobs");                   // German texts; translated here
//   c.PrimaryAction = pageAction{T(c.Lang, "Zurück"), "/admin/jobs", "secondary"};  // optional
//   core_.render(r, w, "jobs.html", tmpl::Value::record({
//       tmpl::Field::embed(c.value()),                      // first, embedded
//       {"Jobs", jobs},
//   }));
//
// chromeFor may set the form-token cookie, so it runs before anything of the
// page is written; render executes the whole page into memory first and
// answers 500 "Template-Fehler: …" when that fails (render.cpp).
//
// The records are plain values owned by the request that builds them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/template/value.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

namespace tmpl = platform::tmpl;

// The formatters of the display rules, for handlers of this package.
using web::formatBytesLoc;
using web::formatIntervalShort;
using web::humanDurationFutureLoc;
using web::humanDurationLoc;
using web::T;

struct toastData {
  std::string Kind;  // "success", ...
  std::string Message;
};

// One choice of a select box (and of a form-row of type "select").
struct formOption {
  std::string Value;
  std::string Label;
  bool Selected = false;
  tmpl::Value value() const;
};

// One labelled form control as the form-row block draws it. Type is an
// input type, "select" (with Options), "textarea", "checkbox" (checked when
// Value is not empty) or "file"; MaxLength 0 writes no maxlength.
struct formField {
  std::string ID;
  std::string Name;
  std::string Label;
  std::string Help;
  std::string Error;
  std::string Type;
  std::string Value;
  std::string Placeholder;
  bool Required = false;
  int MaxLength = 0;
  std::vector<formOption> Options;
};

// A status pill: tone "success", "danger", "warning", "info" or "neutral".
struct pillData {
  std::string Tone;
  std::string Label;
  tmpl::Value value() const;
};

// The button of the page header; an empty Variant is the primary style.
struct pageAction {
  std::string Label;
  std::string Href;
  std::string Variant;
  tmpl::Value value() const;
};

// The frame of every shell page, in the field order the templates see.
struct pageChrome {
  std::string PageTitle;
  std::string PageSubline;
  std::string ActiveNav;
  std::string UserName;
  std::string UserEmail;
  std::string Role;
  pillData RolePill;
  bool HasLogo = false;
  std::string CSRFToken;
  // The script nonce of this answer's Content-Security-Policy: every inline
  // <script> of the page carries it, so markup that slipped through
  // escaping cannot run script.
  std::string CSPNonce;
  std::string OrgName;
  std::string InstanceLabel;
  std::string Environment;
  std::string AccentColor;
  bool NavAgents = false;
  bool NavDatabases = false;
  bool NavStorage = false;
  bool NavKMS = false;
  bool NavKeys = false;
  bool NavJobs = false;
  bool NavRetention = false;
  bool NavRecoverability = false;
  bool NavAudit = false;
  bool NavAuditExport = false;
  bool NavActivity = false;
  bool NavUsers = false;
  bool NavIDP = false;
  bool NavBranding = false;
  bool NavAlerts = false;
  bool NavCompliance = false;
  bool NavAPITokens = false;
  bool NavSystem = false;
  bool NavApproval = false;
  bool NavScopes = false;
  bool NavGroupBetrieb = false;
  bool NavGroupNachweise = false;
  bool NavGroupOrganisation = false;
  bool NavGroupEinstellungen = false;
  std::optional<pageAction> PrimaryAction;
  std::string Lang;
  std::string AppVersion;
  std::string AppCommit;
  std::string SchemaVersion;
  // The route the top bar's status strip reads is served: only then does
  // the page ask the browser to poll it.
  bool StatusStrip = false;

  // The chrome as a record for Field::embed in a page's data.
  tmpl::Value value() const;
};

// The branding fields the chrome shows; asked per page view of the reader
// installed with ServerCore::setBrandingReader, which must answer without
// a database round trip (the shell's reader answers from memory).
struct chromeBranding {
  bool HasLogo = false;
  std::string OrgName;
  std::string InstanceLabel;
  std::string Environment;
  std::string AccentColor;
};
using BrandingReader = std::function<Result<chromeBranding>(const Context& ctx)>;
// The sign-in page's notice; installed with ServerCore::setLoginNoticeReader.
using LoginNoticeReader = std::function<Result<std::string>(const Context& ctx)>;

// The accent names the style sheet knows ("green", "blue", "teal", "violet",
// "amber", "rose"); only these, or the empty default, reach the page.
bool isKnownAccent(std::string_view accent);

// "success" for owner and admin, "warning" for auditor, "info" for
// operator, "neutral" for anything else.
std::string_view rolePillTone(std::string_view role);

// The navigation permissions the chrome asks for, in the order it asks.
const std::vector<std::string>& navPermissions();

// The small blocks' data as template values: toast (Kind, Message) and
// form-row (a map, so fields the record does not carry read as empty).
tmpl::Value toastValue(const toastData& t);
tmpl::Value formRowValue(const formField& f);

}  // namespace pellomar::api
