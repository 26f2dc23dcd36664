// The KMS page: the installation's key-provider configuration and the
// active target's encryption switch, a round trip through the provider in
// effect, and the rotation of the master-key version. None of these routes
// writes an audit entry; their failures answer in the plain-text form
// {"error": ...}.
#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/storage/storage_routes.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/kms/envelope.hpp"
#include "internal/kms/provider.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

constexpr std::string_view kRoundtripProbe = "pellomar-kms-roundtrip-probe";

std::vector<formOption> kmsProviderOptions(std::string_view selected) {
  std::vector<formOption> out;
  for (auto [value, label] : {std::pair{"off", "Aus (kein KMS)"}, std::pair{"local", "Lokale Master-Key-Datei"},
                              std::pair{"vault", "HashiCorp Vault Transit"}, std::pair{"aws", "AWS KMS"}}) {
    out.push_back({value, label, selected == value});
  }
  return out;
}

bool providerOff(std::string_view p) { return p.empty() || p == "off"; }

}  // namespace

void StorageRoutes::handleKMSPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c =
      core_.chromeFor(w, r, "Verschlüsselung (BYOK/KMS)",
                      "Envelope-Verschlüsselung der Backup-Artefakte über einen Kunden-Master-Key.", s, "kms");
  std::string testResult, testTone, rotateResult, error;
  const std::string test(r.query().get("test"));
  if (test == "ok") {
    testTone = "success";
    testResult = T(locale, "Roundtrip bestanden: verschlüsseln und entschlüsseln liefern denselben Inhalt.");
  } else if (test == "fail") {
    testTone = "danger";
    testResult = T(locale, "Roundtrip fehlgeschlagen — Provider-Konfiguration prüfen.");
  }
  if (std::string rotate(r.query().get("rotate")); !rotate.empty()) {
    rotateResult = T(locale, "Key rotiert. Neue Version: ") + rotate;
  }

  std::string provider, endpoint, keyID, lastRotate;
  int64_t version = 0;
  std::vector<formOption> options;
  auto cfg = core_.svc().kms().GetKMSConfig(r.context());
  if (!cfg.ok()) {
    log::printf("[kms] GetKMSConfig: %v", cfg.error());
    error = T(locale, "KMS-Konfiguration konnte nicht geladen werden.");
    options = kmsProviderOptions("off");
  } else {
    provider = cfg->Provider;
    options = kmsProviderOptions(provider);
    endpoint = cfg->Endpoint;
    keyID = cfg->KeyID;
    if (cfg->KeyVersion > 0) version = cfg->KeyVersion;
    if (cfg->LastRotateAt) lastRotate = web::FormatDateTime(locale, *cfg->LastRotateAt);
  }

  bool targetKMS = false;
  if (auto tenant = pageTenant(r); tenant.ok()) {
    auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), *tenant);
    targetKMS = target.ok() && *target && (*target)->Kms;
  }

  std::vector<Value> optionValues;
  for (const formOption& o : options) optionValues.push_back(o.value());
  core_.render(r, w, "kms.html",
               Value::record({
                   Field::embed(c.value()),
                   {"CSRFToken", c.CSRFToken},
                   {"CanWrite", mayWrite(r)},
                   {"Provider", provider},
                   {"ProviderOptions", Value::list(std::move(optionValues))},
                   {"Endpoint", endpoint},
                   {"KeyID", keyID},
                   {"KeyVersion", version},
                   {"LastRotateAt", lastRotate},
                   {"TargetKMS", targetKMS},
                   {"TestResult", testResult},
                   {"TestTone", testTone},
                   {"RotateResult", rotateResult},
                   {"Error", error},
                   {"Success", r.query().get("success")},
               }));
}

