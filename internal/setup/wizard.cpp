/*
 * Serves the setup pages and runs the steps behind them: migration, admin account, storage,
 * completion. New parses the templates and makes the token, Run opens the pool and serves, and
 * routes binds each path to a handler behind the token guard. A handler loads the progress from
 * the database when it needs it, does its step, records it and redirects to the next page, so
 * nothing is remembered between requests in memory. Steps are recorded only after their work has
 * succeeded, which lets the operator repeat one that failed.
 */
#include "internal/setup/wizard.hpp"

#include <arpa/inet.h>

#include <thread>
#include <vector>

#include "embedded/setup_pages.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/setup/admin.hpp"
#include "internal/setup/envfile.hpp"
#include "internal/setup/migrations.hpp"
#include "internal/setup/state.hpp"
#include "internal/setup/storage.hpp"

namespace pellomar::setup {

// Splits at the last colon, so "[::1]:8080" gives the host "[::1]" and the port "8080". inet_pton
// takes numeric addresses only: "localhost:8080" is refused without a name lookup, and so is
// ":8080" with its empty host.
bool isLoopbackListenAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  const std::string_view port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // IPv6 counts only in brackets. A bare "::1:8080" leaves the host "::1", which goes to the IPv4
  // parser below and fails there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

namespace http = platform::http;
namespace pg = platform::pg;
namespace tmpl = platform::tmpl;

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8080";
constexpr const char* kDefaultStoragePath = "/var/lib/pellomar-backups";

// A time that is not set becomes an empty value, not a zero date that a page would print.
tmpl::Value optional_time(const std::optional<TimePoint>& t) { return t ? tmpl::Value(*t) : tmpl::Value(); }

// The keys are the names by which a template reaches these values. The three flags are computed
// here, once per rendering, from the same snapshot as the times.
tmpl::Value state_value(const State& s) {
  return tmpl::Value::record({
      {"CompletedAt", optional_time(s.CompletedAt)},
      {"AdminCreatedAt", optional_time(s.AdminCreatedAt)},
      {"StorageVerifiedAt", optional_time(s.StorageVerifiedAt)},
      {"IsComplete", s.IsComplete()},
      {"HasAdmin", s.HasAdmin()},
      {"HasStorage", s.HasStorage()},
  });
}

tmpl::Value result_value(const PreflightResult& r) {
  std::vector<tmpl::Value> errors(r.Errors.begin(), r.Errors.end());
  return tmpl::Value::record({
      {"Path", r.Path},
      {"Exists", r.Exists},
      {"Writable", r.Writable},
      {"FreeBytes", r.FreeBytes},
      {"RoundTrip", r.RoundTrip},
      {"RoundTripSHA256", r.RoundTripSHA256},
      {"RoundTripWriteOK", r.RoundTripWriteOK},
      {"RoundTripReadOK", r.RoundTripReadOK},
      {"RoundTripDeleteOK", r.RoundTripDeleteOK},
      {"RoundTripSizeBytes", r.RoundTripSizeBytes},
      {"RoundTripStepError", r.RoundTripStepError},
      {"OK", r.OK},
      {"Errors", tmpl::Value::list(std::move(errors))},
  });
}

// The part after the last colon: the port of "host:port" or "[v6]:port".
std::string port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  // Without a colon the port falls back to the one in kDefaultListen; keep the two in step.
  return colon == std::string::npos ? std::string("8080") : address.substr(colon + 1);
}

using Data = std::vector<tmpl::MapEntry>;

}  // namespace

// Being nested in Wizard, it can read the private config, templates and token. It holds the wizard
// by reference, so the wizard must outlive the handler that routes returns.
struct Wizard::Handlers {
  const Wizard& wiz;
  pg::Pool pool;

  std::string configPath() const { return wiz.cfg_.ConfigPath.empty() ? kDefaultConfigPath : wiz.cfg_.ConfigPath; }

  // Adds the token to the page data unless the caller has set one, since the next request from the
  // page needs it to pass the guard. The page is built completely in a string before the status
  // goes out; a template that fails halfway therefore still yields a clean 500 and not half a page
  // with 200.
  void render(http::ResponseWriter& w, std::string_view name, Data data, int status = 200) const {
    bool hasToken = false;
    for (const auto& e : data) hasToken = hasToken || e.key.as_string() == "Token";
    if (!hasToken) data.emplace_back("Token", wiz.token_);
    std::string page;
    if (auto st = wiz.tmpl_.execute(page, name, tmpl::Value::map(std::move(data))); !st.ok()) {
      http::write_text(w, 500, "Template-Fehler: " + st.error().message());
      return;
    }
    w.set("Content-Type", "text/html; charset=utf-8");
    w.write_header(status);
    (void)w.write(page);
  }

