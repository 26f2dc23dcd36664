// The schema filter of the binlog replay on the decoder's text: a real
// MariaDB binlog of two schemas with the same table names, written through
// sessions with and without a default database, and small decoder-shaped
// texts for single statements.
#include "cmd/agent/pitr/binlog_schema_filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::pitr::binlog_schema_filter_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs one decoded text through a filter of its own, so no default database, delimiter or sql_mode
// carries over from an earlier call. A failure in process or finish returns at once through
// PLM_TRY, and whatever was already written to the StringWriter is dropped with it; callers
// therefore see either the complete output or the error.
Result<std::string> filtered(const std::string& schema, std::string_view text, size_t chunk = 0) {
  binlogSchemaFilter f(schema);
  platform::io::StringWriter out;
  // Zero stands for one uncut piece. The extra 1 keeps the loop's step above zero even for an
  // empty text: 10 bytes give a chunk of 11, so i goes from 0 to 11 and process runs once. An
  // empty text never enters the loop and reaches finish alone.
  if (chunk == 0) chunk = text.size() + 1;
  // substr shortens the last piece by itself: 10 bytes in chunks of 4 are passed as 4, 4 and 2.
  for (size_t i = 0; i < text.size(); i += chunk) PLM_TRY(f.process(text.substr(i, chunk), out));
  PLM_TRY(f.finish(out));
  return out.str();
}

