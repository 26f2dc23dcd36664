#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/byte_scan.hpp"
#include "pkg/nativeengine/mysql_engine.hpp"

namespace pellomar::pkg::nativeengine {

namespace my = platform::mysql;

namespace {

// The shortest scientific text of a float ("d.ddde±X") turned into the
// dump's form.
std::string shortestFloatText(const char* first, const char* last) {
  std::string_view sci(first, static_cast<size_t>(last - first));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  // The input must contain an exponent, as the scientific form of to_chars does; the parsing below
  // indexes past the 'e' without a check.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars does not accept a leading plus, so "e+02" is read from the "02".
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // The sign is kept for zero, so negative zero comes out as "-0".
  if (digits == "0") return out + "0";
  // Exponents from -4 to 5 are written without an exponent: 123456 stays as it is, while 1234567
  // becomes 1.234567e+06.
  if (exponent >= -4 && exponent <= 5) {
    if (exponent < 0) {
      out += "0.";
      // For 1.5e-04 the digits are "15" and three zeros go in front, giving 0.00015.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out += digits;
      // For 1.5e+03 the two digits need 3 + 1 - 2 = 2 more zeros, giving 1500.
      out.append(static_cast<size_t>(exponent + 1 - static_cast<int>(digits.size())), '0');
    } else {
      // The point goes after exponent + 1 digits: "12345" with exponent 1 becomes 12.345.
      out += digits.substr(0, static_cast<size_t>(exponent + 1));
      out += ".";
      out += digits.substr(static_cast<size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += ".";
    out += digits.substr(1);
  }
  // Room for 'e', a sign, the three exponent digits a double can need, and the terminator.
  char exp[8];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp;
}

// A template so that a float is converted as a float: 0.1f gives 0.1, not the longer digits it
// would show once widened to double.
template <class F>
std::string floatText(F v) {
  // SQL has no numeric literal for NaN or infinity, so both are written as NULL.
  if (std::isnan(v) || std::isinf(v)) return "NULL";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // value.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return shortestFloatText(buf, r.ptr);
}

constexpr std::string_view kNumericTypeNames[] = {"BIT",     "DEC",     "INT",     "REAL",     "YEAR",
                                                  "FIXED",   "FLOAT",   "BIGINT",  "DOUBLE",   "NUMERIC",
                                                  "TINYINT", "DECIMAL", "INTEGER", "SMALLINT", "MEDIUMINT"};

// The match is exact and in upper case, so a type name with anything added to it does not count as
// numeric.
bool numericTypeName(std::string_view name) {
  for (std::string_view n : kNumericTypeNames) {
    if (n == name) return true;
  }
  return false;
}

// Tells whether the text can stand unquoted in SQL as a number: an optional minus, at least one
// digit, and optionally a point followed by at least one digit. "-12.50" passes; "+1", ".5", "1."
// and "1e5" do not.
bool decimalText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const size_t intStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == intStart) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  const size_t fracStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > fracStart && i == s.size();
}

// Every byte's two hex digits, so that a blob costs one table read per
// byte rather than two shifts and two appends.
constexpr std::array<char, 512> hexPairs() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  // Byte 0xAF is 175, so its digits 'A' and 'F' lie at 350 and 351.
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(2 * c)] = kHex[c >> 4];
    t[static_cast<size_t>(2 * c + 1)] = kHex[c & 15];
  }
  return t;
}
constexpr std::array<char, 512> kHexPairs = hexPairs();

// Grows the string once and fills it in place. Empty input would leave a bare "0x", which is why
// appendBinaryLiteral deals with it first.
void appendHexLiteral(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + 2 + bytes.size() * 2);
  char* p = out.data() + at;
  *p++ = '0';
  *p++ = 'x';
  for (unsigned char c : bytes) {
    std::memcpy(p, &kHexPairs[2 * static_cast<size_t>(c)], 2);
    p += 2;
  }
}

// Declared early because the binary writer needs it; the definition follows the escape table
// further down.
void appendEscaped(std::string& out, std::string_view s);