  // Answers 500. offerMigrate is for a failure that a migration may cure, such as a database
  // without the schema.
  void renderError(http::ResponseWriter& w, const std::string& message, bool offerMigrate = false) const {
    render(w, "error.html", {{"Error", message}, {"Migrate", offerMigrate}}, 500);
  }

  // The token travels in the query because the browser's next request has to pass the guard as
  // well. Status 303 makes that request a GET, so reloading the target page does not send the form
  // again.
  void redirect(http::ResponseWriter& w, const http::Request& r, std::string_view path) const {
    http::redirect(w, r, std::string(path) + "?token=" + http::query_escape(wiz.token_), 303);
  }

  // The guard in front of every route.
  http::Handler requireSetupToken(void (Handlers::*handler)(http::ResponseWriter&, http::Request&)) {
    return [this, handler](http::ResponseWriter& w, http::Request& r) {
      // The header counts only when the query has no token or an empty one; a wrong token in the
      // query is not rescued by a right one in the header. A request with neither compares an
      // empty string with the 64 digits and gets 403.
      std::string given(r.query().get("token"));
      if (given.empty()) given = std::string(r.header("X-Setup-Token"));
      if (!platform::crypto::constant_time_equal(given, wiz.token_)) {
        http::write_text(w, 403, "Ungültiger oder fehlender Setup-Token.");
        return;
      }
      (this->*handler)(w, r);
    };
  }

  void handleStart(http::ResponseWriter& w, http::Request& r) {
    auto st = LoadState(r.context(), pool);
    if (!st.ok()) {
      // A database without the schema lands here; the page offers the
      // migration step.
      renderError(w, "Datenbank nicht erreichbar: " + st.error().message(), true);
      return;
    }
    // Once the setup is complete, the start page leads straight to the result.
    if (st->IsComplete()) {
      redirect(w, r, "/setup/done");
      return;
    }
    render(w, "start.html", {{"State", state_value(*st)}, {"HasDB", true}, {"Version", buildinfo::version()}});
  }

  void handleMigrate(http::ResponseWriter& w, http::Request& r) {
    // Own context: a client that goes away does not interrupt a migration.
    if (auto st = RunMigrations(wiz.cfg_.DatabaseURL); !st.ok()) {
      renderError(w, "Migration fehlgeschlagen: " + st.error().message());
      return;
    }
    redirect(w, r, "/setup/admin");
  }

  void handleAdminForm(http::ResponseWriter& w, http::Request& r) {
    auto st = LoadState(r.context(), pool);
    if (!st.ok()) {
      renderError(w, st.error().message());
      return;
    }
    render(w, "admin.html", {{"State", state_value(*st)}, {"HasAdmin", st->HasAdmin()}});
  }

  void handleAdminSubmit(http::ResponseWriter& w, http::Request& r) {
    auto form = r.form();
    if (!form.ok()) {
      renderError(w, "Formular-Fehler: " + form.error().message());
      return;
    }
    auto st = LoadState(r.context(), pool);
    if (!st.ok()) {
      renderError(w, st.error().message());
      return;
    }
    // Checked before the fields, so a second submission gets 409 whatever it contains. This rests
    // on the recorded progress; an account that exists without that record is noticed by
    // CreateAdmin below.
    if (st->IsComplete() || st->HasAdmin()) {
      http::write_text(w, 409, "Ein Admin-Konto existiert bereits.");
      return;
    }
    const std::string email(form->get("email"));
    const std::string password(form->get("password"));
    std::string displayName(form->get("display_name"));
    // Shared by the two refusals below; each copies it and adds its own message. Both show the
    // form again with status 200 and have written nothing.
    const Data formData = {{"State", state_value(*st)}, {"HasAdmin", false}};
    if (email.empty() || password.empty()) {
      Data d = formData;
      d.emplace_back("Error", "E-Mail und Passwort sind Pflichtfelder.");
      render(w, "admin.html", std::move(d));
      return;
    }
    if (password.size() < 8) {
      Data d = formData;
      d.emplace_back("Error", "Passwort muss mindestens 8 Zeichen lang sein.");
      render(w, "admin.html", std::move(d));
      return;
    }
    if (displayName.empty()) displayName = email;
    auto outcome = CreateAdmin(r.context(), pool, email, password, displayName);
    if (!outcome.ok()) {
      renderError(w, "Admin-Erstellung fehlgeschlagen: " + outcome.error().message());
      return;
    }
    // Also done when the account already existed, because the step is then fulfilled too. If the
    // mark fails, the account stays, and the next submission takes the Existed branch and tries
    // the mark again.
    if (auto mark = markAdminCreated(r.context(), pool); !mark.ok()) {
      renderError(w, "Status-Update fehlgeschlagen: " + mark.error().message());
      return;
    }
    if (*outcome == AdminOutcome::Existed) {
      // Say plainly that the typed password was not applied.
      auto again = LoadState(r.context(), pool);
      // The reloaded state contains the mark just made. If the reload fails, the earlier state
      // serves, and HasAdmin is set by hand so that the page is right in either case.
      render(w, "admin.html",
             {{"State", state_value(again.ok() ? *again : *st)},
              {"HasAdmin", true},
              {"Notice", strf("Ein Konto mit der E-Mail-Adresse %s existiert bereits. Es wurde nicht verändert, "
                              "sein Passwort bleibt unverändert.",
                              normalizeEmail(email))}});
      return;
    }
    redirect(w, r, "/setup/storage");
  }