void StorageRoutes::handleKMSSave(http::ResponseWriter& w, http::Request& r) {
  const std::string provider = platform::text::ascii_lower(platform::text::trim_ascii_space(r.form_value("provider")));
  const std::string endpoint(platform::text::trim_ascii_space(r.form_value("endpoint")));
  const std::string keyID(platform::text::trim_ascii_space(r.form_value("key_id")));
  const bool onTarget = r.form_value("kms_on_target") == "1";

  if (!providerOff(provider) && provider != "local" && provider != "vault" && provider != "aws") {
    return writeAgentError(w, 400, "invalid provider");
  }
  std::string storedKeyID = keyID;
  if (provider == "local") {
    if (keyID.empty()) return writeAgentError(w, 400, "key_id (Master-Key-Dateipfad) ist fuer local erforderlich");
    // A master key named anew lies in a directory of its own, so that no
    // spelling of a path reaches the console's own keys beside it; the key
    // already in effect (stored, or from the settings) stays where it is,
    // since artifacts name it.
    auto current = core_.svc().kms().GetKMSConfig(r.context());
    if (!current.ok()) {
      log::printf("[kms] GetKMSConfig: %v", current.error());
      return writeAgentError(w, 500, "konnte KMS-Konfiguration nicht lesen");
    }
    const bool inEffect =
        (current->Provider == "local" && current->KeyID == keyID) ||
        (providerOff(current->Provider) && core_.cfg().KMS.Provider == "local" && core_.cfg().KMS.KeyID == keyID);
    if (!inEffect) {
      auto placed = kms::NewKeyIDBelow(core_.svc().kmsKeyDir(), core_.newMasterKeyDir(), keyID);
      if (!placed.ok()) return writeAgentError(w, 400, placed.error().message());
      storedKeyID = *std::move(placed);
    }
    // The operator role may save this page: a free path would let it point
    // the console's key reads and rotation writes at any file it can reach,
    // the console's own keys included, which share the directory.
    if (Status usable = kms::RefuseConsoleKeyFile(core_.svc().kmsKeyDir(), storedKeyID, core_.consoleKeyFiles());
        !usable.ok()) {
      return writeAgentError(w, 400, usable.error().message());
    }
  }
  if (provider == "vault" && (endpoint.empty() || keyID.empty())) {
    return writeAgentError(w, 400, "endpoint und key_id sind fuer vault erforderlich");
  }
  if (provider == "aws" && keyID.empty()) return writeAgentError(w, 400, "key_id ist fuer aws erforderlich");

  // Rows stored before the console recorded sealers are read with the
  // provider in effect; before its kind or endpoint changes, they are bound
  // to it. A save that changes neither binds nothing.
  if (auto was = core_.svc().ResolveKMSProvider(r.context()); was.ok() && was->Provider) {
    if (was->Name != provider || was->Endpoint != endpoint) {
      if (auto n = core_.svc().kms().RecordUnrecordedSealers(r.context(), was->Name, was->Endpoint); !n.ok()) {
        log::printf("[kms] RecordUnrecordedSealers: %v", n.error());
        return writeAgentError(w, 500, "konnte KMS-Konfiguration nicht speichern");
      }
      // A row that comes without a sealer after this binding (from a console
      // node that did not record sealers yet, or restored or changed
      // outside this page) is read by trying the provider in effect and
      // each one kept here.
      if (Status st = core_.svc().kms().RecordReplacedProvider(r.context(), was->Name, was->Endpoint, was->KeyID);
          !st.ok()) {
        log::printf("[kms] RecordReplacedProvider: %v", st.error());
        return writeAgentError(w, 500, "konnte KMS-Konfiguration nicht speichern");
      }
    }
  }
  if (Status st = core_.svc().kms().SetKMSConfig(r.context(), provider, endpoint, storedKeyID); !st.ok()) {
    log::printf("[kms] SetKMSConfig: %v", st.error());
    return writeAgentError(w, 500, "konnte KMS-Konfiguration nicht speichern");
  }
  if (auto tenant = pageTenant(r); tenant.ok()) {
    if (Status st = core_.svc().storageTargets().SetStorageTargetKMS(r.context(), *tenant, onTarget); !st.ok()) {
      log::printf("[kms] SetStorageTargetKMS: %v", st.error());
    }
  }
  http::redirect(w, r, "/admin/kms?success=saved", 303);
}

