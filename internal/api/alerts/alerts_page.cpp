// The alerts page and its forms. Every form answers a malformed body or a
// failed validation with 400 and a plain text, and every other outcome with
// a redirect back to the page carrying one `success` or `error` code; the
// page turns the codes into fixed banners, so no text of a request is ever
// shown. A failed test through a stored channel renders the page at once
// with the redacted error text instead.
//
// The page never receives a credential: the URL shows as its origin, the
// secret and the key as pills, user and password not at all. The edit
// routes therefore keep a stored URL, password or key when their field is
// left empty.
#include <nlohmann/json.hpp>

#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using authifadapter::alertHistoryEntry;
using tmpl::Field;
using tmpl::Value;

namespace {

// Target of the redirects the forms answer with. redirectWith puts the query straight after it, so
// it must stay a bare path without a question mark.
constexpr std::string_view kAlertsPage = "/admin/alerts";
// Upper limit handed to the store for the history table of one page view.
constexpr int64_t kHistoryShown = 100;
// Takes effect in ruleFromForm whenever the form yields no positive cooldown, which includes an
// empty, unparsable or out-of-range field.
constexpr int kDefaultCooldownMinutes = 60;

// What the rule form offers, in form order, with the option texts.
constexpr std::pair<std::string_view, std::string_view> kOfferedRuleTypes[] = {
    {"backup_failed", "Backup fehlgeschlagen"},
    {"drill_failed", "Restore-Drill fehlgeschlagen"},
    {"pitr_failed", "PITR-Restore fehlgeschlagen"},
    {"restore_to_db_failed", "Restore-to-DB fehlgeschlagen"},
    {"job_timed_out", "Job-Zeitüberschreitung"},
    {"agent_offline", "Agent nicht erreichbar"},
    {"backup_overdue", "Backup überfällig (RPO-Verletzung)"},
    {"worm_lock_skipped", "WORM ohne Retention (Object Lock aktiv, retention_days=0)"},
    {"storage_forecast_full", "Speicher voll (Prognose)"},
    {"backup_anomaly", "Backup-Anomalie (Ransomware-/Löschsignal auf dem Backup-Strom)"},
    {"rto_target_breached", "RTO-Ziel verletzt (gemessene Wiederherstellungszeit über Soll)"},
    {"rpo_target_breached", "RPO-Ziel verletzt (gemessene Datenstand-Lücke über Soll)"},
};

// `query` goes into the address unescaped, so callers pass fixed code pairs such as
// `error=rule_create` and no text of the request. Status 303 makes the browser fetch the page with
// GET, so a reload does not submit the form again.
void redirectWith(http::ResponseWriter& w, const http::Request& r, std::string_view query) {
  http::redirect(w, r, strf("%s?%s", kAlertsPage, query), 303);
}

// A whole decimal number of the form; 0 when the field does not parse.
int64_t formID(http::Request& r, std::string_view name) {
  // Zero doubles as "no id": the handlers refuse ids of 0 or below, so a missing field, `x` and
  // `-1` all end in the same 400.
  return platform::text::parse_int64(r.form_value(name)).value_or(0);
}
// The range is checked on the 64-bit value before the cast. 3000000000 parses but exceeds
// INT32_MAX, so it becomes 0 like an unparsable field instead of wrapping to a negative number.
int formInt(http::Request& r, std::string_view name) {
  const int64_t v = formID(r, name);
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
}
// Browsers leave an unticked checkbox out of the body, so an absent field counts as off. The edit
// forms therefore switch off whatever they do not send.
bool checked(http::Request& r, std::string_view name) { return r.form_value(name) == "on"; }

// The comparison is exact, with no trimming or case folding: `Slack` is refused.
bool knownPreset(std::string_view p) { return p == "generic" || p == "slack" || p == "teams" || p == "pagerduty"; }

// Mail headers are written from these fields; a line break in one would
// add headers of the sender's choosing.
bool holdsControl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The form's preset, "generic" for an empty field; empty for one outside
// the four.
std::string presetOf(http::Request& r) {
  // Because an empty field already became "generic", an empty result can mean nothing but an
  // unknown preset, and callers use it as the refusal mark.
  std::string p = r.form_value("webhook_preset");
  if (p.empty()) return "generic";
  return knownPreset(p) ? p : "";
}

// The e-mail settings of the form into `c`; the 400 text when the sender
// or a recipient holds a control character.
std::string readEmailFields(http::Request& r, authifadapter::alertChannel& c, bool keepEmptyPassword) {
  // The fields are overwritten before the check at the end, so `c` is already changed when a
  // refusal comes back. Callers must return without storing it.
  c.SMTPHost = r.form_value("smtp_host");
  c.SMTPPort = formInt(r, "smtp_port");
  c.SMTPUser = r.form_value("smtp_user");
  // On an edit the form cannot show the stored password, so an empty field has to mean
  // "unchanged". On a create nothing is stored yet and the empty value is taken as it is.
  if (std::string pw = r.form_value("smtp_password"); !pw.empty() || !keepEmptyPassword) c.SMTPPassword = pw;
  c.SMTPFrom = r.form_value("smtp_from");
  c.SMTPTo = r.form_value("smtp_to");
  c.SMTPTLS = checked(r, "smtp_tls");
  if (holdsControl(c.SMTPFrom) || holdsControl(c.SMTPTo)) return "Ungültige E-Mail-Adresse.";
  return "";
}

// A new channel of the session's tenant from the create form; the 400
// text of the first rule it breaks, empty when none.
std::pair<authifadapter::alertChannel, std::string> channelFromForm(http::Request& r,
                                                                    const platform::id::UUID& tenant) {
  authifadapter::alertChannel c;
  c.TenantID = tenant;
  c.Type = r.form_value("type");
  // The type is settled first because it decides which fields are read. A form with both an
  // unknown type and an empty name is therefore answered with the type's 400.
  if (c.Type != "webhook" && c.Type != "email") return {c, "Ungültiger Kanal-Typ."};
  // An empty name is no refusal here: the create route redirects with `name_required` for it,
  // while the draft test fills in a name of its own.
  c.Name = r.form_value("name");
  c.Enabled = checked(r, "enabled");
  if (c.Type == "email") {
    std::string refusal = readEmailFields(r, c, false);
    return {c, refusal};
  }
  c.WebhookURL = r.form_value("webhook_url");
  c.WebhookSecret = r.form_value("webhook_secret");
  c.PagerDutyRoutingKey = r.form_value("pagerduty_routing_key");
  c.WebhookPreset = presetOf(r);
  if (c.WebhookPreset.empty()) return {c, "Ungültiges Webhook-Preset."};
  return {c, ""};
}

// Builds the table row of a channel. Fields belonging to the other type go out blank, 0 or false,
// so a template reading them shows no leftovers. The address comes from WebhookURLDisplay, and the
// credentials are represented by the two Has flags alone; keep WebhookURL, the secret and the key
// out of this record.
Value channelRow(std::string_view locale, const authifadapter::alertChannel& c) {
  const bool webhook = c.Type == "webhook", email = c.Type == "email";
  std::string presetLabel;
  if (webhook) {
    // "generic" is not in the list on purpose: it falls through to the last argument, as would any
    // other preset without an entry. The product names stay untranslated.
    presetLabel = textOfCode({{"slack", "Slack"}, {"teams", "MS Teams"}, {"pagerduty", "PagerDuty"}}, c.WebhookPreset,
                             T(locale, "Generisch"));
  }
  return Value::record({
      {"ID", c.ID},
      {"Name", c.Name},
      {"Type", c.Type},
      {"TypeLabel", email     ? T(locale, "E-Mail")
                    : webhook ? T(locale, "Webhook")
                              : ""},
      {"Enabled", c.Enabled},
      {"EnabledTone", c.Enabled ? "success" : "neutral"},
      {"EnabledLabel", T(locale, c.Enabled ? "aktiv" : "deaktiviert")},
      {"WebhookURL", webhook ? c.WebhookURLDisplay : ""},
      {"WebhookPreset", webhook ? c.WebhookPreset : ""},
      {"HasSecret", webhook && c.HasWebhookSecret},
      {"HasRoutingKey", webhook && c.HasRoutingKey},
      {"PresetLabel", presetLabel},
      {"SMTPHost", email ? c.SMTPHost : ""},
      {"SMTPPort", static_cast<int64_t>(email ? c.SMTPPort : 0)},
      {"SMTPFrom", email ? c.SMTPFrom : ""},
      {"SMTPTo", email ? c.SMTPTo : ""},
      {"SMTPTLS", email && c.SMTPTLS},
      {"CreatedAt", platform::text::format_local(c.CreatedAt, "%d.%m.%Y %H:%M")},
  });
}

// The label comes from ruleLabel and not from kOfferedRuleTypes, since a stored rule can have a
// type the create form does not offer, such as `coverage_loss`.
Value ruleRow(std::string_view locale, const alertRule& r) {
  return Value::record({
      {"ID", r.ID},
      {"Name", r.Name},
      {"RuleType", r.RuleType},
      {"RuleTypeLabel", T(locale, ruleLabel(r.RuleType))},
      {"ChannelID", r.ChannelID},
      {"ChannelName", r.ChannelName},
      {"Enabled", r.Enabled},
      {"EnabledTone", r.Enabled ? "success" : "neutral"},
      {"EnabledLabel", T(locale, r.Enabled ? "aktiv" : "deaktiviert")},
      {"ThresholdMinutes", static_cast<int64_t>(r.ThresholdMinutes)},
      {"CooldownMinutes", static_cast<int64_t>(r.CooldownMinutes)},
      {"CreatedAt", platform::text::format_local(r.CreatedAt, "%d.%m.%Y %H:%M")},
  });
}

// `now` is passed in so that the rows of one page measure their age from the same instant.
Value historyRow(std::string_view locale, const alertHistoryEntry& h, TimePoint now) {
  // Tone and text come from one function as a pair, so the colour of a row cannot contradict its
  // wording.
  auto [tone, label] = alertDeliveryMarking(locale, h);
  // Any severity other than "warning" and "critical" gets the neutral "info" tone, so an
  // unfamiliar value still renders.
  const std::string severityTone = h.Severity == "warning" ? "warning" : h.Severity == "critical" ? "danger" : "info";
  return Value::record({
      {"ID", h.ID},
      {"RuleType", h.RuleType},
      {"RuleTypeLabel", T(locale, ruleLabel(h.RuleType))},
      {"ObjectRef", h.ObjectRef},
      {"Severity", h.Severity},
      {"SeverityTone", severityTone},
      {"Message", h.Message},
      {"Delivered", h.Delivered},
      {"RetryCount", static_cast<int64_t>(h.RetryCount)},
      {"Error", shownDeliveryError(h.Error)},
      {"DeliveredTone", tone},
      {"DeliveredLabel", label},
      {"FiredAt", platform::text::format_local(h.FiredAt, "%d.%m. %H:%M")},
      // The history reads German in every locale, as the audit log does.
      {"FiredAtAgo", humanDurationLoc("de", now - h.FiredAt)},
  });
}

// The option's value stays the code that offeredRuleType compares against; just the label is
// translated.
Value ruleTypeOptions(std::string_view locale) {
  std::vector<Value> out;
  for (const auto& [value, label] : kOfferedRuleTypes) {
    out.push_back(Value::record({{"Value", std::string(value)}, {"Label", T(locale, label)}}));
  }
  return Value::list(std::move(out));
}

// Reads the same table that fills the select box, so adding a type there both offers it and lets
// the create route accept it. The update route does not ask this function, which lets a rule of an
// unoffered type be edited.
bool offeredRuleType(std::string_view t) {
  for (const auto& [value, label] : kOfferedRuleTypes) {
    if (value == t) return true;
  }
  return false;
}

// The rule the create and update forms describe, with their conversions.
alertRule ruleFromForm(http::Request& r, const platform::id::UUID& tenant) {
  // Validates nothing: ids and types come out as sent, and the rule's own ID stays unset. Each
  // route applies its own checks afterwards, and the update route adds the ID.
  alertRule rule;
  rule.TenantID = tenant;
  rule.RuleType = r.form_value("rule_type");
  rule.ChannelID = formID(r, "channel_id");
  rule.Name = r.form_value("name");
  rule.Enabled = checked(r, "enabled");
  // Negative thresholds pass through: `-5` is stored as -5, while `ten` becomes 0.
  rule.ThresholdMinutes = formInt(r, "threshold_minutes");
  rule.CooldownMinutes = formInt(r, "cooldown_minutes");
  // `0`, `-3` and `soon` all end up as 60 minutes; `100000` is kept, as there is no upper limit
  // here.
  if (rule.CooldownMinutes <= 0) rule.CooldownMinutes = kDefaultCooldownMinutes;
  return rule;
}

// What a failed test shows and audits, as a failed alert's history does
// (kDeliveryFailureCause). The tag shown with it is the channel's type,
// which every failure of that channel has.
constexpr const char* kTestFailureCause = kDeliveryFailureCause.data();
// The draft test's counterpart of the banner on the page: one fixed sentence for every cause, so
// the answer does not tell a closed port from a server that replied with an error.
constexpr const char* kTestFailed = "Test-Versand fehlgeschlagen: Ursache im Protokoll der Konsole.";

// ordered_json keeps the insertion order, so the keys always come out as ok, stage, message; a
// plain nlohmann::json would sort them by name. dump also escapes quotes in the message, which can
// contain the recipient typed into the form.
std::string draftAnswer(bool ok, std::string_view stage, std::string_view message) {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["stage"] = stage;
  j["message"] = message;
  return j.dump();
}

}  // namespace

