/*
 * Checks how the splitter cuts a dump into its opening settings, pre-data, each table's rows and
 * post-data, and which dumps it refuses. The constants are consecutive sections of one dump: the
 * tests join them into a good dump, or leave out, add or repeat a section to make a bad one.
 * split() feeds the text to a new splitter in pieces of a given size, and the answer must not
 * depend on that size. An empty result is the refusal that leaves a dump to the serial replay.
 */
#include "cmd/agent/verify/mysql_dump_splitter.hpp"

#include <gtest/gtest.h>

#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify {
namespace {

// The opening settings as the engine writes them.
const std::string kMySettings =
    "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
    "/*!40101 SET NAMES utf8mb4 */;\n"
    "/*!40103 SET TIME_ZONE='+00:00' */;\n"
    "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
    "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n";
// The maker's text follows the settings directly, so the expected preamble is kMySettings to the
// byte and none of the comments after it.
const std::string kMyHead = kMySettings + std::string(kNativeMySQLDumpMaker) + "-- Host: db    Database: shop\n-- " +
                            std::string(54, '-') + "\n-- Server version: TBD\n\n\n--\n-- Database: `shop`\n--\n\n";
// Tables whose texts hold what a splitter can stumble on: ";" and "--" in
// quotes and comments, doubled and escaped quotes, a name with a
// backquote, a line feed and a ";".
const std::string kMyPre =
    "\n--\n-- Table structure for table `a`\n--\n\nDROP TABLE IF EXISTS `a`;\n"
    "CREATE TABLE `a` (\n  `id` int(11) NOT NULL,\n  `s` varchar(20) DEFAULT 'x;y' COMMENT 'it''s -- no; \"q\" \\\\',\n"
    "  `t` datetime /* mariadb-5.3 */ DEFAULT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n\n"
    "CREATE TABLE `we``ird;\nname` (`id` int(11) DEFAULT NULL) # a comment; with ' a quote\n;\n"
    "CREATE OR REPLACE VIEW `v` AS SELECT 1 AS `id`;\n"
    "--\n-- Dumping data for sequence `s`\n--\n\nSELECT SETVAL(`s`, 5, 0, 0);\n\n";
// In row 2 the backslash escapes the quote after it, so the "--" and ";" are still inside the
// value; the two backslashes at its end are one escaped backslash, and the next quote closes. Row
// 6 is that last case alone. In row 7, 2--1 is arithmetic, as MySQL wants a space or control
// character after "--" for a comment.
const std::string kMyRowsA =
    "--\n-- Dumping data for table `a`\n--\n\nINSERT INTO `a` (`id`,`s`) VALUES\n(1,'semi;colon'),\n"
    "(2,'quote\\' -- ; \\\\'),\n(7,2--1),\n(3,'back`tick;'),\n(4,\"dq;\\\"\"),\n(5,'it''s;');\n"
    "INSERT INTO `a` (`id`,`s`) VALUES\n(6,'\\\\');\n\n";
// The comment shows the table's name with a space where the name has a line feed, so the right
// name can only come from the statements. The ALTER TABLE lines around the INSERT belong to this
// table's range.
const std::string kMyRowsWeird =
    "--\n-- Dumping data for table `we``ird; name`\n--\n\n/*!40000 ALTER TABLE `we``ird;\nname` DISABLE KEYS */;\n"
    "INSERT INTO `we``ird;\nname` (`id`) VALUES\n(1);\n/*!40000 ALTER TABLE `we``ird;\nname` ENABLE KEYS */;\n\n";
// A quoted value has a line that looks like a comment ending the table data, and others open or
// close a block comment. None of them may end the rows early.
const std::string kMyRowsC =
    "--\n-- Dumping data for table `c`\n--\n\nINSERT INTO `c` (`b`,`n`) VALUES\n(0x00FF3B,b'0101'),\n"
    "('\n-- End of table data\n','/* ;'),\n(NULL,'*/ #;');\n\n";
const std::string kMyEnd = "--\n" + std::string(kMySQLDumpTableDataEnd) + "\n--\n\n";
// Holds an INSERT INTO `a` inside a procedure, a changed delimiter and, under
// NO_BACKSLASH_ESCAPES, a quote that closes right after a backslash. All of it must stay
// post-data: the layout still has three tables.
const std::string kMyPost =
    "\n--\n-- View structure for view `v`\n--\n\nDROP VIEW IF EXISTS `v`;\n"
    "CREATE ALGORITHM=UNDEFINED VIEW `v` AS select `a`.`id` AS `id` from `a`;\n"
    "DELIMITER ;;\n/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' */;;\n"
    "CREATE PROCEDURE `p`() BEGIN SELECT 'a\\'; INSERT INTO `a` VALUES (9, ';'); END;;\nDELIMITER ;\n\n"
    "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n\n-- Dump completed\n";

// The dump fed in pieces of `piece` bytes (0: whole).
std::optional<mysqlDumpLayout> split(const std::string& dump, size_t piece) {
  mysqlNativeDumpSplitter s;
  if (piece == 0) piece = dump.size();
  // The last piece may be shorter, as substr stops at the end: 10 bytes in pieces of 3 go in as 3,
  // 3, 3 and 1.
  for (size_t at = 0; at < dump.size(); at += piece) s.process(std::string_view(dump).substr(at, piece));
  return s.finish();
}

TEST(MySQLDumpSplitter, TheSplitterFindsEachTablesRowsInTheEnginesOwnDumps) {
  const std::string dump = kMyHead + kMyPre + kMyRowsA + kMyRowsWeird + kMyRowsC + kMyEnd + kMyPost;
  const auto at = [&](const std::string& part) { return static_cast<int64_t>(dump.find(part)); };
  // Each table's rows run from just after the statement before them to
  // their last ";".
  const int64_t a = at(kMyRowsA) - 2, w = at(kMyRowsWeird) - 2, c = at(kMyRowsC) - 2, end = at(kMyEnd) - 2;
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    auto layout = split(dump, piece);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->preamble, kMySettings);
    EXPECT_EQ(layout->preData, a);
    ASSERT_EQ(layout->tables.size(), 3u);
    EXPECT_EQ(layout->tables[0].table, "a");
    EXPECT_EQ(layout->tables[0].start, a);
    EXPECT_EQ(layout->tables[0].end, w);
    // The doubled backquote is read as one and the line feed is kept.
    EXPECT_EQ(layout->tables[1].table, "we`ird;\nname");
    EXPECT_EQ(layout->tables[1].start, w);
    EXPECT_EQ(layout->tables[1].end, c);
    EXPECT_EQ(layout->tables[2].table, "c");
    EXPECT_EQ(layout->tables[2].end, end);
    // The ranges meet without a gap or overlap: pre-data up to a, the tables a to w, w to c and c
    // to end, then post-data up to size. The restore runs just these ranges, so a gap would lose
    // statements and an overlap would run some twice.
    EXPECT_EQ(layout->postData, end);
    EXPECT_EQ(layout->size, static_cast<int64_t>(dump.size()));
  }
  platform::io::StringReader in(dump);
  platform::io::StringWriter copy;
  // For some compressed dumps the restore's sessions read this copy at the offsets of the layout,
  // so one byte more or less would shift every range after it.
  auto scanned = scanNativeMySQLDump(in, &copy);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_TRUE(scanned->has_value());
  EXPECT_EQ(copy.str(), dump) << "the text passes unchanged";
}

