#include "cmd/server/flags.hpp"

#include <string_view>

namespace pellomar::console {

FlagParse parseLongFlags(const std::vector<std::string>& args, const std::set<std::string>& names) {
  FlagParse out;
  for (const auto& a : args) {
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) continue;
    const std::string rest = a.substr(2);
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

SeedDemoArgs parseSeedDemoArgs(const std::vector<std::string>& args, std::string databaseURL) {
  SeedDemoArgs out;
  out.url = std::move(databaseURL);
  constexpr std::string_view kDBURL = "--db-url=";
  for (const auto& a : args) {
    if (a == "--reset") {
      out.reset = true;
    } else if (a.compare(0, kDBURL.size(), kDBURL) == 0) {
      out.url = a.substr(kDBURL.size());
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    } else {
      out.error = "seed-demo: unknown flag: " + a;
      return out;
    }
  }
  return out;
}

}  // namespace pellomar::console
