/*
 * Checks the values and text the PostgreSQL engine derives from plain input: pool sizes, the
 * connection string, configuration errors, snapshot ids, huge page figures and the fixed parts of
 * a dump. Nearly every test runs a table of cases through one function and compares the result
 * with a literal, so a changed blank or line break in the output fails a case. Engines are built
 * with a null second argument and asked only for text or a status. The cases share no state,
 * except that the header test switches the time zone for each of its cases.
 */
#include "pkg/nativeengine/postgres_engine.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/nativeengine/dump_object.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

// With 16 workers against a limit of 10, 80 % gives 8, so the pool holds at most 8 and at least 7
// connections and is marked capped. A limit of 3 gives only 2 and is raised to 4. A limit of 0
// caps nothing: 2 workers count as 4 and get a maximum of 6.
TEST(PostgresPoolSize, ParallelismAgainstMaxConnections) {
  struct Case {
    int parallel, maxConnections;
    int wantMax, wantMin;
    bool capped;
  } cases[] = {
      {4, 100, 6, 4, false}, {4, 5, 4, 4, true},   // 80 % of 5 is 4, never below 4
      {16, 10, 8, 7, true},  {2, 0, 6, 4, false},  // below 4 counts as 4; unknown server limit
      {1, 3, 4, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parallel << "/" << c.maxConnections);
    const PoolSize got = poolSizeFor(c.parallel, c.maxConnections);
    EXPECT_EQ(got.maxConns, c.wantMax);
    EXPECT_EQ(got.minConns, c.wantMin);
    EXPECT_EQ(got.capped, c.capped);
  }
}