// An unknown code gives an empty text, and with it no banner. This differs from alertErrorText,
// which has a fallback sentence.
std::string alertSuccessText(std::string_view locale, std::string_view code) {
  const std::string text = textOfCode(
      {
          {"channel_created", "Kanal erfolgreich angelegt."},
          {"channel_updated", "Kanal aktualisiert."},
          {"channel_deleted", "Kanal gelöscht."},
          {"test_ok", "Test-Nachricht erfolgreich versendet."},
          {"rule_created", "Regel erfolgreich angelegt."},
          {"rule_updated", "Regel aktualisiert."},
          {"rule_deleted", "Regel gelöscht."},
      },
      code, "");
  // The empty text skips the translation, so "no banner" does not depend on what the catalogue
  // does with an empty key.
  return text.empty() ? text : T(locale, text);
}

// Never picks an empty text for an unknown code, so callers must ask only when there is an error.
// `test_failed` is the one entry without a full stop, because renderAlertsPage completes that
// sentence.
std::string alertErrorText(std::string_view locale, std::string_view code) {
  return T(locale, textOfCode(
                       {
                           {"test_failed", "Test-Versand fehlgeschlagen"},
                           {"name_required", "Name ist ein Pflichtfeld."},
                           {"channel_create", "Kanal konnte nicht angelegt werden."},
                           {"channel_update", "Kanal konnte nicht aktualisiert werden."},
                           {"channel_delete", "Kanal konnte nicht gelöscht werden."},
                           {"rule_create", "Regel konnte nicht angelegt werden."},
                           {"rule_update", "Regel konnte nicht aktualisiert werden."},
                           {"rule_delete", "Regel konnte nicht gelöscht werden."},
                           {"channels_unreadable", "Kanäle konnten nicht geladen werden."},
                           {"rules_unreadable", "Regeln konnten nicht geladen werden."},
                       },
                       code, "Unbekannter Fehler."));
}