// A byte string of a binary column (or of unknown kind).
void appendBinaryLiteral(std::string& out, std::string_view bytes, bool hexBlob) {
  if (bytes.empty()) {
    out += "''";
  } else if (!hexBlob && isPrintableBinary(bytes)) {
    appendEscaped(out, bytes);
  } else {
    appendHexLiteral(out, bytes);
  }
}

std::string binaryLiteral(std::string_view bytes, bool hexBlob) {
  std::string out;
  appendBinaryLiteral(out, bytes, hexBlob);
  return out;
}

std::string rowText(const std::vector<std::string>& literals) {
  std::string out = "(";
  for (size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) out += ",";
    out += literals[i];
  }
  out += ")";
  return out;
}

}  // namespace

std::string formatMySQLDouble(double v) { return floatText(v); }
std::string formatMySQLFloat(float v) { return floatText(v); }

namespace {

// The decimal digits of `v`, zero-padded to `width`, written before `end`;
// a wider value keeps all its digits (a TIME of 838 hours). Returns where
// they begin. Every temporal value of a row goes through here, so no
// format string is parsed per field.
char* digitsBefore(char* end, unsigned long v, int width) {
  char* p = end;
  // The digits come out lowest first, so they are written backwards. The loop runs at least once,
  // so zero still gives a digit: 5 at width 2 becomes "05".
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  return p;
}

// A literal under construction in a buffer on the stack, appended to the
// row once.
class literalText {
 public:
  // Neither put nor digits checks for room; the size of buf_ has to cover whatever is written, so
  // a new field or separator must be counted there.
  void put(char c) { buf_[n_++] = c; }
  void digits(unsigned long v, int width) {
    // A 64-bit unsigned long has at most 20 digits, and the widths passed in are smaller than
    // that.
    char tmp[24];
    char* end = tmp + sizeof tmp;
    const char* p = digitsBefore(end, v, width);
    while (p < end) buf_[n_++] = *p++;
  }
  void appendTo(std::string& out) const { out.append(buf_, n_); }

 private:
  // Room for every field at its widest (ten digits of an unsigned), the
  // separators, a six-digit fraction and both quotes.
  char buf_[80];
  size_t n_ = 0;
};

}  // namespace

void appendMySQLDateTime(std::string& out, const my::DateTime& t) {
  literalText lit;
  lit.put('\'');
  // Only a TIME carries a sign, and its hours may run past 24, as in '-838:59:59'. It shares the
  // minutes, seconds and fraction below with DATETIME, while a DATE stops after the day.
  if (t.kind == my::DateTime::Kind::Time) {
    if (t.negative) lit.put('-');
    lit.digits(t.hour, 2);
  } else {
    lit.digits(t.year, 4);
    lit.put('-');
    lit.digits(t.month, 2);
    lit.put('-');
    lit.digits(t.day, 2);
    if (t.kind == my::DateTime::Kind::DateTime) {
      lit.put(' ');
      lit.digits(t.hour, 2);
    }
  }
  if (t.kind != my::DateTime::Kind::Date) {
    lit.put(':');
    lit.digits(t.minute, 2);
    lit.put(':');
    lit.digits(t.second, 2);
  }
  // The fraction without its trailing zeros, as the server shows it.
  unsigned long us = t.microsecond % 1000000;
  if (t.kind != my::DateTime::Kind::Date && us != 0) {
    int width = 6;
    // Ends only because zero was ruled out above. The width shrinks along with the value, which
    // keeps the leading zeros: 1500 becomes 15 at width 4, written as .0015.
    while (us % 10 == 0) {
      us /= 10;
      --width;
    }
    lit.put('.');
    lit.digits(us, width);
  }
  lit.put('\'');
  lit.appendTo(out);
}

std::string formatMySQLDateTime(const my::DateTime& t) {
  std::string out;
  out.reserve(32);
  appendMySQLDateTime(out, t);
  return out;
}

// Writes the bits with the first byte as the most significant and drops leading zeros: the byte
// 0x05 gives b'101'. Input that is empty or all zero bits gives b'0'.
std::string formatMySQLBit(std::string_view bytes) {
  std::string bits;
  for (unsigned char c : bytes) {
    for (int b = 7; b >= 0; --b) bits.push_back(((c >> b) & 1) != 0 ? '1' : '0');
  }
  const size_t first = bits.find('1');
  return "b'" + (first == std::string::npos ? std::string("0") : bits.substr(first)) + "'";
}

