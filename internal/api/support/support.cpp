// The support and diagnosis pages and the support bundle download.
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/support/support_routes.hpp"
#include "internal/authifadapter/schema_store.hpp"
#include "internal/doctor/bundle.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

constexpr Duration kDoctorCheckTimeout = base::seconds(5);
constexpr size_t kSendChunk = 256 << 10;
// Run on the console's host, it writes the bundle the download would give,
// with the database's connection error in it.
constexpr std::string_view kDoctorCommand = "pellomar-console doctor --output=support-bundle.zip";

// Where the download's bundle is spooled: an anonymous file that exists
// only while the request holds it.
std::string spoolDir() {
  std::error_code ec;
  const auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

std::string statusLabel(const std::string& status) {
  if (status == "ok") return "OK";
  if (status == "warn") return "Warnung";
  return "Fehler";
}

}  // namespace

RouteTable SupportRoutes::routes() {
  using S = SupportRoutes;
  auto h = [this](void (S::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/support", Guard::Permission, "system.read", h(&S::handleSupportPage)},
      {"GET /admin/support/bundle.zip", Guard::Permission, "system.read", h(&S::handleSupportBundle)},
      {"GET /admin/doctor",
       Guard::Permission,
       "system.read",
       h(&S::handleDoctorPage),
       {},
       h(&S::handleDoctorPageWithoutDatabase)},
  };
}

supportBundleConfig SupportRoutes::bundleConfig() const {
  const config::Config& cfg = core_.cfg();
  return supportBundleConfig{cfg.DatabaseURL, core_.configDir() + "/console.env", cfg.LogDir, core_.build().Version,
                             core_.build().Commit};
}

std::vector<doctorCheck> SupportRoutes::runDoctorChecks(const Context& ctx) {
  std::vector<doctorCheck> checks;
  auto [dctx, cancel] = ctx.with_timeout(kDoctorCheckTimeout);
  if (Status st = core_.pingDatabase(dctx); st.ok()) {
    checks.push_back({"Datenbank", "ok", "Verbindung hergestellt."});
  } else {
    checks.push_back({"Datenbank", "fail", "Verbindung fehlgeschlagen — Details im Support-Bundle."});
  }
  auto row = core_.svc().schema().GetSchemaVersion(dctx);
  if (!row.ok() || !row->has_value()) {
    checks.push_back({"Schema", "fail", "Schema-Version nicht lesbar."});
  } else if ((*row)->Dirty) {
    checks.push_back({"Schema", "fail", strf("Migration %d ist unvollständig (dirty).", (*row)->Version)});
  } else {
    checks.push_back({"Schema", "ok", strf("Version %d, sauber.", (*row)->Version)});
  }
  // What the installed guard enforces, not what the setting asks for.
  const egress::Guard* g = core_.egress();
  if (g != nullptr && g->Enabled()) {
    checks.push_back({"Air-Gap", "ok", "Aktiv: ausgehende Verbindungen sind gesperrt."});
  } else {
    checks.push_back({"Air-Gap", "ok", "Inaktiv: ausgehende Verbindungen sind erlaubt."});
  }
  return checks;
}

void SupportRoutes::handleSupportPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c = core_.chromeFor(w, r, "Support", "Support-Bundle für Rückfragen an den Hersteller.", s, "support");
  core_.render(
      r, w, "support.html",
      Value::record({Field::embed(c.value()), {"Version", core_.build().Version}, {"Commit", core_.build().Commit}}));
}

void SupportRoutes::handleDoctorPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::vector<doctorCheck> checks = runDoctorChecks(r.context());
  bool allOK = true;
  std::vector<Value> rows;
  for (const doctorCheck& ch : checks) {
    allOK = allOK && ch.Status == "ok";
    rows.push_back(Value::record(
        {{"Name", ch.Name}, {"Status", ch.Status}, {"StatusLabel", statusLabel(ch.Status)}, {"Detail", ch.Detail}}));
  }
  pageChrome c = core_.chromeFor(
      w, r, "Diagnose", "Live-Prüfung dieser Instanz: Datenbank, Schema und ausgehende Verbindungen.", s, "doctor");
  core_.render(r, w, "doctor.html",
               Value::record({Field::embed(c.value()),
                              {"Checks", Value::list(std::move(rows))},
                              {"AllOK", allOK},
                              {"Version", core_.build().Version},
                              {"Commit", core_.build().Commit}}));
}

void SupportRoutes::handleDoctorPageWithoutDatabase(http::ResponseWriter& w, http::Request& r) {
  w.set("Cache-Control", "no-store");
  w.set("Retry-After", "30");
  core_.renderStatus(r, w, "doctor_offline.html",
                     Value::record({{"CSPNonce", core_.cspNonce(w, r)}, {"Command", std::string(kDoctorCommand)}}),
                     503);
}

void SupportRoutes::handleSupportBundle(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const auto describe = [&] {
    w.set("Content-Type", "application/zip");
    w.set("Cache-Control", "no-store");
    w.set("Content-Disposition", "attachment; filename=\"" + doctor::bundleFileName(core_.clock().now()) + "\"");
  };
  // A HEAD (a link checker, a prefetching client) learns what a download
  // would be; nothing is collected and no download is recorded. Its length
  // is not known without building the bundle, so none is named.
  if (r.method() == "HEAD") {
    describe();
    w.write_header(200);
    return;
  }
  const supportBundleConfig in = bundleConfig();
  // Spooled to a file without a name, never held in memory; the length is
  // known before the first byte goes out, so a failure still answers 500.
  auto fd = platform::fs::open_anonymous_file(spoolDir());
  if (!fd.ok()) {
    log::printf("[support] bundle spool file: %v", fd.error());
    http::write_text(w, 500, "Support-Bundle konnte nicht erstellt werden.");
    return;
  }
  platform::io::FdWriter spool(*fd, "support bundle", platform::io::FdMode::kOwn);
  if (Status st =
          doctor::RunDoctor(r.context(), spool, in.DatabaseURL, in.ConfigPath, in.LogDir, in.Version, in.Commit, "");
      !st.ok()) {
    log::printf("[support] bundle: %v", st.error());
    http::write_text(w, 500, "Support-Bundle konnte nicht erstellt werden.");
    return;
  }
  const off_t size = ::lseek(*fd, 0, SEEK_END);
  if (size < 0) {
    http::write_text(w, 500, "Support-Bundle konnte nicht erstellt werden.");
    return;
  }
  core_.auditAdmin(r, "support.bundle.download", {{"bytes", static_cast<int64_t>(size)}}, s);

  describe();
  w.set("Content-Length", std::to_string(size));
  w.write_header(200);
  std::string buf(kSendChunk, '\0');
  off_t off = 0;
  while (off < size) {
    const ssize_t k = ::pread(*fd, buf.data(), buf.size(), off);
    if (k <= 0) break;  // the declared length was not reached: the client sees a short body
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(k))).ok()) break;
    off += k;
  }
}

}  // namespace pellomar::api
