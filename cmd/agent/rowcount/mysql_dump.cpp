/*
 * Counts the rows per table of a MySQL dump in one forward pass over a dumpSource. The main loop
 * looks at the head of what comes next: an INSERT is consumed up to its VALUES and its row groups
 * are walked byte by byte, and anything else is read as a line and tried as a delimiter change, a
 * CREATE TABLE or a view. Names and counts gather in one map, from which the views are taken at
 * the end. The text helpers hand positions to each other, so each end offset has to be shifted
 * when it was measured in a substring.
 */
#include "cmd/agent/rowcount/mysql_dump.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "cmd/agent/rowcount/dump_reader.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/byte_scan.hpp"

namespace pellomar::agent::rowcount {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns s.size() when only blanks are left, so callers check the bound before they index.
size_t skipBlanks(std::string_view s, size_t i = 0) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `word` (upper case) at `i` of `s` in any letter case.
bool matchesAt(std::string_view s, size_t i, std::string_view word) {
  // The first test keeps the unsigned subtraction in the second from wrapping when `i` lies past
  // the end.
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (upper(s[i + k]) != word[k]) return false;
  }
  return true;
}

// The first position at or after `from` where `word` (upper case) stands in
// any letter case.
size_t findNoCase(std::string_view s, std::string_view word, size_t from = 0) {
  for (size_t i = from; i + word.size() <= s.size(); ++i) {
    if (matchesAt(s, i, word)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<bool> mysqlDumpReadLine(dumpSource& src, std::string& line) {
  line.clear();
  PLM_ASSIGN_OR_RETURN(dumpSource::lineRead r, src.readLine(line, kMySQLDumpLineKept));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return r.eof;
}

// The result is a view into `text`, so the caller's buffer has to outlive it.
std::optional<std::string_view> mysqlDumpCutKeywords(std::string_view text,
                                                     std::initializer_list<std::string_view> keywords) {
  size_t i = skipBlanks(text);
  for (std::string_view kw : keywords) {
    if (i > text.size() || text.size() - i < kw.size()) return std::nullopt;
    for (size_t k = 0; k < kw.size(); ++k) {
      if (upper(text[i + k]) != upper(kw[k])) return std::nullopt;
    }
    i += kw.size();
    // A keyword that ends the text fails as well: "CREATE TABLE" with nothing after TABLE gives
    // none, and "CREATETABLE x" fails after CREATE.
    if (i >= text.size() || !isBlank(text[i])) return std::nullopt;
    i = skipBlanks(text, i);
  }
  return text.substr(i);
}

std::optional<identifier> mysqlDumpLeadingIdent(std::string_view text) {
  size_t i = skipBlanks(text);
  if (i >= text.size()) return std::nullopt;
  identifier id;
  if (text[i] == '`') {
    for (size_t k = i + 1; k < text.size(); ++k) {
      if (text[k] != '`') {
        id.name.push_back(text[k]);
        continue;
      }
      // For "`a``b`(" the backquotes at 2 and 3 add one to the name, and the one at 5, followed by
      // "(", closes it with end 6.
      if (k + 1 < text.size() && text[k + 1] == '`') {
        id.name.push_back('`');
        ++k;
        continue;
      }
      if (id.name.empty()) return std::nullopt;
      id.end = k + 1;
      return id;
    }
    return std::nullopt;
  }
  size_t k = i;
  while (k < text.size() && !isBlank(text[k]) && text[k] != '(' && text[k] != '.' && text[k] != ';') ++k;
  if (k == i) return std::nullopt;
  id.name.assign(text.substr(i, k - i));
  id.end = k;
  return id;
}

std::optional<identifier> mysqlDumpLeadingTableRef(std::string_view text) {
  auto first = mysqlDumpLeadingIdent(text);
  if (!first) return std::nullopt;
  // The dot has to touch the first identifier; with a blank before it, the first identifier is the
  // table.
  if (first->end >= text.size() || text[first->end] != '.') return first;
  const size_t after_dot = first->end + 1;
  auto second = mysqlDumpLeadingIdent(text.substr(after_dot));
  if (!second) return std::nullopt;
  // The second end was measured from after the dot. In "db.t x" it is 1, and adding after_dot, 3,
  // gives 4.
  second->end += after_dot;
  return second;
}

std::optional<insertHead> mysqlDumpPeekInsertTable(std::string_view head) {
  // Cutting here makes the answer independent of how much more than the head the window happens to
  // hold.
  head = head.substr(0, kMySQLDumpStatementHead);
  constexpr std::string_view kInsert = "INSERT INTO ";
  if (!matchesAt(head, 0, kInsert)) return std::nullopt;
  auto ref = mysqlDumpLeadingTableRef(head.substr(kInsert.size()));
  if (!ref) return std::nullopt;
  // The search starts behind the table reference, so a table that is itself called VALUES is not
  // taken for the keyword.
  const size_t values = findNoCase(head, "VALUES", kInsert.size() + ref->end);
  if (values == std::string_view::npos) return std::nullopt;
  return insertHead{std::move(ref->name), values + 6};
}

Result<int64_t> mysqlDumpCountInsertTuples(dumpSource& src) {
  // Count, depth and quote state live outside the window loop, because a quoted run, an escape
  // pair or a row group may go on in the next window.
  int64_t tuples = 0, depth = 0;
  char quote = 0;           // the byte that opened the quoted run, or 0
  bool escaped = false;     // a backslash came just before
  bool maybeClose = false;  // the opening byte came; the next one decides
  for (;;) {
    PLM_ASSIGN_OR_RETURN(bool have, src.more());
    if (!have) break;
    const std::string_view w = src.window();
    const size_t n = w.size();
    for (size_t i = 0; i < n; ++i) {
      // Most bytes mean nothing to the count: pass over runs of them (outside
      // a quoted run only quotes, parentheses and the statement's end count;
      // inside one, its closing quote and a backslash).
      if (quote == 0) {
        i += platform::text::findFirstOf<'\'', '"', '`', '(', ')', ';'>(w.data() + i, n - i);
      } else if (!maybeClose && !escaped) {
        i += quote == '\''  ? platform::text::findFirstOf<'\'', '\\'>(w.data() + i, n - i)
             : quote == '"' ? platform::text::findFirstOf<'"', '\\'>(w.data() + i, n - i)
                            : platform::text::findFirstOf<'`', '\\'>(w.data() + i, n - i);
      }
      if (i == n) break;
      const char c = w[i];
      if (quote != 0) {
        if (maybeClose) {
          maybeClose = false;
          if (c == quote) continue;  // doubled: one quote inside the run
          // The byte that shows the run was closed still has to be handled: in "'a')" it is the
          // ")" that lowers the depth, so control goes on to the switch.
          quote = 0;                 // it closed the run; c is outside
        } else if (escaped) {
          escaped = false;
          continue;
        } else if (c == '\\' && quote != '`') {
          escaped = true;
          continue;
        } else {
          if (c == quote) maybeClose = true;
          continue;
        }
      }
      switch (c) {
        case '\'':
        case '"':
        case '`':
          quote = c;
          break;
        case '(':
          // Only a parenthesis opened at depth 0 starts a row; in "(1,POINT(1,2),(3))" the inner
          // ones merely raise the depth, and the count is 1.
          if (depth == 0) ++tuples;
          ++depth;
          break;
        case ')':
          if (depth > 0) --depth;
          break;
        case ';':
          if (depth == 0) {
            // Consuming just past the semicolon leaves a following statement at the start of the
            // window, where the main loop can recognise it even on the same line.
            src.consume(i + 1);
            return tuples;
          }
          break;
        default:
          break;
      }
    }
    src.consume(w.size());
  }
  // A quote that was the last byte closed its run.
  if (maybeClose) quote = 0;
  if (quote == 0 && depth == 0 && tuples > 0) return tuples;
  return Error(ErrUnterminatedInsert);
}

std::optional<std::string> mysqlDumpDelimiter(std::string_view line) {
  std::string_view fields[3];
  size_t n = 0, i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // A third field rules the line out, and stopping here also keeps `n` within the array.
    if (n == 2) return std::nullopt;
    fields[n++] = line.substr(start, i - start);
  }
  // matchesAt tests a prefix only; the length check is what turns "DELIMITERS ;" away.
  if (n != 2 || fields[0].size() != 9 || !matchesAt(fields[0], 0, "DELIMITER")) return std::nullopt;
  return std::string(fields[1]);
}

std::optional<std::string> mysqlDumpCreateTableName(std::string_view line) {
  auto rest = mysqlDumpCutKeywords(line, {"CREATE", "TABLE"});
  if (!rest) return std::nullopt;
  std::string_view text = trimSpace(*rest);
  // When the three words do not all follow, the text stays as it was, so "CREATE TABLE IF (" names
  // a table IF.
  if (auto after = mysqlDumpCutKeywords(text, {"IF", "NOT", "EXISTS"})) text = trimSpace(*after);
  auto ref = mysqlDumpLeadingTableRef(text);
  if (!ref) return std::nullopt;
  return std::move(ref->name);
}

std::optional<std::string> mysqlDumpViewName(std::string_view line) {
  const size_t lead = skipBlanks(line);
  if (line.substr(lead).starts_with("--")) {
    const size_t at = findNoCase(line, "FOR VIEW ");
    if (at == std::string_view::npos) return std::nullopt;
    auto id = mysqlDumpLeadingIdent(line.substr(at + 9));
    if (!id) return std::nullopt;
    return std::move(id->name);
  }
  const size_t at = findNoCase(line, "VIEW ");
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0 && !isBlank(line[at - 1])) return std::nullopt;
  const std::string_view rest = line.substr(at + 5);
  auto id = mysqlDumpLeadingIdent(rest);
  if (!id) return std::nullopt;
  // Requiring AS drops lines such as "DROP VIEW IF EXISTS `a`", where IF is read as the identifier
  // and EXISTS follows it.
  if (!mysqlDumpCutKeywords(rest.substr(id->end), {"AS"})) return std::nullopt;
  return std::move(id->name);
}

Result<wire::backupRowCountManifest> scanMySQLDumpRowCounts(Reader& text, size_t buffer) {
  // A smaller buffer is raised to the head size, since the INSERT check needs that many bytes in
  // one window.
  dumpSource src(text, std::max(buffer, kMySQLDumpStatementHead));
  std::map<std::string, int64_t> tables;
  // Collected until the end of the scan, because a view may be named only after its placeholder
  // table was created.
  std::set<std::string> views;
  bool completed = false;
  bool otherDelimiter = false;
  std::string line;
  for (;;) {
    if (otherDelimiter) {
      // Trigger and routine bodies: nothing in them is a table's data.
      PLM_ASSIGN_OR_RETURN(bool eof, mysqlDumpReadLine(src, line));
      if (auto d = mysqlDumpDelimiter(line); d && *d == ";") otherDelimiter = false;
      if (eof) break;
      continue;
    }
    PLM_ASSIGN_OR_RETURN(bool have, src.fill(kMySQLDumpStatementHead));
    if (!have) break;
    if (auto ins = mysqlDumpPeekInsertTable(src.window())) {
      // Counting has to start after VALUES; the parentheses of a column list would otherwise count
      // as a row.
      src.consume(ins->length);
      auto n = mysqlDumpCountInsertTuples(src);
      if (!n.ok()) return errorf("count INSERT rows for %q: %w", ins->table, n.error());
      // Creates the entry at 0 when no CREATE TABLE came before, and adds up when several
      // statements fill one table.
      tables[ins->table] += *n;
      continue;
    }
    PLM_ASSIGN_OR_RETURN(bool eof, mysqlDumpReadLine(src, line));
    if (!line.empty()) {
      if (line.starts_with("-- Dump completed")) completed = true;
      if (auto d = mysqlDumpDelimiter(line)) {
        if (*d != ";") otherDelimiter = true;
      } else {
        // try_emplace leaves a count that is already there untouched.
        if (auto name = mysqlDumpCreateTableName(line)) tables.try_emplace(std::move(*name), 0);
        if (auto name = mysqlDumpViewName(line)) views.insert(std::move(*name));
      }
    }
    // Tested after the line was used, so a last line without a line feed still counts.
    if (eof) break;
  }
  // A view's placeholder table is no table of the database.
  for (const auto& v : views) tables.erase(v);
  // No tables is a valid result only when the completion line was seen; a dump that holds nothing
  // but views fails without it.
  if (tables.empty() && !completed) return Error(ErrNoMySQLBaseline);
  return wire::rowCountManifestOf(std::move(tables));
}

Result<wire::backupRowCountManifest> captureMySQLDumpRowCountManifest(const std::string& path) {
  PLM_ASSIGN_OR_RETURN(auto reader, openMySQLDumpReader(path));
  auto m = scanMySQLDumpRowCounts(*reader);
  // Closed before either result is looked at. A scan error takes precedence over a close error,
  // but a failed close also discards a good count.
  const Status closed = reader->close();
  if (!m.ok()) return m;
  if (!closed.ok()) return closed.error();
  return m;
}

}  // namespace pellomar::agent::rowcount
