// The storage page: the tenant's storage target with its last preflight and
// round trip, and the form that saves, re-checks or deactivates it. The
// checks themselves and the rows are the store's; a failed save answers 422
// with what was submitted (never a key) so the operator can correct it.
#include <nlohmann/json.hpp>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/storage/storage_routes.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/s3ops.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// One week. A round trip exactly that old still counts as fresh, since the comparison is for
// greater: 168 hours stay neutral and 169 turn to warning.
constexpr Duration kRoundTripFresh = std::chrono::hours(24 * 7);
constexpr const char* kS3PreflightCause =
    "Endpunkt, Bucket und Zugangsdaten prüfen; die Ursache steht im Protokoll der Konsole.";

// Returns a string of its own, so the result does not depend on how long the form value lives that
// the trimmed view points into.
std::string trimmed(http::Request& r, std::string_view name) {
  return std::string(platform::text::trim_ascii_space(r.form_value(name)));
}

Value optionsValue(const std::vector<formOption>& options) {
  std::vector<Value> out;
  out.reserve(options.size());
  for (const formOption& o : options) out.push_back(o.value());
  return Value::list(std::move(out));
}

// Copies the page data under the names the template reads, so a new member of storagePageData
// reaches the page only once it is added here. The access and secret key have no entry. The right
// to write is passed in separately because it depends on the session and not on the target.
Value storagePageValue(const pageChrome& c, const storagePageData& d, bool canWrite) {
  std::vector<Value> steps;
  for (const roundTripStep& s : d.RoundTripSteps) {
    steps.push_back(Value::record({{"Name", s.Name}, {"Tone", s.Tone}, {"Mark", s.Mark}}));
  }
  return Value::record({
      Field::embed(c.value()),
      {"CSRFToken", c.CSRFToken},
      {"CanWrite", canWrite},
      {"HasTarget", d.HasTarget},
      {"Kind", d.Kind},
      {"KindLabel", d.KindLabel},
      {"Path", d.Path},
      {"S3Endpoint", d.S3Endpoint},
      {"S3Bucket", d.S3Bucket},
      {"S3Region", d.S3Region},
      {"S3UseSSL", d.S3UseSSL},
      {"WormRetentionMode", d.WormRetentionMode},
      {"WormRetentionModeOptions", optionsValue(d.WormRetentionModeOptions)},
      {"Active", d.Active},
      {"Status", d.Status},
      {"StatusTone", d.StatusTone},
      {"StatusLabel", d.StatusLabel},
      {"PreflightOK", d.PreflightOK},
      {"PreflightError", d.PreflightError},
      {"UpdatedAt", d.UpdatedAt},
      {"RoundTripOK", d.RoundTripOK},
      {"RoundTripSHA256", d.RoundTripSHA256},
      {"RoundTripAt", d.RoundTripAt},
      {"RoundTripAgeTone", d.RoundTripAgeTone},
      {"RoundTripAgeLabel", d.RoundTripAgeLabel},
      {"RoundTripSteps", Value::list(std::move(steps))},
      {"RoundTripSizeBytes", d.RoundTripSizeBytes},
      {"RoundTripSizeLabel", d.RoundTripSizeLabel},
      {"Error", d.Error},
      {"Success", d.Success},
      {"KindOptions", optionsValue(d.KindOptions)},
  });
}

// What a page without a stored target starts from.
storagePageData defaults(std::string_view locale) {
  storagePageData d;
  d.KindOptions = storageKindOptionsLoc(locale, "");
  d.WormRetentionModeOptions = wormRetentionModeOptions(locale, "");
  return d;
}

// Whether a separator is due is judged by the text so far: "a" and "b" with "; " give "a; b",
// while empty parts at the front add nothing.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// An empty selection means local, which suits a page without a target. A kind outside the three
// values selects no option. Only the label is translated; the value is what the form sends back.
std::vector<formOption> storageKindOptionsLoc(std::string_view locale, std::string_view selected) {
  if (selected.empty()) selected = "local";
  std::vector<formOption> out;
  for (auto [value, label] :
       {std::pair{"local", "Lokales Verzeichnis"}, std::pair{"mounted", "Gemounteter Pfad (NFS/CIFS/Netzwerk)"},
        std::pair{"s3", "S3 / MinIO"}}) {
    out.push_back({value, T(locale, label), selected == value});
  }
  return out;
}

