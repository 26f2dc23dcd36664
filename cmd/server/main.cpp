// pellomar-console: entry and command dispatch.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/server/commands.hpp"
#include "cmd/server/flags.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/setup/migrations.hpp"

namespace pellomar::console {

// Writes to standard error because both callers are failures and exit with 1; a requested help
// text goes to standard output in main instead.
void printUsage() { std::fputs(kConsoleUsage, stderr); }

}  // namespace pellomar::console

// Help is looked up before the dispatch, so "serve --help" prints its text and runServe is not
// called.
int main(int argc, char** argv) {
  using namespace pellomar;
  if (argc < 2) {
    console::printUsage();
    return 1;
  }
  // Asked for, help is the answer: on standard output, and a success.
  if (auto help = console::helpText(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(help->c_str(), stdout);
    return 0;
  }
  const std::string cmd = argv[1];
  if (cmd == "serve") return console::runServe();
  // Drops the program and command names: "upgrade --db-url=x" passes on just "--db-url=x". argc is
  // at least 2 here, so argv + 2 at most equals the end and gives an empty list.
  if (cmd == "upgrade") return console::runUpgrade(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "doctor") return console::runDoctor(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "seed-demo") return console::runSeedDemo(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "schema-version") {
    auto v = setup::LatestVersion();
    if (!v.ok()) log::fatalf("schema-version: %v", v.error());
    // The cast makes the value match %llu whatever integer type the result holds.
    std::printf("%llu\n", static_cast<unsigned long long>(*v));
    return 0;
  }
  if (cmd == "version" || cmd == "--version") {
    std::printf("pellomar-console %s (commit %s, built %s)\n", buildinfo::version(), buildinfo::commit(),
                buildinfo::build_time());
    return 0;
  }
  std::fprintf(stderr, "unknown command: %s\n\n", cmd.c_str());
  console::printUsage();
  return 1;
}
