// pellomar-console-setup: prepares a console installation, from the command
// line (-mode cli) or from a one-time local web wizard (the default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/doctor/redact.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/flag/flag.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/signals.hpp"
#include "internal/setup/cli.hpp"
#include "internal/setup/migrations.hpp"
#include "internal/setup/wizard.hpp"

namespace pellomar::setupcmd {
namespace {

using platform::flag::FlagSet;

// The environment variable that may carry the administrator's password, so
// that it need not appear in the process list.
constexpr const char* kPasswordEnv = "PELLOMAR_ADMIN_PASSWORD";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void print_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// A password file as an editor or `echo` writes it: one trailing line end
// is not part of the password.
std::string strip_line_end(std::string s) {
  if (!s.empty() && s.back() == '\n') {
    s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }
  return s;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pellomar-console-setup %s (commit %s, built %s)\n", buildinfo::version(), buildinfo::commit(),
                buildinfo::build_time());
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--schema-version") == 0) {
    auto v = setup::LatestVersion();
    if (!v.ok()) log::fatalf("schema-version: %v", v.error());
    std::printf("%llu\n", static_cast<unsigned long long>(*v));
    return 0;
  }

  auto [ctx, cancel] = Context::background().with_cancel();
  auto signals = std::make_unique<platform::proc::SignalWatcher>(cancel);

  const std::string envURL = env("DATABASE_URL");
  FlagSet flags(argc > 0 ? argv[0] : "pellomar-console-setup");
  flags.define("mode", "wizard", "wizard oder cli");
  // The listing shows the environment's URL without its password.
  flags.define("db-url", envURL, "PostgreSQL-DSN (oder DATABASE_URL)",
               envURL.empty() ? std::string() : doctor::redactDSN(envURL));
  flags.define("listen", "127.0.0.1:8080", "Wizard-Server-Adresse (nur Wizard-Modus; Default nur loopback)");
  flags.define("config", "/etc/pellomar-console/console.env", "Ausgabe-Pfad der Config-Datei");
  flags.define("admin-email", "", "Admin-E-Mail (CLI-Modus)");
  flags.define("admin-password", "", "Admin-Passwort (CLI-Modus, min. 8 Zeichen)");
  flags.define("admin-password-file", "",
               "Datei mit dem Admin-Passwort (CLI-Modus; statt --admin-password, oder PELLOMAR_ADMIN_PASSWORD)");
  flags.define("admin-name", "", "Admin-Anzeigename (CLI-Modus)");
  flags.define("storage-path", "/var/lib/pellomar-backups", "Backup-Storage-Pfad");

  auto parsed = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    print_err(flags.usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    print_err(parsed.error + "\n" + flags.usage());
    return 2;
  }

  if (flags.get("mode") == "wizard" && !setup::isLoopbackListenAddress(flags.get("listen"))) {
    print_err(std::string(setup::kWizardLoopbackOnly) + "\n");
    return 2;
  }

  const std::string dbURL = flags.get("db-url");
  if (dbURL.empty()) {
    print_err("Fehler: --db-url oder DATABASE_URL muss gesetzt sein.\n" + flags.usage());
    return 1;
  }

  const std::string mode = flags.get("mode");
  if (mode == "wizard") {
    auto wizard = setup::NewWizard(setup::WizardConfig{flags.get("listen"), dbURL, flags.get("config")});
    if (!wizard.ok()) log::fatalf("Wizard-Init: %v", wizard.error());
    if (auto st = (*wizard)->Run(ctx); !st.ok()) log::fatalf("Wizard: %v", st.error());
  } else if (mode == "cli") {
    std::string password = flags.get("admin-password");
    if (flags.was_set("admin-password-file")) {
      if (!password.empty()) {
        print_err("Fehler: --admin-password und --admin-password-file schließen einander aus.\n");
        return 1;
      }
      auto content = platform::fs::read_file(flags.get("admin-password-file"), 4096);
      if (!content.ok()) {
        print_err(strf("Fehler: --admin-password-file: %v\n", content.error()));
        return 1;
      }
      password = strip_line_end(std::move(content).value());
    } else if (password.empty()) {
      password = env(kPasswordEnv);
    }
    const std::string email = flags.get("admin-email");
    if (email.empty() || password.empty()) {
      print_err("Fehler: --admin-email und --admin-password sind im CLI-Modus Pflicht.\n");
      return 1;
    }
    if (password.size() < 8) {
      print_err("Fehler: --admin-password muss mindestens 8 Zeichen lang sein.\n");
      return 1;
    }
    std::string name = flags.get("admin-name");
    if (name.empty()) name = email;
    if (auto st = setup::RunCLI(ctx, dbURL, email, password, name, flags.get("storage-path"), flags.get("config"));
        !st.ok()) {
      log::fatalf("Setup: %v", st.error());
    }
  } else {
    print_err(strf("Unbekannter Modus: %s (erlaubt: wizard, cli)\n", mode));
    return 1;
  }
  signals.reset();
  return 0;
}

}  // namespace
}  // namespace pellomar::setupcmd

int main(int argc, char** argv) { return pellomar::setupcmd::run(argc, argv); }