// Row sessions begin with the preamble alone and run side by side. A setting made later would be
// missing in them, and a table with rows in two places has no single range to load, so such dumps
// must be refused as a whole.
TEST(MySQLDumpSplitter, DumpsWithoutTheSectionsTheSplitterNeedsGoToTheSerialReplay) {
  const std::string tool = "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB\n" + kMyPre + kMyRowsA + kMyEnd + kMyPost;
  struct Case {
    const char* name;
    std::string dump;
  } cases[] = {
      {"a dump of another maker", tool},
      {"an opening statement that is no version comment",
       "SET NAMES utf8mb4;\n" + kMyHead + kMyPre + kMyRowsA + kMyEnd + kMyPost},
      {"two statements on an opening line", "/*!40101 SET NAMES utf8mb4 */; DROP TABLE `a`;\n" +
                                                std::string(kNativeMySQLDumpMaker) + kMyPre + kMyRowsA + kMyEnd},
      {"the maker's line alone", std::string(kNativeMySQLDumpMaker).substr(1) + kMyPre + kMyRowsA + kMyEnd},
      {"written before the closing comment", kMyHead + kMyPre + kMyRowsA + kMyRowsC + kMyPost},
      {"a statement between the rows",
       kMyHead + kMyPre + kMyRowsA + "CREATE TABLE `x` (`i` int);\n" + kMyRowsC + kMyEnd},
      {"a view between the rows and the closing comment", kMyHead + kMyPre + kMyRowsA + kMyPost + kMyEnd},
      {"a table's rows in two places", kMyHead + kMyPre + kMyRowsA + kMyRowsC + kMyRowsA + kMyEnd + kMyPost},
      {"a database selected", kMyHead + "USE `other`;\n" + kMyPre + kMyRowsA + kMyEnd + kMyPost},
      {"a database created", kMyHead + "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `o`;\n" + kMyPre + kMyRowsA + kMyEnd},
      {"a session setting in the pre-data", kMyHead + kMyPre + "/*!40101 SET NAMES latin1 */;\n" + kMyRowsA + kMyEnd},
      {"a setting in the pre-data", kMyHead + "SET sql_mode = 'ANSI_QUOTES';\n" + kMyPre + kMyRowsA + kMyEnd},
      {"the delimiter changed", kMyHead + "DELIMITER ;;\n" + kMyPre + kMyRowsA + kMyEnd + kMyPost},
      {"a client command", kMyHead + "\\C latin1\n" + kMyPre + kMyRowsA + kMyEnd + kMyPost},
      {"the closing comment inside a comment", kMyHead + kMyPre + kMyRowsA + "/*\n" + kMyEnd + "*/\n" + kMyPost},
      {"the closing comment inside a statement", kMyHead + kMyPre + kMyRowsA + "SELECT\n" + kMyEnd + "1;\n" + kMyPost},
      {"no rows", kMyHead + kMyPre + kMyEnd + kMyPost},
      {"a quote left open", kMyHead + kMyPre + "INSERT INTO `a` (`id`) VALUES ('x);\n" + kMyEnd},
      {"cut short", kMyHead.substr(0, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(split(c.dump, 0).has_value());
    // A refusal, too, must not depend on where the pieces break.
    EXPECT_FALSE(split(c.dump, 3).has_value());
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
