/*
 * Checks the reading of PostgreSQL dumps from the smallest piece up to a whole run. Tables of
 * small dump texts go through the plain-SQL parser, and the outcome is compared with expected
 * counts or an exact error message. The helpers that cut a table reference out of a statement and
 * turn it into a key are then called directly, so a wrong key can be told apart from a wrong
 * count. The last tests write shell scripts that take the place of pg_restore, and so cover the
 * child process, its two output streams and the order in which its errors win over the parser's.
 */
#include "cmd/agent/rowcount/postgres_dump.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "cmd/agent/rowcount/rowcount_testing.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::rowcount {
namespace {

using testing::Counts;
using ParseCase = testing::manifestCase;
using platform::io::testing::PieceReader;
using wire::postgresTableKey;

// Passes the parser itself along with its default buffer size, so the shared helper decides how
// the text of a case is fed to it.
void expectParses(const ParseCase& c) {
  testing::expectManifest(parsePostgresPlainSQLRowCountManifest, kPostgresDumpBuffer, c);
}

// The orders block holds 4 rows: the blank line before the end marker is a row too, and the "\n"
// inside the third value is two characters, not a line feed. The empty table has a COPY block
// without data lines and must still appear, with 0.
const std::string kPlainDump =
    "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n\n"
    "CREATE TABLE public.orders (\n    id integer NOT NULL,\n    note text\n);\n\n"
    "CREATE TABLE public.empty (\n    id integer\n);\n\n"
    "COPY public.orders (id, note) FROM stdin;\n1\ta\n2\t\\N\n3\tline\\nbreak\n\n\\.\n\n"
    "COPY public.empty (id) FROM stdin;\n\\.\n\n"
    "ALTER TABLE ONLY public.orders\n    ADD CONSTRAINT orders_pkey PRIMARY KEY (id);\n\n"
    "--\n-- PostgreSQL database dump complete\n--\n\n";

// Inside a block only a line that is exactly "\." once its line end is dropped closes it. In the
// case of lines that look like statements, the three statement texts, " \.", "\.x" and "\\." are
// therefore 6 rows, and neither public.x nor public.y becomes a table.
TEST(PostgresPlainDump, CountsTheLinesOfEachCopyBlock) {
  // A CREATE TABLE line adds its key only when it is absent, so one that stands between two blocks
  // of public.t leaves the first count alone: 1 row, then 2 more, give 3. In the name with a line
  // feed, the first line has three double quotes, an odd number, so the next line is joined to it
  // before the reference is cut out.
  const ParseCase cases[] = {
      {"a dump as pg_dump writes it", kPlainDump,
       Counts{{postgresTableKey("public", "orders"), 4}, {postgresTableKey("public", "empty"), 0}}},
      {"quoted names with blanks, dots, parentheses and quotes",
       "CREATE TABLE \"Sales\".\"Big \"\"Deal\"\" (x)\" (\n    id integer\n);\n"
       "COPY \"Sales\".\"Big \"\"Deal\"\" (x)\" (id) FROM stdin;\n1\n2\n\\.\n"
       "COPY public.\"a.b\" (id) FROM stdin;\n7\n\\.\nCOPY plain (a) FROM stdin;\n\\.\n",
       Counts{{postgresTableKey("Sales", "Big \"Deal\" (x)"), 2},
              {postgresTableKey("public", "a.b"), 1},
              {postgresTableKey("public", "plain"), 0}}},
      {"lines inside a block are rows whatever they say",
       "COPY public.t (a) FROM stdin;\nCREATE TABLE public.x (\n-- PostgreSQL database dump complete\n"
       "COPY public.y (a) FROM stdin;\n \\.\n\\.x\n\\\\.\n\\.\n",
       Counts{{postgresTableKey("public", "t"), 6}}},
      {"carriage returns before line feeds",
       "CREATE TABLE public.t (\r\nCOPY public.t (a) FROM stdin;\r\n1\r\n\r\n\\.\r\n",
       Counts{{postgresTableKey("public", "t"), 2}}},
      {"a last end marker without a line feed", "COPY public.t (a) FROM stdin;\n1\n\\.",
       Counts{{postgresTableKey("public", "t"), 1}}},
      {"INSERT statements give no rows",
       "CREATE TABLE public.t (\n    id integer\n);\nINSERT INTO public.t VALUES (1);\nINSERT INTO public.t VALUES "
       "(2);\n",
       Counts{{postgresTableKey("public", "t"), 0}}},
      {"statements that name no table",
       "create table public.lower (\nCOPY ONLY public.o FROM stdin;\nCOPY \nCOPY (SELECT 1) TO stdout;\n"
       "CREATE TABLE ONLY x\n CREATE TABLE public.indented (\nCREATE UNLOGGED TABLE public.u (\n"
       "-- PostgreSQL database dump complete\n",
       Counts{}},
      {"a line feed inside quoted names",
       "CREATE TABLE \"public\".\"x\n\\! touch /tmp/p\" (\n    \"v\" integer\n);\n"
       "COPY \"public\".\"x\n\\! touch /tmp/p\" (\"v\") FROM stdin;\n7\n8\n\\.\n",
       Counts{{postgresTableKey("public", "x\n\\! touch /tmp/p"), 2}}},
      {"two COPY blocks of one table add up",
       "COPY public.t (a) FROM stdin;\n1\n\\.\nCREATE TABLE public.t (\nCOPY public.t (a) FROM stdin;\n2\n3\n\\.\n",
       Counts{{postgresTableKey("public", "t"), 3}}},
  };
  for (const auto& c : cases) expectParses(c);
}

// The first case succeeds: no tables is a valid result once the completion line has been seen, and
// an error without it. That line must match whole, so one more dot at its end makes the dump count
// as cut. A quote that never closes takes the rest of its line into the name, which is why the
// error quotes "FROM stdin;" as well.
TEST(PostgresPlainDump, FailsOnCutBlocksBadNamesAndAMissingBaseline) {
  const ParseCase cases[] = {
      {"a database without tables", "--\n-- PostgreSQL database dump complete\n--\n", Counts{}},
      {"empty input", "", std::nullopt, "plain SQL dump contains no CREATE TABLE/COPY table baseline"},
      {"a cut dump without tables", "--\n-- PostgreSQL database dump\n--\nSET x = 1;\n", std::nullopt,
       "plain SQL dump contains no CREATE TABLE/COPY table baseline"},
      {"the completion line with trailing text", "-- PostgreSQL database dump complete.\n", std::nullopt,
       "plain SQL dump contains no CREATE TABLE/COPY table baseline"},
      {"a dump cut inside a COPY block", "COPY public.orders (id) FROM stdin;\n1\n2\n", std::nullopt,
       "unterminated COPY block for public.orders"},
      {"a reference of three parts", "CREATE TABLE db.public.t (\n", std::nullopt,
       "unsupported PostgreSQL dump table reference \"db.public.t\""},
      {"an unterminated quoted name", "COPY public.\"open (a) FROM stdin;\n\\.\n", std::nullopt,
       "unterminated PostgreSQL dump identifier \"\\\"open (a) FROM stdin;\""},
      {"an empty name part", "CREATE TABLE public. (\n", std::nullopt, "empty PostgreSQL dump identifier"},
  };
  for (const auto& c : cases) expectParses(c);
}

TEST(PostgresPlainDump, RowsOfAnySizeAndLongStatementLines) {
  // A COPY row of 20 MiB (a large bytea value) costs no memory and counts.
  const std::string bigRow(20 << 20, 'a');
  // The 20 MiB row is over the 16 MiB limit, but that limit holds only outside COPY blocks; within
  // one, at most 4 bytes of a line are kept, enough to recognize the end marker.
  expectParses({"a data line longer than the line limit", "COPY public.blobs (b) FROM stdin;\n" + bigRow + "\n2\n\\.\n",
                Counts{{postgresTableKey("public", "blobs"), 2}}});
  // CREATE TABLE opens no block, so the long line after it is read as a statement line and
  // refused.
  expectParses({"a statement line longer than the line limit", "CREATE TABLE public.t (\n-- " + bigRow + "\n",
                std::nullopt, "plain SQL dump line longer than 16777216 bytes"});
}

TEST(PostgresPlainDump, ReadErrorsAreReturnedUnchanged) {
  const Error boom("read dump: Input/output error");
  // The read fails before any text, between statements, and in the middle of a data line. If the
  // parser took the failure for the end of the text, the first would report a missing baseline,
  // the second would succeed with 0 rows, and the third would report an unterminated block.
  for (const std::string prefix : {"", "CREATE TABLE public.t (\n", "COPY public.t (a) FROM stdin;\n1\n2"}) {
    SCOPED_TRACE(prefix);
    PieceReader src(prefix, 4, boom);
    auto got = parsePostgresPlainSQLRowCountManifest(src);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is(got.error(), boom));
  }
}