// Gives the tone and the label of a delivery. The explicit states are looked at first; the
// Delivered flag decides for any other state, so "pending" with the flag set still reads as
// delivered.
std::pair<std::string, std::string> alertDeliveryMarking(std::string_view locale, const alertHistoryEntry& h) {
  if (h.DeliveryState == "delivered") {
    // RetryCount counts the repeats after the first attempt: 2 retries mean the third attempt
    // succeeded, hence the + 1. A delivery at the first attempt shows no number.
    if (h.RetryCount > 0) return {"success", T(locale, "zugestellt (%d. Versuch)", h.RetryCount + 1)};
    return {"success", T(locale, "zugestellt")};
  }
  if (h.DeliveryState == "discarded") return {"danger", T(locale, "verworfen")};
  if (h.Delivered) return {"success", T(locale, "zugestellt")};
  return {"danger", T(locale, "fehlgeschlagen")};
}

void AlertsRoutes::handleAlertsPage(http::ResponseWriter& w, http::Request& r) {
  // The detail argument is always empty on this path, so a `test_failed` code in a link gives the
  // bare sentence and no parameter can add text to it.
  renderAlertsPage(w, r, r.query().get("success"), r.query().get("error"), "");
}

// Shared by the GET route and the failed channel test. It loads channels, then rules, then
// history, and turns the codes into texts. A failure to read channels or rules replaces the error
// code and leaves the tables empty, yet the page itself is still rendered.
void AlertsRoutes::renderAlertsPage(http::ResponseWriter& w, http::Request& r, std::string_view success,
                                    std::string_view error, std::string_view testErr) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c =
      core_.chromeFor(w, r, "Alarmierung", "Benachrichtigungskanäle, Regeln und Versandhistorie.", s, "alerts");
  // Starts at false and stays there when the permission cannot be looked up, so a failed lookup
  // gives a read-only page.
  bool canWrite = false;
  if (auto p = core_.svc().permissions().HasPermission(r.context(), s.Role, "alerts.write"); p.ok()) {
    canWrite = *p;
  } else {
    log::printf("[alerts] HasPermission(%s, %s): %v", s.Role, "alerts.write", p.error());
  }
  const auto& store = core_.svc().alerts();
  std::vector<Value> channels, rules, history;
  // A local copy, because a load failure below takes precedence over the code that came with the
  // request.
  std::string errorCode(error);
  bool listed = false;
  auto box = core_.secretBox();
  // A box that cannot be opened is turned into a failed channel list, so both failures share the
  // branch below.
  auto chans = box.ok() ? store.listAlertChannels(r.context(), **box, s.TenantID)
                        : Result<std::vector<authifadapter::alertChannel>>(box.error());
  if (!chans.ok()) {
    log::printf("[alerts] listAlertChannels: %v", chans.error());
    errorCode = "channels_unreadable";
  } else if (auto rs = store.listAlertRules(r.context(), s.TenantID); !rs.ok()) {
    log::printf("[alerts] listAlertRules: %v", rs.error());
    errorCode = "rules_unreadable";
  } else {
    // Set only after both lists were read. It separates "nothing configured yet" from "could not
    // be read", which would look the same from empty vectors.
    listed = true;
    for (const auto& ch : *chans) channels.push_back(channelRow(locale, ch));
    for (const auto& rule : *rs) rules.push_back(ruleRow(locale, rule));
    // A history that cannot be read is logged and leaves its table empty; channels and rules stay
    // usable, so it sets no error code.
    if (auto h = store.listAlertHistory(r.context(), s.TenantID, kHistoryShown); h.ok()) {
      const TimePoint now = core_.clock().now();
      for (const auto& e : *h) history.push_back(historyRow(locale, e, now));
    } else {
      log::printf("[alerts] listAlertHistory: %v", h.error());
    }
  }
  std::string errorText;
  if (!errorCode.empty()) {
    errorText = alertErrorText(locale, errorCode);
    // Completes the sentence. With a detail it reads `Test-Versand fehlgeschlagen: [webhook]
    // Ursache im Protokoll der Konsole.`, without one just `Test-Versand fehlgeschlagen.`
    if (errorCode == "test_failed") errorText += testErr.empty() ? "." : strf(": %s.", testErr);
  }
  const std::string csrf = c.CSRFToken;
  // CanWrite needs the lists as well as the permission, so a page whose channels or rules could
  // not be read offers no forms.
  core_.render(r, w, "alerts.html",
               Value::record({
                   Field::embed(c.value()),
                   {"CSRFToken", csrf},
                   {"CanWrite", listed && canWrite},
                   {"Listed", listed},
                   {"Channels", Value::list(std::move(channels))},
                   {"Rules", Value::list(std::move(rules))},
                   {"History", Value::list(std::move(history))},
                   {"RuleTypeOptions", ruleTypeOptions(locale)},
                   {"Error", errorCode},
                   {"ErrorText", errorText},
                   {"TestErr", std::string(testErr)},
                   {"Success", std::string(success)},
                   {"SuccessText", alertSuccessText(locale, success)},
               }));
}