  void handleStorageForm(http::ResponseWriter& w, http::Request& r) {
    auto st = LoadState(r.context(), pool);
    if (!st.ok()) {
      renderError(w, st.error().message());
      return;
    }
    render(w, "storage.html",
           {{"State", state_value(*st)}, {"HasStorage", st->HasStorage()}, {"Default", kDefaultStoragePath}});
  }

  // Runs in a fixed order: create the directory if asked, check it, store the target, write the
  // config file, mark the step. Each failure ends the request before the mark, so the step stays
  // open and can be submitted again.
  void handleStorageSubmit(http::ResponseWriter& w, http::Request& r) {
    auto form = r.form();
    if (!form.ok()) {
      renderError(w, "Formular-Fehler: " + form.error().message());
      return;
    }
    std::string path(form->get("path"));
    if (path.empty()) path = kDefaultStoragePath;
    // Browsers send "on" for a ticked checkbox without a value of its own and leave out an
    // unticked one, so a missing field means no.
    const bool create = form->get("create") == "on";
    if (create) {
      if (auto st = EnsureStoragePath(path); !st.ok()) {
        render(w, "storage.html",
               {{"Error", strf("Verzeichnis konnte nicht erstellt werden: %v", st.error())}, {"Default", path}});
        return;
      }
    }
    // Two kinds of failure: an error in the Result means that the check itself could not be made
    // and gives a 500, while OK = false means that it ran and found the directory unfit. The
    // latter shows the form again with the path and the details.
    auto result = StoragePreflight(path);
    if (!result.ok()) {
      renderError(w, "Preflight-Fehler: " + result.error().message());
      return;
    }
    if (!result->OK) {
      render(w, "storage.html",
             {{"Error", strf("Storage-Preflight fehlgeschlagen: %s", errorList(result->Errors))},
              {"Default", path},
              {"Result", result_value(*result)}});
      return;
    }
    // A tenant that already has a target keeps it, so submitting again after a later failure does
    // not add a second one.
    if (auto st = CreateDefaultStorageTarget(r.context(), pool, path); !st.ok()) {
      renderError(w, "Default-Speicherziel konnte nicht angelegt werden: " + st.error().message());
      return;
    }
    auto secret = newJWTSecret();
    // A secret that could not be made is turned into a failed Status, so that both failures take
    // the same branch and no file is written without a secret.
    Status written = secret.ok() ? WriteEnvFile(configPath(), kEnvPort, kEnvListenAddr, kEnvBaseURL,
                                                wiz.cfg_.DatabaseURL, *secret, kEnvStorageType, path)
                                 : Status(secret.error());
    if (!written.ok()) {
      // The console cannot start without it: the step stays open (no mark),
      // so the installation is never reported complete without its file.
      log::printf("[setup] WARNUNG: Config-Datei konnte nicht geschrieben werden: %v", written.error());
      renderError(w, strf("Config-Datei konnte nicht geschrieben werden: %v", written.error()));
      return;
    }
    if (auto st = markStorageVerified(r.context(), pool); !st.ok()) {
      renderError(w, "Status-Update fehlgeschlagen: " + st.error().message());
      return;
    }
    redirect(w, r, "/setup/done");
  }

  void handleDone(http::ResponseWriter& w, http::Request& r) {
    auto st = LoadState(r.context(), pool);
    Data data = {{"ConfigPath", configPath()}};
    if (st.ok()) {
      // Completion is recorded here, on the first visit with both steps done, and not by the
      // storage step. A failed mark is not shown as an error: the page renders the state as
      // loaded, and the next visit tries again. After the mark the state is read anew so that the
      // page shows the completion.
      if (!st->IsComplete() && st->HasAdmin() && st->HasStorage()) {
        (void)markCompleted(r.context(), pool);
        if (auto again = LoadState(r.context(), pool); again.ok()) st = std::move(again);
      }
      // When the state cannot be read, the page is rendered without "State" and still names the
      // config file.
      data.emplace_back("State", state_value(*st));
    }
    render(w, "done.html", std::move(data));
  }

