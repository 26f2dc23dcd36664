/*
 * Checks the flag parser without a process or a database. Each table case gets a fresh set of
 * flags from one helper, because parsing changes the set it runs on. Further tests cover the
 * difference between an empty and an absent value, and the exact usage listing.
 */
#include "cmd/setup/flags.hpp"

#include <gtest/gtest.h>

namespace pellomar::setupcmd {
namespace {

// Only mode has a non-empty default, so "wizard" in a result shows that the flag was not touched.
FlagSet make() {
  FlagSet f("tool");
  f.define("mode", "wizard", "wizard oder cli");
  f.define("db-url", "", "PostgreSQL-DSN");
  f.define("admin-password", "", "Passwort");
  return f;
}

TEST(FlagSet, ParsesLikeTheClassicFlagPackage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string mode;      // expected value of -mode when Ok
    std::string password;  // expected value of -admin-password when Ok
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Fields for mode and password hold expected values for Ok cases alone; in the others they are
  // fillers. Error messages name a flag with one dash even when two were typed, while syntax
  // errors repeat the argument unchanged.
  const Case cases[] = {
      {{"-mode", "cli"}, O::Ok, "cli", "", {}, ""},
      {{"--mode", "cli"}, O::Ok, "cli", "", {}, ""},
      {{"-mode=cli"}, O::Ok, "cli", "", {}, ""},
      {{"--mode=cli"}, O::Ok, "cli", "", {}, ""},
      {{"-mode="}, O::Ok, "", "", {}, ""},
      {{"-mode=a=b"}, O::Ok, "a=b", "", {}, ""},
      {{"-mode", "a", "-mode", "b"}, O::Ok, "b", "", {}, ""},
      // The value is the next argument even when it begins with a dash.
      {{"-admin-password", "-geheim-"}, O::Ok, "wizard", "-geheim-", {}, ""},
      // The first non-flag argument and "--" end the flags.
      {{"x", "-mode", "cli"}, O::Ok, "wizard", "", {"x", "-mode", "cli"}, ""},
      {{"--", "-mode", "cli"}, O::Ok, "wizard", "", {"-mode", "cli"}, ""},
      {{"-", "-mode", "cli"}, O::Ok, "wizard", "", {"-", "-mode", "cli"}, ""},
      {{"-mode", "cli", "--version"}, O::Error, "", "", {}, "flag provided but not defined: -version"},
      {{"-bogus=1"}, O::Error, "", "", {}, "flag provided but not defined: -bogus"},
      {{"---mode"}, O::Error, "", "", {}, "bad flag syntax: ---mode"},
      {{"-=x"}, O::Error, "", "", {}, "bad flag syntax: -=x"},
      {{"--=x"}, O::Error, "", "", {}, "bad flag syntax: --=x"},
      {{"-mode"}, O::Error, "", "", {}, "flag needs an argument: -mode"},
      {{"-h"}, O::Help, "", "", {}, ""},
      {{"--help"}, O::Help, "", "", {}, ""},
      {{"-mode", "cli", "-help"}, O::Help, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet f = make();
    auto r = f.parse(c.args);
    // Cast to int so that a mismatch prints as readable numbers. An assertion, as the later checks
    // mean nothing after a wrong outcome.
    ASSERT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome)) << r.error;
    if (c.outcome == O::Error) {
      EXPECT_EQ(r.error, c.error);
    }
    // After Help or Error the values are left unchecked: "-mode cli -help" has already stored cli
    // by then.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(f.get("mode"), c.mode);
    EXPECT_EQ(f.get("admin-password"), c.password);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// get returns an empty string in both situations, since the default is empty too; was_set is what
// tells them apart.
TEST(FlagSet, WasSetTellsAnEmptyValueFromNone) {
  FlagSet f = make();
  ASSERT_EQ(f.parse({"-admin-password="}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(f.was_set("admin-password"));
  EXPECT_FALSE(f.was_set("mode"));
}

// The flags are defined in another order than they are listed, which makes the sorting visible.
TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  FlagSet f("pellomar-console-setup");
  f.define("mode", "wizard", "wizard oder cli");
  f.define("db-url", "postgres://u:pw@h/db", "PostgreSQL-DSN (oder DATABASE_URL)", "postgres://u:[REDACTED]@h/db");
  f.define("admin-email", "", "Admin-E-Mail (CLI-Modus)");
  // admin-email has an empty default and so no default note; db-url shows its replacement text and
  // not the password.
  EXPECT_EQ(f.usage(),
            "Usage of pellomar-console-setup:\n"
            "  -admin-email string\n"
            "    \tAdmin-E-Mail (CLI-Modus)\n"
            "  -db-url string\n"
            "    \tPostgreSQL-DSN (oder DATABASE_URL) (default \"postgres://u:[REDACTED]@h/db\")\n"
            "  -mode string\n"
            "    \twizard oder cli (default \"wizard\")\n");
}

}  // namespace
}  // namespace pellomar::setupcmd