void AlertsRoutes::handleAlertChannelCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto [c, refusal] = channelFromForm(r, s.TenantID);
  // Form refusals come before the name check, so the 400 wins when a form breaks both rules.
  if (!refusal.empty()) return http::write_text(w, 400, refusal);
  if (c.Name.empty()) return redirectWith(w, r, "error=name_required");
  auto box = core_.secretBox();
  // As on the page, a box error takes the place of the insert's result, and one branch logs and
  // answers both.
  auto id = box.ok() ? core_.svc().alerts().insertAlertChannel(r.context(), **box, c) : Result<int64_t>(box.error());
  if (!id.ok()) {
    log::printf("[alerts] insertAlertChannel: %v", id.error());
    return redirectWith(w, r, "error=channel_create");
  }
  // Audited only once the row exists, since the entry needs the new id. It names the channel and
  // leaves out address, secret, key and password.
  core_.auditAdmin(r, "alerts.channel.create", {{"channel_id", *id}, {"type", c.Type}, {"name", c.Name}}, s);
  redirectWith(w, r, "success=channel_created");
}

void AlertsRoutes::handleAlertChannelUpdate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const int64_t id = formID(r, "channel_id");
  if (id <= 0) return http::write_text(w, 400, "Ungültige Kanal-ID.");
  auto box = core_.secretBox();
  if (!box.ok()) return http::write_text(w, 404, "Kanal nicht gefunden.");
  const auto& store = core_.svc().alerts();
  // The lookup is bound to the session's tenant, so a foreign id looks just like a missing one.
  // The loaded channel is also the base of the edit: whatever is not overwritten below goes back
  // as it was read.
  auto c = store.getAlertChannel(r.context(), **box, id, s.TenantID);
  if (!c.ok()) return http::write_text(w, 404, "Kanal nicht gefunden.");
  const std::string type = r.form_value("type");
  // Checked after the lookup, so a bad type on an unknown channel is answered with 404 and not
  // with 400.
  if (type != "webhook" && type != "email") return http::write_text(w, 400, "Ungültiger Kanal-Typ.");
  // Unlike the create route, an edit accepts an empty name.
  c->Name = r.form_value("name");
  c->Type = type;
  c->Enabled = checked(r, "enabled");
  if (type == "email") {
    // `true` keeps the stored password when the field is empty. Nothing has been written at this
    // point, so a refusal leaves the stored channel as it was.
    if (std::string refusal = readEmailFields(r, *c, true); !refusal.empty()) return http::write_text(w, 400, refusal);
  } else {
    c->WebhookPreset = presetOf(r);
    if (c->WebhookPreset.empty()) return http::write_text(w, 400, "Ungültiges Webhook-Preset.");
    if (std::string url = r.form_value("webhook_url"); !url.empty()) c->WebhookURL = url;
    // Taken over even when empty, in contrast to the address and the key around it: clearing the
    // field is how signing is switched off. Whoever wants to keep the secret has to enter it
    // again.
    c->WebhookSecret = r.form_value("webhook_secret");
    if (std::string key = r.form_value("pagerduty_routing_key"); !key.empty()) c->PagerDutyRoutingKey = key;
  }
  if (Status st = store.updateAlertChannel(r.context(), **box, *c); !st.ok()) {
    log::printf("[alerts] updateAlertChannel: %v", st.error());
    return redirectWith(w, r, "error=channel_update");
  }
  core_.auditAdmin(r, "alerts.channel.update", {{"channel_id", id}, {"type", c->Type}, {"name", c->Name}}, s);
  redirectWith(w, r, "success=channel_updated");
}

