/*
 * Exercises the two halves of keeping a MySQL dump to one database: the filter that drops the
 * dumped database's own USE and CREATE DATABASE lines, and the scan that reports a statement which
 * would still change or create a database on restore. Text cases are fed through at several piece
 * sizes, so state carried from one read or write to the next is tested along with the matching
 * rules. The file-level functions run on dumps in a scratch directory, where permissions,
 * leftovers and error texts can be looked at. The keyword and line matchers are also called
 * directly.
 */
#include "cmd/agent/native/single_db_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/io/io_testing.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::native {
namespace {

using platform::io::testing::PieceReader;

// The rewrite of `in` for database `db`, fed in pieces of `piece` bytes
// (0: at once).
std::string rewriteText(std::string_view in, std::string_view db, size_t piece = 0) {
  platform::io::StringWriter out;
  platform::io::FilterWriter w(std::make_unique<mysqlSingleDatabaseFilter>(std::string(db)), out);
  EXPECT_TRUE(platform::io::testing::write_in_pieces(w, in, piece).ok());
  // close() is checked as well as the writes, because a last line without a line feed can be
  // judged only once the input has ended.
  EXPECT_TRUE(w.close().ok());
  return out.str();
}

// Each case is rewritten whole, byte by byte and in sevens, and must give the same text. At one
// byte a piece, keywords, names and line ends are cut apart, which a filter judging pieces instead
// of lines would get wrong.
TEST(SingleDatabaseRewrite, DropsTheDumpedDatabasesLinesAndKeepsTheRest) {
  struct Case {
    const char* name;
    // In "a\rb\n\r\r\n" the second line holds two carriage returns, and just the one right before
    // the line feed goes, so "a\rb\n\r\n" is left.
    const char* in;
    const char* want;
  } cases[] = {
      {"use with and without semicolon, any case",
       "-- head\nUSE `shop`;\nSELECT 1;\nuse `SHOP`\n  Use `shop`;  \nUSE `shop` ;\nSELECT 2;\n",
       "-- head\nSELECT 1;\nUSE `shop` ;\nSELECT 2;\n"},
      {"create as the server prints it, and if not exists",
       "CREATE DATABASE `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 */ /*!80016 DEFAULT ENCRYPTION='N' */;\n"
       "CREATE DATABASE IF NOT EXISTS `shop`;\nCREATE TABLE t (a int);\n",
       "CREATE TABLE t (a int);\n"},
      {"every matching line goes, not only the first", "USE `shop`;\nx;\nUSE `shop`;\ny;\n", "x;\ny;\n"},
      // Letter case counts for CREATE DATABASE: the check then fails the dump.
      {"create naming the database in other case stays", "CREATE DATABASE `Shop`;\n", "CREATE DATABASE `Shop`;\n"},
      {"other databases stay", "USE `shop2`;\nCREATE DATABASE `other`;\nUSE shop;\n",
       "USE `shop2`;\nCREATE DATABASE `other`;\nUSE shop;\n"},
      {"a statement that only begins alike stays", "USE `shop`; SELECT 1;\nDROP DATABASE `shop`;\n",
       "USE `shop`; SELECT 1;\nDROP DATABASE `shop`;\n"},
      {"carriage returns before line feeds go, a last line gets its feed", "a\r\nUSE `shop`;\r\nb\r", "a\nb\n"},
      {"a lone carriage return inside a line stays", "a\rb\n\r\r\n", "a\rb\n\r\n"},
      {"empty input stays empty", "", ""},
      {"empty lines stay", "\n\nUSE `shop`;\n\n", "\n\n\n"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      EXPECT_EQ(rewriteText(c.in, "shop", piece), c.want);
    }
  }
  // Backquotes in the name are doubled in its USE line.
  EXPECT_EQ(rewriteText("USE `a``b`;\nCREATE DATABASE `a``b`;\nok\n", "a`b"), "ok\n");
}

TEST(SingleDatabaseRewrite, LinesOfAnyLengthPassInPieces) {
  // An extended INSERT with a large BLOB makes lines far longer than any
  // line the rewrite judges; such a line goes through whole, whatever
  // its prefix, and a carriage return before its line feed still goes.
  const std::string blob(9u << 20, 'x');
  const std::string longInsert = "INSERT INTO `t` VALUES ('" + blob + "');";
  const std::string longUse = "USE `shop`;" + std::string(kScopeLineJudged, ' ') + "-- padded";
  // A short line to drop comes first and ordinary lines follow the long ones, so the filter has to
  // go back to judging lines after it has let one through. The input ends in a carriage return
  // without a line feed, which comes out as a line feed.
  const std::string in = "USE `shop`;\n" + longInsert + "\r\n" + longUse + "\nSELECT 1;\n" + longInsert + "\r";
  const std::string want = longInsert + "\n" + longUse + "\nSELECT 1;\n" + longInsert + "\n";
  // The last size is not a power of two, so its cuts drift by three bytes against a power-of-two
  // buffer.
  for (size_t piece : {size_t{0}, size_t{4096}, size_t{(1u << 20) + 3}}) {
    SCOPED_TRACE(piece);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes each, on a
    // mismatch.
    EXPECT_TRUE(rewriteText(in, "shop", piece) == want);
  }
  // A carriage return that ends a piece of a long line and is not followed
  // by a line feed stays.
  const std::string cr = std::string(kScopeLineJudged + 10, 'y') + "\rz\n";
  // The letters and the carriage return make kScopeLineJudged + 11 bytes, so the first piece ends
  // exactly on the carriage return. The filter has to hold it back until the 'z' shows that it
  // belongs to the line.
  EXPECT_TRUE(rewriteText(cr, "shop", kScopeLineJudged + 11) == cr);
}

TEST(SingleDatabaseRewrite, ReplacesTheFileAndAFailureLeavesItAsItWas) {
  test::TempDir dir;
  const std::string path = dir / "dump.sql";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the rewrite opens it.
  std::ofstream(path, std::ios::binary) << "CREATE DATABASE `shop`;\nUSE `shop`;\nCREATE TABLE t (a int);\n";
  ASSERT_TRUE(rewriteMySQLNativeSingleDatabaseDump(path, "shop").ok());
  EXPECT_EQ(test::slurp(path), "CREATE TABLE t (a int);\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The result is for its owner alone, whatever mode the stream above gave the first file: a dump
  // holds the database's rows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".single-db.tmp"));

  Status missing = rewriteMySQLNativeSingleDatabaseDump(dir / "none.sql", "shop");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("none.sql"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.sql.single-db.tmp"));

  // The replacement cannot be made where a directory holds its name.
  std::filesystem::create_directory(path + ".single-db.tmp");
  // A directory cannot be opened as the file to write, so the rewrite must fail before it touches
  // the dump, which still has to read as before.
  EXPECT_FALSE(rewriteMySQLNativeSingleDatabaseDump(path, "shop").ok());
  EXPECT_EQ(test::slurp(path), "CREATE TABLE t (a int);\n");
}

TEST(SingleDatabaseRewrite, AFailingNextStageIsReportedAndKept) {
  platform::io::testing::FailingWriter out(10, Error("disk full"));
  // The filter is driven without a FilterWriter here, so the status of each single call can be
  // seen.
  mysqlSingleDatabaseFilter f("shop");
  const std::string big(100u << 10, 'a');
  Status st = f.process(big + "\n", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  // The error has to last. A filter that forgot it could finish well although part of the output
  // was lost.
  EXPECT_FALSE(f.process("b\n", out).ok());
  EXPECT_FALSE(f.finish(out).ok());
}

// --- the check ---------------------------------------------------------------

struct ScanCase {
  const char* name;
  const char* in;
  const char* kind;  // empty: nothing found
  // The statement as the check words it: comments are left out, blanks are collapsed, and a name
  // in backquotes is cut after its opening backquote, so "USE `shop`" is reported as "USE `".
  const char* text;
};

TEST(SingleDatabaseCheck, FindsExecutableScopeStatementsOnly) {
  // What counts is where a statement begins. After "DELIMITER ;;" a single semicolon no longer
  // ends one, so the USE in the routine body is still part of CREATE PROCEDURE; after "DELIMITER
  // ;" it would begin a statement again. The text of a conditional comment is run by the server,
  // so it is scanned like plain text.
  const ScanCase cases[] = {
      {"plain use", "SELECT 1;\nUSE `shop`;\n", "USE", "USE `"},
      {"create database", "CREATE DATABASE `x`;", "CREATE DATABASE", "CREATE DATABASE `"},
      {"create schema", "create schema if not exists s;", "CREATE SCHEMA", "create schema if not exists s"},
      {"drop and alter database do not count", "DROP DATABASE x;\nALTER DATABASE x CHARACTER SET utf8;\n", "", ""},
      {"a longer word is no keyword", "USED 1;\nCREATE DATABASES x;\nCREATEDATABASE x;\n", "", ""},
      {"keyword glued to a quote counts", "USE`shop`;", "USE", "USE`"},
      {"inside a string", "SELECT 'x; USE shop; y';\nINSERT INTO t VALUES (\"USE a\");\n", "", ""},
      {"escaped quote in a string", "SELECT 'it\\'s; USE a;';\n", "", ""},
      {"doubled quote in a string", "SELECT 'a'';USE b;';\n", "", ""},
      {"inside a backquoted name", "SELECT `x;USE y` FROM t;\n", "", ""},
      {"a backslash does not escape a backquote", "SELECT `a\\`;USE b;\n", "USE", "USE b"},
      {"line comments", "-- USE shop;\n# USE shop;\n--\tUSE a;\n--\n", "", ""},
      {"two hyphens glued to text are no comment", "SELECT 1 --x\nUSE a;\n", "", ""},
      {"two hyphens glued to a statement", "--USE a;\n", "", ""},
      {"block comment", "/* USE shop; */ SELECT 1;\n", "", ""},
      {"block comment ending in stars", "/* USE a; **/ USE b;", "USE", "USE b"},
      {"unclosed block comment", "/* USE a;", "", ""},
      {"unclosed string ending in a backslash", "SELECT 'USE a;\\", "", ""},
      {"conditional comment counts", "/*!40101 USE shop */;\n", "USE", "USE shop"},
      {"conditional create", "/*!32312 CREATE DATABASE x*/;", "CREATE DATABASE", "CREATE DATABASE x"},
      {"routine body under another delimiter",
       "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; USE x; END;;\nDELIMITER ;\nSELECT 2;\n", "", ""},
      {"the old delimiter is back", "DELIMITER ;;\nSELECT 1;;\ndelimiter ;\nUSE a;\n", "USE", "USE a"},
      {"a statement under the new delimiter", "DELIMITER $$\nUSE a$$\n", "USE", "USE a"},
      // Where DELIMITER changes nothing, ";" still ends the USE inside.
      {"delimiter word mid statement", "SELECT 1\nDELIMITER ;;\nBEGIN; USE a; END;;\n", "USE", "USE a"},
      {"delimiter after text on a line", "SELECT 1; DELIMITER ;;\nBEGIN; USE a; END;;\n", "USE", "USE a"},
      {"last statement without delimiter", "SELECT 1;\n  USE   shop  ", "USE", "USE shop"},
      {"blanks collapse", "USE\t\r\n  shop\n;", "USE", "USE shop"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      PieceReader r(c.in, piece);
      auto found = findMySQLDumpDatabaseScopeStatement(r);
      ASSERT_TRUE(found.ok()) << found.error().message();
      if (*c.kind == '\0') {
        // The streamed part is evaluated only when the expectation fails, which is just when there
        // is a value to print.
        EXPECT_FALSE(found->has_value()) << (*found)->text;
      } else {
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->kind, c.kind);
        EXPECT_EQ((*found)->text, c.text);
      }
    }
  }
}

TEST(SingleDatabaseCheck, ALongStatementIsJudgedByItsHeadAndReadErrorsCount) {
  // The head is kept, so a statement that begins USE is found however
  // long it runs; one whose keyword lies beyond the head is not.
  const std::string tail(1u << 20, 'a');
  const std::string useText = "USE " + tail + ";";
  PieceReader longUse(useText, 4096);
  auto found = findMySQLDumpDatabaseScopeStatement(longUse);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  // The statement is over a mebibyte long, yet the text reported stops at the bound and does not
  // grow with the dump.
  EXPECT_EQ((*found)->text.size(), kScopeStatementKept);

  const std::string buriedText = "SELECT " + std::string(300, 'x') + " USE a;";
  PieceReader buried(buriedText, 4096);
  found = findMySQLDumpDatabaseScopeStatement(buried);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());

  // A read error must not pass for the end of the text, or a dump read in part would be taken as
  // having no such statement.
  PieceReader failing("SELECT 1;\n", 3, Error("read: input/output error"));
  found = findMySQLDumpDatabaseScopeStatement(failing);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "read: input/output error");
}

TEST(SingleDatabaseCheck, TheFileCheckNamesKindAndStatement) {
  test::TempDir dir;
  const std::string path = dir / "dump.sql";
  std::ofstream(path, std::ios::binary) << "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n";
  EXPECT_TRUE(assertMySQLNativeDumpSingleDatabase(path).ok());

  // Opening the stream again truncates the file, so nothing of the first dump is left in front of
  // this one.
  std::ofstream(path, std::ios::binary) << "SELECT 1;\n/*!40000 USE `shop` */;\n";
  Status st = assertMySQLNativeDumpSingleDatabase(path);
  ASSERT_FALSE(st.ok());
  // Callers can recognise the finding by its error kind, without comparing message texts.
  EXPECT_TRUE(is(st.error(), errNativeMySQLDumpDatabaseScope));
  EXPECT_EQ(st.error().message(), "native mysql dump contains executable database-scope statement: USE: USE `");

  // A dump that cannot be read must fail the check and not count as one without findings.
  EXPECT_FALSE(assertMySQLNativeDumpSingleDatabase(dir / "missing.sql").ok());
}

// A keyword has to be followed by the end of the text, a blank or a quote character; a letter or a
// parenthesis after it means no match. The rest comes back without its leading blanks.
TEST(SingleDatabaseCheck, KeywordRules) {
  struct Case {
    const char* text;
    const char* keyword;
    bool found;
    const char* rest;
  } cases[] = {
      {"USE x", "USE", true, "x"},    {"use\t\t`x`", "USE", true, "`x`"}, {"USE", "USE", true, ""},
      {"USE'x'", "USE", true, "'x'"}, {"USE\"x\"", "USE", true, "\"x\""}, {"USED x", "USE", false, ""},
      {"US", "USE", false, ""},       {"USE(x)", "USE", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rest = mysqlDumpStatementKeyword(c.text, c.keyword);
    ASSERT_EQ(rest.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*rest, c.rest);
    }
  }
}

// USE needs the name in backquotes and ignores its letter case, while CREATE DATABASE also takes a
// bare name but compares its case exactly. So "use `SHOP`" matches shop and "CREATE DATABASE
// `Shop`;" does not.
TEST(SingleDatabaseRewrite, TheLineTest) {
  struct Case {
    const char* line;
    bool match;
  } cases[] = {
      {"USE `shop`;", true},
      {"  use `SHOP`  ", true},
      {"USE `shop`;;", false},
      {"USE shop;", false},
      {"CREATE DATABASE `shop`", true},
      {"create  database\tif not exists `shop` /*!40100 x */;", true},
      {"CREATE DATABASE shop;", true},
      {"CREATE DATABASE `shop2`;", false},
      {"CREATE DATABASE `Shop`;", false},
      {"CREATE DATABASE IF NOT `shop`;", false},
      {"CREATE TABLE `shop` (a int);", false},
      {"CREATE DATABASE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(mysqlNativeDumpDatabaseLineFor(c.line, "shop"), c.match);
  }
}

}  // namespace
}  // namespace pellomar::agent::native