// Text that is not a plain decimal is quoted and escaped instead of being put into the statement
// as it stands.
std::string formatMySQLDecimal(std::string_view text) {
  return decimalText(text) ? std::string(text) : escapeString(text);
}

bool isPrintableBinary(std::string_view bytes) {
  if (bytes.empty()) return false;
  // Of ten bytes, eight printable ones are not enough (40 > 40 fails) but nine are (45 > 40).
  // Bytes above 0x7E count as unprintable, so text mostly in multi-byte UTF-8 ends up as hex.
  size_t printable = 0;
  for (unsigned char c : bytes) {
    if ((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r') ++printable;
  }
  // Strictly more than 80 % printable, in integers: p/n > 4/5.
  return printable * 5 > bytes.size() * 4;
}

namespace {

// The letter after the backslash for each byte that needs one, else 0;
// appendEscaped looks for exactly these bytes.
constexpr std::array<char, 256> escapeLetters() {
  std::array<char, 256> t{};
  t[static_cast<unsigned char>('\\')] = '\\';
  t[static_cast<unsigned char>('\'')] = '\'';
  t[static_cast<unsigned char>('"')] = '"';
  t[static_cast<unsigned char>('\n')] = 'n';
  t[static_cast<unsigned char>('\r')] = 'r';
  t[static_cast<unsigned char>('\t')] = 't';
  // The letter is the character '0', not the value zero, which in this table means that no escape
  // is needed.
  t[0] = '0';
  t[0x1a] = 'Z';
  return t;
}
constexpr std::array<char, 256> kEscapeLetters = escapeLetters();

void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('\'');
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (;;) {
    // The bytes listed here and the entries of the table must stay in step: a byte found here
    // without a letter would be written as a backslash and a NUL.
    const size_t i = plain + platform::text::findFirstOf<'\\', '\'', '"', '\n', '\r', '\t', '\0', '\x1a'>(
                                 s.data() + plain, s.size() - plain);
    out.append(s.data() + plain, i - plain);
    if (i == s.size()) break;
    out.push_back('\\');
    out.push_back(kEscapeLetters[static_cast<unsigned char>(s[i])]);
    // When the escaped byte was the last one, the next pass scans nothing, appends nothing and
    // leaves the loop.
    plain = i + 1;
  }
  out.push_back('\'');
}

}  // namespace

std::string escapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendEscaped(out, s);
  return out;
}

std::string escapeBinaryString(std::string_view s) { return escapeString(s); }

// Formats by the value's own type alone, so a string is always quoted text here, even if it holds
// a number or a blob. An alternative added to my::Value needs its own overload.
std::string formatSingleValue(const my::Value& v) {
  struct V {
    std::string operator()(const my::Null&) const { return "NULL"; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(float x) const { return formatMySQLFloat(x); }
    std::string operator()(double x) const { return formatMySQLDouble(x); }
    std::string operator()(const my::DateTime& t) const { return formatMySQLDateTime(t); }
    std::string operator()(const std::string& s) const { return escapeString(s); }
  };
  return std::visit(V{}, v);
}

// With no column types, each string is handled as bytes of unknown kind: "12.5" is quoted, and
// under hexBlob even plain text becomes hex.
std::string formatInsertValues(const std::vector<my::Value>& values, bool hexBlob) {
  std::vector<std::string> lits;
  lits.reserve(values.size());
  for (const my::Value& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      lits.push_back(binaryLiteral(*s, hexBlob));
    } else {
      lits.push_back(formatSingleValue(v));
    }
  }
  return rowText(lits);
}