void AlertsRoutes::handleAlertChannelDelete(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const int64_t id = formID(r, "channel_id");
  if (id <= 0) return http::write_text(w, 400, "Ungültige Kanal-ID.");
  // Needs no secret box, because the channel is not read. The tenant goes along with the id, so a
  // foreign channel ends in the not-found branch.
  if (Status st = core_.svc().alerts().deleteAlertChannel(r.context(), id, s.TenantID); !st.ok()) {
    if (is(st.error(), authifadapter::ErrAlertChannelNotFound)) {
      return http::write_text(w, 404, "Kanal nicht gefunden.");
    }
    log::printf("[alerts] deleteAlertChannel: %v", st.error());
    return redirectWith(w, r, "error=channel_delete");
  }
  core_.auditAdmin(r, "alerts.channel.delete", {{"channel_id", id}}, s);
  redirectWith(w, r, "success=channel_deleted");
}

void AlertsRoutes::handleAlertChannelTest(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const int64_t id = formID(r, "channel_id");
  if (id <= 0) return http::write_text(w, 400, "Ungültige Kanal-ID.");
  auto f = firing();
  auto box = core_.secretBox();
  if (!f.ok() || !box.ok()) return http::write_text(w, 404, "Kanal nicht gefunden.");
  auto c = core_.svc().alerts().getAlertChannel(r.context(), **box, id, s.TenantID);
  if (!c.ok()) return http::write_text(w, 404, "Kanal nicht gefunden.");
  // Sends through the stored channel whatever its Enabled flag says, so a switched-off channel can
  // be tried before it is enabled.
  const Status sent = f->testAlertChannel(r.context(), *c);
  // Written for both outcomes and before either answer. The error field takes the fixed cause and
  // not the text of `sent`, because the tenant can read the audit trail.
  core_.auditAdmin(r, "alerts.channel.test",
                   {{"channel_id", id},
                    {"type", c->Type},
                    {"status", sent.ok() ? "ok" : "failed"},
                    {"error", sent.ok() ? "" : kTestFailureCause}},
                   s);
  if (sent.ok()) return redirectWith(w, r, "success=test_ok");
  // The actual reason goes to the console's log and nowhere else; the page and the audit entry
  // refer to it.
  log::printf("[alerts] test channel %d (%s): %s", id, c->Type, alertTestErrorText(sent, *c));
  // Rendered directly because the page takes no detail text from a query, so a redirect would lose
  // the channel's type.
  renderAlertsPage(w, r, "", "test_failed", "[" + c->Type + "] " + T(localeFromContext(r), kTestFailureCause));
}