// A gtest ASSERT cannot be used in a function that returns a value, so a failed read is recorded
// with EXPECT and the caller gets an empty string.
std::string recorded() {
  auto text =
      platform::fs::read_file(std::string(PELLOMAR_PITR_TESTDATA) + "/mariadb_two_schemas.binlog.txt", size_t{1} << 20);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The patterns used here start with a newline and cannot overlap.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The recording (see the testdata file): shop and outlet both hold a table
// t; sessions without a default database, under USE outlet and under USE
// shop, in row and in statement format.
TEST(BinlogSchemaFilter, ARealBinlogKeepsEveryChangeOfTheSchemaAndNothingOfTheOther) {
  const std::string text = recorded();
  // An empty text would satisfy all the checks for absent statements below without testing
  // anything.
  ASSERT_FALSE(text.empty());
  auto shop = filtered("shop", text);
  ASSERT_TRUE(shop.ok()) << shop.error().message();
  for (const char* kept : {
           "CREATE TABLE shop.t",
           "TRUNCATE TABLE shop.t\n/*!*/;",                // no default database in its session
           "ALTER TABLE shop.t ADD COLUMN w INT\n/*!*/;",  // under USE outlet
           "use `shop`/*!*/;",
           "ALTER TABLE t ADD COLUMN x INT DEFAULT 7\n/*!*/;",
           "INSERT INTO t VALUES (6,'f; /*!*/ \\' # at 1',2,8)\n/*!*/;",
           "DELETE FROM t WHERE id=4\n/*!*/;",
           "UPDATE t SET v='g' WHERE id=5\n/*!*/;",
           "UPDATE shop.t SET w=3 WHERE id=6\n/*!*/;",  // statement format under USE outlet
           "DELIMITER /*!*/;",
           "DELIMITER ;",
       }) {
    EXPECT_THAT(*shop, HasSubstr(kept));
  }
  // Both schemas have a table t, so for the entries that name just t the session's default
  // database is what tells them from shop's own statements.
  for (const char* dropped : {
           "CREATE DATABASE outlet",
           "CREATE TABLE outlet.t",
           "use `outlet`",
           "TRUNCATE t",
           "ALTER TABLE outlet.t",
           "INSERT INTO outlet.t",
           "DELETE FROM t WHERE id=9",
           "INSERT INTO t VALUES (10,'r',0)",
       }) {
    // As a statement; the decoder's comments (#Q> ...) may still quote it.
    EXPECT_THAT(*shop, Not(HasSubstr("\n" + std::string(dropped)))) << dropped;
  }
  // Row events: four statements wrote shop.t, four outlet.t; the format
  // description is the one more BINLOG statement.
  EXPECT_EQ(count(*shop, "\nBINLOG '"), 1u + 4u);
  // Counts the input as well: 9 BINLOG statements go in and 5 come out for either schema. Without
  // this, a recording lacking the other schema's row events would pass unnoticed.
  EXPECT_EQ(count(text, "\nBINLOG '"), 1u + 4u + 4u);

  // The same recording from the other side: "TRUNCATE t", absent from shop's output, must appear
  // here, which shows it was attributed and not merely lost.
  auto outlet = filtered("outlet", text);
  ASSERT_TRUE(outlet.ok()) << outlet.error().message();
  EXPECT_THAT(*outlet, HasSubstr("TRUNCATE t\n/*!*/;"));
  EXPECT_THAT(*outlet, HasSubstr("DELETE FROM t WHERE id=9"));
  EXPECT_THAT(*outlet, Not(HasSubstr("TRUNCATE TABLE shop.t")));
  EXPECT_THAT(*outlet, Not(HasSubstr("UPDATE t SET v='g'")));
  EXPECT_EQ(count(*outlet, "\nBINLOG '"), 1u + 4u);
}

TEST(BinlogSchemaFilter, TheOutputDoesNotDependOnHowTheStreamIsCut) {
  const std::string text = recorded();
  auto whole = filtered("shop", text);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // Chunks of 1 put a cut between all neighbouring bytes, so also inside the delimiter, quoted
  // strings and "use" lines. The larger sizes move the cuts to other places, where one piece holds
  // the end of one line and the start of the next.
  for (size_t chunk : {1, 2, 3, 5, 7, 64, 4096}) {
    auto cut = filtered("shop", text, chunk);
    ASSERT_TRUE(cut.ok()) << chunk << ": " << cut.error().message();
    EXPECT_EQ(*cut, *whole) << "chunks of " << chunk;
  }
}

// One statement as the decoder prints a Query event, after the session's
// "use" line when it has a default database.
std::string queryEvent(std::string_view db, std::string_view stmt) {
  // The "# at 4711" line supplies the offset that the refusal tests look for in the error message.
  std::string s = "DELIMITER /*!*/;\n# at 4711\n#261219 15:47:43 server id 1  end_log_pos 4800 CRC32 0x1 \tQuery\n";
  // An empty db leaves the line out, which is how a session without a default database looks. The
  // name goes between backticks unescaped, so it must not contain one itself.
  if (!db.empty()) s += "use `" + std::string(db) + "`/*!*/;\n";
  s += "SET TIMESTAMP=1797694663/*!*/;\n" + std::string(stmt) + "\n/*!*/;\nDELIMITER ;\n";
  return s;
}

TEST(BinlogSchemaFilter, EachStatementGoesByTheObjectsItNames) {
  struct tc {
    const char* db;
    const char* stmt;
    bool kept;
  };
  // The filter keeps shop in all cases; db is just the session's default. "TRUNCATE t" is thus
  // shop.t under shop and kept, but outlet.t under outlet and dropped. Other rows guard against
  // reading the wrong word as the target: in "CREATE INDEX i ON outlet.t" it is the table after
  // ON, and in "RENAME COLUMN a TO b" the name after TO is a column, not a new table.
  const tc cases[] = {
      {"", "TRUNCATE TABLE shop.t", true},
      {"outlet", "TRUNCATE TABLE `shop`.`t`", true},
      {"shop", "TRUNCATE t", true},
      {"outlet", "TRUNCATE t", false},
      {"shop", "TRUNCATE TABLE outlet.t", false},
      {"", "CREATE DATABASE outlet", false},
      {"", "DROP DATABASE IF EXISTS shop", true},
      {"outlet", "ALTER TABLE shop.t ADD COLUMN w INT", true},
      {"shop", "ALTER TABLE outlet.t ADD COLUMN w INT", false},
      {"shop", "ALTER TABLE t RENAME COLUMN a TO b", true},
      {"outlet", "CREATE TABLE shop.u (id INT PRIMARY KEY)", true},
      {"shop", "CREATE OR REPLACE TABLE IF NOT EXISTS u (id INT)", true},
      {"shop", "CREATE INDEX i ON outlet.t (v)", false},
      {"outlet", "CREATE UNIQUE INDEX i ON shop.t (v)", true},
      {"shop", "DROP TABLE IF EXISTS `t`,`u` /* generated by server */", true},
      {"shop", "DROP INDEX i ON t", true},
      {"shop", "CREATE DEFINER=`root`@`localhost` TRIGGER trg BEFORE INSERT ON t FOR EACH ROW SET NEW.v = UPPER(NEW.v)",
       true},
      {"outlet",
       "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `shop`.`v` AS select 1 AS `x`",
       true},
      {"shop", "CREATE DEFINER=`root`@`localhost` PROCEDURE outlet.p() SELECT 1", false},
      {"shop", "RENAME TABLE t TO t_old, u TO t", true},
      {"outlet", "INSERT INTO shop.t VALUES (1,'a')", true},
      {"outlet", "INSERT INTO shop.t VALUES (1,'a') ON DUPLICATE KEY UPDATE v = 'b'", true},
      {"shop", "INSERT IGNORE INTO t VALUES (1,'a')", true},
      {"shop", "REPLACE INTO outlet.t VALUES (1,'a')", false},
      {"shop", "UPDATE t AS a SET a.v = 'x' WHERE a.id = 1", true},
      {"outlet", "DELETE FROM shop.t WHERE id = 4", true},
      {"shop", "DELETE FROM outlet.t", false},
      {"shop", "SET STATEMENT max_statement_time=5 FOR DELETE FROM t", true},
      {"shop", "GRANT SELECT ON shop.* TO 'u'@'localhost'", false},
      {"", "CREATE USER 'u'@'localhost'", false},
  };
  for (const tc& c : cases) {
    auto out = filtered("shop", queryEvent(c.db, c.stmt));
    ASSERT_TRUE(out.ok()) << c.stmt << ": " << out.error().message();
    // Looks for the statement together with its terminator, as queryEvent wrote it, and compares
    // presence with the expected verdict, so one line covers both kept and dropped cases.
    EXPECT_EQ(out->find(std::string(c.stmt) + "\n/*!*/;") != std::string::npos, c.kept) << c.db << ": " << c.stmt;
    // This includes the GRANT on shop.*: it names the schema, yet changes an account and is not
    // kept.
    if (!c.kept) {
      // A statement of its own still uses up the GTID the decoder set.
      EXPECT_THAT(*out, HasSubstr("BEGIN/*!*/;\nCOMMIT/*!*/;\n")) << c.stmt;
    }
  }
}

TEST(BinlogSchemaFilter, WhatCannotBeAttributedStopsTheReplay) {
  struct tc {
    const char* db;
    const char* stmt;
    const char* why;
  };
  // In "ALTER TABLE shop.t RENAME TO t" under outlet, the new name resolves to outlet.t, so the
  // table would leave the schema. In "INSERT INTO shop.t SELECT * FROM t" the target is clear, but
  // the source t depends on the default database. "SHOP.t" is refused because whether it means
  // shop depends on the server's handling of letter case.
  const tc cases[] = {
      {"shop", "RENAME TABLE outlet.t TO t", "together with schema \"outlet\""},
      {"shop", "DROP TABLE t, outlet.t", "together with schema \"outlet\""},
      {"outlet", "ALTER TABLE shop.t RENAME TO t", "together with schema \"outlet\""},
      {"outlet", "INSERT INTO shop.t SELECT * FROM t", "\"t\" is named without a schema"},
      {"outlet", "CREATE TABLE shop.u LIKE t", "\"t\" is named without a schema"},
      {"outlet", "INSERT INTO shop.t VALUES (DATABASE(), 1)", "DATABASE()"},
      {"shop", "UPDATE t, outlet.t SET t.v = 1", "an update of several tables"},
      {"shop", "DELETE t FROM t JOIN outlet.t USING (id)", "a delete from several tables"},
      {"", "TRUNCATE t", "no default database"},
      {"", "TRUNCATE TABLE SHOP.t", "only in letter case"},
      {"shop", "CALL p()", "cannot attribute"},
      {"", "RELOAD DATABASE", "cannot attribute"},
  };
  // Cut off inside a statement (the decoder died): the piece never runs.
  for (const char* cut : {"DELIMITER /*!*/;\nuse `shop`/*!*/;\nDELETE FROM t WHERE id = 1",
                          "DELIMITER /*!*/;\n# at 5\n#261219 15:47:43 server id 1  end_log_pos 1 CRC32 0x1 "
                          "\tTable_map: `shop`.`t` mapped to number 9\nBINLOG '\nROWS"}) {
    auto out = filtered("shop", cut);
    ASSERT_FALSE(out.ok()) << cut;
    EXPECT_THAT(out.error().message(), HasSubstr("the decoded stream ends inside a statement")) << cut;
  }
  for (const tc& c : cases) {
    auto out = filtered("shop", queryEvent(c.db, c.stmt));
    ASSERT_FALSE(out.ok()) << c.stmt;
    // The message is checked in three parts: the place, taken from the "# at" line, the reason for
    // this case, and the refusal itself.
    EXPECT_THAT(out.error().message(), HasSubstr("binlog event at offset 4711: ")) << c.stmt;
    EXPECT_THAT(out.error().message(), HasSubstr(c.why)) << c.stmt;
    EXPECT_THAT(out.error().message(), HasSubstr("refusing to replay")) << c.stmt;
  }
}

// The session's sql_mode, as the decoder sets it before a statement,
// decides what a quote and a backslash mean, as it does for the client.
TEST(BinlogSchemaFilter, QuotesAreReadAsTheSessionsSQLModeReadsThem) {
  // The C++ literal yields 'a\' in the statement. With the backslash an ordinary character, the
  // next quote closes the string and the delimiter after it counts. Read as an escape, the string
  // would run on and swallow the TRUNCATE that must be kept.
  const std::string noBackslashEscapes =
      "DELIMITER /*!*/;\nSET @@session.sql_mode=1048576/*!*/;\nINSERT INTO outlet.t VALUES ('a\\')\n/*!*/;\n"
      "TRUNCATE TABLE shop.t\n/*!*/;\n";
  auto out = filtered("shop", noBackslashEscapes);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_THAT(*out, Not(HasSubstr("INSERT INTO outlet.t")));
  EXPECT_THAT(*out, HasSubstr("TRUNCATE TABLE shop.t\n/*!*/;"));

  // Here double quotes enclose identifiers. Taken as strings, "outlet"."t" and "shop"."t" would
  // leave both statements without an object to judge them by.
  const std::string ansiQuotes =
      "DELIMITER /*!*/;\nSET @@session.sql_mode=4/*!*/;\nINSERT INTO \"outlet\".\"t\" VALUES (1)\n/*!*/;\n"
      "TRUNCATE TABLE \"shop\".\"t\"\n/*!*/;\n";
  out = filtered("shop", ansiQuotes);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_THAT(*out, Not(HasSubstr("INSERT INTO \"outlet\"")));
  EXPECT_THAT(*out, HasSubstr("TRUNCATE TABLE \"shop\".\"t\"\n/*!*/;"));
}

// The shape mysqlbinlog gives a MySQL 8 binlog: the GTID of every
// transaction set before it, so one of another schema must still use it.
TEST(BinlogSchemaFilter, AMySQLStatementOfAnotherSchemaStillUsesUpItsGTID) {
  const std::string uuid = "3e11fa47-71ca-11e1-9e33-c80aa9429562";
  // One number drives the offsets and the GTID: ddl(6, ...) writes "# at 600", "# at 650" and a
  // GTID ending in ":6". In the versioned SET lines the delimiter follows directly on a closing
  // comment mark and must still be recognised there.
  auto ddl = [&](int seq, std::string_view stmt) {
    return "# at " + std::to_string(seq * 100) + "\n#240501 10:00:01 server id 1  end_log_pos 1 CRC32 0x1 \tGTID\t" +
           "last_committed=0\tsequence_number=1\trbr_only=no\n# original_commit_timestamp=1714557601000000\n" +
           "/*!80001 SET @@session.original_commit_timestamp=1714557601000000*//*!*/;\n" +
           "SET @@SESSION.GTID_NEXT= '" + uuid + ":" + std::to_string(seq) + "'/*!*/;\n# at " +
           std::to_string(seq * 100 + 50) +
           "\n#240501 10:00:01 server id 1  end_log_pos 2 CRC32 0x2 \tQuery\tthread_id=8\texec_time=0\terror_code=0\n" +
           "SET TIMESTAMP=1714557601/*!*/;\n/*!80013 SET @@session.sql_require_primary_key=0*//*!*/;\n" +
           std::string(stmt) + "\n/*!*/;\n";
  };
  const std::string text = "/*!50530 SET @@SESSION.PSEUDO_SLAVE_MODE=1*/;\nDELIMITER /*!*/;\n" +
                           ddl(6, "TRUNCATE TABLE outlet.t") + ddl(7, "TRUNCATE TABLE shop.t") +
                           "SET @@SESSION.GTID_NEXT= 'AUTOMATIC' /* added by mysqlbinlog */ /*!*/;\nDELIMITER ;\n";
  auto out = filtered("shop", text);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_THAT(*out, HasSubstr(uuid + ":6'/*!*/;\n# at 650\n"));
  // The empty transaction must stand exactly where the TRUNCATE stood, after the SET lines, so
  // that its COMMIT is what consumes GTID 6 before GTID_NEXT is set to 7.
  EXPECT_THAT(*out, HasSubstr("SET TIMESTAMP=1714557601/*!*/;\n/*!80013 SET @@session.sql_require_primary_key=0*//*!*/;"
                              "\nBEGIN/*!*/;\nCOMMIT/*!*/;\n"));
  EXPECT_THAT(*out, Not(HasSubstr("TRUNCATE TABLE outlet.t")));
  EXPECT_THAT(*out, HasSubstr(uuid + ":7'/*!*/;"));
  EXPECT_THAT(*out, HasSubstr("TRUNCATE TABLE shop.t\n/*!*/;"));
  EXPECT_THAT(*out, HasSubstr("'AUTOMATIC' /* added by mysqlbinlog */ /*!*/;"));
}

TEST(BinlogSchemaFilter, RowEventsGoByTheirTableMaps) {
  // Writes one Table_map line per schema, followed by a single BINLOG statement. The payload names
  // no schema, so the verdict has to come from the Table_map lines.
  auto rows = [](std::vector<std::string> schemas) {
    std::string s = "DELIMITER /*!*/;\n# at 4711\n";
    for (const auto& db : schemas) {
      s += "#261219 15:47:43 server id 1  end_log_pos 1 CRC32 0x1 \tTable_map: `" + db + "`.`t` mapped to number 9\n";
    }
    s +=
        "# at 4800\n#261219 15:47:43 server id 1  end_log_pos 2 CRC32 0x2 \tWrite_rows: table id 9 flags: STMT_END_F\n";
    s += "\nBINLOG '\nROWSROWSROWS\n'/*!*/;\nDELIMITER ;\n";
    return s;
  };
  auto mine = filtered("shop", rows({"shop"}));
  ASSERT_TRUE(mine.ok());
  EXPECT_THAT(*mine, HasSubstr("BINLOG '\nROWSROWSROWS\n'/*!*/;"));
  auto other = filtered("shop", rows({"outlet"}));
  ASSERT_TRUE(other.ok());
  EXPECT_THAT(*other, Not(HasSubstr("ROWSROWSROWS")));
  // Both maps belong to one BINLOG statement, which cannot be split, so neither keeping nor
  // dropping it would be right.
  auto both = filtered("shop", rows({"shop", "outlet"}));
  ASSERT_FALSE(both.ok());
  EXPECT_THAT(both.error().message(), HasSubstr("together with schema \"outlet\""));
  // Rows whose table map is not in the stream cannot be placed.
  auto orphan = filtered("shop",
                         "DELIMITER /*!*/;\n# at 9\n#261219 15:47:43 server id 1  end_log_pos 2 CRC32 0x2 "
                         "\tWrite_rows: table id 9 flags: STMT_END_F\nBINLOG '\nROWS\n'/*!*/;\n");
  ASSERT_FALSE(orphan.ok());
  EXPECT_THAT(orphan.error().message(), HasSubstr("row events without a table map"));
}

}  // namespace
}  // namespace pellomar::agent::pitr::binlog_schema_filter_tests