TEST(PostgresPlainDump, ReferencesKeysAndIdentifiers) {
  struct RefCase {
    std::string line, prefix;
    std::optional<std::string> want;
  };
  // The prefix must match exactly, case included. Blanks after it are trimmed, and a "(" inside
  // quotes belongs to the name, so "a(b" stays whole while the "(" behind its closing quote ends
  // it.
  const RefCase refs[] = {
      {"CREATE TABLE public.orders (", "CREATE TABLE ", "public.orders"},
      {"COPY public.orders (id, name) FROM stdin;", "COPY ", "public.orders"},
      {"CREATE TABLE   public.t(", "CREATE TABLE ", "public.t"},
      {"CREATE TABLE public.\"my table\" (", "CREATE TABLE ", "public.\"my table\""},
      {"COPY \"a(b\"(x) FROM stdin;", "COPY ", "\"a(b\""},
      {"COPY public.t\tFROM", "COPY ", "public.t\tFROM"},  // only a blank or "(" ends it
      {"COPY ONLY public.t FROM stdin;", "COPY ", std::nullopt},
      {"COPY ", "COPY ", std::nullopt},
      {"COPY (SELECT 1)", "COPY ", std::nullopt},
      {"copy public.t (a) FROM stdin;", "COPY ", std::nullopt},
  };
  for (const auto& c : refs) {
    SCOPED_TRACE(c.line);
    auto got = postgresDumpStatementTableRef(c.line, c.prefix);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }

  struct KeyCase {
    std::string ref;
    std::optional<std::string> key;
    std::string error = "";
  };
  // Two quotes side by side switch quoting off and on again, so the split at dots is not
  // disturbed, and they become one quote in the name. An empty name is accepted when written as ""
  // but not when bare, as after the dot in "a.". A single quote character is both first and last,
  // so only the length check tells it from a closed name.
  const KeyCase keys[] = {
      {"public.orders", postgresTableKey("public", "orders")},
      {"orders", postgresTableKey("public", "orders")},
      {"\"Sales\".\"a.b\"", postgresTableKey("Sales", "a.b")},
      {"\"x\"\"y\"", postgresTableKey("public", "x\"y")},
      {"\"\"\"\"", postgresTableKey("public", "\"")},
      {"\"\"", postgresTableKey("public", "")},
      {"a.b.c", std::nullopt, "unsupported PostgreSQL dump table reference \"a.b.c\""},
      {"a.", std::nullopt, "empty PostgreSQL dump identifier"},
      {"\"open", std::nullopt, "unterminated PostgreSQL dump identifier \"\\\"open\""},
      {"\"", std::nullopt, "unterminated PostgreSQL dump identifier \"\\\"\""},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.ref);
    auto got = postgresDumpTableKey(c.ref);
    ASSERT_EQ(got.ok(), c.key.has_value());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.key);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Stand-ins for pg_restore where the real program cannot show a case: a
