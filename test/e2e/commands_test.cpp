// The console's command line: every command the usage lists is one the
// program knows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "test/e2e/console_process.hpp"

namespace pellomar::e2e {
namespace {

struct CommandRun {
  int code = -1;
  std::string output;  // standard output and error together
};

// `args` and `env` ("NAME=value ...") are test constants; the environment
// is emptied otherwise so that no DATABASE_URL of the machine reaches the
// console.
CommandRun run_console(const std::string& args, const std::string& env = "") {
  const std::string line = "env -i " + env + " " + console_binary() + " " + args + " 2>&1";
  CommandRun r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ConsoleCommands, UsageListsOnlyCommandsThatExist) {
  const CommandRun usage = run_console("");
  EXPECT_EQ(usage.code, 1);
  ASSERT_NE(usage.output.find("Commands:"), std::string::npos) << usage.output;
  const std::regex entry(R"(\n  ([a-z-]+) +\S)");
  int listed = 0;
  for (std::sregex_iterator it(usage.output.begin(), usage.output.end(), entry), end; it != end; ++it) {
    const std::string cmd = (*it)[1];
    ++listed;
    if (cmd == "serve") continue;  // would start serving; it fails fast without DATABASE_URL below
    const CommandRun r = run_console(cmd);
    EXPECT_EQ(r.output.find("unknown command"), std::string::npos) << cmd << ": " << r.output;
  }
  EXPECT_GT(listed, 0);
  const CommandRun serve = run_console("serve");
  EXPECT_EQ(serve.code, 1);
  EXPECT_NE(serve.output.find("DATABASE_URL"), std::string::npos) << serve.output;
  EXPECT_EQ(serve.output.find("unknown command"), std::string::npos);
}

// A refused setting stops serve before it opens anything; the database
// named here does not exist and is never reached.
TEST(ConsoleCommands, ServeRefusesABadConnectionBound) {
  const CommandRun r = run_console(
      "serve", "DATABASE_URL=postgres://nobody@127.0.0.1:1/none HTTP_MAX_CONNS_PER_IP=lots LISTEN_ADDR=127.0.0.1:1");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("config: HTTP_MAX_CONNS_PER_IP: \"lots\""), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("listening"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace pellomar::e2e
