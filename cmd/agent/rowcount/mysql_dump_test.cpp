/*
 * Checks the dump scanner from whole dumps down to its single helpers. The scan cases pair a dump
 * text with the expected counts, or with no counts and an error message, and all go through
 * expectScans. The later tests call the tuple counter, the identifier and keyword helpers and the
 * line reader directly, and compare end positions and unread input as well as values, since the
 * scanner relies on those to find the next statement.
 */
#include "cmd/agent/rowcount/mysql_dump.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/rowcount/rowcount_testing.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::agent::rowcount {
namespace {

using testing::Counts;
using ScanCase = testing::manifestCase;
using platform::io::testing::PieceReader;

// Hands the scan function and its default buffer size to the shared checker, so that a case needs
// only its name, text and expected outcome.
void expectScans(const ScanCase& c) { testing::expectManifest(scanMySQLDumpRowCounts, kMySQLDumpBuffer, c); }

// Each text would give another count if the quote or depth state were wrong by one byte. In '\\'
// the first backslash escapes the second, so the quote after them closes the value and the
// parenthesis ends the row. In 'x''' the middle pair is one quote and the last one closes. An
// empty '' is told from a doubled quote only by the byte that follows it.
TEST(MySQLDumpScan, CountsTheRowGroupsOfInsertStatements) {
  // Counts are keyed by the bare name in its own letter case: `a`.`t`, `b`.`t` and t add up to 1 +
  // 2 + 3 = 6, while `t` and `T` stay apart. A last statement may lack its semicolon as long as
  // its groups are closed.
  const ScanCase cases[] = {
      {"quotes, parentheses and semicolons inside values", "INSERT INTO `t` VALUES (1,'a'),(2,'b;c'),(3,'d)');\n",
       Counts{{"t", 3}}},
      {"backslash and doubled-quote escapes",
       "INSERT INTO `t` VALUES (1,'it\\'s (x'),(2,'say ''hi'';'),(3,\"dq \\\" ; (\"),(4,\"a\"\"b\"),(5,'\\\\');\n",
       Counts{{"t", 5}}},
      {"a quote closing right before the row group's end",
       "INSERT INTO `t` VALUES ('x'''),('');\nINSERT INTO `t` VALUES ('\\\\'),(')');\n", Counts{{"t", 4}}},
      {"a backslash inside backquotes is ordinary", "INSERT INTO `a\\b` VALUES (1,`x\\`),(2,'y');\n",
       Counts{{"a\\b", 2}}},
      {"nested parentheses", "INSERT INTO `g` VALUES (1,POINT(1,2),(3)),(2,NULL);\n", Counts{{"g", 2}}},
      {"qualified and doubled-backquote names",
       "INSERT INTO `db`.`t` VALUES (1),(2);\nINSERT INTO `we``ird` VALUES (1);\nINSERT INTO plain VALUES (1);\n",
       Counts{{"t", 2}, {"we`ird", 1}, {"plain", 1}}},
      {"statements into one table add up, whatever their schema",
       "INSERT INTO `a`.`t` VALUES (1);\nINSERT INTO `b`.`t` VALUES (1),(2);\nINSERT INTO t VALUES (3),(4),(5);\n",
       Counts{{"t", 6}}},
      {"two statements on one line", "INSERT INTO `t` VALUES (1);INSERT INTO `u` VALUES (2),(3);\n",
       Counts{{"t", 1}, {"u", 2}}},
      {"letter case of the keywords", "insert into `t` values (1),(2);\nInsert Into `T` Values (3);\n",
       Counts{{"t", 2}, {"T", 1}}},
      {"a column list before VALUES", "INSERT INTO `t` (`id`, `name`) VALUES (1,'a'),(2,'b');\n", Counts{{"t", 2}}},
      {"text that looks like a statement inside a quoted value",
       "INSERT INTO `t` VALUES ('x;\nINSERT INTO `u` VALUES (9);\n-- Dump completed');\n", Counts{{"t", 1}}},
      {"a last statement without its semicolon", "CREATE TABLE `t` (\n  `id` int\n);\nINSERT INTO `t` VALUES (1),(2)",
       Counts{{"t", 2}}},
      {"a last statement without its semicolon but with a line end", "INSERT INTO `t` VALUES (1),('x')\n",
       Counts{{"t", 2}}},
      {"carriage returns at line ends",
       "CREATE TABLE `a` (\r\n  `id` int\r\n);\r\nINSERT INTO `a` VALUES (1),(2);\r\n-- Dump completed\r\n",
       Counts{{"a", 2}}},
  };
  for (const auto& c : cases) expectScans(c);
}

// A table enters the result through its CREATE TABLE line or its first INSERT, and leaves it when
// any line of the dump names it as a view. The placeholder `v` even receives a row here, which
// goes away with it.
TEST(MySQLDumpScan, TakesTablesFromCreateTableAndLeavesViewsOut) {
  // The case without any CREATE TABLE line ends with the completion line on purpose: with no table
  // found, the scan would otherwise return the baseline error instead of empty counts. In the last
  // case `a` to `d` must all survive, since "VIEW " there is followed by no name and AS, is glued
  // to another letter, or stands in a comment without "for view".
  const ScanCase cases[] = {
      {"CREATE TABLE without rows, rows without CREATE TABLE",
       "CREATE TABLE `empty` (\n  `id` int\n);\nINSERT INTO `orphan` VALUES (1);\n",
       Counts{{"empty", 0}, {"orphan", 1}}},
      {"CREATE TABLE forms",
       "CREATE TABLE IF NOT EXISTS `a` (\n  CREATE  TABLE\t`db`.`b`(\ncreate table c (\n"
       "CREATE TABLE `we``ird` (\n CREATE TABLE IF (\n",
       Counts{{"a", 0}, {"b", 0}, {"c", 0}, {"we`ird", 0}, {"IF", 0}}},
      {"forms that are no CREATE TABLE line",
       "/*!50001 CREATE TABLE `hidden` (*/;\nCREATE TEMPORARY TABLE `tmp` (\nCREATE OR REPLACE TABLE `r` (\n"
       "-- CREATE TABLE `c` (\nCREATE TABLE `x`.(\nCREATE TABLE\n-- Dump completed\n",
       Counts{}},
      {"views announced in comments, with a placeholder table",
       "--\n-- Temporary table structure for view `v`\n--\n\nDROP TABLE IF EXISTS `v`;\n"
       "/*!50001 DROP VIEW IF EXISTS `v`*/;\nCREATE TABLE `v` (\n  `id` tinyint NOT NULL\n) ENGINE=MyISAM */;\n"
       "INSERT INTO `v` VALUES (1);\nCREATE TABLE `t` (\n);\nINSERT INTO `t` VALUES (1),(2);\n",
       Counts{{"t", 2}}},
      {"a view named by its final definition",
       "CREATE TABLE `v2` (\n);\n/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50001 VIEW `v2` AS select 1 AS `x` */;\n"
       "CREATE TABLE `t` (\n",
       Counts{{"t", 0}}},
      {"lines where VIEW names no view",
       "CREATE TABLE `a` (\n/*!50001 DROP VIEW IF EXISTS `a`*/;\nCREATE TABLE `b` (\n  `preview` int, -- VIEW b\n"
       "CREATE TABLE `c` (\nxVIEW `c` AS select\nCREATE TABLE `d` (\n-- Final view structure for `d`\n",
       Counts{{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}},
  };
  for (const auto& c : cases) expectScans(c);
}

// Lines inside a block must have no effect at all. If they were read, `log` and `ghost` would
// appear as tables, and the comment naming `t` as a view would remove the real table.
TEST(MySQLDumpScan, IgnoresWhatStandsBetweenDelimiterLines) {
  // "DELIMITER ;; extra" has three fields and so opens no block; both INSERT statements around the
  // next line count, which gives 2. A block left open at the end of the input is no error, but `u`
  // inside it is not taken.
  const ScanCase cases[] = {
      {"trigger block",
       "CREATE TABLE `t` (\n);\nDELIMITER ;;\nINSERT INTO `log` VALUES (1),(2);;\nCREATE TABLE `ghost` (\n"
       "-- Temporary table structure for view `t`\nDELIMITER ;\nINSERT INTO `t` VALUES (1);\n",
       Counts{{"t", 1}}},
      {"delimiter keyword in any case, other delimiters",
       "delimiter $$\nCREATE TABLE `in_block` (\nDeLiMiTeR ;\nCREATE TABLE `after` (\nDELIMITER //\n"
       "INSERT INTO `x` VALUES (1);\nDELIMITER ;\n",
       Counts{{"after", 0}}},
      {"a DELIMITER line with more fields is an ordinary line",
       "DELIMITER ;; extra\nINSERT INTO `t` VALUES (1);\nDELIMITER ;\nINSERT INTO `t` VALUES (2);\n", Counts{{"t", 2}}},
      {"a block that never ends", "CREATE TABLE `t` (\nDELIMITER ;;\nCREATE TABLE `u` (\n", Counts{{"t", 0}}},
  };
  for (const auto& c : cases) expectScans(c);
}

// An INSERT that is not recognised is read as an ordinary line: its rows are left out of the count
// and no error is raised.
TEST(MySQLDumpScan, RecognisesOnlyPlainInsertIntoWithValuesInItsHead) {
  // The column name of 520 bytes puts VALUES at offset 17 + 520 + 2 = 539, past the 512 bytes that
  // are looked at.
  const std::string longColumns = "INSERT INTO `t` (" + std::string(520, 'c') + ") VALUES (1),(2);\n";
  // Every case creates `t` first, so a skipped INSERT shows as a count of 0 and not as the
  // baseline error. In "`db`. VALUES (1)" the blank after the dot is passed over and VALUES
  // becomes the table name, with no second VALUES behind it.
  const ScanCase cases[] = {
      {"VALUES beyond the first 512 bytes", "CREATE TABLE `t` (\n" + longColumns, Counts{{"t", 0}}},
      {"INSERT IGNORE and REPLACE",
       "CREATE TABLE `t` (\nINSERT IGNORE INTO `t` VALUES (1);\nREPLACE INTO `t` VALUES (1);\n", Counts{{"t", 0}}},
      {"two blanks after INSERT", "CREATE TABLE `t` (\nINSERT  INTO `t` VALUES (1);\n", Counts{{"t", 0}}},
      {"an unclosed table name", "CREATE TABLE `t` (\nINSERT INTO `t VALUES (1);\n", Counts{{"t", 0}}},
      {"a schema without a table", "CREATE TABLE `t` (\nINSERT INTO `db`. VALUES (1);\n", Counts{{"t", 0}}},
  };
  for (const auto& c : cases) expectScans(c);
}

// Two failures are told apart: nothing in the dump establishes a table or its completion, or an
// INSERT was begun and the input stopped before it could be counted.
TEST(MySQLDumpScan, TellsAMissingBaselineAndCutStatements) {
  // The completion line is matched by exact letter case at the start of a line, so "-- dump
  // completed" does not stand in for it. The dump with only a view creates `v` and then drops it,
  // which leaves no table. The cut statements stop in an open quote, after a backslash, at depth 1
  // and with no group yet.
  const ScanCase cases[] = {
      {"header comments and the completion line only",
       "-- MariaDB dump 10.19\n--\n-- Host: localhost\n/*!40101 SET NAMES utf8mb4 */;\n-- Dump completed on "
       "2026-12-15\n",
       Counts{}},
      {"empty file", "", std::nullopt, "mysql dump contains no CREATE TABLE baseline"},
      {"comments without the completion line", "-- MariaDB dump 10.19\n-- Dump started\n", std::nullopt,
       "mysql dump contains no CREATE TABLE baseline"},
      {"the completion line in another letter case", "-- dump completed\n", std::nullopt,
       "mysql dump contains no CREATE TABLE baseline"},
      {"only a view", "CREATE TABLE `v` (\n-- Final view structure for view `v`\n", std::nullopt,
       "mysql dump contains no CREATE TABLE baseline"},
      {"cut inside a quoted value", "CREATE TABLE `t` (\nINSERT INTO `t` VALUES (1,'a'),(2,'b", std::nullopt,
       "count INSERT rows for \"t\": unterminated INSERT statement"},
      {"cut after a backslash", "INSERT INTO `t` VALUES (1,'a\\", std::nullopt,
       "count INSERT rows for \"t\": unterminated INSERT statement"},
      {"cut inside a row group", "INSERT INTO `t` VALUES (1,2", std::nullopt,
       "count INSERT rows for \"t\": unterminated INSERT statement"},
      {"cut before the first row group", "INSERT INTO `x\"y` VALUES \n", std::nullopt,
       "count INSERT rows for \"x\\\"y\": unterminated INSERT statement"},
  };
  for (const auto& c : cases) expectScans(c);
}

TEST(MySQLDumpScan, WalksStatementsAndLinesLargerThanItsBuffers) {
  // One extended INSERT of a few MiB: larger than the 1 MiB buffer, never
  // held as a line.
  std::string big = "INSERT INTO `big` VALUES ";
  // Every value holds a semicolon, both parentheses and a doubled quote, so a slip in the quote
  // state at a window end would change the count. The rows come to about 2.5 million bytes.
  for (int i = 0; i < 120000; ++i) big += (i ? ",(" : "(") + std::to_string(i) + ",'v;(al''ue)')";
  big += ";\n";
  // A comment line beyond the 8 MiB kept of a line, then a table: the rest
  // of the long line is passed over, not read as lines of its own.
  const std::string longLine = "-- " + std::string(9 << 20, 'x') + "CREATE TABLE `not_a_line` (\n";
  // The name stands before the 9 MiB of blanks and so within the part of the line that is kept.
  const std::string longCreate = "CREATE TABLE `wide` (" + std::string(9 << 20, ' ') + "\n";
  // Short statements by the thousand: their heads fall on every offset of
  // a buffer, also where fewer than 512 bytes are left of it.
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    many += "INSERT INTO `t` VALUES (1),(2);\n";
    // The remainders of 0, 7 and 14 by 3 are 0, 1 and 2, so three tables are created again and
    // again. Their lines are shorter than the INSERT statements and shift the heads that follow.
    if (i % 7 == 0) many += "CREATE TABLE `u" + std::to_string(i % 3) + "` (\n";
  }
  // 3000 statements of two rows give 6000. The absence of `not_a_line` shows that the tail of an
  // overlong line is not taken for a new one.
  const ScanCase cases[] = {
      {"short statements crossing buffer ends", many, Counts{{"t", 6000}, {"u0", 0}, {"u1", 0}, {"u2", 0}}},
      {"an INSERT larger than the buffer", big + "CREATE TABLE `after` (\n", Counts{{"big", 120000}, {"after", 0}}},
      {"a line longer than what is kept", longLine + "CREATE TABLE `after` (\n", Counts{{"after", 0}}},
      {"a long CREATE TABLE line", longCreate + "INSERT INTO `wide` VALUES (1);\n", Counts{{"wide", 1}}},
  };
  for (const auto& c : cases) expectScans(c);
}

// A read error has to reach the caller as itself. With an empty prefix it must win over the
// missing baseline, and in the middle of an INSERT over the unterminated statement.
TEST(MySQLDumpScan, ReadErrorsAreReturned) {
  const Error boom("zstd: decompress: Corrupted block detected");
  // The prefixes place the failure in different parts of the scan: before any statement, after a
  // complete line, inside a row group and inside a delimiter block.
  const std::string prefixes[] = {"", "CREATE TABLE `t` (\n", "CREATE TABLE `t` (\nINSERT INTO `t` VALUES (1),(2",
                                  "DELIMITER ;;\nCREATE"};
  for (const auto& p : prefixes) {
    SCOPED_TRACE(p);
    PieceReader src(p, 5, boom);
    auto got = scanMySQLDumpRowCounts(src);
    ASSERT_FALSE(got.ok());
    // Inside an INSERT the scanner wraps the error with the table's name, so the check is for
    // identity through the wrapping and not for an equal message.
    EXPECT_TRUE(is(got.error(), boom)) << got.error().message();
  }
}

// The counter must consume the ending semicolon and nothing behind it, as the scanner looks for
// the next statement right there.
TEST(MySQLDumpTuples, StopRightAfterTheEndingSemicolon) {
  struct Case {
    std::string after_values;
    int64_t want;
    std::string rest;
  };
  // In the case ending in ";;" the second semicolon stays unread. The last case ends on the
  // closing quote itself, so no further byte confirms the close and the end of the input has to
  // settle it.
  const Case cases[] = {
      {" (1),(2);\nnext", 2, "\nnext"},        {"(1);INSERT", 1, "INSERT"},
      {"('a;b'),(\"c;d\"),(`e;f`);;", 3, ";"}, {"(1)) , (2);x", 2, "x"},  // a stray ")" does not go below depth 0
      {"(1),(2) 'closed at the end'", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_values);
    platform::io::StringReader r(c.after_values);
    // Several texts are longer than these 16 bytes; the one with three quoted values has 25.
    dumpSource src(r, 16);
    auto n = mysqlDumpCountInsertTuples(src);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.want);
    std::string rest;
    // Drains the source window by window, so the comparison covers all the input left and not just
    // the current window.
    for (;;) {
      auto have = src.more();
      ASSERT_TRUE(have.ok());
      if (!*have) break;
      rest.append(src.window());
      src.consume(src.window().size());
    }
    EXPECT_EQ(rest, c.rest);
  }
}