// standard error longer than what is quoted, output then failure, a run
// that is stopped.
class PgRestoreRuns : public testing::scratchDirTest {
 protected:
  // The body sees "--file=-" as $1 and the dump's path as $2. The script has to be executable, as
  // it is started directly as the program.
  std::string tool(const std::string& name, const std::string& body) {
    const std::string path = write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(PgRestoreRuns, ParsesTheStreamAndReportsFailuresWithTheirStandardError) {
  // Trimmed, the standard error is 5 + 1000 + 3 = 1008 bytes. The last 400 are quoted, so 397 of
  // the "e" remain before "end", and "start" is lost.
  const std::string longErr(1000, 'e');
  // The filler lines come to about 2.4 MB, more than a pipe holds by default. The parser has
  // already failed on a.b.c by then, so unless the rest is read away the script would block on its
  // output and the wait would not end.
  const testing::manifestCase cases[] = {
      {"an SQL script on standard output", "[ \"$1\" = --file=- ] || exit 9\ncat \"$2\"\n",
       Counts{{postgresTableKey("public", "orders"), 4}, {postgresTableKey("public", "empty"), 0}}},
      {"output without tables", "echo 'SET x = 1;'\n", std::nullopt,
       "plain SQL dump contains no CREATE TABLE/COPY table baseline"},
      {"a failure wins over the parse error and quotes the end of standard error",
       "printf 'COPY public.t (a) FROM stdin;\\n1\\n'\nprintf '  start" + longErr + "end  \\n' >&2\nexit 3\n",
       std::nullopt, "pg_restore --file=-: exit status 3: ..." + longErr.substr(0, 397) + "end"},
      {"a short standard error is quoted whole, trimmed",
       "echo ' pg_restore: error: input file is too short ' >&2\nexit 1\n", std::nullopt,
       "pg_restore --file=-: exit status 1: pg_restore: error: input file is too short"},
      {"a failure after complete output", "cat \"$2\"\nexit 1\n", std::nullopt, "pg_restore --file=-: exit status 1: "},
      {"output left unread after a parse failure is read away",
       "printf 'CREATE TABLE a.b.c (\\n'\nyes 'filler line' | head -n 200000\n", std::nullopt,
       "unsupported PostgreSQL dump table reference \"a.b.c\""},
  };
  const std::string dump = write("in.sql", kPlainDump);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In these cases the dump field holds the script's body, not dump text. The environment is
    // copied because the child gets exactly what is passed, and the scripts need PATH to find cat,
    // yes and head.
    testing::expectOutcome(capturePostgresCustomDumpRowCountManifest(Context::background(), tool("pg_restore", c.dump),
                                                                     dump, platform::proc::environ_copy()),
                           c);
  }
}

TEST_F(PgRestoreRuns, AStoppedRunAndAMissingProgramAreErrors) {
  auto [ctx, cancel] = Context::background().with_cancel();
  // Cancelled before the run begins, so the test does not wait out the 600 seconds.
  cancel();
  const std::string dump = write("in.sql", kPlainDump);
  // With exec, sleep replaces the shell, so stopping that one process also closes the write ends
  // of the pipes, whose end the reader threads wait for.
  auto stopped = capturePostgresCustomDumpRowCountManifest(ctx, tool("pg_restore", "exec sleep 600\n"), dump,
                                                           platform::proc::environ_copy());
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(is(stopped.error(), platform::base::ErrCanceled)) << stopped.error().message();

  auto missing = capturePostgresCustomDumpRowCountManifest(Context::background(), dir_ + "/no-such-tool", dump, {});
  ASSERT_FALSE(missing.ok());

  auto none = capturePostgresPlainSQLDumpRowCountManifest(dir_ + "/none.sql");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "open " + dir_ + "/none.sql: No such file or directory");
  auto plain = capturePostgresPlainSQLDumpRowCountManifest(dump);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The table without rows is counted as well, hence 2.
  EXPECT_EQ(plain->TableCount, 2);
}

}  // namespace
}  // namespace pellomar::agent::rowcount