void AlertsRoutes::handleAlertChannelTestDraft(http::ResponseWriter& w, http::Request& r) {
  // The script behind this route expects JSON, so a malformed body is answered here in that form.
  // This comes first because the token on the next line may have to be read from that same body.
  if (!r.form().ok()) return writeJSON(w, 400, draftAnswer(false, "connect", "Formular-Fehler."));
  // requireCSRFJSON has already answered when it returns false, so nothing more may be written.
  if (!core_.requireCSRFJSON(w, r, r.post_form_value("csrf"))) return;
  const adminSession& s = sessionFromRequest(r);
  auto [c, refusal] = channelFromForm(r, s.TenantID);
  if (!refusal.empty()) return writeJSON(w, 400, draftAnswer(false, "", refusal));
  // The draft may come from a form whose checkbox is not ticked; the copy is enabled for the test
  // alone and is not stored.
  c.Enabled = true;
  if (c.Name.empty()) c.Name = "Test-Draft";
  auto f = firing();
  // A firing object that cannot be built is treated as a failed test, so it is audited and
  // answered like a failed delivery.
  const Status sent = f.ok() ? f->testAlertChannel(r.context(), c) : Status(f.error());
  core_.auditAdmin(
      r, "alerts.channel.test_draft",
      {{"type", c.Type}, {"status", sent.ok() ? "ok" : "failed"}, {"error", sent.ok() ? "" : kTestFailureCause}}, s);
  if (sent.ok()) {
    // Trimmed so that a recipient field of blanks alone falls back to the general success message
    // instead of ending in "gesendet an" and nothing.
    const std::string_view to = platform::text::trim_ascii_space(c.SMTPTo);
    const std::string message = c.Type == "email" && !to.empty() ? strf("Test-Mail gesendet an %s", to)
                                                                 : std::string("Test-Nachricht erfolgreich versendet.");
    return writeJSON(w, 200, draftAnswer(true, "", message));
  }
  log::printf("[alerts] test draft channel (%s): %s", c.Type, alertTestErrorText(sent, c));
  // A failed delivery is still a 200: the request itself was handled, and the result is in `ok`.
  // The stage carries the channel's type, which the user already knows.
  writeJSON(w, 200, draftAnswer(false, c.Type, T(localeFromContext(r), kTestFailed)));
}