std::vector<formOption> wormRetentionModeOptions(std::string_view locale, std::string_view selected) {
  if (selected.empty()) selected = "GOVERNANCE";
  std::vector<formOption> out;
  for (auto [value, label] :
       {std::pair{"GOVERNANCE", "GOVERNANCE (verkürzbar)"}, std::pair{"COMPLIANCE", "COMPLIANCE (nicht verkürzbar)"}}) {
    out.push_back({value, T(locale, label), selected == value});
  }
  return out;
}

// The first part is the tone and the second the label. A status not known here is shown as it is
// stored, untranslated and neutral, rather than hidden.
std::pair<std::string, std::string> storageStatusLabelLoc(std::string_view locale, std::string_view status) {
  if (status.empty()) return {"neutral", "—"};
  if (status == "configured") return {"info", T(locale, "konfiguriert")};
  if (status == "preflight_ok") return {"success", T(locale, "bereit")};
  if (status == "preflight_failed") return {"danger", T(locale, "Vorprüfung fehlgeschlagen")};
  return {"neutral", std::string(status)};
}

std::string storageKindLabelLoc(std::string_view locale, std::string_view kind) {
  if (kind == "local") return T(locale, "Lokales Verzeichnis");
  if (kind == "mounted") return T(locale, "Gemounteter Pfad");
  if (storage::isS3Kind(kind)) return T(locale, "S3 / MinIO");
  return std::string(kind);
}

// An empty optional means that no result is recorded for the step, which is kept apart from a
// failure: it gets a dash in neutral and not the danger mark.
roundTripStep roundTripStepViewLoc(std::string_view locale, std::string_view step, std::optional<bool> passed) {
  if (!passed) return {T(locale, step), "neutral", "—"};
  if (*passed) return {T(locale, step), "success", "✓"};
  return {T(locale, step), "danger", "✗"};
}

// Zero and negative sizes read as a dash. The check also guards the cast: -1 would turn into
// 18446744073709551615 bytes.
std::string humanSizeBytesLoc(std::string_view locale, int64_t bytes) {
  if (bytes <= 0) return "—";
  return web::FormatBytes(locale, static_cast<uint64_t>(bytes));
}

// Overwrites what describes the target and leaves Error and Success alone, so the caller may set
// those before or after. The time is passed in, which lets the age follow the console's clock.
void applyStorageTargetView(std::string_view locale, storagePageData& d, const authifadapter::StorageTarget& t,
                            TimePoint now) {
  d.HasTarget = true;
  d.Kind = t.Kind;
  d.KindLabel = storageKindLabelLoc(locale, t.Kind);
  d.Path = t.Path;
  d.S3Endpoint = t.S3Endpoint;
  d.S3Bucket = t.S3Bucket;
  d.S3Region = t.S3Region;
  d.S3UseSSL = t.S3UseSSL;
  d.WormRetentionMode = t.WormRetentionMode == "COMPLIANCE" ? "COMPLIANCE" : "GOVERNANCE";
  d.WormRetentionModeOptions = wormRetentionModeOptions(locale, t.WormRetentionMode);
  d.Active = t.Active;
  d.Status = t.Status;
  std::tie(d.StatusTone, d.StatusLabel) = storageStatusLabelLoc(locale, t.Status);
  // A single stored result feeds both flags, and one that was never recorded counts as not passed.
  d.PreflightOK = d.RoundTripOK = t.LastPreflightOK.value_or(false);
  d.PreflightError = t.PreflightError;
  d.UpdatedAt = web::FormatDateTime(locale, t.UpdatedAt);
  d.RoundTripSHA256 = t.RoundTripSHA256;
  // Without a recorded check, the time, the age and its tone keep their initial values, so no age
  // is worked out from a missing time.
  if (t.LastPreflightAt) {
    d.RoundTripAt = web::FormatDateTime(locale, *t.LastPreflightAt);
    const Duration age = now - *t.LastPreflightAt;
    d.RoundTripAgeLabel = humanDurationLoc(locale, age);
    d.RoundTripAgeTone = age > kRoundTripFresh ? "warning" : "neutral";
  }
  d.RoundTripSteps = {roundTripStepViewLoc(locale, "Schreiben", t.RoundTripWriteOK),
                      roundTripStepViewLoc(locale, "Lesen", t.RoundTripReadOK),
                      roundTripStepViewLoc(locale, "Löschen", t.RoundTripDeleteOK)};
  if (t.RoundTripSizeBytes) d.RoundTripSizeBytes = *t.RoundTripSizeBytes;
  d.RoundTripSizeLabel = humanSizeBytesLoc(locale, d.RoundTripSizeBytes);
  d.KindOptions = storageKindOptionsLoc(locale, t.Kind);
}