namespace {

using bytesKind = mysqlRowFormatter::bytesKind;

bytesKind bytesKindOf(const my::Column& c) {
  const std::string type = c.type_name();
  // BIT has to be tested first, because the numeric list contains it too and would send its raw
  // bytes to the decimal check.
  if (type == "BIT") return bytesKind::Bit;
  if (numericTypeName(type)) return bytesKind::Numeric;
  return c.is_binary() ? bytesKind::Binary : bytesKind::Text;
}

// The column's kind matters only for values that arrive as strings; others are written by their
// own type. Integers and dates go straight into the row without a temporary string.
void appendTyped(std::string& out, const my::Value& v, bytesKind kind, bool hexBlob) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      char buf[24];
      out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, *i).ptr - buf));
    } else if (const auto* t = std::get_if<my::DateTime>(&v)) {
      appendMySQLDateTime(out, *t);
    } else {
      out += formatSingleValue(v);
    }
    return;
  }
  switch (kind) {
    case bytesKind::Bit:
      out += s->empty() ? "NULL" : formatMySQLBit(*s);
      return;
    case bytesKind::Numeric:
      // An empty string is no number, so it becomes NULL; text such as "1e5" fails the decimal
      // check and is quoted.
      if (s->empty()) {
        out += "NULL";
      } else if (decimalText(*s)) {
        out += *s;
      } else {
        appendEscaped(out, *s);
      }
      return;
    case bytesKind::Binary:
      appendBinaryLiteral(out, *s, hexBlob);
      return;
    case bytesKind::Text:
      // Text arrives in utf8mb4 and replays under SET NAMES utf8mb4.
      appendEscaped(out, *s);
      return;
  }
}

}  // namespace

// Works out the kinds once, so that format does not look up type names again for each row.
mysqlRowFormatter::mysqlRowFormatter(const std::vector<my::Column>& columns, bool hexBlob) : hexBlob_(hexBlob) {
  kinds_.reserve(columns.size());
  for (const my::Column& c : columns) kinds_.push_back(bytesKindOf(c));
}

std::string mysqlRowFormatter::format(const std::vector<my::Value>& values) const {
  // If the row and the columns differ in number, kinds cannot be matched to values by position, so
  // the whole row takes the untyped path.
  if (kinds_.empty() || kinds_.size() != values.size()) return formatInsertValues(values, hexBlob_);
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendTyped(out, values[i], kinds_[i], hexBlob_);
  }
  out.push_back(')');
  return out;
}

// Builds a formatter for this one row; for many rows of the same columns, keep one
// mysqlRowFormatter and call format on it.
std::string formatInsertValuesTyped(const std::vector<my::Value>& values, const std::vector<my::Column>& columns,
                                    bool hexBlob) {
  return mysqlRowFormatter(columns, hexBlob).format(values);
}

// Appends either one statement with all the rows or one statement per row, each row being already
// in parentheses. Two rows in the extended form read: INSERT INTO `t` (`a`) VALUES, then (1), and
// (2); on lines of their own.
void appendInsertBatch(std::string& out, std::string_view quotedTable, const std::vector<std::string>& quotedColumns,
                       const std::vector<std::string>& rows, bool extendedInsert) {
  // VALUES with no row after it would not parse, so nothing at all is written.
  if (rows.empty()) return;
  std::string head = "INSERT INTO " + std::string(quotedTable) + " (";
  for (size_t i = 0; i < quotedColumns.size(); ++i) {
    if (i > 0) head += ",";
    head += quotedColumns[i];
  }
  head += ") VALUES";
  size_t total = out.size() + 2;
  // Counts two bytes per row for the separator or ending, and for single statements the repeated
  // head and its space, so that the appends below do not reallocate.
  for (const std::string& r : rows) total += r.size() + 2 + (extendedInsert ? 0 : head.size() + 1);
  out.reserve(total + head.size() + 1);
  if (extendedInsert) {
    out += head;
    out += "\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ",\n";
      out += rows[i];
    }
    out += ";\n";
    return;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\n";
    out += head;
    out += " ";
    out += rows[i];
    out += ";";
  }
  out += "\n";
}

std::string insertBatchText(std::string_view quotedTable, const std::vector<std::string>& quotedColumns,
                            const std::vector<std::string>& rows, bool extendedInsert) {
  std::string out;
  appendInsertBatch(out, quotedTable, quotedColumns, rows, extendedInsert);
  return out;
}

