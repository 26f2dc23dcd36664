// The program's entry: the two words before flag parsing, the flag errors
// and the messages that end it before any database work.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/setup/tool_testing.hpp"

namespace pellomar::setupcmd::testing {
namespace {

TEST(SetupMain, VersionWordsComeBeforeFlags) {
  // Without DATABASE_URL and whatever follows.
  auto v = runTool({"--version", "-mode", "bogus", "--nonsense"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(pellomar-console-setup \S+ \(commit \S+, built \S+\)\n)")))
      << v.out;

  auto s = runTool({"--schema-version"});
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, "247\n");

  // After a flag the word is an unknown flag.
  auto late = runTool({"-mode", "cli", "--version"});
  EXPECT_EQ(late.code, 2);
  EXPECT_NE(late.err.find("flag provided but not defined: -version\nUsage of "), std::string::npos) << late.err;
  EXPECT_EQ(late.out, "");
}

TEST(SetupMain, EndsEarlyWithTheDocumentedMessages) {
  const std::string usage = "Usage of ";
  const std::string needURL = "Fehler: --db-url oder DATABASE_URL muss gesetzt sein.\n";
  const std::string needAdmin = "Fehler: --admin-email und --admin-password sind im CLI-Modus Pflicht.\n";
  const std::string shortPW = "Fehler: --admin-password muss mindestens 8 Zeichen lang sein.\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string errStart;  // standard error begins with this
    bool withUsage;
  };
  const Case cases[] = {
      {{}, {}, 1, needURL, true},
      {{"-mode", "cli", "-admin-email", "a@b.c", "-admin-password", "12345678"}, {}, 1, needURL, true},
      {{"-mode=cli"}, {"DATABASE_URL=postgres://x@127.0.0.1:1/x"}, 1, needAdmin, false},
      {{"-mode=cli", "-admin-email=a@b.c"}, {"DATABASE_URL=postgres://x@127.0.0.1:1/x"}, 1, needAdmin, false},
      {{"-mode=cli", "-admin-email=a@b.c", "-admin-password=1234567"},
       {"DATABASE_URL=postgres://x@127.0.0.1:1/x"},
       1,
       shortPW,
       false},
      // From the environment the same rules apply.
      {{"-mode=cli", "-admin-email=a@b.c"},
       {"DATABASE_URL=postgres://x@127.0.0.1:1/x", "PELLOMAR_ADMIN_PASSWORD=1234567"},
       1,
       shortPW,
       false},
      {{"-mode=cli", "-admin-email=a@b.c", "-admin-password=12345678", "-admin-password-file=/dev/null"},
       {"DATABASE_URL=postgres://x@127.0.0.1:1/x"},
       1,
       "Fehler: --admin-password und --admin-password-file schließen einander aus.\n",
       false},
      {{"-mode=cli", "-admin-email=a@b.c", "-admin-password-file=/nonexistent/pw"},
       {"DATABASE_URL=postgres://x@127.0.0.1:1/x"},
       1,
       "Fehler: --admin-password-file: ",
       false},
      {{"-mode", "CLI"},
       {"DATABASE_URL=postgres://x@127.0.0.1:1/x"},
       1,
       "Unbekannter Modus: CLI (erlaubt: wizard, cli)\n",
       false},
      // The wizard's one-time token must not cross the network in the clear.
      {{"-listen", "0.0.0.0:8080"},
       {"DATABASE_URL=postgres://x@127.0.0.1:1/x"},
       2,
       "Der Einrichtungsassistent lauscht nur auf Loopback (127.0.0.1 oder ::1); für den Zugriff von außen "
       "einen SSH-Tunnel verwenden.\n",
       false},
      {{"-listen=:8080"}, {}, 2, "Der Einrichtungsassistent lauscht nur auf Loopback", false},
      {{"-h"}, {}, 0, usage, true},
      {{"--help"}, {}, 0, usage, true},
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus\n", true},
      {{"-mode"}, {}, 2, "flag needs an argument: -mode\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runTool(c.args, toolEnv(c.env));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(usage) != std::string::npos, c.withUsage) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(SetupMain, UsageShowsTheEnvironmentURLWithoutItsPassword) {
  auto r = runTool({"-h"}, toolEnv({"DATABASE_URL=postgres://app:topsecret@db.example/x"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("topsecret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  -db-url string\n    \tPostgreSQL-DSN (oder DATABASE_URL) (default \"postgres://app:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  -mode string\n    \twizard oder cli (default \"wizard\")\n"), std::string::npos);
  EXPECT_NE(r.err.find("  -storage-path string\n    \tBackup-Storage-Pfad (default \"/var/lib/pellomar-backups\")\n"),
            std::string::npos);
}

}  // namespace
}  // namespace pellomar::setupcmd::testing
