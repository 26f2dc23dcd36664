// The flag form of the console's maintenance commands: "--name=value" after
// the command word. Arguments of two characters or fewer, and any that do
// not begin with "--", are ignored; a later flag of the same name wins.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellomar::console {

struct FlagParse {
  std::map<std::string, std::string> values;
  std::optional<std::string> error;  // the line to print before exiting 1
};

FlagParse parseLongFlags(const std::vector<std::string>& args, const std::set<std::string>& names);

// The arguments of seed-demo, each one word: "--reset", "--db-url=<url>"
// (a later one wins; nothing after "=" empties the URL), "-h" or "--help";
// anything else is an unknown flag and stops the walk.
struct SeedDemoArgs {
  std::string url;  // starts as the DATABASE_URL handed in
  bool reset = false;
  bool help = false;
  std::optional<std::string> error;  // the line to print before exiting 1
};
SeedDemoArgs parseSeedDemoArgs(const std::vector<std::string>& args, std::string databaseURL);

inline constexpr const char* kSeedDemoUsage =
    "Usage: pellomar-console seed-demo [--reset] [--db-url=<url>]\n"
    "\n"
    "  Populate the console with deterministic demo data.\n"
    "  Idempotent: running twice produces the same state.\n"
    "  --reset         remove all demo-marked rows and the demo tenant/owner\n"
    "  --db-url=<url>  console database (default: DATABASE_URL)\n";

// The program's usage text: its commands, one line each.
extern const char* const kConsoleUsage;

// The text that a request for help prints, when `args` (the arguments after
// the program name) asks for it: "-h", "--help" or "help" as the first
// word gives the program's usage, "-h" or "--help" anywhere after a
// command word that command's usage. Nothing when help is not asked for,
// or for a command this program does not have (main reports those).
std::optional<std::string> helpText(const std::vector<std::string>& args);

}  // namespace pellomar::console