// The end positions are compared only where a result is expected; the zeros beside nullopt are
// never looked at.
TEST(MySQLDumpText, IdentifiersAndTableReferences) {
  struct Case {
    std::string text;
    std::optional<std::string> ident;
    size_t ident_end;
    std::optional<std::string> ref;
    size_t ref_end;
  };
  // For "`db`. \t`t`;" the first identifier ends at 4 and the text after the dot starts at 5; the
  // second ends 5 bytes into that, which gives 10. "`db`." still has a leading identifier but is
  // no table reference, because nothing follows the dot.
  const Case cases[] = {
      {"`t` VALUES", "t", 3, "t", 3},
      {" \t`a``b`(", "a`b", 8, "a`b", 8},
      {"plain(", "plain", 5, "plain", 5},
      {"db.t x", "db", 2, "t", 4},
      {"`db`. \t`t`;", "db", 4, "t", 10},
      {"`db`.", "db", 4, std::nullopt, 0},
      {"``", std::nullopt, 0, std::nullopt, 0},
      {"`open", std::nullopt, 0, std::nullopt, 0},
      {"(x", std::nullopt, 0, std::nullopt, 0},
      {"  ", std::nullopt, 0, std::nullopt, 0},
      {"a;b", "a", 1, "a", 1},
      {"`a\\`.b", "a\\", 4, "b", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = mysqlDumpLeadingIdent(c.text);
    // Stops the test on a mismatch, so the expected value below is dereferenced only when there is
    // one.
    ASSERT_EQ(id.has_value(), c.ident.has_value());
    if (id) {
      EXPECT_EQ(id->name, *c.ident);
      EXPECT_EQ(id->end, c.ident_end);
    }
    auto ref = mysqlDumpLeadingTableRef(c.text);
    ASSERT_EQ(ref.has_value(), c.ref.has_value());
    if (ref) {
      EXPECT_EQ(ref->name, *c.ref);
      EXPECT_EQ(ref->end, c.ref_end);
    }
  }
}

TEST(MySQLDumpText, KeywordsDelimitersAndInsertHeads) {
  EXPECT_EQ(mysqlDumpCutKeywords("  create\t table  `t`", {"CREATE", "TABLE"}), std::optional<std::string_view>("`t`"));
  EXPECT_EQ(mysqlDumpCutKeywords("CREATE TABLE", {"CREATE", "TABLE"}), std::nullopt);
  // Keywords must be parted by a blank, so the run-together form fails although its letters match.
  EXPECT_EQ(mysqlDumpCutKeywords("CREATETABLE x", {"CREATE", "TABLE"}), std::nullopt);
  EXPECT_EQ(mysqlDumpCutKeywords("USE `db`", {"USE"}), std::optional<std::string_view>("`db`"));

  EXPECT_EQ(mysqlDumpDelimiter("DELIMITER ;;"), std::optional<std::string>(";;"));
  EXPECT_EQ(mysqlDumpDelimiter("  delimiter\t$$ "), std::optional<std::string>("$$"));
  EXPECT_EQ(mysqlDumpDelimiter("DELIMITER"), std::nullopt);
  EXPECT_EQ(mysqlDumpDelimiter("DELIMITERS ;"), std::nullopt);
  EXPECT_EQ(mysqlDumpDelimiter("DELIMITER ; x"), std::nullopt);

  struct Case {
    std::string head;
    std::optional<std::string> table;
    size_t length;
  };
  // The lengths run to the end of VALUES: 12 for "INSERT INTO ", 3 for the name, 1 blank and 6 for
  // the keyword make 22. In the last case the 500 extra blanks move VALUES to offset 516, outside
  // the head.
  const Case cases[] = {
      {"INSERT INTO `t` VALUES (1)", "t", 22},
      {"insert into `s`.`t` (`a`) values(1)", "t", 32},
      {"INSERT INTO `t` (1)", std::nullopt, 0},
      {"INSERT INTO VALUES (1)", std::nullopt, 0},  // the table would be "VALUES", no VALUES after it
      {"INSERT INTO", std::nullopt, 0},
      {"INSERT INTO `t` " + std::string(500, ' ') + "VALUES (1)", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    auto got = mysqlDumpPeekInsertTable(c.head);
    ASSERT_EQ(got.has_value(), c.table.has_value());
    if (got) {
      EXPECT_EQ(got->table, *c.table);
      EXPECT_EQ(got->length, c.length);
    }
  }
}

// The end of the input is reported together with the last line when that line has no line feed, so
// a caller must use the line before it stops.
TEST(MySQLDumpText, LinesLoseTheirLineEndsAndReportTheEnd) {
  const std::string text = "one\r\n\ntwo\r\r\nthree";
  platform::io::StringReader r(text);
  // Four bytes are fewer than "three" has, so a line is longer than the buffer it is read through.
  dumpSource src(r, 4);
  std::vector<std::pair<std::string, bool>> got;
  std::string line;
  // Four lines are expected; the bound of five keeps the loop finite even if the end were never
  // reported.
  for (int i = 0; i < 5; ++i) {
    auto eof = mysqlDumpReadLine(src, line);
    ASSERT_TRUE(eof.ok());
    got.emplace_back(line, *eof);
    if (*eof) break;
  }
  // The empty line is kept as a line of its own, and "two" loses both of its carriage returns.
  const std::vector<std::pair<std::string, bool>> want = {{"one", false}, {"", false}, {"two", false}, {"three", true}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pellomar::agent::rowcount
