// The audit export page: the chain check, the anchors, the forwarding
// targets with their create, update, delete and test actions, the delivery
// history and the period downloads. Every POST answers with a redirect back
// to the page whose query flags carry the outcome.
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/api/audit/audit_export.hpp"
#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/doctor/redact.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

using authifadapter::auditExportDelivery;
using authifadapter::auditExportTarget;
using tmpl::Field;
using tmpl::Value;

namespace {

constexpr std::string_view kExportPage = "/admin/audit-export";
constexpr int64_t kDeliveriesShown = 100;
// Limits the rows only; the page shows the total number of anchors beside them.
constexpr int64_t kAnchorsShown = 20;

// A decimal number that is the whole text; none otherwise.
template <class Int>
std::optional<Int> parseDecimal(std::string_view s) {
  // from_chars skips no spaces and takes no plus sign, and a value too large for Int counts as no
  // number. "12" gives 12, while "12x", " 12" and "" give none. "-3" gives -3, so callers that
  // need a positive number check that themselves.
  Int v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The query is inserted as it stands, so callers must encode free text first. Status 303 turns the
// POST into a GET, and a reload does not repeat the action.
void redirectWith(http::ResponseWriter& w, const http::Request& r, std::string_view query) {
  http::redirect(w, r, strf("%s?%s", kExportPage, query), 303);
}

std::string successText(std::string_view code) {
  static const codeTexts texts = {
      {"target_created", "Ziel erfolgreich angelegt."},
      {"target_updated", "Ziel aktualisiert."},
      {"target_deleted", "Ziel gelöscht."},
      {"test_ok", "Test-Event erfolgreich versendet."},
      {"anchor_created", "Anker gesetzt."},
      {"anchor_current", "Kein neuer Anker nötig — der Kettenkopf ist bereits verankert."},
  };
  // An unknown code gives no text, so a made-up success value in the address does not appear as a
  // message.
  return textOfCode(texts, code, "");
}

std::string errorText(std::string_view code) {
  static const codeTexts texts = {
      {"anchor_chain_broken",
       "Kein Anker gesetzt: Kette oder bestehende Anker sind gebrochen. Bitte zuerst „Kette prüfen“."},
      {"anchor_failed", "Anker konnte nicht gesetzt werden."},
      {"test_failed", "Test-Versand fehlgeschlagen. Bitte Ziel-Konfiguration prüfen."},
      {"name_required", "Name ist ein Pflichtfeld."},
      {"type_invalid", "Ungültiger Ziel-Typ."},
      {"syslog_required", "Syslog-Host und -Port sind Pflichtfelder."},
      {"webhook_required", "Webhook-URL ist ein Pflichtfeld."},
      {"target_create", "Ziel konnte nicht angelegt werden."},
      {"target_update", "Ziel konnte nicht aktualisiert werden."},
      {"target_delete", "Ziel konnte nicht gelöscht werden."},
      {"target_not_found", "Ziel nicht gefunden."},
      {"verify_failed", "Kette konnte nicht geprüft werden."},
  };
  // An unknown code is returned as its own text. The export page relies on this: its preset load
  // error is a whole sentence, not a code, and passes through unchanged.
  return textOfCode(texts, code, code);
}

std::string breakReasonText(std::string_view reason) {
  static const codeTexts texts = {
      {"prev_hash", "Vorgänger-Hash weicht ab"},
      {"anchor_head_missing", "Verankerter Kettenkopf fehlt — Kette wurde am Ende gekürzt oder zurückgesetzt"},
      {"anchor_head_hash", "Verankerter Kettenkopf hat einen anderen Hash"},
      {"anchor_count", "Anzahl der Einträge bis zum verankerten Kopf weicht ab"},
      {"anchor_signature", "Ankersignatur ungültig"},
      {"anchor_key_unknown", "Anker mit unbekanntem Schlüssel (Schlüsseldatei fehlt oder wurde getauscht)"},
  };
  // The fallback covers a changed entry hash and also an empty reason. The result is therefore
  // never empty, and its presence alone does not mean that a break was found.
  return textOfCode(texts, reason, "Eintrags-Hash weicht ab");
}

Value auditExportTargetRow(const auditExportTarget& t) {
  const bool webhook = t.Type == "webhook";
  const std::string details =
      webhook ? t.WebhookURLDisplay : strf("%s://%s:%d", t.SyslogProtocol, t.SyslogHost, t.SyslogPort);
  return Value::record({
      {"ID", t.ID},
      {"Name", t.Name},
      {"Type", t.Type},
      {"TypeLabel", webhook ? "Webhook" : "Syslog"},
      {"Enabled", t.Enabled},
      {"EnabledTone", t.Enabled ? "success" : "neutral"},
      {"EnabledLabel", t.Enabled ? "aktiv" : "deaktiviert"},
      {"Details", details},
      {"HasSecret", webhook && t.HasWebhookSecret},
      {"LastEntryID", t.LastEntryID},
      {"CreatedAt", platform::text::format_local(t.CreatedAt, "%d.%m.%Y %H:%M")},
  });
}

Value auditExportDeliveryRow(const auditExportDelivery& d, TimePoint now) {
  // Anything but "delivered" shows as failed, so an unexpected status is not mistaken for success.
  const bool delivered = d.Status == "delivered";
  return Value::record({
      {"ID", d.ID},
      {"TargetName", d.TargetName},
      {"AuditEntryID", d.AuditEntryID},
      {"Status", d.Status},
      {"StatusTone", delivered ? "success" : "danger"},
      {"StatusLabel", delivered ? "zugestellt" : "fehlgeschlagen"},
      {"Error", exportFailureShown(d.Error)},
      {"Attempts", d.Attempts},
      {"DeliveredAt", d.DeliveredAt ? platform::text::format_local(*d.DeliveredAt, "%d.%m. %H:%M:%S") : ""},
      {"CreatedAt", platform::text::format_local(d.CreatedAt, "%d.%m. %H:%M:%S")},
      // The history reads German in every locale, as the audit log does.
      {"CreatedAtAgo", humanDurationLoc("de", now - d.CreatedAt)},
  });
}

// The row carries the full head hash as well as its first 16 characters, so the short form is for
// display only.
Value anchorRow(const auditchain::auditExportAnchorRow& a) {
  return Value::record({
      {"ID", a.ID},
      {"HeadID", a.HeadID},
      {"HeadHash", a.HeadHash},
      {"HeadHashShort", a.HeadHash.substr(0, 16)},
      {"EntryCount", a.EntryCount},
      {"AnchoredAt", a.AnchoredAt},
      {"KeyID", a.KeyID},
      {"Source", a.Source},
      {"TSAStatus", a.TSAStatus},
      {"TSALabel", a.TSALabel},
      {"TSATone", a.TSATone},
      {"TSAError", a.TSAError},
  });
}

// The check every target action (update, delete, test) starts with once
// its route has checked the form and its token: a target id above 0. None
// after it has answered.
std::optional<int64_t> targetActionOf(http::ResponseWriter& w, http::Request& r) {
  // Missing, malformed, zero and negative ids all end in the same 400. The answer is already
  // written when none comes back, so the caller must return at once without writing another.
  auto id = parseDecimal<int64_t>(r.form_value("target_id"));
  if (!id || *id <= 0) {
    http::write_text(w, 400, "Ungültige Ziel-ID.");
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Reads and checks the form for both create and update; an empty code means the target is usable.
// The name is checked before the type, so with both wrong the user sees name_required first. The
// tenant comes from the caller's session, not from the form. Only the fields of the chosen type
// are filled, and the id is left for the caller to set.
std::pair<auditExportTarget, std::string> auditExportTargetFromForm(http::Request& r,
                                                                    const platform::id::UUID& tenant) {
  auditExportTarget t;
  t.TenantID = tenant;
  t.Name = r.form_value("name");
  t.Type = r.form_value("type");
  // A browser sends a ticked checkbox as "on" and leaves an unticked one out of the form.
  t.Enabled = r.form_value("enabled") == "on";
  if (t.Name.empty()) return {t, "name_required"};
  if (t.Type == "syslog") {
    t.SyslogHost = r.form_value("syslog_host");
    // A port that is not a number becomes 0 and is then caught by the same check as a missing one:
    // "514" gives 514, "514x" gives 0 and so syslog_required.
    t.SyslogPort = parseDecimal<int>(r.form_value("syslog_port")).value_or(0);
    const std::string proto = r.form_value("syslog_protocol");
    // Any other protocol falls back to udp instead of being rejected, so no other network name
    // from the form reaches the dialer.
    t.SyslogProtocol = proto == "udp" || proto == "tcp" ? proto : "udp";
    if (t.SyslogHost.empty() || t.SyslogPort <= 0) return {t, "syslog_required"};
    return {t, ""};
  }
  if (t.Type == "webhook") {
    t.WebhookURL = r.form_value("webhook_url");
    t.WebhookSecret = r.form_value("webhook_secret");
    // Both webhook fields are read before this check. The update handler depends on that when it
    // drops this code and goes on with the same target.
    if (t.WebhookURL.empty()) return {t, "webhook_required"};
    return {t, ""};
  }
  return {t, "type_invalid"};
}

// Shows the current state from the database and the outcome of an earlier POST from the query.
// Nothing is checked or changed here: reopening a result address shows the old result again
// without a new chain check.
void AuditRoutes::handleAuditExportPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c = core_.chromeFor(
      w, r, "Audit-Export", "Hashkette prüfen, Audit-Events weiterleiten und Zeitraum-Downloads.", s, "audit-export");
  const auto& store = core_.svc().auditExport();
  const http::Values& q = r.query();

  // What the page shows when the targets cannot be listed: the chrome, the
  // token and the banner; empty lists, counts of 0, no check result.
  bool canWrite = false;
  std::vector<Value> targetRows, deliveryRows, anchorRows;
  int64_t total = 0, checked = 0, breakEntry = 0, anchorTotal = 0;
  bool verifyRan = false, verifyOK = false;
  std::string breakAction, breakReason, keyID;
  // The error starts out as the load failure and is replaced by the query's value only after the
  // targets have loaded, so any early failure leaves it in place.
  std::string success, error = "Ziele konnten nicht geladen werden.";

  auto box = core_.secretBox();
  // A missing secret box is turned into a failed listing, so both problems take the one error
  // branch below.
  auto targets = box.ok() ? store.listAuditExportTargets(r.context(), **box, s.TenantID)
                          : Result<std::vector<auditExportTarget>>(box.error());
  if (!targets.ok()) {
    log::printf("[audit-export] listAuditExportTargets: %v", targets.error());
  } else {
    // If the permission cannot be looked up, canWrite stays false and the page is shown read-only.
    // This flag only shapes the page; the routes that change something check the permission
    // themselves.
    if (auto p = core_.svc().permissions().HasPermission(r.context(), s.Role, "audit_export.write"); p.ok()) {
      canWrite = *p;
    } else {
      log::printf("[audit-export] HasPermission(%s, %s): %v", s.Role, "audit_export.write", p.error());
    }
    for (const auditExportTarget& t : *targets) targetRows.push_back(auditExportTargetRow(t));
    // From here on each part fails by itself: a history or count that cannot be read is logged and
    // stays empty or 0, while the rest of the page still appears.
    if (auto d = store.listAuditExportDeliveries(r.context(), s.TenantID, kDeliveriesShown); d.ok()) {
      const TimePoint now = core_.clock().now();
      for (const auditExportDelivery& row : *d) deliveryRows.push_back(auditExportDeliveryRow(row, now));
    } else {
      log::printf("[audit-export] listAuditExportDeliveries: %v", d.error());
    }
    if (auto n = store.countAuditEntries(r.context(), s.TenantID); n.ok()) {
      total = *n;
    } else {
      log::printf("[audit-export] count audit: %v", n.error());
    }
    const auditchain::AnchorRows anchors = anchors_->auditAnchorRows(r.context(), kAnchorsShown, s.TenantID);
    for (const auto& a : anchors.rows) anchorRows.push_back(anchorRow(a));
    anchorTotal = anchors.total;
    keyID = anchors_->anchorKeyID();

    const std::string_view verify = q.get("verify");
    // Any non-empty flag means a check was made, but only "ok" counts as intact, so "broken" and
    // unknown values are both shown as not passed.
    verifyRan = !verify.empty();
    verifyOK = verify == "ok";
    // A missing or malformed entry number becomes 0, the same value the page uses when there is no
    // break.
    breakEntry = parseDecimal<int64_t>(q.get("entry")).value_or(0);
    breakAction = q.get("action");
    breakReason = q.get("reason");
    // The count the check walked, when the redirect carries it.
    checked = parseDecimal<int64_t>(q.get("checked")).value_or(total);
    success = q.get("success");
    // Replaces the preset load error; without an error flag this becomes empty and no error text
    // is rendered.
    error = q.get("error");
  }
  // The guard pointer may be null, hence the test before Enabled() below; without a guard the air
  // gap shows as off.
  const egress::Guard* guard = core_.egress();
  const std::string csrf = c.CSRFToken;
  core_.render(r, w, "audit_export.html",
               Value::record({
                   Field::embed(c.value()),
                   {"CSRFToken", csrf},
                   {"CanWrite", canWrite},
                   {"Targets", Value::list(std::move(targetRows))},
                   {"Deliveries", Value::list(std::move(deliveryRows))},
                   {"ChainTotal", total},
                   {"VerifyOK", verifyOK},
                   {"VerifyRan", verifyRan},
                   {"VerifyChecked", checked},
                   {"BreakEntry", breakEntry},
                   {"BreakAction", breakAction},
                   {"BreakReason", breakReason},
                   {"BreakReasonText", core_.tr(r, breakReasonText(breakReason))},
                   {"Anchors", Value::list(std::move(anchorRows))},
                   {"AnchorTotal", anchorTotal},
                   // The service's URL may carry its credentials.
                   {"AnchorTSAURL", doctor::redactURLs(core_.cfg().AuditAnchorTSAURL)},
                   {"AnchorAirGap", guard != nullptr && guard->Enabled()},
                   {"AnchorKeyID", keyID},
                   {"Error", error},
                   {"ErrorText", error.empty() ? std::string() : core_.tr(r, errorText(error))},
                   {"Success", success},
                   {"SuccessText", core_.tr(r, successText(success))},
               }));
}

// Three outcomes: the check could not run, the chain is whole, or it has a break. Only a break is
// written to the audit log, and the redirect then carries what the page needs to describe it,
// since the result is stored nowhere else here.
void AuditRoutes::handleAuditChainVerify(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto v = anchors_->verifyAuditChainForTenant(r.context(), s.TenantID);
  if (!v.ok()) {
    log::printf("[audit-export] verifyAuditChainForTenant: %v", v.error());
    return redirectWith(w, r, "error=verify_failed");
  }
  // FirstBreak is empty for a whole chain. With 1,200 entries walked the address ends in
  // "verify=ok&checked=1200", and the page shows that count instead of the current total.
  if (!v->FirstBreak) return redirectWith(w, r, strf("verify=ok&checked=%d", v->Checked));
  const auditchain::Break& b = *v->FirstBreak;
  core_.auditAdmin(r, "audit_export.chain.verify_broken", {{"entry_id", b.EntryID}, {"reason", b.Reason}}, s);
  // The action is free text from the entry and could contain "&" or "=", so it is encoded. The
  // numbers need no encoding, and the reason is a short code that breakReasonText translates.
  redirectWith(w, r,
               strf("verify=broken&checked=%d&entry=%d&action=%s&reason=%s", v->Checked, b.EntryID,
                    http::query_escape(b.Action), b.Reason));
}

// The form is checked before the secret box is opened, so a plain input error is reported as such
// even when the box is unavailable.
void AuditRoutes::handleAuditExportTargetCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto [t, code] = auditExportTargetFromForm(r, s.TenantID);
  if (!code.empty()) return redirectWith(w, r, "error=" + code);
  // As on the page, a box error is carried as a failed insert and shares its log line and its
  // redirect.
  auto box = core_.secretBox();
  auto id = box.ok() ? core_.svc().auditExport().insertAuditExportTarget(r.context(), **box, t)
                     : Result<int64_t>(box.error());
  if (!id.ok()) {
    log::printf("[audit-export] insertAuditExportTarget: %v", id.error());
    return redirectWith(w, r, "error=target_create");
  }
  // Written only after the insert has succeeded, because it needs the new id. The fields name the
  // target but leave out its URL and key, which must not end up in the log.
  core_.auditAdmin(r, "audit_export.target.create", {{"target_id", *id}, {"type", t.Type}, {"name", t.Name}}, s);
  redirectWith(w, r, "success=target_created");
}

// Replaces the target with what the form says, apart from a stored webhook URL, which an empty
// field keeps. The stored target is loaded first, both to confirm that the id belongs to this
// tenant and to know whether there is a URL to keep.
void AuditRoutes::handleAuditExportTargetUpdate(http::ResponseWriter& w, http::Request& r) {
  const auto id = targetActionOf(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  auto box = core_.secretBox();
  if (!box.ok()) {
    log::printf("[audit-export] updateAuditExportTarget: %v", box.error());
    return redirectWith(w, r, "error=target_update");
  }
  const auto& store = core_.svc().auditExport();
  auto stored = store.getAuditExportTarget(r.context(), **box, *id, s.TenantID);
  // Any failed lookup gets this same answer, so an id belonging to another tenant reads no
  // differently from one that does not exist.
  if (!stored.ok()) return http::write_text(w, 404, "Ziel nicht gefunden.");
  auto [t, code] = auditExportTargetFromForm(r, s.TenantID);
  // The page never shows a stored URL whole, so an empty field keeps it.
  if (code == "webhook_required" && stored->Type == "webhook" && !stored->WebhookURLDisplay.empty()) code.clear();
  // A target switched from syslog to webhook without a URL still stops here, because its stored
  // type is not webhook and there is nothing to keep.
  if (!code.empty()) return redirectWith(w, r, "error=" + code);
  // The form reader leaves the id unset; without this line the update would not know which target
  // to change.
  t.ID = *id;
  // Removing the key has its own checkbox, because an empty key field alone does not say whether
  // the user wants it gone or merely left it blank.
  const bool clearSecret = r.form_value("webhook_secret_clear") == "on";
  if (Status st = store.updateAuditExportTarget(r.context(), **box, t, clearSecret); !st.ok()) {
    log::printf("[audit-export] updateAuditExportTarget: %v", st.error());
    return redirectWith(w, r, "error=target_update");
  }
  core_.auditAdmin(r, "audit_export.target.update", {{"target_id", *id}, {"type", t.Type}, {"name", t.Name}}, s);
  redirectWith(w, r, "success=target_updated");
}

// Needs no secret box, unlike the other target actions, so a target can still be deleted when its
// secrets can no longer be opened.
void AuditRoutes::handleAuditExportTargetDelete(http::ResponseWriter& w, http::Request& r) {
  const auto id = targetActionOf(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // The outcome has two layers: a failed result means the statement did not run properly, while a
  // false value means no target matched this id and tenant, for instance because it was already
  // deleted. Only a real deletion is written to the audit log.
  auto deleted = core_.svc().auditExport().deleteAuditExportTarget(r.context(), *id, s.TenantID);
  if (!deleted.ok()) {
    log::printf("[audit-export] deleteAuditExportTarget: %v", deleted.error());
    return redirectWith(w, r, "error=target_delete");
  }
  if (!*deleted) return redirectWith(w, r, "error=target_not_found");
  core_.auditAdmin(r, "audit_export.target.delete", {{"target_id", *id}}, s);
  redirectWith(w, r, "success=target_deleted");
}

// Sends one test entry while the browser waits. A failing syslog target therefore holds the
// request for three tries and the 3 s of waits between them.
void AuditRoutes::handleAuditExportTargetTest(http::ResponseWriter& w, http::Request& r) {
  const auto id = targetActionOf(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  auto box = core_.secretBox();
  if (!box.ok()) return http::write_text(w, 404, "Ziel nicht gefunden.");
  auto t = core_.svc().auditExport().getAuditExportTarget(r.context(), **box, *id, s.TenantID);
  if (!t.ok()) return http::write_text(w, 404, "Ziel nicht gefunden.");
  // Uses the stored target, not values from the form, so changes must be saved before they can be
  // tested.
  Status sent = testAuditExportTarget(r.context(), *t);
  const std::string errText = sent.ok() ? std::string() : authifadapter::redactURL(sent.error().message());
  // Failed tests are recorded too. The tenant can read the audit log, so the error passes through
  // exportFailureShown first; the redacted cause goes only to the console's log below.
  core_.auditAdmin(r, "audit_export.target.test",
                   {{"target_id", *id},
                    {"type", t->Type},
                    {"status", sent.ok() ? "ok" : "failed"},
                    {"error", exportFailureShown(errText)}},
                   s);
  if (sent.ok()) return redirectWith(w, r, "success=test_ok");
  log::printf("[audit-export] test target %d: %s", *id, errText);
  // The address carries just the general code, so the cause of the failure does not reach the
  // browser.
  redirectWith(w, r, "error=test_failed");
}

}  // namespace pellomar::api
