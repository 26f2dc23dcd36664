#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/nativeengine/mysql_engine.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace my = platform::mysql;

// The name is a fixed filler: the literal cases here differ by type and charset.
my::Column col(int type, unsigned charset, unsigned flags = 0) {
  my::Column c;
  c.name = "c";
  c.type = type;
  c.charset = charset;
  c.flags = flags;
  return c;
}

TEST(MySQLLiterals, NumbersAndTemporalValues) {
  using DT = my::DateTime;
  // Parts that a kind does not print are passed as zero, such as the clock of a Date or the
  // calendar of a Time. The hour of a Time is a duration and may exceed 23, as in -838:59:59, the
  // lower end of MySQL's TIME range.
  auto dt = [](DT::Kind k, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               unsigned long us = 0, bool neg = false) {
    DT t;
    t.kind = k;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.microsecond = us;
    t.negative = neg;
    return my::Value(t);
  };
  // Numbers use the shortest digits that identify the value, at its own width: 1.1f gives 1.1, not
  // the longer digits of its double. Exponents start between 100000 and 1e6 at the upper end and
  // between 0.0001 and 1e-5 at the lower. NaN and the infinities become NULL because SQL has no
  // literal for them. Fractions of a second lose trailing zeros, so 500000 microseconds print as
  // .5 while 1 microsecond needs .000001.
  struct Case {
    my::Value v;
    const char* want;
  } cases[] = {
      {my::Value(1.1f), "1.1"},
      {my::Value(0.1), "0.1"},
      {my::Value(1e6), "1e+06"},
      {my::Value(1e-5), "1e-05"},
      {my::Value(0.0001), "0.0001"},
      {my::Value(100000.0), "100000"},
      {my::Value(123456.5), "123456.5"},
      {my::Value(-2.5), "-2.5"},
      {my::Value(0.0), "0"},
      {my::Value(1e21), "1e+21"},
      {my::Value(FLT_MAX), "3.4028235e+38"},
      {my::Value(DBL_MAX), "1.7976931348623157e+308"},
      {my::Value(std::numeric_limits<double>::quiet_NaN()), "NULL"},
      {my::Value(std::numeric_limits<double>::infinity()), "NULL"},
      {my::Value(-std::numeric_limits<float>::infinity()), "NULL"},
      {my::Value(int64_t{-5}), "-5"},
      {my::Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {my::Value(my::Null{}), "NULL"},
      {dt(DT::Kind::Date, 2024, 2, 29, 0, 0, 0), "'2024-02-29'"},
      {dt(DT::Kind::DateTime, 2024, 2, 29, 13, 14, 15, 500000), "'2024-02-29 13:14:15.5'"},
      {dt(DT::Kind::DateTime, 2024, 2, 29, 13, 14, 15, 1), "'2024-02-29 13:14:15.000001'"},
      {dt(DT::Kind::Time, 0, 0, 0, 838, 59, 59, 0, true), "'-838:59:59'"},
      {dt(DT::Kind::Time, 0, 0, 0, 1, 2, 3, 250000), "'01:02:03.25'"},
      {dt(DT::Kind::Date, 0, 0, 0, 0, 0, 0), "'0000-00-00'"},
      {dt(DT::Kind::DateTime, 0, 0, 0, 0, 0, 0), "'0000-00-00 00:00:00'"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSingleValue(c.v), c.want);
  // Every shortest text reads back as the same value.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 6.02214076e23, 2.2250738585072014e-308}) {
    EXPECT_EQ(std::stod(formatMySQLDouble(d)), d) << formatMySQLDouble(d);
  }
  // 16777217 is 2^24 + 1, which a float cannot hold; the literal is already 16777216 before it is
  // formatted, and that is the value that must come back.
  for (float f : {1.1f, 16777217.0f, 3.3e-38f, 0.3f}) {
    EXPECT_EQ(std::stof(formatMySQLFloat(f)), f) << formatMySQLFloat(f);
  }
}

// The same bytes need different notations depending on the column. BIT bytes are read as one
// big-endian number without leading zeros: 0x10 0x01 is 4097, hence b'1000000000001', while zero
// keeps one digit. A DECIMAL goes out bare only if it looks like a plain decimal number; 1e5, a
// trailing dot or other text is quoted, so it cannot become SQL of its own.
TEST(MySQLLiterals, BitsDecimalsTextAndBytesByColumn) {
  const my::Column bit = col(my::field_type::Bit, my::kBinaryCharset);
  const my::Column dec = col(my::field_type::NewDecimal, my::kBinaryCharset);
  const my::Column text = col(my::field_type::VarString, my::kUtf8mb4Charset);
  const my::Column blob = col(my::field_type::Blob, my::kBinaryCharset);
  // For the binary column, hexBlob forces hex even for readable bytes: abc becomes 0x616263. With
  // it off, abc is quoted, but 00 01 02 still goes out as hex because it is not printable. An
  // empty value becomes '' in a text or blob column, since 0x without digits is no value, but NULL
  // in a decimal column.
  struct Case {
    my::Column c;
    my::Value v;
    bool hexBlob;
    std::string want;
  } cases[] = {
      {bit, std::string(1, '\0'), true, "b'0'"},
      {bit, std::string(1, '\1'), true, "b'1'"},
      {bit, std::string("\x10\x01", 2), true, "b'1000000000001'"},
      {dec, std::string("12.50"), true, "12.50"},
      {dec, std::string("-0.000001"), true, "-0.000001"},
      {dec, std::string("99999999999999.999999"), true, "99999999999999.999999"},
      {dec, std::string("1e5"), true, "'1e5'"},
      {dec, std::string("12."), true, "'12.'"},
      {dec, std::string("1;DROP TABLE t"), true, "'1;DROP TABLE t'"},
      {dec, std::string(), true, "NULL"},
      // Text stays text whatever its bytes; HexBlob is for binary columns.
      {text, std::string("abc"), true, "'abc'"},
      {text,
       std::string("Gr\xc3\xbc\xc3\x9f"
                   "e"),
       true,
       "'Gr\xc3\xbc\xc3\x9f"
       "e'"},
      {text, std::string("O'Brien"), false, "'O\\'Brien'"},
      {text, std::string(), true, "''"},
      {blob, std::string("\x00\x01\x02", 3), false, "0x000102"},
      {blob, std::string("\x00\x1a", 2), true, "0x001A"},
      {blob, std::string("\xff\x80\x7f", 3), true, "0xFF807F"},
      {blob, std::string("abc"), true, "0x616263"},
      {blob, std::string("abc"), false, "'abc'"},
      {blob, std::string(), true, "''"},
      {blob, my::Null{}, true, "NULL"},
  };
  for (const Case& c : cases) {
    // Values and columns are parallel lists, here of one entry, and the result is one
    // parenthesised row ready for VALUES.
    EXPECT_EQ(formatInsertValuesTyped({c.v}, {c.c}, c.hexBlob), "(" + c.want + ")") << c.want;
  }
  // Without fitting column types every byte string counts as binary.
  EXPECT_EQ(formatInsertValuesTyped({std::string("abc"), int64_t{1}}, {text}, true), "(0x616263,1)");
}

// The printable share must be above 0.8, not equal to it: 8 of 10 bytes fail, 9 of 10 pass. Tab,
// newline and carriage return count as printable; otherwise the third case would reach only 4 of
// 7. An empty string is not printable.
TEST(MySQLLiterals, PrintableShareAndEscapes) {
  struct Case {
    std::string bytes;
    bool printable;
  } cases[] = {
      {std::string("abcdefgh\x01\x02", 10), false},  // exactly 0.8
      {std::string("abcdefghi\x01", 10), true},
      {std::string("a\tb\nc\rd"), true},
      {std::string("\xc3\xbc\xc3\xbc"
                   "ab"),
       false},  // bytes from 0x80 count as not printable
      {std::string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPrintableBinary(c.bytes), c.printable) << c.bytes;
  // The explicit length of 10 keeps the bytes after the embedded NUL, where a plain C string would
  // end. Byte 0x80 passes through unchanged, while 0x1a becomes \Z.
  EXPECT_EQ(escapeString(std::string("\\'\"\n\r\t\0\x1a\x80z", 10)), "'\\\\\\'\\\"\\n\\r\\t\\0\\Z\x80z'");
  EXPECT_EQ(escapeString("\\n"), "'\\\\n'");  // a backslash is never taken for an escape
  EXPECT_EQ(escapeBinaryString("a'b"), escapeString("a'b"));
  EXPECT_EQ(quoteMySQLIdentifier("a`b"), "`a``b`");
}

// Statements of the batches of `rows` rows of `rowBytes` each.
std::vector<std::string> batches(const std::vector<size_t>& rowSizes, int batchRows, int64_t limit) {
  const std::vector<std::string> cols{"`a`"};
  // One empty row leaves just the fixed text around the rows, whose length the batcher needs to
  // count towards the byte limit.
  const size_t overhead = insertBatchText("`t`", cols, {""}, true).size();
  insertBatcher b(batchRows, limit, overhead);
  std::vector<std::string> out;
  auto flush = [&] {
    auto rows = b.take();
    // Nothing is pending when the last row has just filled a batch, and an INSERT without rows
    // would not be valid SQL.
    if (!rows.empty()) out.push_back(insertBatchText("`t`", cols, rows, true));
  };
  for (size_t n : rowSizes) {
    std::string row = "(" + std::string(n - 2, '1') + ")";
    // The size has to be read before the row is moved into the batcher.
    if (b.needsFlushBefore(row.size())) flush();
    b.add(std::move(row));
    if (b.full()) flush();
  }
  // Writes the last, partly filled batch, such as the 2001 rows left of 12001.
  flush();
  return out;
}

// Counts line breaks followed by an opening parenthesis, which fits only the extended form, where
// each row starts a new line. The one-row form puts its row after VALUES on the same line and
// would count as 0.
size_t rowsIn(const std::string& statement) {
  size_t n = 0;
  for (size_t i = statement.find("\n("); i != std::string::npos; i = statement.find("\n(", i + 1)) ++n;
  return n;
}

TEST(MySQLInsertBatches, EndByRowsAndByBytes) {
  {
    // 12001 rows of 3 bytes are about 36 KB, far below the byte limit, so the row count alone ends
    // these batches.
    auto st = batches(std::vector<size_t>(12001, 3), 5000, insertByteLimit(64 << 20));
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(rowsIn(st[0]), 5000u);
    EXPECT_EQ(rowsIn(st[1]), 5000u);
    EXPECT_EQ(rowsIn(st[2]), 2001u);
  }
  {
    // A 20 MiB row is a statement of its own; the rows around it are not
    // held back by it.
    const int64_t limit = insertByteLimit(64 << 20);
    // Half of 64 MiB would be 32 MiB, so this also shows the upper cap of 16 MiB.
    EXPECT_EQ(limit, 16 << 20);
    // The large row forces out the first small one, then stands alone although it exceeds the
    // limit, and the two rows after it share the third statement.
    auto st = batches({10, size_t{20} << 20, 10, 10}, 5000, limit);
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(rowsIn(st[0]), 1u);
    EXPECT_EQ(rowsIn(st[1]), 1u);
    EXPECT_EQ(rowsIn(st[2]), 2u);
  }
  {
    // Half a small max_allowed_packet bounds every statement that holds
    // more than one row.
    const int64_t limit = insertByteLimit(1 << 20);
    EXPECT_EQ(limit, 512 << 10);
    // At 20000 bytes a row, 26 rows take 520000 of the 524288 bytes and a 27th would not fit, so
    // bytes end the batch long before 5000 rows do.
    auto st = batches(std::vector<size_t>(100, 20000), 5000, limit);
    for (const std::string& s : st) EXPECT_LE(static_cast<int64_t>(s.size()), limit);
    size_t total = 0;
    for (const std::string& s : st) total += rowsIn(s);
    // The sum shows that no row is lost or written twice at a batch border.
    EXPECT_EQ(total, 100u);
  }
  EXPECT_EQ(insertBatchText("`t`", {"`a`", "`b`"}, {"(1,2)", "(3,4)"}, false),
            "INSERT INTO `t` (`a`,`b`) VALUES (1,2);\nINSERT INTO `t` (`a`,`b`) VALUES (3,4);\n");
  EXPECT_EQ(insertBatchText("`t`", {"`a`"}, {"(1)", "(2)"}, true), "INSERT INTO `t` (`a`) VALUES\n(1),\n(2);\n");
}

// Each statement is trimmed, loses at most one closing semicolon and gets ;; instead. So x;; ends
// as x;;; and the blank before the semicolon of "y ;" stays. Blank statements are left out, but
// the DELIMITER frame is written even when nothing remains inside it.
TEST(MySQLStoredObjects, DelimitedBlocks) {
  struct Case {
    std::vector<std::string> statements;
    std::string want;
  } cases[] = {
      {{"DROP FUNCTION IF EXISTS `f`", "CREATE FUNCTION f() RETURNS INT RETURN 1"},
       "DELIMITER ;;\nDROP FUNCTION IF EXISTS `f`;;\nCREATE FUNCTION f() RETURNS INT RETURN 1;;\nDELIMITER ;\n\n"},
      {{"BEGIN SELECT 1; END;"}, "DELIMITER ;;\nBEGIN SELECT 1; END;;\nDELIMITER ;\n\n"},
      {{"x;;"}, "DELIMITER ;;\nx;;;\nDELIMITER ;\n\n"},
      {{"  \n\t ", ""}, "DELIMITER ;;\nDELIMITER ;\n\n"},
      {{"\n  y ; \n"}, "DELIMITER ;;\ny ;;\nDELIMITER ;\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(delimitedMySQLObjectText(c.statements), c.want);
}

// The wanted names are tried in their own order, and NULL moves on to the next one: with a NULL
// original statement, B is taken from Create Trigger. Names match in any letter case. An empty
// text is still a result, whereas a missing column is an error that lists the columns received.
TEST(MySQLStoredObjects, ShowCreateColumnChoice) {
  auto named = [](const char* n) {
    my::Column c;
    c.name = n;
    return c;
  };
  const std::vector<my::Column> trigger{named("Trigger"), named("sql_mode"), named("SQL Original Statement"),
                                        named("Create Trigger")};
  const std::vector<std::string> wanted{"SQL Original Statement", "Create Trigger"};
  EXPECT_EQ(
      *pickShowCreateColumn(trigger, {std::string("t"), std::string(""), std::string("A"), std::string("B")}, wanted),
      "A");
  EXPECT_EQ(*pickShowCreateColumn(trigger, {std::string("t"), std::string(""), my::Null{}, std::string("B")}, wanted),
            "B");
  EXPECT_EQ(*pickShowCreateColumn({named("create trigger")}, {std::string("")}, wanted), "");
  auto none = pickShowCreateColumn({named("Trigger"), named("x")}, {std::string("t"), std::string("y")}, wanted);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "SHOW CREATE result missing create SQL column; columns=Trigger,x");
  EXPECT_EQ(viewStandInText("v`1", {"a", "b"}), "CREATE OR REPLACE VIEW `v``1` AS SELECT 1 AS `a`, 1 AS `b`;\n");
}

// What a catalogue rendering names in the dumped database: the views a
// view reads, and a CREATE TABLE text made independent of the database.
TEST(MySQLCatalogueText, NamesQualifiedByTheDatabase) {
  // The references hold names with their backquotes removed and doubled ones undone, each listed
  // once however often it occurs; the unqualified text keeps the original quoting.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> references;
    const char* unqualified;
  };
  // Only a whole quoted name equal to the database, directly followed by a dot, counts as its
  // qualifier. It is removed once per chain: `db`.`db`.`v` becomes `db`.`v`, where the remaining
  // `db` is the table. Quoted strings are skipped, including doubled and backslashed quotes within
  // them, and a dot with blanks around it is left alone.
  const Case cases[] = {
      {"a table and a view, columns qualified by the table",
       "select `db`.`t`.`id` AS `id` from (`db`.`v2` `x` join `db`.`t` on(`db`.`t`.`id` = `x`.`id`))",
       {"t", "v2"},
       "select `t`.`id` AS `id` from (`v2` `x` join `t` on(`t`.`id` = `x`.`id`))"},
      {"another database's objects are not ours",
       "select `other`.`v`.`a` AS `a` from `other`.`v`",
       {},
       "select `other`.`v`.`a` AS `a` from `other`.`v`"},
      {"a name in a string is no reference",
       "select 'x `db`.`v` y' AS `s`, \"`db`.`w`\" AS `d` from `db`.`t`",
       {"t"},
       "select 'x `db`.`v` y' AS `s`, \"`db`.`w`\" AS `d` from `t`"},
      {"escaped and doubled quotes inside a string",
       "select 'it''s \\' `db`.`v`' AS `s` from `db`.`t`",
       {"t"},
       "select 'it''s \\' `db`.`v`' AS `s` from `t`"},
      {"a table named like the database",
       "select `db`.`db`.`v` AS `v` from `db`.`db`",
       {"db"},
       "select `db`.`v` AS `v` from `db`"},
      {"backquotes doubled inside names",
       "select 1 from `d``b`.`a``b` join `db`.`c``d`",
       {"c`d"},
       "select 1 from `d``b`.`a``b` join `c``d`"},
      {"a sequence default",
       "CREATE TABLE `t` (\n  `id` int(11) DEFAULT nextval(`db`.`s`)\n)",
       {"s"},
       "CREATE TABLE `t` (\n  `id` int(11) DEFAULT nextval(`s`)\n)"},
      {"an alias qualifier and blanks around a dot",
       "select `x`.`a` AS `a` from `db` . `t` `x`",
       {},
       "select `x`.`a` AS `a` from `db` . `t` `x`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysqlViewReferences(c.text, "db"), c.references);
    EXPECT_EQ(withoutDatabaseQualifier(c.text, "db"), c.unqualified);
  }
}

TEST(MySQLCatalogueText, TableKindsTheDumpWrites) {
  // Table types are matched exactly, so lower-case "base table" gives an empty type, as do kinds
  // without a mapping.
  struct Case {
    const char* tableType;
    std::string_view type;
  } cases[] = {
      {"BASE TABLE", "table"}, {"SYSTEM VERSIONED", "table"}, {"SEQUENCE", "sequence"}, {"VIEW", "view"},
      {"TEMPORARY", ""},       {"SYSTEM VIEW", ""},           {"base table", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mysqlObjectTypeOf(c.tableType), c.type) << c.tableType;
  // MariaDB and MySQL spell the MERGE engine differently.
  for (const char* engine : {"MRG_MyISAM", "MRG_MYISAM", "FEDERATED", "federated"}) {
    EXPECT_FALSE(mysqlTableHoldsOwnRows(engine)) << engine;
  }
  // An empty engine name counts as a table with rows of its own.
  for (const char* engine : {"InnoDB", "MyISAM", "Aria", "MEMORY", "CSV", ""}) {
    EXPECT_TRUE(mysqlTableHoldsOwnRows(engine)) << engine;
  }
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