TEST(PostgresConnectionString, QuotingSocketDirectoryAndSSLMode) {
  // Ends each expected string. The value contains blanks, so it has to stand in single quotes.
  // With an empty search_path the server writes schema-qualified names in the definitions it
  // prints, and with row_security off a query that a policy would filter fails instead of silently
  // returning fewer rows.
  const std::string opts =
      " options='-c client_encoding=UTF8 -c search_path= -c row_security=off -c statement_timeout=0'";
  // The settings keep one order: host, port, user, dbname, password, sslmode, connect_timeout,
  // options. Password and sslmode are left out when unset. A host that is a directory turns even
  // "require" into "disable", since libpq does not use SSL over Unix sockets.
  struct Case {
    const char* name;
    PostgreSQLNativeConfig cfg;
    std::string want;
  } cases[] = {
      {"plain values, no password, no mode",
       {.Host = "db.example", .Port = 5432, .User = "backup", .Database = "sales"},
       "host=db.example port=5432 user=backup dbname=sales connect_timeout=30" + opts},
      {"socket directory: sslmode disable, no connect_timeout",
       {.Host = "/var/run/postgresql", .Port = 5432, .User = "u", .Database = "d", .SSLMode = "require"},
       "host=/var/run/postgresql port=5432 user=u dbname=d sslmode=disable" + opts},
      {"mode passed as it stands",
       {.Host = "h", .Port = 6432, .User = "u", .Password = "pw", .Database = "d", .SSLMode = "verify-full"},
       "host=h port=6432 user=u dbname=d password=pw sslmode=verify-full connect_timeout=30" + opts},
      {"blank, quote and backslash",
       {.Host = "h", .Port = 5432, .User = "u", .Password = "a b'c\\d", .Database = "my db"},
       "host=h port=5432 user=u dbname='my db' password='a b\\'c\\\\d' connect_timeout=30" + opts},
      {"tab and line feed are white space too",
       {.Host = "h", .Port = 5432, .User = "u", .Password = "a\tb\nc", .Database = "d"},
       "host=h port=5432 user=u dbname=d password='a\tb\nc' connect_timeout=30" + opts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostgreSQLNativeEngine e(c.cfg, nullptr);
    EXPECT_EQ(e.buildConnectionString(), c.want);
  }
  // An empty conninfo value has to be written as two quotes.
  EXPECT_EQ(conninfoValue(""), "''");
}

TEST(PostgresConfiguration, FirstBrokenSettingWins) {
  // Each invalid case breaks one setting and leaves the rest usable, so the message shows which
  // check answered. The NUL password is built with an explicit length because a plain literal
  // would end after the "a".
  struct Case {
    const char* name;
    PostgreSQLNativeConfig cfg;
    const char* want;  // "" for valid
  } cases[] = {
      {"valid", {.Host = "h", .Port = 5432, .User = "u", .Database = "d"}, ""},
      {"no host", {.Port = 5432, .User = "u", .Database = "d"}, "host is required"},
      {"no user", {.Host = "h", .Port = 5432, .Database = "d"}, "user is required"},
      {"no database", {.Host = "h", .Port = 5432, .User = "u"}, "database is required"},
      {"port", {.Host = "h", .Port = 0, .User = "u", .Database = "d"}, "invalid port: 0"},
      {"NUL in the password",
       {.Host = "h", .Port = 5432, .User = "u", .Password = std::string("a\0b", 3), .Database = "d"},
       "invalid character in connection setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = PostgreSQLNativeEngine(c.cfg, nullptr).ValidateConfiguration();
    if (*c.want == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // Ends the test here if the status is ok, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// An id is two hexadecimal groups in either letter case and a decimal number, joined by hyphens.
// The whole string has to match: "1a" at the end, an inner blank and even a final line feed are
// refused. The form matters because SET TRANSACTION SNAPSHOT takes the id as a literal, not as a
// bound parameter.
TEST(PostgresSnapshotID, OnlyTheServersFormPasses) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"00000003-0000001B-1", true},
      {"0000000a-0000001b-12", true},
      {"", false},
      {"00000003-0000001B-1'", false},
      {"00000003-0000001B-1; DROP TABLE t", false},
      {"00000003 -0000001B-1", false},
      {"00000003-0000001B-1a", false},
      {"00000003-0000001B", false},
      {"00000003-0000001B-1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Status st = validatePGSnapshotID(c.id);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      // Compares only the start of the message, so how the refused id is printed after the quote
      // is left open.
      EXPECT_TRUE(st.error().message().starts_with("invalid PostgreSQL snapshot id \""));
    }
  }
}

// The page size is given in kB and stored in bytes, so 2048 becomes 2097152. The line without a
// colon must not disturb the lines around it.
TEST(PostgresHugePages, MeminfoParsingAndSizes) {
  SystemProfile p;
  PostgreSQLNativeEngine::parseHugePagesFromContent(p,
                                                    "MemTotal:       16318480 kB\n"
                                                    "HugePages_Total:     512\n"
                                                    "HugePages_Free:      500\n"
                                                    "lonely\n"
                                                    "Hugepagesize:       2048 kB\n");
  EXPECT_EQ(p.HugePagesTotal, 512);
  EXPECT_EQ(p.HugePagesFree, 500);
  EXPECT_EQ(p.HugePageSize, 2048u * 1024);
  EXPECT_TRUE(p.HugePagesAvailable);
  EXPECT_EQ(PostgreSQLNativeEngine::formatBytesHuman(p.HugePageSize), "2 MB");
  // 512 pages of 2 MB are exactly 1 GB, the point where the unit changes.
  EXPECT_EQ(PostgreSQLNativeEngine::formatBytesHuman(512 * p.HugePageSize), "1 GB");

  // A count that is not a number leaves the total at 0, and the pages then count as not available.
  SystemProfile none;
  PostgreSQLNativeEngine::parseHugePagesFromContent(none, "MemTotal: 1 kB\nHugePages_Total: x\n");
  EXPECT_EQ(none.HugePagesTotal, 0);
  EXPECT_FALSE(none.HugePagesAvailable);

  // Sizes are cut down, not rounded: one byte short of 1 GB prints as 1023 MB, and 5.5 GB prints
  // as 5 GB.
  struct Case {
    uint64_t bytes;
    const char* want;
  } sizes[] = {
      {(uint64_t{1} << 30) - 1, "1023 MB"},
      {uint64_t{1} << 30, "1 GB"},
      {0, "0 MB"},
      {(uint64_t{5} << 30) + (uint64_t{1} << 29), "5 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(PostgreSQLNativeEngine::formatBytesHuman(c.bytes), c.want) << c.bytes;
}

// A line break inside a name would end the "--" comment, and psql would read the rest as a
// statement or a backslash command. Each carriage return or line feed therefore becomes one blank,
// so "s\r\nx" gets two. A double quote in a name is doubled.
TEST(PostgresDumpText, TableCommentsKeepEveryNameOnItsLine) {
  struct Case {
    std::string schema, table, want;
  } cases[] = {
      {"public", "orders", "\n--\n-- Data for table \"public\".\"orders\"\n--\n\n"},
      {"public", "a\"b", "\n--\n-- Data for table \"public\".\"a\"\"b\"\n--\n\n"},
      {"public", "x\n\\! touch /tmp/pwned", "\n--\n-- Data for table \"public\".\"x \\! touch /tmp/pwned\"\n--\n\n"},
      {"s\r\nx", "t\r", "\n--\n-- Data for table \"s  x\".\"t \"\n--\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tableDataComment(c.schema, c.table), c.want);
}

TEST(PostgresDumpText, HeaderIsByteExactWithTheLocalOffset) {
  struct Case {
    // POSIX zone strings count the offset westwards, so "IST-5:30" lies east of UTC and is printed
    // as +05:30. The offset is pasted into a regular expression, which is why its plus sign is
    // escaped.
    const char* tz;
    const char* offset;
  } cases[] = {{"UTC0", "Z"}, {"IST-5:30", "\\+05:30"}, {"BRT+3", "-03:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Has to be in place before the header is written, as the timestamp takes its offset from the
    // local zone.
    test::InZone zone(c.tz);
    platform::io::StringWriter w;
    PostgreSQLNativeEngine e(PostgreSQLNativeConfig{}, nullptr);
    ASSERT_TRUE(e.writeSQLHeader(w).ok());
    // The clock differs on each run, so date and time are matched by their digits only; the rest
    // is literal text.
    const std::regex want(std::string("--\n-- PostgreSQL database dump \\(pellomar native engine\\)\n"
                                      "-- Generated on: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}") +
                          c.offset +
                          "\n--\n\nSET statement_timeout = 0;\nSET lock_timeout = 0;\n"
                          "SET idle_in_transaction_session_timeout = 0;\nSET client_encoding = 'UTF8';\n"
                          "SET standard_conforming_strings = on;\nSET check_function_bodies = false;\n"
                          "SET xmloption = content;\nSET client_min_messages = warning;\nSET row_security = off;\n\n");
    // regex_match has to cover the whole output, so extra text before or after the header fails
    // too.
    EXPECT_TRUE(std::regex_match(w.str(), want)) << w.str();
  }
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