// The tenant of the session comes first. A nil id means the session names none, and the core then
// resolves one for the request.
Result<platform::id::UUID> StorageRoutes::pageTenant(const http::Request& r) const {
  const adminSession& s = sessionFromRequest(r);
  if (!s.TenantID.is_nil()) return s.TenantID;
  return core_.resolveTenantID(r.context());
}

// Decides only whether the page offers its form; the route guard checks storage.write for the POST
// itself. A failed lookup is logged and counts as no, so an error never shows more than the role
// may do.
bool StorageRoutes::mayWrite(const http::Request& r) const {
  const adminSession& s = sessionFromRequest(r);
  auto may = core_.svc().permissions().HasPermission(r.context(), s.Role, "storage.write");
  if (!may.ok()) {
    log::printf("[storage] HasPermission(%s, storage.write): %v", s.Role, may.error());
    return false;
  }
  return *may;
}

void StorageRoutes::renderStoragePage(http::ResponseWriter& w, http::Request& r, const storagePageData& d, int status) {
  pageChrome c =
      core_.chromeFor(w, r, "Speicherziel", "Lokaler oder gemounteter Zielpfad für Backups dieser Installation.",
                      sessionFromRequest(r), "storage");
  core_.renderStatus(r, w, "storage.html", storagePageValue(c, d, mayWrite(r)), status);
}

// Trouble with the tenant or the store still renders the page with status 200 and an error text,
// built on the defaults. A lookup that succeeds without a target is no error and shows the empty
// form.
void StorageRoutes::handleStoragePage(http::ResponseWriter& w, http::Request& r) {
  const std::string locale = localeFromContext(r);
  storagePageData d = defaults(locale);
  d.Success = r.query().get("success");
  auto tenant = pageTenant(r);
  if (!tenant.ok()) {
    log::printf("[storage] tenant resolution: %v", tenant.error());
    d.Error = T(locale, "Mandant konnte nicht ermittelt werden.");
    return renderStoragePage(w, r, d, 200);
  }
  auto target = core_.svc().storageTargets().GetStorageTargetAny(r.context(), *tenant);
  if (!target.ok()) {
    log::printf("[storage] GetStorageTargetAny: %v", target.error());
    d.Error = T(locale, "Speicherziel konnte nicht geladen werden.");
    return renderStoragePage(w, r, d, 200);
  }
  if (*target) applyStorageTargetView(locale, d, **target, core_.clock().now());
  renderStoragePage(w, r, d, 200);
}

// Builds the page in two layers: first the stored target with its status and last check, then the
// submitted fields over it. With a local target stored and a failed S3 form sent, the operator
// sees the state of the local one and the S3 values to correct. The order matters, since the view
// would overwrite the input. If the reload fails, the page goes out without the stored state,
// because the message counts more.
void StorageRoutes::storageFailure(http::ResponseWriter& w, http::Request& r, const storagePageData& submitted,
                                   std::string message) {
  const std::string locale = localeFromContext(r);
  storagePageData d = defaults(locale);
  if (auto tenant = pageTenant(r); tenant.ok()) {
    auto stored = core_.svc().storageTargets().GetStorageTargetAny(r.context(), *tenant);
    if (stored.ok() && *stored) applyStorageTargetView(locale, d, **stored, core_.clock().now());
  }
  d.Kind = submitted.Kind;
  d.Path = submitted.Path;
  d.S3Endpoint = submitted.S3Endpoint;
  d.S3Bucket = submitted.S3Bucket;
  d.S3Region = submitted.S3Region;
  d.S3UseSSL = submitted.S3UseSSL;
  d.KindOptions = storageKindOptionsLoc(locale, submitted.Kind);
  d.Error = std::move(message);
  renderStoragePage(w, r, d, 422);
}