  // Only reads, so polling it never completes the setup. Both answers are JSON; a state that
  // cannot be read gives 503 with the reason under "error".
  void handleStatus(http::ResponseWriter& w, http::Request& r) {
    auto st = LoadState(r.context(), pool);
    w.set("Content-Type", "application/json");
    if (!st.ok()) {
      platform::json::Writer j;
      j.begin_object();
      j.field("error", st.error().message());
      j.end_object();
      w.write_header(503);
      (void)w.write(j.take() + "\n");
      return;
    }
    w.write_header(200);
    (void)w.write(StateJSON(*st) + "\n");
  }
};

Result<std::unique_ptr<Wizard>> Wizard::New(WizardConfig cfg) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Wizard> wiz(new Wizard());
  wiz->cfg_ = std::move(cfg);
  // Parsing all pages here makes a broken template fail at start and not in the middle of a setup.
  if (auto st = wiz->tmpl_.parse_files(embedded::setup_pages(), "templates/*.html"); !st.ok()) {
    return errorf("parse templates: %w", st.error());
  }
  auto token = platform::crypto::random_hex(32);
  if (!token.ok()) return errorf("generate setup token: %w", token.error());
  wiz->token_ = std::move(*token);
  return wiz;
}

http::Handler Wizard::routes(pg::Pool pool) {
  auto h = std::make_shared<Handlers>(Handlers{*this, std::move(pool)});
  http::Router router;
  router.must_handle("GET /setup", h->requireSetupToken(&Handlers::handleStart));
  router.must_handle("POST /setup/migrate", h->requireSetupToken(&Handlers::handleMigrate));
  router.must_handle("GET /setup/admin", h->requireSetupToken(&Handlers::handleAdminForm));
  router.must_handle("POST /setup/admin", h->requireSetupToken(&Handlers::handleAdminSubmit));
  router.must_handle("GET /setup/storage", h->requireSetupToken(&Handlers::handleStorageForm));
  router.must_handle("POST /setup/storage", h->requireSetupToken(&Handlers::handleStorageSubmit));
  router.must_handle("GET /setup/done", h->requireSetupToken(&Handlers::handleDone));
  router.must_handle("GET /setup/status", h->requireSetupToken(&Handlers::handleStatus));
  // The handlers live as long as the table that calls them.
  http::Handler table = router.handler();
  // The guarded handlers hold a bare pointer to h, so the returned function must own h; without
  // the capture they would point to freed memory once routes returns.
  return [h, table](http::ResponseWriter& w, http::Request& r) { table(w, r); };
}

Status Wizard::Run(const Context& ctx) {
  auto opened = pg::Pool::open(cfg_.DatabaseURL);
  if (!opened.ok()) return errorf("connect database: %w", opened.error());
  pg::Pool pool = std::move(opened).value();
  // Closes the pool on every way out. As a local declared before the server, it is destroyed after
  // it, so no handler of a living server meets a closed pool.
  struct Closer {
    pg::Pool& p;
    ~Closer() { p.close(); }
  } closer{pool};

  http::ServerOptions opts;
  opts.address = cfg_.ListenAddr.empty() ? kDefaultListen : cfg_.ListenAddr;
  opts.read_header_timeout = base::seconds(10);
  opts.read_timeout = base::seconds(30);
  opts.write_timeout = base::seconds(30);
  opts.idle_timeout = base::seconds(120);
  http::Server server(opts, routes(pool));
  // Listening comes before the log lines, so the token and the link appear only for an address
  // that is really bound.
  PLM_TRY(server.listen());

  const std::string bound = server.local_address();
  log::printf("[setup] Wizard lauscht auf %s", bound);
  log::printf("[setup] Öffnen Sie im Browser auf diesem Rechner http://localhost:%s/setup?token=<Token>",
              port_of(bound));
  log::printf("[setup] One-Time-Setup-Token: %s", token_);

  auto [waitCtx, stopWaiting] = ctx.with_cancel();
  // The waiter wakes when the caller's context ends or when serve has returned by itself, and only
  // the first case calls for a shutdown. The init capture is needed because C++17 does not let a
  // lambda capture a structured binding directly.
  std::thread waiter([&, waitCtx = waitCtx] {
    while (!waitCtx.done()) waitCtx.sleep_for(base::kHour);
    // Asked to stop: no new connections, running requests may finish.
    if (ctx.done()) server.shutdown(base::kHour * 24 * 365);
  });
  Status served = server.serve();
  // Cancel before join: if serve failed while ctx is still live, nothing else would wake the
  // waiter and join would block. The join also keeps the server alive until shutdown has returned.
  stopWaiting.cancel();
  waiter.join();
  return served;
}

}  // namespace pellomar::setup