// Half of the packet size, capped at 16 MiB: 4 MiB gives 2 MiB, and 64 MiB gives 16 MiB. A zero or
// negative size gives the cap.
int64_t insertByteLimit(int64_t maxAllowedPacket) {
  constexpr int64_t kCap = int64_t{16} << 20;
  if (maxAllowedPacket <= 0) return kCap;
  return std::min(kCap, maxAllowedPacket / 2);
}

bool insertBatcher::needsFlushBefore(size_t rowBytes) const {
  // An empty batch never asks for a flush, so a row larger than the limit still goes out, in a
  // batch of its own.
  if (rows_.empty()) return false;
  // Each row beyond the first adds its ",\n" separator.
  const int64_t after = static_cast<int64_t>(overhead_) + bytes_ + static_cast<int64_t>(rowBytes) + 2;
  // Reaching the limit exactly still fits: with overhead 20, 50 bytes held and a limit of 100, a
  // row of 28 is accepted and one of 29 is not.
  return after > byteLimit_;
}

void insertBatcher::add(std::string row) {
  // Must come before the push: it needs the row's size before the move, and whether the batch was
  // empty decides if a separator is counted.
  bytes_ += static_cast<int64_t>(row.size()) + (rows_.empty() ? 0 : 2);
  rows_.push_back(std::move(row));
}

// Hands the rows over and leaves the batcher empty with its limit and overhead unchanged, ready
// for the next batch.
std::vector<std::string> insertBatcher::take() {
  bytes_ = 0;
  std::vector<std::string> out;
  out.swap(rows_);
  return out;
}

// Ends each statement with ";;" so that the mysql client does not split a routine or trigger body
// at the semicolons inside it.
std::string delimitedMySQLObjectText(const std::vector<std::string>& statements) {
  std::string out = "DELIMITER ;;\n";
  for (const std::string& st : statements) {
    std::string_view s = st;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.empty()) continue;
    // The statement's own final semicolon is dropped before the delimiter is added, so "END;"
    // becomes "END;;" and not "END;;;".
    if (s.back() == ';') s.remove_suffix(1);
    out += s;
    out += ";;\n";
  }
  out += "DELIMITER ;\n\n";
  return out;
}

Status writeDelimitedMySQLObject(platform::io::Writer& w, const std::vector<std::string>& statements) {
  return w.write(delimitedMySQLObjectText(statements));
}

// The order of the wanted names sets the priority, not the order of the columns. Names compare
// without regard to case, and a NULL cell is passed over so that a later match can still be used.
Result<std::string> pickShowCreateColumn(const std::vector<my::Column>& columns, const std::vector<my::Value>& row,
                                         const std::vector<std::string>& wanted) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const std::string& want : wanted) {
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      if (!same(columns[i].name, want)) continue;
      if (std::holds_alternative<my::Null>(row[i])) continue;
      return platform::mysql::value_text(row[i]);
    }
  }
  // The error lists the columns that did arrive, so that an unexpected result shape can be
  // recognised.
  std::string names;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) names += ",";
    names += columns[i].name;
  }
  return errorf("SHOW CREATE result missing create SQL column; columns=%s", names);
}

// Doubles backticks inside the name, so that a`b becomes `a``b` and cannot end the quoting early.
std::string quoteMySQLIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`')
      out += "``";
    else
      out.push_back(c);
  }
  out += "`";
  return out;
}

// Compares exactly, in upper case; an unknown type gives an empty string, which callers have to
// handle.
std::string_view mysqlObjectTypeOf(std::string_view tableType) {
  if (tableType == "BASE TABLE" || tableType == "SYSTEM VERSIONED") return "table";
  if (tableType == "SEQUENCE") return "sequence";
  if (tableType == "VIEW") return "view";
  return "";
}

// The name is upper-cased before the lookup, so entries in the list must be in upper case. An
// engine that is not listed counts as holding its own rows.
bool mysqlTableHoldsOwnRows(std::string_view engine) {
  std::string upper(engine);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(std::begin(kMySQLEnginesWithoutOwnRows), std::end(kMySQLEnginesWithoutOwnRows), upper) ==
         std::end(kMySQLEnginesWithoutOwnRows);
}

