// The program's answers to a request for help, from the built program:
// usage on standard output and a success, never the command itself.
#include <gtest/gtest.h>

#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::console {
namespace {

namespace proc = platform::proc;

// One finished run of the program. The two streams are kept apart because the tests check which of
// them a text went to.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Starts the binary named by CONSOLE_BINARY and waits for it. Standard output is gathered through
// the writer, standard error through its own pipe.
Ran runConsole(const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.push_back(CONSOLE_BINARY);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Without a database: a command that ran instead of its help fails.
  std::vector<std::string> env;
  for (auto& e : proc::environ_copy()) {
    // The prefix includes the equals sign, so a variable such as DATABASE_URL_OLD=x would stay in
    // the environment.
    if (e.rfind("DATABASE_URL=", 0) != 0) env.push_back(e);
  }
  cmd.env = env;
  cmd.stderr_mode = proc::Stdio::Pipe;
  platform::io::StringWriter out;
  // The deadline bounds a command that starts working instead of printing its help.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  proc::StreamedRun r = proc::run_streaming(ctx, cmd, out);
  return {r.exit.code, out.str(), r.err};
}

TEST(ConsoleProgram, HelpIsUsageOnStandardOutputAndExitsZero) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // the first line
  };
  const Case cases[] = {
      {{"--help"}, "Usage: pellomar-console <command> [--help]\n"},
      {{"-h"}, "Usage: pellomar-console <command> [--help]\n"},
      {{"help"}, "Usage: pellomar-console <command> [--help]\n"},
      {{"serve", "--help"}, "Usage: pellomar-console serve\n"},
      {{"upgrade", "-h"}, "Usage: pellomar-console upgrade [--db-url=<url>] [--dump-dir=<dir>]\n"},
      {{"upgrade", "--db-url=postgres://x", "--help"},
       "Usage: pellomar-console upgrade [--db-url=<url>] [--dump-dir=<dir>]\n"},
      {{"doctor", "--help"}, "Usage: pellomar-console doctor "},
      {{"seed-demo", "--help"}, "Usage: pellomar-console seed-demo "},
  };
  for (const auto& c : cases) {
    const Ran r = runConsole(c.args);
    // Labels a failure with the first and last argument: the three-argument upgrade case reads
    // "upgrade --help".
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : "");
    EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
    // rfind with position 0 can match at the start alone, so it gives 0 for a prefix and npos
    // otherwise. The text after the expected beginning is not compared.
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << what << "\n" << r.out;
    EXPECT_EQ(r.err, "") << what;
  }
}

TEST(ConsoleProgram, NoOrUnknownCommandIsAnErrorWithUsage) {
  const Ran none = runConsole({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("Usage: pellomar-console <command>", 0), 0u) << none.err;
  // A --help after an unknown name does not turn the error into a success.
  const Ran unknown = runConsole({"frobnicate", "--help"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err.rfind("unknown command: frobnicate\n\nUsage: pellomar-console", 0), 0u) << unknown.err;
  // The commands' own flags still stop on a fault.
  const Ran bad = runConsole({"upgrade", "--verbose=1"});
  EXPECT_EQ(bad.code, 1);
  // The whole stream is compared, so no usage may follow the message. runUpgrade reports flag
  // errors before it looks for a database URL, which is why this works without one.
  EXPECT_EQ(bad.err, "unknown flag: --verbose\n");
}

}  // namespace
}  // namespace pellomar::console
