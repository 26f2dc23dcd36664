/*
 * Runs FlagSet over tables of argument lists and compares the outcome, the values, the remaining
 * arguments and the exact error and usage texts. Each row gets a new set, because parse() leaves
 * values and set marks behind that would leak into the next row. String flags are read back
 * through get(), typed ones through the local variables they are bound to. The usage tests never
 * call parse(), so their listings show the defaults alone.
 */
#include "internal/platform/flag/flag.hpp"

#include <gtest/gtest.h>

namespace pellomar::platform::flag {
namespace {

// Returning by value works although the flags hold unique_ptrs, as the set is moved or built in
// place. The strings belong to the set, so nothing in it points into this function.
FlagSet make() {
  FlagSet f("tool");
  f.define("mode", "wizard", "wizard oder cli");
  f.define("db-url", "", "PostgreSQL-DSN");
  f.define("admin-password", "", "Passwort");
  return f;
}

TEST(FlagSet, ParsesLikeTheClassicFlagPackage) {
  // Values and rest are compared only for Ok rows and the error only for Error rows, so the other
  // rows leave those fields empty.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string mode;      // expected value of -mode when Ok
    std::string password;  // expected value of -admin-password when Ok
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Each row starts from mode "wizard" and an empty password, so an Ok row expecting "wizard"
  // shows that -mode was not applied. "-mode=a=b" splits at the first "=", and "---mode" is
  // refused because a dash is left after two are cut off.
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
    // Names the argument list in a failure, as the rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet f = make();
    auto r = f.parse(c.args);
    // Fatal, because the checks below make sense only with the expected outcome; a mismatch also
    // prints the parser's message.
    ASSERT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome)) << r.error;
    if (c.outcome == O::Error) {
      EXPECT_EQ(r.error, c.error);
    }
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(f.get("mode"), c.mode);
    EXPECT_EQ(f.get("admin-password"), c.password);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// The password is empty before and after this parse, so get() cannot tell the two apart; only the
// set mark can.
TEST(FlagSet, WasSetTellsAnEmptyValueFromNone) {
  FlagSet f = make();
  ASSERT_EQ(f.parse({"-admin-password="}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(f.was_set("admin-password"));
  EXPECT_FALSE(f.was_set("mode"));
}

// The flags are registered in another order than the listing shows, which follows the sorted map.
// The db-url line shows the text given as shown_default instead of the real default, and
// admin-email shows none because its default is empty.
TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  FlagSet f("pellomar-console-setup");
  f.define("mode", "wizard", "wizard oder cli");
  f.define("db-url", "postgres://u:pw@h/db", "PostgreSQL-DSN (oder DATABASE_URL)", "postgres://u:[REDACTED]@h/db");
  f.define("admin-email", "", "Admin-E-Mail (CLI-Modus)");
  EXPECT_EQ(f.usage(),
            "Usage of pellomar-console-setup:\n"
            "  -admin-email string\n"
            "    \tAdmin-E-Mail (CLI-Modus)\n"
            "  -db-url string\n"
            "    \tPostgreSQL-DSN (oder DATABASE_URL) (default \"postgres://u:[REDACTED]@h/db\")\n"
            "  -mode string\n"
            "    \twizard oder cli (default \"wizard\")\n");
}

TEST(FlagSet, TypedFlagsReadTheirValues) {
  struct Case {
    std::vector<std::string> args;
    bool upload;
    int64_t workers;
    Duration every;
    std::vector<std::string> rest;
    std::string error;  // non-empty: the parse fails with it
  };
  // With no flags the defaults remain: true, 1 and 60 seconds. "010" is octal and gives 8, "08"
  // fails as 8 is not an octal digit, and "-0x1_0" gives -16. 9223372036854775808 is one above the
  // int64_t maximum, yet its negative is exactly the minimum and is accepted. A duration of "90"
  // lacks a unit and fails, while a bare "0" passes.
  const Case cases[] = {
      {{}, true, 1, base::seconds(60), {}, ""},
      // A boolean alone means true; its value goes after "=" only.
      {{"-upload"}, true, 1, base::seconds(60), {}, ""},
      {{"--upload=false"}, false, 1, base::seconds(60), {}, ""},
      {{"-upload=F"}, false, 1, base::seconds(60), {}, ""},
      {{"-upload", "false"}, true, 1, base::seconds(60), {"false"}, ""},
      {{"-upload=no"}, true, 1, base::seconds(60), {}, "invalid boolean value \"no\" for -upload: parse error"},
      {{"-workers", "0x10"}, true, 16, base::seconds(60), {}, ""},
      {{"-workers=010"}, true, 8, base::seconds(60), {}, ""},
      {{"-workers=0o17"}, true, 15, base::seconds(60), {}, ""},
      {{"-workers=0b101"}, true, 5, base::seconds(60), {}, ""},
      {{"-workers=-0x1_0"}, true, -16, base::seconds(60), {}, ""},
      {{"-workers=0"}, true, 0, base::seconds(60), {}, ""},
      {{"-workers=3x"}, true, 1, base::seconds(60), {}, "invalid value \"3x\" for flag -workers: parse error"},
      {{"-workers=1_000"}, true, 1000, base::seconds(60), {}, ""},
      {{"-workers=1__000"}, true, 1, base::seconds(60), {}, "invalid value \"1__000\" for flag -workers: parse error"},
      {{"-workers=_1"}, true, 1, base::seconds(60), {}, "invalid value \"_1\" for flag -workers: parse error"},
      {{"-workers=08"}, true, 1, base::seconds(60), {}, "invalid value \"08\" for flag -workers: parse error"},
      {{"-workers=9223372036854775808"},
       true,
       1,
       base::seconds(60),
       {},
       "invalid value \"9223372036854775808\" for flag -workers: value out of range"},
      {{"-workers=-9223372036854775808"}, true, INT64_MIN, base::seconds(60), {}, ""},
      {{"-every", "1.5h"}, true, 1, base::kHour + base::kMinute * 30, {}, ""},
      {{"-every=0"}, true, 1, Duration::zero(), {}, ""},
      {{"-every=-300ms"}, true, 1, -base::milliseconds(300), {}, ""},
      {{"-every=90"}, true, 1, base::seconds(60), {}, "invalid value \"90\" for flag -every: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet f("tool");
    // The variables start with values other than the defaults, so the row without arguments proves
    // that registration writes the defaults.
    bool upload = false;
    int64_t workers = 0;
    Duration every{};
    f.bool_var("upload", &upload, true, "upload");
    f.int64_var("workers", &workers, 1, "workers");
    f.duration_var("every", &every, base::seconds(60), "period");
    auto r = f.parse(c.args);
    // Failing rows are checked for their message only; the values written in them are not
    // compared.
    if (!c.error.empty()) {
      ASSERT_EQ(r.outcome, FlagSet::Outcome::Error);
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
    EXPECT_EQ(upload, c.upload);
    EXPECT_EQ(workers, c.workers);
    EXPECT_EQ(every, c.every);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// Pairs a non-zero default with a zero one for each type, and only the first of each pair gets a
// "(default ...)" part. The string default is quoted, the others are not, and the boolean flags
// have no type word.
TEST(FlagSet, UsageNamesTypesAndLeavesZeroDefaultsOut) {
  // A value that shows itself differently from what it holds.
  class Masked final : public Value {
   public:
    explicit Masked(std::string v) : v_(std::move(v)) {}
    Status set(std::string_view t) override {
      v_ = std::string(t);
      return {};
    }
    // type_name() and quoted() stay as inherited, so the listing says "value" and prints [hidden]
    // without quotes.
    std::string display() const override { return v_.empty() ? "" : "[hidden]"; }
    bool is_zero() const override { return v_.empty(); }

   private:
    std::string v_;
  };
  FlagSet f("agent");
  bool b1 = false, b2 = false;
  int64_t n1 = 0, n2 = 0;
  Duration d1{}, d2{};
  std::string s1, s2;
  f.bool_var("on", &b1, true, "on by default");
  f.bool_var("off", &b2, false, "off by default");
  f.int64_var("n", &n1, 4, "four");
  f.int64_var("zero", &n2, 0, "zero");
  f.duration_var("every", &d1, base::kMinute, "a minute");
  f.duration_var("never", &d2, Duration::zero(), "none");
  f.string_var("engine", &s1, "tools", "engine");
  f.string_var("empty", &s2, "", "nothing");
  f.define_value("key", std::make_unique<Masked>("secret"), "a key");
  f.define_value("nokey", std::make_unique<Masked>(""), "no key");
  EXPECT_EQ(f.usage(),
            "Usage of agent:\n"
            "  -empty string\n    \tnothing\n"
            "  -engine string\n    \tengine (default \"tools\")\n"
            "  -every duration\n    \ta minute (default 1m0s)\n"
            "  -key value\n    \ta key (default [hidden])\n"
            "  -n int\n    \tfour (default 4)\n"
            "  -never duration\n    \tnone\n"
            "  -nokey value\n    \tno key\n"
            "  -off\n    \toff by default\n"
            "  -on\n    \ton by default (default true)\n"
            "  -zero int\n    \tzero\n");
}

}  // namespace
}  // namespace pellomar::platform::flag
