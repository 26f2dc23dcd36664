/*
 * Table tests for the two argument parsers and the choice of the usage text. Each row gives the
 * words after the program or command name and what must come back, with an empty string standing
 * for no error or no help. The functions work on their arguments alone, so the rows do not depend
 * on each other.
 */
#include "cmd/server/flags.hpp"

#include <gtest/gtest.h>

namespace pellomar::console {
namespace {

// The rows cover a repeated flag, an empty value, a second "=" in the value, words that are
// skipped, and the two error messages.
TEST(LongFlags, FormAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
    std::string error;
  };
  const std::set<std::string> names = {"db-url", "dump-dir"};
  const Case cases[] = {
      {{"--db-url=postgres://x", "--dump-dir=/d"}, {{"db-url", "postgres://x"}, {"dump-dir", "/d"}}, ""},
      {{"--dump-dir=/a", "--dump-dir=/b"}, {{"dump-dir", "/b"}}, ""},
      {{"--dump-dir="}, {{"dump-dir", ""}}, ""},
      {{"--db-url=a=b"}, {{"db-url", "a=b"}}, ""},
      {{"-db-url=x", "word", "--", "-x"}, {}, ""},
      {{"--dump-dir"}, {}, "invalid flag: --dump-dir"},
      {{"--verbose=1"}, {}, "unknown flag: --verbose"},
  };
  for (const auto& c : cases) {
    auto r = parseLongFlags(c.args, names);
    EXPECT_EQ(r.error.value_or(""), c.error);
    // After an error the values read so far remain in the result, so they are compared for
    // successful rows alone.
    if (c.error.empty()) {
      EXPECT_EQ(r.values, c.values);
    }
  }
}

TEST(SeedDemoArgs, WordsAndMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    bool reset, help;
    std::string error;
  };
  // Stands for the DATABASE_URL handed in; rows without a "--db-url=" word must give it back
  // unchanged.
  const std::string env = "postgres://env/db";
  const Case cases[] = {
      {{}, env, false, false, ""},
      {{"--reset"}, env, true, false, ""},
      {{"--db-url=postgres://a", "--reset", "--db-url=postgres://b"}, "postgres://b", true, false, ""},
      {{"--db-url="}, "", false, false, ""},
      {{"--db-url=postgres://a?x=1"}, "postgres://a?x=1", false, false, ""},
      {{"-h"}, env, false, true, ""},
      {{"--help", "--bogus"}, env, false, true, ""},
      {{"-help"}, env, false, false, "seed-demo: unknown flag: -help"},
      {{"--reset", "--db-url"}, env, true, false, "seed-demo: unknown flag: --db-url"},
      {{"reset"}, env, false, false, "seed-demo: unknown flag: reset"},
      {{"--RESET"}, env, false, false, "seed-demo: unknown flag: --RESET"},
  };
  for (const auto& c : cases) {
    // front() is undefined on an empty vector, and the first row has no words.
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    auto r = parseSeedDemoArgs(c.args, env);
    EXPECT_EQ(r.error.value_or(""), c.error) << what;
    EXPECT_EQ(r.help, c.help) << what;
    // In rows with an error, the message and the help mark are what counts; url and reset are not
    // compared.
    if (c.error.empty()) {
      EXPECT_EQ(r.url, c.url) << what;
      EXPECT_EQ(r.reset, c.reset) << what;
    }
  }
}

TEST(HelpText, WhichWordsAskAndWhoseUsageAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the usage's first line; empty: no help
  };
  const std::string program = "Usage: pellomar-console <command> [--help]";
  const Case cases[] = {
      {{}, ""},
      {{"--help"}, program},
      {{"-h", "serve"}, program},
      {{"help"}, program},
      {{"serve"}, ""},
      {{"serve", "-h"}, "Usage: pellomar-console serve"},
      {{"doctor", "--output=x.zip", "--help"},
       "Usage: pellomar-console doctor [--output=<file>] [--config=<file>] "
       "[--db-url=<url>] [--log-dir=<dir>]"},
      {{"seed-demo", "-h"}, "Usage: pellomar-console seed-demo [--reset] [--db-url=<url>]"},
      {{"upgrade", "-help"}, ""},  // not a help word: the command's parser decides
      {{"upgrade", "--help=1"}, ""},
      {{"unknown", "--help"}, ""},  // main reports the unknown command
  };
  for (const auto& c : cases) {
    const std::string what = c.args.empty() ? "(none)" : c.args.front() + " …";
    auto help = helpText(c.args);
    if (c.first.empty()) {
      EXPECT_FALSE(help.has_value()) << what;
      // There is no text to compare, and the optional must not be dereferenced below.
      continue;
    }
    // An assertion, not an expectation, because the next line reads the optional's content.
    ASSERT_TRUE(help.has_value()) << what;
    // The first line is enough to tell the usages apart, since each names its own command.
    EXPECT_EQ(help->substr(0, help->find('\n')), c.first) << what;
  }
}

}  // namespace
}  // namespace pellomar::console