void StorageRoutes::handleKMSTest(http::ResponseWriter& w, http::Request& r) {
  auto resolved = core_.svc().ResolveKMSProvider(r.context());
  if (!resolved.ok()) {
    log::printf("[kms] resolve provider: %v", resolved.error());
    return writeAgentError(w, 400, "provider fehlerhaft");
  }
  if (!resolved->Provider) return writeAgentError(w, 400, "kein KMS-Provider konfiguriert");
  auto back =
      kms::Roundtrip(r.context(), resolved->Provider.get(), resolved->KeyID, resolved->KeyVersion, kRoundtripProbe);
  if (!back.ok()) {
    // The answer names no cause: how the provider's endpoint failed would
    // tell which ports of the hosts the console reaches are open.
    log::printf("[kms] roundtrip through %s: %v", resolved->Name, back.error());
    return writeAgentError(w, 500, "roundtrip fehlgeschlagen");
  }
  http::redirect(w, r, *back == kRoundtripProbe ? "/admin/kms?test=ok" : "/admin/kms?test=fail", 303);
}

void StorageRoutes::handleKMSRotate(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  // One rotation at a time across every node: reading the version,
  // archiving, writing the new key and storing the version belong together,
  // or two rotations would archive over each other and the stored version
  // would name a key file that holds another key.
  if (Status st = core_.whileHoldingLock(ctx, kKMSRotateLockKey, [&] { rotateLocked(w, r); }); !st.ok()) {
    log::printf("[kms] rotate lock: %v", st.error());
    return writeAgentError(w, 500, "rotation fehlgeschlagen");
  }
}

void StorageRoutes::rotateLocked(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto cfg = core_.svc().kms().GetKMSConfig(ctx);
  if (!cfg.ok()) {
    log::printf("[kms] GetKMSConfig: %v", cfg.error());
    return writeAgentError(w, 500, "konnte KMS-Konfiguration nicht lesen");
  }
  const int64_t v = cfg->KeyVersion > 0 ? cfg->KeyVersion : 1;
  int64_t next = v + 1;
  // The provider in effect: the stored one, else the console's settings, so
  // the key file that uploads wrap under is the one that is archived.
  std::string provider = cfg->Provider, keyID = cfg->KeyID;
  if (providerOff(provider)) {
    provider = core_.cfg().KMS.Provider;
    keyID = core_.cfg().KMS.KeyID;
  }
  const bool local = provider == "local";
  if (local) {
    if (keyID.empty()) return writeAgentError(w, 400, "key_id (Master-Key-Dateipfad) fehlt");
    // Checked again here: a key id stored before the check existed, or one
    // from the settings, must not turn a rotation on the console's own key.
    if (Status usable = kms::RefuseConsoleKeyFile(core_.svc().kmsKeyDir(), keyID, core_.consoleKeyFiles());
        !usable.ok()) {
      return writeAgentError(w, 400, usable.error().message());
    }
    auto rotated = kms::RotateLocalMasterKey(core_.svc().kmsKeyDir(), keyID, v);
    if (!rotated.ok()) {
      log::printf("[kms] rotate local: %v", rotated.error());
      return writeAgentError(w, 500, "rotation fehlgeschlagen");
    }
    next = *rotated;
  }
  if (Status st = core_.svc().kms().SetKMSVersion(ctx, next); !st.ok()) {
    log::printf("[kms] SetKMSVersion: %v", st.error());
    // The stored version still names the key now archived: put it back, so
    // the key file and the version agree again.
    if (local) {
      if (Status undo = kms::UndoLocalRotation(core_.svc().kmsKeyDir(), keyID, v); !undo.ok()) {
        log::printf("[kms] undo rotation: %v", undo.error());
      }
    }
    return writeAgentError(w, 500, "konnte key_version nicht speichern");
  }
  http::redirect(w, r, base::strf("/admin/kms?rotate=%d", next), 303);
}

}  // namespace pellomar::api