void AlertsRoutes::handleAlertRuleCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const alertRule rule = ruleFromForm(r, s.TenantID);
  // The offered types are enforced on create only. The name is checked last, so a bad type or
  // channel gives a 400 even when the name is empty too.
  if (!offeredRuleType(rule.RuleType)) return http::write_text(w, 400, "Ungültiger Regel-Typ.");
  if (rule.ChannelID <= 0) return http::write_text(w, 400, "Ungültiger Kanal.");
  if (rule.Name.empty()) return redirectWith(w, r, "error=name_required");
  auto id = core_.svc().alerts().insertAlertRule(r.context(), rule);
  if (!id.ok()) {
    // The store detects a channel of another tenant. The 404 reads the same as for a channel that
    // does not exist, so the answer does not reveal that the id is in use.
    if (is(id.error(), authifadapter::ErrAlertChannelOfAnotherTenant)) {
      return http::write_text(w, 404, "Kanal nicht gefunden.");
    }
    log::printf("[alerts] insertAlertRule: %v", id.error());
    return redirectWith(w, r, "error=rule_create");
  }
  core_.auditAdmin(r, "alerts.rule.create", {{"rule_id", *id}, {"rule_type", rule.RuleType}, {"name", rule.Name}}, s);
  redirectWith(w, r, "success=rule_created");
}

