/*
 * Checks which SQL scripts the psql filter passes byte for byte and which it refuses, down to the
 * message and line number. A table of scripts goes through filterAllWays and is compared with the
 * expected error and, for scripts that pass, with the input itself. A second test calls process
 * and finish directly to show that a refusal is final and can be matched by its sentinel.
 */
#include "cmd/agent/verify/psql_script_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cmd/agent/verify/verify_testing.hpp"

namespace pellomar::agent::verify {
namespace {

using testing::filterAllWays;

TEST(PsqlScriptFilter, PassesSQLAndRefusesCommands) {
  struct Case {
    std::string name;
    std::string in;
    std::string error;  // empty: passes unchanged
  };
  const Case cases[] = {
      {"a pg_dump plain dump",
       "\\restrict abcDEF123\n"
       "SET standard_conforming_strings = on;\n"
       "CREATE TABLE public.t (a text DEFAULT 'x''y');\n"
       "COPY public.t (a) FROM stdin;\n"
       "a\\tb\\\\c\n"
       "\\N\n"
       "\\.\n"
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $_$SELECT '\\'$_$;\n"
       "-- PostgreSQL database dump complete\n"
       "\\unrestrict abcDEF123\n",
       ""},
      {"a shell command", "SELECT 1;\n\\! touch /tmp/x\n", "restore refused: psql meta-command at line 2"},
      {"another database", "\\connect postgres\n", "restore refused: psql meta-command at line 1"},
      {"a command after a statement on its line", "SELECT 1; \\! id\n", "restore refused: psql meta-command at line 1"},
      {"a command after a string", "SELECT 'a'\\gexec\n", "restore refused: psql meta-command at line 1"},
      {"a command after the end of the copy data", "COPY t FROM stdin;\n1\n\\.\n\\! id\n",
       "restore refused: psql meta-command at line 4"},
      {"a command after a closed dollar quote", "SELECT $$ ' $$;\n\\o /tmp/x\n",
       "restore refused: psql meta-command at line 2"},
      {"a command after a nested comment", "/* a /* b */ c */ \\! id\n",
       "restore refused: psql meta-command at line 1"},
      {"restrict with a bad key", "\\restrict ab-c\n", "restore refused: psql meta-command at line 1"},
      {"restrict with more after the key", "\\restrict abc; \\! id\n", "restore refused: psql meta-command at line 1"},
      {"restrict without a key", "\\restrict \n", "restore refused: psql meta-command at line 1"},
      {"a backslash in E'' strings", "SELECT E'it\\'s \\\\ \\n';\n", ""},
      {"doubled quotes in E'' strings", "SELECT e'a''b\\\\';\n", ""},
      {"a backslash in a dollar body with a tag", "SELECT $fn$ \\! $ $f$ $fn$;\n", ""},
      {"a backslash in a comment", "-- \\! id\nSELECT 1; /* \\! id */\n", ""},
      {"a backslash in a quoted name", "SELECT 1 AS \"a\\\"\"b\";\n", ""},
      {"a plain string ending in a backslash is ambiguous", "SELECT 'C:\\';\n",
       "restore refused: backslash before the closing quote of a string at line 1"},
      {"an even run before the quote is not", "SELECT 'C:\\\\';\n", ""},
      {"E after a name is a plain string", "SELECT nameE'x\\';\n",
       "restore refused: backslash before the closing quote of a string at line 1"},
      {"copy data with backslashes and quotes", "COPY t FROM STDIN;\n'\\\\\n$$\n\\.\r\nSELECT 1;\n", ""},
      {"copy data up to the end of the input", "COPY public.t (a) FROM stdin;\n\\x\n", ""},
      {"a copy to stdout has no data", "COPY t TO stdout;\n\\.\n", "restore refused: psql meta-command at line 2"},
      {"a \\. line that is data", "COPY t FROM stdin;\n\\.x\n\\.\n", ""},
      {"text after a COPY from stdin", "COPY t FROM stdin; SELECT 1;\n",
       "restore refused: text after COPY FROM stdin at line 1"},
      {"a dollar sign after a number", "SELECT 1$a$ ' $a$;\n", "restore refused: ambiguous dollar quote at line 1"},
      {"a parameter before a dollar quote", "SELECT $1$a$ ' $a$;\n",
       "restore refused: ambiguous dollar quote at line 1"},
      {"dollar signs inside names", "SELECT a$b$c FROM t$1;\n", ""},
      {"the line count follows quoted line feeds", "SELECT '\n\n';\nSELECT $$\n$$;\n\\! id\n",
       "restore refused: psql meta-command at line 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = filterAllWays<psqlScriptFilter>(c.in);
    EXPECT_EQ(got.error, c.error);
    // Output is compared for passing scripts only: pass() writes nothing when run() refuses, so
    // what came out before a refusal depends on how the input was split.
    if (c.error.empty()) {
      EXPECT_EQ(got.out, c.in);
    }
  }
}

TEST(PsqlScriptFilter, ARefusalStaysAndIsMatchable) {
  psqlScriptFilter f;
  platform::io::StringWriter out;
  // The command shares one call with the statement before it, so the refusal comes before anything
  // of this input is written.
  const Status st = f.process("SELECT 1;\n\\! id\nSELECT 2;\n", out);
  ASSERT_FALSE(st.ok());
  // refuse() wraps the sentinel with %w, so it is found whatever the text and line number say.
  EXPECT_TRUE(is(st.error(), ErrPsqlMetaCommand));
  EXPECT_EQ(out.str().find("\\!"), std::string::npos);
  // Plain SQL fails too, because err_ is looked at before the new input is.
  EXPECT_FALSE(f.process("SELECT 3;\n", out).ok());
  EXPECT_FALSE(f.finish(out).ok());
}

}  // namespace
}  // namespace pellomar::agent::verify