// Settles the tenant first, then a deactivation, then an S3 target, and takes every other kind as
// a path. Each branch answers the request itself and returns, and an audit entry is written only
// after the store has succeeded.
void StorageRoutes::handleStorageSave(http::ResponseWriter& w, http::Request& r) {
  const std::string locale = localeFromContext(r);
  const adminSession& s = sessionFromRequest(r);
  auto tenant = pageTenant(r);
  if (!tenant.ok()) {
    log::printf("[storage] tenant resolution: %v", tenant.error());
    return http::redirect(w, r, "/admin/storage?error=tenant", 303);
  }
  storagePageData in;
  in.Kind = trimmed(r, "kind");
  in.Path = trimmed(r, "path");
  in.S3Endpoint = trimmed(r, "s3_endpoint");
  in.S3Bucket = trimmed(r, "s3_bucket");
  in.S3Region = trimmed(r, "s3_region");
  in.S3UseSSL = r.form_value("s3_use_ssl") == "on";
  const auto& store = core_.svc().storageTargets();

  // Comes before the kind is looked at, so a target can be deactivated whatever the other fields
  // hold.
  if (r.form_value("action") == "deactivate") {
    if (Status st = store.DeactivateStorageTarget(r.context(), *tenant); !st.ok()) {
      log::printf("[storage] DeactivateStorageTarget: %v", st.error());
      return storageFailure(w, r, in, T(locale, "Speicherziel konnte nicht deaktiviert werden."));
    }
    core_.auditAdmin(r, "storage.deactivate", nlohmann::json::object(), s);
    return http::redirect(w, r, "/admin/storage?success=deactivated", 303);
  }

  if (storage::isS3Kind(in.Kind)) {
    storage::S3Config cfg;
    cfg.Endpoint = in.S3Endpoint;
    cfg.Bucket = in.S3Bucket;
    cfg.Region = in.S3Region;
    // The two keys go into the configuration only and never into the page data, so a failure page
    // built from that data cannot show them.
    cfg.AccessKey = trimmed(r, "s3_access_key");
    cfg.SecretKey = trimmed(r, "s3_secret_key");
    cfg.UseSSL = in.S3UseSSL;
    cfg.Transport = core_.svc().egressTransport();
    auto saved = store.SetS3StorageTarget(r.context(), *tenant, cfg);
    if (!saved.ok()) {
      log::printf("[storage] SetS3StorageTarget(%s): %v", in.S3Bucket, saved.error());
      // How the endpoint failed (refused, reset, no S3 answer, an S3 error)
      // would tell which ports of the hosts the console reaches are open;
      // the cause stays in the log. The settings' own faults are the
      // user's to read.
      if (is(saved.error(), authifadapter::ErrS3PreflightFailed)) {
        return storageFailure(w, r, in, T(locale, "S3-Vorprüfung fehlgeschlagen: ") + T(locale, kS3PreflightCause));
      }
      return storageFailure(w, r, in, T(locale, "S3-Vorprüfung fehlgeschlagen: ") + saved.error().message());
    }
    // Anything other than COMPLIANCE, a missing field included, becomes GOVERNANCE, the mode that
    // can still be shortened.
    const std::string mode = r.form_value("worm_retention_mode") == "COMPLIANCE" ? "COMPLIANCE" : "GOVERNANCE";
    if (Status st = store.SetStorageTargetWormRetentionMode(r.context(), *tenant, mode); !st.ok()) {
      log::printf("[storage] SetStorageTargetWormRetentionMode: %v", st.error());
      return storageFailure(w, r, in, T(locale, "Ungültiger WORM-Retention-Modus (erlaubt: GOVERNANCE, COMPLIANCE)."));
    }
    core_.auditAdmin(r, "storage.update", {{"kind", "s3"}, {"bucket", saved->S3Bucket}, {"worm_retention_mode", mode}},
                     s);
    return http::redirect(w, r, "/admin/storage?success=saved", 303);
  }

  auto saved = store.SetStorageTarget(r.context(), *tenant, in.Kind, in.Path);
  if (!saved.ok()) {
    log::printf("[storage] SetStorageTarget(%s, %s): %v", in.Kind, in.Path, saved.error());
    return storageFailure(w, r, in, saved.error().message());
  }
  // A save without an error may still bring no target: the preflight turned the path down. Its
  // reasons are joined into one message, and a general text stands in when it gives none.
  if (!saved->Target) {
    std::string message;
    if (saved->Preflight) message = joined(saved->Preflight->Errors, "; ");
    if (message.empty()) {
      message = T(locale, "Vorprüfung fehlgeschlagen: Pfad ist nicht beschreibbar oder existiert nicht.");
    }
    return storageFailure(w, r, in, std::move(message));
  }
  // Records kind and path as the store returned them, not as they were typed.
  core_.auditAdmin(r, "storage.update", {{"kind", saved->Target->Kind}, {"path", saved->Target->Path}}, s);
  http::redirect(w, r, "/admin/storage?success=saved", 303);
}

}  // namespace pellomar::api