void AlertsRoutes::handleAlertRuleUpdate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // The rule is built from the form alone and not from the stored row, so a field left out of an
  // edit is reset: no name stores an empty one, no `enabled` switches the rule off.
  alertRule rule = ruleFromForm(r, s.TenantID);
  rule.ID = formID(r, "rule_id");
  if (rule.ID <= 0) return http::write_text(w, 400, "Ungültige Regel-ID.");
  // The type is not checked beforehand. `coverage_loss` is accepted by the store, while a type it
  // refuses ends in the general `rule_update` error.
  if (Status st = core_.svc().alerts().updateAlertRule(r.context(), rule); !st.ok()) {
    if (is(st.error(), authifadapter::ErrAlertChannelOfAnotherTenant)) {
      return http::write_text(w, 404, "Kanal nicht gefunden.");
    }
    if (is(st.error(), authifadapter::ErrAlertRuleNotFound)) return http::write_text(w, 404, "Regel nicht gefunden.");
    log::printf("[alerts] updateAlertRule: %v", st.error());
    return redirectWith(w, r, "error=rule_update");
  }
  core_.auditAdmin(r, "alerts.rule.update", {{"rule_id", rule.ID}, {"rule_type", rule.RuleType}, {"name", rule.Name}},
                   s);
  redirectWith(w, r, "success=rule_updated");
}

void AlertsRoutes::handleAlertRuleDelete(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const int64_t id = formID(r, "rule_id");
  if (id <= 0) return http::write_text(w, 400, "Ungültige Regel-ID.");
  // The tenant is part of the deletion, so a rule of another tenant is reported as not found and
  // stays.
  if (Status st = core_.svc().alerts().deleteAlertRule(r.context(), id, s.TenantID); !st.ok()) {
    if (is(st.error(), authifadapter::ErrAlertRuleNotFound)) return http::write_text(w, 404, "Regel nicht gefunden.");
    log::printf("[alerts] deleteAlertRule: %v", st.error());
    return redirectWith(w, r, "error=rule_delete");
  }
  core_.auditAdmin(r, "alerts.rule.delete", {{"rule_id", id}}, s);
  redirectWith(w, r, "success=rule_deleted");
}

}  // namespace pellomar::api
