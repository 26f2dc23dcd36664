/*
 * Reads the arguments of the console's commands and holds their usage texts. Nothing here prints
 * or exits: texts, values and error lines are returned to the caller. helpText has to be asked
 * before a command's own parser, because parseLongFlags takes "--help" for an invalid flag.
 * seed-demo has a separate parser, since its "--reset" carries no value and parseLongFlags demands
 * one.
 */
#include "cmd/server/flags.hpp"

#include <algorithm>
#include <string_view>

namespace pellomar::console {

// Stops at the first bad flag. The values read before it stay in the result, so callers must look
// at the error first.
FlagParse parseLongFlags(const std::vector<std::string>& args, const std::set<std::string>& names) {
  FlagParse out;
  for (const auto& a : args) {
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) continue;
    const std::string rest = a.substr(2);
    // The first "=" splits name and value, so a URL may contain more of them: "--db-url=a=b" gives
    // "a=b". With nothing after it, an empty value is stored, which is not the same as no entry.
    const auto eq = rest.find('=');
    if (eq == std::string::npos) {
      out.error = "invalid flag: " + a;
      return out;
    }
    const std::string name = rest.substr(0, eq);
    if (names.count(name) == 0) {
      out.error = "unknown flag: --" + name;
      return out;
    }
    out.values[name] = rest.substr(eq + 1);
  }
  return out;
}

// A constant at namespace scope would be local to this source file; the extern declaration in the
// header makes it visible to others.
const char* const kConsoleUsage =
    "Usage: pellomar-console <command> [--help]\n"
    "\n"
    "Commands:\n"
    "  serve        Start the admin console HTTP server\n"
    "  upgrade      Pre-upgrade dump + apply migrations (safe upgrade path)\n"
    "  doctor       Write a redacted support bundle (ZIP)\n"
    "  seed-demo    Fill an empty installation with demo data (--reset removes it)\n"
    "  version      Print version information\n"
    "\n"
    "\"pellomar-console <command> --help\" describes a command.\n";

namespace {

constexpr const char* kServeUsage =
    "Usage: pellomar-console serve\n"
    "\n"
    "  Serve the console over HTTP until SIGINT or SIGTERM.\n"
    "  Reads its settings from the environment (usually /etc/pellomar-console/console.env):\n"
    "  DATABASE_URL (required), LISTEN_ADDR (default 127.0.0.1:8080), CONFIG_PATH\n"
    "  (its directory holds the console's key files) and the console's other variables.\n";

constexpr const char* kUpgradeUsage =
    "Usage: pellomar-console upgrade [--db-url=<url>] [--dump-dir=<dir>]\n"
    "\n"
    "  Dump the console database, then apply the migrations this program carries.\n"
    "  --db-url=<url>    console database (default: DATABASE_URL)\n"
    "  --dump-dir=<dir>  where the pre-upgrade dump is written (default: UPGRADE_DUMP_DIR)\n";

// The flags, defaults and file mode named here are set in runDoctor, so the two must change
// together.
constexpr const char* kDoctorUsage =
    "Usage: pellomar-console doctor [--output=<file>] [--config=<file>] [--db-url=<url>] [--log-dir=<dir>]\n"
    "\n"
    "  Write a support bundle (ZIP, mode 0600) with secrets redacted.\n"
    "  --output=<file>, --o=<file>  bundle file (default: support-bundle-<time>.zip here)\n"
    "  --config=<file>              environment file to include (default: CONFIG_PATH)\n"
    "  --db-url=<url>               console database (default: DATABASE_URL)\n"
    "  --log-dir=<dir>              log directory to include (default: LOG_DIR)\n";

bool asksForHelp(std::string_view a) { return a == "-h" || a == "--help"; }

}  // namespace

std::optional<std::string> helpText(const std::vector<std::string>& args) {
  // Must come first: front() and begin() + 1 below need at least one word.
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args.front();
  if (asksForHelp(cmd) || cmd == "help") return std::string(kConsoleUsage);
  // Looks at the words after the command. A later "help" without dashes does not count, as it may
  // be an ordinary argument.
  if (std::none_of(args.begin() + 1, args.end(), asksForHelp)) return std::nullopt;
  if (cmd == "serve") return std::string(kServeUsage);
  if (cmd == "upgrade") return std::string(kUpgradeUsage);
  if (cmd == "doctor") return std::string(kDoctorUsage);
  if (cmd == "seed-demo") return std::string(kSeedDemoUsage);
  if (cmd == "version" || cmd == "--version" || cmd == "schema-version") return std::string(kConsoleUsage);
  return std::nullopt;
}

SeedDemoArgs parseSeedDemoArgs(const std::vector<std::string>& args, std::string databaseURL) {
  SeedDemoArgs out;
  out.url = std::move(databaseURL);
  constexpr std::string_view kDBURL = "--db-url=";
  for (const auto& a : args) {
    if (a == "--reset") {
      out.reset = true;
    } else if (a.compare(0, kDBURL.size(), kDBURL) == 0) {
      // Reached only when "=" is present; a bare "--db-url" fails the prefix test and ends as an
      // unknown flag.
      out.url = a.substr(kDBURL.size());
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      // Help ends the walk, so words after it are not checked: "--help --bogus" asks for help and
      // reports no error.
      return out;
    } else {
      out.error = "seed-demo: unknown flag: " + a;
      return out;
    }
  }
  return out;
}

}  // namespace pellomar::console
