/*
 * Compares the filter's output byte for byte with whole expected dumps, then tries the head and
 * literal matchers on their own. Most cases put one statement between kHead and kRest, so a cut
 * that is too long or too short shows on either side. The expected text has kComment where the
 * statement must go, and repeats the input where it must pass.
 */
#include "cmd/agent/verify/gtid_purged_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cmd/agent/verify/verify_testing.hpp"

namespace pellomar::agent::verify {
namespace {

using testing::filterAllWays;

const std::string kUUID = "3E11FA47-71CA-11E1-9E33-C80AA9429562";
const std::string kHead =
    "-- MySQL dump 10.13  Distrib 8.0.36\n"
    "/*!40101 SET NAMES utf8mb4 */;\n"
    "SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\n"
    "SET @@SESSION.SQL_LOG_BIN= 0;\n"
    "\n"
    "--\n"
    "-- GTID state at the beginning of the backup \n"
    "--\n"
    "\n";
const std::string kRest =
    "\n--\n-- Table structure for table `t`\n--\n\nCREATE TABLE `t` (`a` int);\n"
    "INSERT INTO `t` VALUES (1),(2);\n-- Dump completed on 2026-12-16\n";
const std::string kComment(kGTIDPurgedReplacement);

// The line feed after ";" is part of what the filter removes, and kComment ends with its own, so
// expected outputs join kComment straight to the text that follows.
std::string purged(const std::string& value) { return "SET @@GLOBAL.GTID_PURGED=" + value + ";\n"; }

TEST(GTIDPurgedFilter, RemovesOnlyAPlainGTIDSet) {
  // kHead and big make 262144 bytes together, so with a line feed after them the next line starts
  // at 262145, just past the limit. big.substr(1) is one byte shorter and puts that line at
  // 262144, the last start still examined.
  const std::string big(262144 - kHead.size(), 'x');
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The '+' of the first case stands in a versioned comment and must not count as a literal, since
  // two literals make a statement pass. When the versioned comment holds the whole statement, the
  // head still matches but nothing is removed.
  const Case cases[] = {
      {"the usual statement", kHead + purged("/*!80000 '+'*/ '" + kUUID + ":1-42'") + kRest, kHead + kComment + kRest},
      {"one interval without a range", kHead + purged("'" + kUUID + ":7'") + kRest, kHead + kComment + kRest},
      {"inside a versioned comment it passes",
       kHead + "/*!80000 SET @@GLOBAL.GTID_PURGED='" + kUUID + ":1-42'*/;\n" + kRest,
       kHead + "/*!80000 SET @@GLOBAL.GTID_PURGED='" + kUUID + ":1-42'*/;\n" + kRest},
      {"a value over several lines",
       kHead + purged("'" + kUUID + ":1-5,\n" + "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee:1-3:7'") + kRest,
       kHead + kComment + kRest},
      {"an empty literal", kHead + purged("''") + kRest, kHead + kComment + kRest},
      {"a tag between the UUID and the interval passes", kHead + purged("'" + kUUID + ":tag:1-5'") + kRest,
       kHead + purged("'" + kUUID + ":tag:1-5'") + kRest},
      {"a variable passes", kHead + purged("@saved") + kRest, kHead + purged("@saved") + kRest},
      {"two literals pass", kHead + purged("'" + kUUID + ":1' '" + kUUID + ":2'") + kRest,
       kHead + purged("'" + kUUID + ":1' '" + kUUID + ":2'") + kRest},
      {"a double-quoted value passes", kHead + purged("\"" + kUUID + ":1\"") + kRest,
       kHead + purged("\"" + kUUID + ":1\"") + kRest},
      {"lower case and blanks before the =", kHead + "  set\t@@global.gtid_purged \t= '" + kUUID + ":1-2';\n" + kRest,
       kHead + kComment + kRest},
      {"no line feed after the statement", kHead + "SET @@GLOBAL.GTID_PURGED='" + kUUID + ":1';-- next\n",
       kHead + kComment + "-- next\n"},
      {"only the first of two is removed", kHead + purged("''") + purged("''") + kRest,
       kHead + kComment + purged("''") + kRest},
      {"a statement later on a line passes", kHead + "SELECT 1; " + purged("''") + kRest,
       kHead + "SELECT 1; " + purged("''") + kRest},
      {"a line starting at byte 262144 is still examined", kHead + big.substr(1) + "\n" + purged("''") + kRest,
       kHead + big.substr(1) + "\n" + kComment + kRest},
      {"a line starting past byte 262144 passes", kHead + big + "\n" + purged("''") + kRest,
       kHead + big + "\n" + purged("''") + kRest},
      {"a dump shorter than the look-ahead", purged("''"), kComment},
      {"a statement cut by the end passes", "SET @@GLOBAL.GTID_PURGED='" + kUUID, "SET @@GLOBAL.GTID_PURGED='" + kUUID},
      {"an empty dump", "", ""},
      {"a head without =", "SET @@GLOBAL.GTID_PURGED '';\n", "SET @@GLOBAL.GTID_PURGED '';\n"},
      {"a comment opener that is not versioned", "/* SET @@GLOBAL.GTID_PURGED=''*/;\n",
       "/* SET @@GLOBAL.GTID_PURGED=''*/;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = filterAllWays<mysqlDumpGTIDPurgedFilter>(c.in);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.out, c.want);
  }
}

// The literal is still open when the scan reaches 65536 bytes, so the line passes. The filter must
// then look afresh at the next line start; carrying the open quote over would hide the second
// statement.
TEST(GTIDPurgedFilter, AStatementLongerThanTheScanPassesAndTheLinesAfterItAreStillExamined) {
  // 70000 bytes of a literal without ";" on one line, then the statement.
  const std::string longOne = "SET @@GLOBAL.GTID_PURGED='" + std::string(70000, '1') + "\n";
  auto got = filterAllWays<mysqlDumpGTIDPurgedFilter>(longOne + purged("''") + kRest);
  EXPECT_EQ(got.out, longOne + kComment + kRest);
}

TEST(GTIDPurgedFilter, Pieces) {
  // Each number is the offset just past the "=": 37 in the second pair, which leaves out the
  // trailing x. Zero means no match, as when the blank after SET or the "!" of the opener is
  // missing.
  const std::pair<std::string, size_t> heads[] = {
      {"SET @@GLOBAL.GTID_PURGED=", 25},       {" \t/*!80000 SET @@global.GTID_PURGED =x", 37},
      {"/*!SET  @@GLOBAL.GTID_PURGED\t=", 30}, {"SET@@GLOBAL.GTID_PURGED=", 0},
      {"/*SET @@GLOBAL.GTID_PURGED=", 0},      {"/*", 0},
      {"SET @@GLOBAL.GTID_PURGE", 0},          {"SET @@SESSION.GTID_PURGED=", 0},
  };
  for (const auto& [b, want] : heads) EXPECT_EQ(matchGTIDPurgedHead(b), want) << b;

  // The two malformed UUIDs have a last group of 11 digits and a G among the hex digits. A
  // trailing "," fails because it leaves an empty member.
  const std::pair<std::string, bool> literals[] = {
      {"", true},
      {" \n\t", true},
      {kUUID + ":1-5", true},
      {"3e11fa47-71ca-11e1-9e33-c80aa9429562:1:3-4", true},
      {kUUID + ":1-5," + kUUID + ":9", true},
      {kUUID, false},
      {kUUID + ":", false},
      {kUUID + ":1-2-3", false},
      {kUUID + ":-1", false},
      {kUUID + ":a", false},
      {"3E11FA47-71CA-11E1-9E33-C80AA942956:1", false},
      {"3E11FA47-71CA-11E1-9E33-C80AA942956G:1", false},
      {kUUID + ":1,", false},
  };
  for (const auto& [l, want] : literals) EXPECT_EQ(looksLikeMySQLGTIDPurgedLiteral(l), want) << l;
}

}  // namespace
}  // namespace pellomar::agent::verify