namespace {

// The quoted text that starts at `at` (its opening quote): its content,
// doubled quotes and (but between backticks) backslash escapes undone, and
// the index just past its closing quote.
std::pair<std::string, size_t> readQuoted(std::string_view s, size_t at) {
  const char quote = s[at];
  std::string out;
  size_t i = at + 1;
  while (i < s.size()) {
    const char c = s[i];
    // The byte after the backslash is kept as it is, so \n yields the letter n. The scanner below
    // uses only the end index of such strings, not their content.
    if (c == '\\' && quote != '`' && i + 1 < s.size()) {
      out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        out.push_back(quote);
        i += 2;
        continue;
      }
      return {out, i + 1};
    }
    out.push_back(c);
    ++i;
  }
  // Without a closing quote the rest of the text is the content, and the index returned is the
  // end, which also ends the caller's scan.
  return {out, i};
}

}  // namespace

namespace {

// One `db`.`name` in a text the server rendered: where the database's
// quoted name starts, where the quoted name after its dot starts, and that
// name.
struct qualifiedName {
  size_t at;
  size_t nameAt;
  std::string name;
};

// Every such place, in order. A database name right after a dot is a
// column of a table named like the database, not a qualifier.
std::vector<qualifiedName> databaseQualifiedNames(std::string_view text, std::string_view db) {
  std::vector<qualifiedName> out;
  // A match needs the database name, a dot and a quoted name directly after one another; any other
  // byte between them, even a space, resets the state.
  enum { other, afterDatabase, afterDatabaseDot } state = other;
  bool afterDot = false;
  size_t dbAt = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are skipped whole, so a `db`.`name` written inside a literal is neither listed nor
    // altered.
    if (c == '\'' || c == '"') {
      i = readQuoted(text, i).second;
      state = other;
      afterDot = false;
    } else if (c == '`') {
      const size_t start = i;
      auto [name, next] = readQuoted(text, i);
      i = next;
      // Tested before the comparison with db, so in `shop`.`shop` the second name is the object
      // and does not start another qualifier.
      if (state == afterDatabaseDot) {
        out.push_back({dbAt, start, std::move(name)});
        state = other;
      } else if (!afterDot && name == db) {
        state = afterDatabase;
        dbAt = start;
      } else {
        state = other;
      }
      afterDot = false;
    } else if (c == '.') {
      state = state == afterDatabase ? afterDatabaseDot : other;
      afterDot = true;
      ++i;
    } else {
      state = other;
      afterDot = false;
      ++i;
    }
  }
  return out;
}

}  // namespace

// Lists each name once, in order of first appearance. Whatever the database qualifies is included,
// so a name need not belong to a table.
std::vector<std::string> mysqlViewReferences(std::string_view definition, std::string_view db) {
  std::vector<std::string> out;
  for (qualifiedName& q : databaseQualifiedNames(definition, db)) {
    if (std::find(out.begin(), out.end(), q.name) == out.end()) out.push_back(std::move(q.name));
  }
  return out;
}

std::string withoutDatabaseQualifier(std::string_view text, std::string_view db) {
  std::string out;
  size_t from = 0;
  for (const qualifiedName& q : databaseQualifiedNames(text, db)) {
    // Copies up to the database name and resumes at the name after the dot, so with db "shop",
    // `shop`.`t` becomes `t`. Everything else is kept byte for byte.
    out.append(text.substr(from, q.at - from));
    from = q.nameAt;
  }
  out.append(text.substr(from));
  return out;
}

// Gives the view its column names with the constant 1 in each, so it depends on no other table or
// view and can be created before them. OR REPLACE lets it run where the view already exists.
std::string viewStandInText(std::string_view view, const std::vector<std::string>& columns) {
  std::string out = "CREATE OR REPLACE VIEW " + quoteMySQLIdentifier(view) + " AS SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += "1 AS " + quoteMySQLIdentifier(columns[i]);
  }
  // A SELECT needs at least one expression, even when no columns are known.
  if (columns.empty()) out += "1";
  out += ";\n";
  return out;
}

}  // namespace pellomar::pkg::nativeengine
