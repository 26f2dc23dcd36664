/*
 * Cuts a decoded binlog stream, fed in pieces of any size, down to what belongs to one schema.
 * Between statements the buffered input is taken line by line, which tracks event offsets, table
 * maps and the delimiter; inside one, a quote-aware scan looks for that delimiter. A complete
 * statement is tokenized, judged by the schemas it names, and written unchanged, left out or
 * replaced by an empty transaction, while row events are judged by their table maps and streamed.
 * What cannot be attributed is refused, and the first failure sticks. Callers end with finish(),
 * which rejects a statement cut off midway.
 */
#include "cmd/agent/pitr/binlog_schema_filter.hpp"

#include <charconv>
#include <initializer_list>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr {

using platform::io::Writer;
using platform::text::ascii_lower;
using platform::text::ascii_upper;
using platform::text::trim_space;
using token = binlogSchemaFilter::token;

namespace {

// Bounds the memory an unfinished statement may take, as it must be complete before it can be
// judged. Row events are streamed and do not count against it.
constexpr size_t kMaxJudgedStatement = size_t{256} << 20;
constexpr size_t kMaxDecodedCommentLine = size_t{16} << 20;
// sql_mode bits that change how the client and this filter read quotes.
constexpr uint64_t kModeANSIQuotes = uint64_t{1} << 2;
constexpr uint64_t kModeNoBackslashEscapes = uint64_t{1} << 20;

bool sqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one token without being
// decoded.
bool sqlWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

bool startsWithUpper(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The whole of `s` must be digits that fit 64 bits: "1048576" gives the number, while "", "12a"
// and "-1" give none.
std::optional<uint64_t> decimalU64(std::string_view s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// The statement's words, identifiers, strings and punctuation; comments
// dropped, the content of executable comments (/*!...*/, /*M!...*/) kept
// as code, as the server reads it.
std::vector<token> tokenizeStatement(std::string_view s, bool ansiQuotes, bool noBackslashEscapes) {
  std::vector<token> out;
  const size_t n = s.size();
  size_t i = 0;
  int executable = 0;
  while (i < n) {
    const char c = s[i];
    if (sqlSpace(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-' && (i + 2 >= n || sqlSpace(s[i + 2])))) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      if (i + 2 < n && s[i + 2] == '!') {
        i += 3;
      } else if (i + 3 < n && s[i + 2] == 'M' && s[i + 3] == '!') {
        i += 4;
      } else {
        const size_t end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        continue;
      }
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
      ++executable;
    } else if (c == '*' && executable > 0 && i + 1 < n && s[i + 1] == '/') {
      --executable;
      i += 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      // A double quote opens an identifier under ANSI_QUOTES and a string otherwise, and
      // identifiers know no backslash escapes. A wrong choice would move the literal's end and
      // turn its content into code.
      const bool ident = c == '`' || (c == '"' && ansiQuotes);
      const bool escapes = !ident && !noBackslashEscapes;
      std::string text;
      ++i;
      while (i < n) {
        // The pair is copied with its backslash; taking both characters at once keeps an escaped
        // quote from ending the literal.
        if (escapes && s[i] == '\\' && i + 1 < n) {
          text += s[i];
          text += s[i + 1];
          i += 2;
        } else if (s[i] == c) {
          if (i + 1 < n && s[i + 1] == c) {
            text += c;
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          text += s[i++];
        }
      }
      out.push_back(token{ident ? token::Ident : token::String, std::move(text), {}});
    } else if (sqlWordChar(c)) {
      const size_t start = i;
      while (i < n && sqlWordChar(s[i])) ++i;
      std::string word(s.substr(start, i - start));
      std::string upper = ascii_upper(word);
      out.push_back(token{token::Word, std::move(word), std::move(upper)});
    } else {
      out.push_back(token{token::Punct, std::string(1, c), {}});
      ++i;
    }
  }
  return out;
}

// The backtick-quoted name at the start of `s` (backticks doubled inside);
// `s` is advanced past it.
std::optional<std::string> backtickName(std::string_view& s) {
  // On failure `s` is left as it was. From `a``b`.`t` the name is a`b, and .`t` remains.
  if (s.empty() || s.front() != '`') return std::nullopt;
  std::string name;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '`') {
      name += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '`') {
      name += '`';
      ++i;
    } else {
      s.remove_prefix(i + 1);
      return name;
    }
  }
  return std::nullopt;
}

// The beginning of a statement for a message, without the decoder's
// line breaks.
std::string statementHead(std::string_view text) {
  std::string head(trim_space(text).substr(0, 160));
  for (char& c : head) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return head;
}

// A tokenCursor over a statement's tokens: the helpers every statement form
// shares.
struct tokenCursor {
  // `t` and `used` are borrowed and must outlive the cursor. `used` holds one mark per token:
  // name() sets them, and judgeTargets later treats an unmarked name as one that has not been
  // judged.
  const std::vector<token>& t;
  size_t i;
  std::vector<bool>& used;

  bool at(size_t k, token::kind_t kind) const { return k < t.size() && t[k].kind == kind; }
  // Empty for quoted identifiers, strings, punctuation and positions past the end. So a column
  // quoted as `SET` is not mistaken for the keyword, and callers may look ahead without a bounds
  // check.
  const std::string& word(size_t k) const {
    static const std::string none;
    return at(k, token::Word) ? t[k].upper : none;
  }
  const std::string& word() const { return word(i); }
  bool punct(size_t k, char c) const { return at(k, token::Punct) && t[k].text[0] == c; }
  bool isName(size_t k) const { return at(k, token::Word) || at(k, token::Ident); }
  // Steps over a run of the given words in any order, LOW_PRIORITY IGNORE for instance, and tells
  // whether there was at least one.
  bool skip(std::initializer_list<std::string_view> words) {
    bool any = false;
    for (bool again = true; again;) {
      again = false;
      const std::string& w = word();
      for (std::string_view x : words) {
        if (!w.empty() && w == x) {
          ++i;
          again = any = true;
          break;
        }
      }
    }
    return any;
  }
  void skipIfExists() {
    if (word() != "IF") return;
    ++i;
    skip({"NOT"});
    skip({"EXISTS"});
  }
  // [schema .] name; the schema part empty when the name is unqualified.
  std::optional<std::pair<std::string, std::string>> name() {
    // `shop`.`orders` gives {shop, orders} and moves three tokens on; a bare orders gives an empty
    // schema and moves one.
    if (!isName(i)) return std::nullopt;
    if (punct(i + 1, '.') && isName(i + 2)) {
      used[i] = used[i + 2] = true;
      auto r = std::make_pair(t[i].text, t[i + 2].text);
      i += 3;
      return r;
    }
    used[i] = true;
    return std::make_pair(std::string(), t[i++].text);
  }
  // The next word out of `words` at this parenthesis depth, from here on.
  std::optional<size_t> find(std::initializer_list<std::string_view> words) const {
    // Looks ahead without moving the cursor. Depth counts from the cursor's position, so a word
    // inside a column list or a subquery is passed over.
    int depth = 0;
    for (size_t k = i; k < t.size(); ++k) {
      if (punct(k, '(')) ++depth;
      if (punct(k, ')')) --depth;
      if (depth != 0 || !at(k, token::Word)) continue;
      const std::string& w = t[k].upper;
      for (std::string_view x : words) {
        if (w == x) return k;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

binlogSchemaFilter::binlogSchemaFilter(std::string schema) : schema_(std::move(schema)) {}

Error binlogSchemaFilter::refuse(std::string_view why, std::string_view text) const {
  return Error(strf("binlog event at offset %d: %s — refusing to replay: %q", offset_, why, statementHead(text)));
}

Status binlogSchemaFilter::process(std::string_view in, Writer& out) {
  // A failure is final: later calls return it again and write nothing, since going on past a
  // refused statement would replay a stream with a hole in it.
  if (!failed_.ok()) return failed_;
  if (finished_) return Error("binlog schema filter: process after finish");
  // What was decided is dropped once per input, not once per line.
  buf_.erase(0, head_);
  head_ = 0;
  buf_.append(in);
  failed_ = run(out, false);
  return failed_;
}

Status binlogSchemaFilter::finish(Writer& out) {
  if (!failed_.ok()) return failed_;
  if (finished_) return Status();
  finished_ = true;
  failed_ = run(out, true);
  const std::string rest(pending());
  buf_.clear();
  head_ = 0;
  // The decoders end every statement they print; a stream that stops
  // inside one was cut off, and the client would run the piece.
  if (failed_.ok() && (mode_ == mode::streamingRows || !trim_space(rest).empty())) {
    failed_ = refuse("the decoded stream ends inside a statement", mode_ == mode::streamingRows ? "BINLOG" : rest);
  }
  return failed_;
}

std::string_view binlogSchemaFilter::pending() const { return std::string_view(buf_).substr(head_); }

Status binlogSchemaFilter::run(Writer& out, bool final) {
  // Goes on until a step can do nothing with the bytes at hand. A mere change of mode_ counts as
  // progress, so the other function gets the same bytes at once.
  for (bool progressed = true; progressed && !pending().empty();) {
    progressed = false;
    Status st = mode_ == mode::betweenStatements ? lineBetweenStatements(out, final, progressed)
                                                 : scanStatement(out, final, progressed);
    if (!st.ok()) return st;
  }
  return Status();
}

Status binlogSchemaFilter::lineBetweenStatements(Writer& out, bool final, bool& progressed) {
  std::string_view p = pending();
  size_t k = 0;
  while (k < p.size() && sqlSpace(p[k])) ++k;
  if (k > 0) {
    PLM_TRY(out.write(p.substr(0, k)));
    head_ += k;
    p.remove_prefix(k);
    progressed = true;
  }
  if (p.empty()) return Status();
  const size_t nl = p.find('\n');
  const bool wholeLine = nl != std::string_view::npos || final;
  const size_t lineEnd = nl == std::string_view::npos ? p.size() : nl + 1;
  if (p[0] == '#') {
    if (!wholeLine) {
      if (p.size() > kMaxDecodedCommentLine) return Error("binlog schema filter: comment line longer than 16 MiB");
      return Status();
    }
    PLM_TRY(commentLine(trim_space(p.substr(0, lineEnd))));
    PLM_TRY(out.write(p.substr(0, lineEnd)));
    head_ += lineEnd;
    progressed = true;
    return Status();
  }
  // The client's own command, recognised only where a statement begins.
  constexpr std::string_view kDelimiter = "DELIMITER";
  // Nine bytes or fewer may still grow into DELIMITER and a blank with the next input, so more is
  // awaited. On the final pass so short a piece is taken as a statement.
  if (p.size() <= kDelimiter.size() && !final) return Status();
  if (startsWithUpper(p, kDelimiter) && p.size() > kDelimiter.size() && sqlSpace(p[kDelimiter.size()])) {
    if (!wholeLine) return Status();
    const std::string_view value = trim_space(p.substr(kDelimiter.size(), lineEnd - kDelimiter.size()));
    if (value.empty()) return Error("binlog schema filter: DELIMITER without a delimiter");
    // Later scans end statements at this text. The line is passed on as well, so that the client
    // splits the stream at the same places.
    delimiter_ = std::string(value);
    PLM_TRY(out.write(p.substr(0, lineEnd)));
    head_ += lineEnd;
    progressed = true;
    return Status();
  }
  mode_ = mode::inStatement;
  scan_ = 0;
  quote_ = 0;
  blockComment_ = lineComment_ = false;
  progressed = true;
  return Status();
}

Status binlogSchemaFilter::scanStatement(Writer& out, bool final, bool& progressed) {
  const std::string_view p = pending();
  // Tested at the statement's start, while scan_ is still 0. Six bytes or fewer may be the
  // beginning of BINLOG, so more input is awaited.
  if (mode_ == mode::inStatement && scan_ == 0) {
    // Row events: judged by the table maps before them and streamed.
    constexpr std::string_view kBinlog = "BINLOG";
    if (p.size() <= kBinlog.size() && !final) return Status();
    if (startsWithUpper(p, kBinlog) && p.size() > kBinlog.size() &&
        (sqlSpace(p[kBinlog.size()]) || p[kBinlog.size()] == '\'')) {
      // The verdict must stand before the first byte goes out, since row data is written as it
      // arrives and cannot be taken back.
      auto v = judgeRows();
      if (!v.ok()) return v.error();
      keepRows_ = *v != verdict::drop;
      mode_ = mode::streamingRows;
    }
  }
  const size_t lookahead = std::max<size_t>(delimiter_.size(), 4);
  std::optional<size_t> end;
  // Jumps over what cannot end a quote, a comment or the statement.
  const std::string stops = std::string("'\"`\\#-/") + delimiter_[0];
  while (scan_ < p.size()) {
    if (lineComment_ || blockComment_ || quote_ != 0) {
      const size_t next = lineComment_    ? p.find('\n', scan_)
                          : blockComment_ ? p.find('*', scan_)
                          : quote_ == '`' ? p.find('`', scan_)
                                          : p.find_first_of(std::string_view(quote_ == '"' ? "\"\\" : "'\\"), scan_);
      scan_ = next == std::string_view::npos ? p.size() : next;
    } else {
      const size_t next = p.find_first_of(stops, scan_);
      scan_ = next == std::string_view::npos ? p.size() : next;
    }
    if (scan_ >= p.size()) break;
    if (!final && scan_ + lookahead > p.size()) break;
    const char c = p[scan_];
    const std::string_view rest = p.substr(scan_);
    if (lineComment_) {
      if (c == '\n') lineComment_ = false;
      ++scan_;
    } else if (blockComment_) {
      if (rest.starts_with("*/")) {
        blockComment_ = false;
        scan_ += 2;
      } else {
        ++scan_;
      }
    } else if (quote_ != 0) {
      // A backslash is plain text in backtick names, in double-quoted names under ANSI_QUOTES, and
      // everywhere under NO_BACKSLASH_ESCAPES. There 'a\' is a complete string; with escapes on,
      // its second quote would belong to the content.
      const bool escapes = !noBackslashEscapes_ && quote_ != '`' && !(quote_ == '"' && ansiQuotes_);
      if (escapes && c == '\\') {
        scan_ += 2;
      } else {
        if (c == quote_) quote_ = 0;  // a doubled quote closes and opens again
        ++scan_;
      }
    } else if (c == '\\') {
      scan_ += 2;
    } else if (rest.starts_with(delimiter_)) {
      end = scan_;
      break;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote_ = c;
      ++scan_;
    } else if (c == '#' || (rest.starts_with("--") && (rest.size() < 3 || sqlSpace(rest[2])))) {
      lineComment_ = true;
      ++scan_;
    } else if (rest.starts_with("/*") && !rest.starts_with("/*!") && !rest.starts_with("/*M!")) {
      // Executable comments do not enter this state: their content is code, so the quotes in it
      // must be followed.
      blockComment_ = true;
      scan_ += 2;
    } else {
      ++scan_;
    }
  }
  scan_ = std::min(scan_, p.size());
  if (mode_ == mode::streamingRows) {
    // Sends on or discards what has been scanned, keeping the quote state for the next input; the
    // unscanned tail stays buffered.
    const size_t upto = end ? *end + delimiter_.size() : scan_;
    if (upto == 0) return Status();
    if (keepRows_) PLM_TRY(out.write(p.substr(0, upto)));
    head_ += upto;
    // scan_ counts from head_, so it starts over when head_ moves.
    scan_ = 0;
    progressed = true;
    if (end) {
      // The maps speak for this statement alone; left in place, they would be charged to the next
      // row events.
      tableMaps_.clear();
      mode_ = mode::betweenStatements;
    }
    return Status();
  }
  if (!end) {
    if (p.size() > kMaxJudgedStatement) {
      return refuse("a statement longer than 256 MiB cannot be judged", p.substr(0, 200));
    }
    return Status();
  }
  const size_t upto = *end + delimiter_.size();
  head_ += upto;
  scan_ = 0;
  mode_ = mode::betweenStatements;
  progressed = true;
  // The view stays valid: buf_ changes only in process() and finish().
  return statementDone(p.substr(0, *end), p.substr(0, upto), out);
}

Status binlogSchemaFilter::commentLine(std::string_view line) {
  if (line.starts_with("# at ")) {
    if (auto off = decimalU64(trim_space(line.substr(5)))) offset_ = *off;
    return Status();
  }
  // An event's header: "#<date> <time> server id ... end_log_pos ...", its
  // type after the first tab.
  if (line.size() < 2 || line[1] < '0' || line[1] > '9') return Status();
  const size_t tab = line.find('\t');
  const std::string_view type = tab == std::string_view::npos ? std::string_view() : trim_space(line.substr(tab + 1));
  // Set anew by each dated event header, so judgeRows can tell whether the latest event was a
  // format description, whose BINLOG may come without a table map.
  lastEventWasStart_ = type.starts_with("Start:") || type.starts_with("Format_desc");
  if (!type.starts_with("Table_map:")) return Status();
  // "Table_map:" is ten characters long. From "Table_map: `shop`.`orders` mapped to number 108"
  // the schema shop is kept; the table's name is read just to check the line's form.
  std::string_view names = trim_space(type.substr(10));
  auto db = backtickName(names);
  if (!db || !names.starts_with(".") || (names.remove_prefix(1), !backtickName(names))) {
    return refuse("a table map the replay cannot read", line);
  }
  tableMaps_.push_back(*db);
  return Status();
}

Result<binlogSchemaFilter::verdict> binlogSchemaFilter::judgeRows() {
  if (tableMaps_.empty()) {
    // The format description every binlog file begins with.
    if (lastEventWasStart_) return verdict::pass;
    return refuse("row events without a table map", "BINLOG");
  }
  // Row events share the judgement of statements, with the schemas as qualifiers and no tokens to
  // search. A block that touches both the restored schema and another is therefore refused.
  std::vector<token> none;
  std::vector<bool> used;
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& db : tableMaps_) names.emplace_back(db, "");
  const std::string what = "BINLOG (row events of " + std::to_string(tableMaps_.size()) + " table map(s))";
  return judgeTargets(none, used, names, what);
}

Status binlogSchemaFilter::emptyTransaction(Writer& out) {
  return out.write("BEGIN" + delimiter_ + "\nCOMMIT" + delimiter_ + "\n");
}

Status binlogSchemaFilter::statementDone(std::string_view text, std::string_view withDelimiter, Writer& out) {
  const std::vector<token> t = tokenizeStatement(text, ansiQuotes_, noBackslashEscapes_);
  const bool wasInTransaction = inTransaction_;
  PLM_ASSIGN_OR_RETURN(verdict v, judge(t, 0, text));
  switch (v) {
    case verdict::pass:
    case verdict::keep:
      return out.write(withDelimiter);
    case verdict::drop:
      // Left out inside a transaction, the transaction still commits; on
      // its own, an empty transaction takes the GTID the decoder set for it.
      return wasInTransaction ? Status() : emptyTransaction(out);
    case verdict::skip:
      // A USE of another schema: it commits nothing, so no empty transaction takes its place.
      return Status();
  }
  return Status();
}

Result<binlogSchemaFilter::verdict> binlogSchemaFilter::judge(const std::vector<token>& t, size_t from,
                                                              std::string_view text) {
  std::vector<bool> used(t.size(), false);
  tokenCursor c{t, from, used};
  if (from >= t.size()) return verdict::pass;
  if (c.punct(from, '\\')) return verdict::pass;  // a client command such as \C
  const std::string w0 = c.word(from);
  const std::string w1 = c.word(from + 1);
  std::vector<std::pair<std::string, std::string>> names;
  auto take = [&]() -> Status {
    auto n = c.name();
    if (!n) return refuse("no object name where one belongs", text);
    names.push_back(std::move(*n));
    return Status();
  };
  auto takeList = [&]() -> Status {
    for (;;) {
      PLM_TRY(take());
      if (!c.punct(c.i, ',')) return Status();
      ++c.i;
    }
  };
  // Accounts, privileges, plugins and logs belong to the server as a whole and not to the restored
  // schema, so they are left out like another schema's changes.
  auto server = [&]() -> Result<verdict> { return verdict::drop; };

  if (w0 == "USE") {
    if (!c.isName(from + 1)) return refuse("USE without a database", text);
    // Recorded even when the USE itself is left out, because later unqualified names resolve
    // against it.
    defaultDb_ = t[from + 1].text;
    return defaultDb_ == schema_ ? verdict::keep : verdict::skip;
  }
  if (w0 == "SET") {
    if (w1 == "PASSWORD" || (w1 == "DEFAULT" && c.word(from + 2) == "ROLE")) return server();
    if (w1 == "STATEMENT") {
      c.i = from + 2;
      auto f = c.find({"FOR"});
      if (!f) return refuse("SET STATEMENT without FOR", text);
      return judge(t, *f + 1, text);
    }
    // Follows the session's sql_mode, since the scan and the tokenizer read quotes by it. A value
    // of 4 turns on ANSI_QUOTES, 1048580 (1048576 + 4) turns on both flags, and 0 clears both.
    for (size_t k = from; k + 2 < t.size(); ++k) {
      if (c.word(k) != "SQL_MODE" || !c.punct(k + 1, '=')) continue;
      if (auto bits = c.at(k + 2, token::Word) ? decimalU64(t[k + 2].text) : std::nullopt) {
        ansiQuotes_ = (*bits & kModeANSIQuotes) != 0;
        noBackslashEscapes_ = (*bits & kModeNoBackslashEscapes) != 0;
      } else if (c.at(k + 2, token::String)) {
        // The commas at both ends let whole names be searched for, so ANSI does not match inside
        // ANSI_QUOTES.
        const std::string modes = "," + ascii_upper(t[k + 2].text) + ",";
        ansiQuotes_ = modes.find(",ANSI_QUOTES,") != std::string::npos || modes.find(",ANSI,") != std::string::npos;
        noBackslashEscapes_ = modes.find(",NO_BACKSLASH_ESCAPES,") != std::string::npos;
      } else {
        return refuse("an sql_mode the replay cannot read", text);
      }
    }
    return verdict::pass;
  }
  if (w0 == "START" && w1 == "TRANSACTION") {
    // Transaction frames pass whatever they contain; the flag tells statementDone whether a
    // dropped statement needs an empty transaction in its place.
    inTransaction_ = true;
    return verdict::pass;
  }
  if (w0 == "BEGIN") {
    inTransaction_ = true;
    return verdict::pass;
  }
  if (w0 == "COMMIT" || (w0 == "ROLLBACK" && w1 != "TO")) {
    inTransaction_ = false;
    return verdict::pass;
  }
  if (w0 == "ROLLBACK" || w0 == "SAVEPOINT" || w0 == "RELEASE") return verdict::pass;
  if (w0 == "XA") {
    if (w1 == "START" || w1 == "BEGIN") inTransaction_ = true;
    if (w1 == "PREPARE" || w1 == "COMMIT" || w1 == "ROLLBACK") inTransaction_ = false;
    return verdict::pass;
  }
  for (std::string_view s : {"GRANT", "REVOKE", "FLUSH", "RESET", "PURGE", "INSTALL", "UNINSTALL"}) {
    if (w0 == s) return server();
  }

  if (w0 == "CREATE" || w0 == "ALTER" || w0 == "DROP") {
    c.i = from + 1;
    c.skip({"OR"});
    c.skip({"REPLACE"});
    auto k = c.find({"TABLE", "TABLES", "INDEX", "VIEW", "PROCEDURE", "FUNCTION", "TRIGGER", "EVENT", "PACKAGE",
                     "SEQUENCE", "DATABASE", "SCHEMA", "USER", "ROLE", "SERVER", "TABLESPACE", "LOGFILE", "INSTANCE"});
    // The object's kind comes among the first words (after definer,
    // algorithm and the like); a later match belongs to the body.
    if (!k || *k > from + 20) return refuse("a definition the replay cannot attribute to a schema", text);
    const std::string kind = c.word(*k);
    c.i = *k + 1;
    if (kind == "USER" || kind == "ROLE" || kind == "SERVER" || kind == "TABLESPACE" || kind == "LOGFILE" ||
        kind == "INSTANCE") {
      return server();
    }
    if (kind == "DATABASE" || kind == "SCHEMA") {
      c.skipIfExists();
      // ALTER DATABASE may omit the name. An unquoted option word here then means the default
      // database, entered as an empty name that judgeTargets resolves; a quoted `comment` is still
      // a name.
      static constexpr std::string_view kOptions[] = {"DEFAULT", "CHARACTER", "CHARSET", "COLLATE",
                                                      "COMMENT", "UPGRADE",   "READ"};
      bool named = c.at(c.i, token::Ident);
      if (c.at(c.i, token::Word)) {
        named = true;
        for (std::string_view o : kOptions) named = named && c.word() != o;
      }
      if (named) {
        used[c.i] = true;
        names.emplace_back(t[c.i].text, "");
      } else if (w0 != "ALTER") {
        return refuse("no database name where one belongs", text);
      } else {
        names.emplace_back("", "");
      }
    } else if (kind == "INDEX") {
      auto on = c.find({"ON"});
      if (!on) return refuse("an index statement without its table", text);
      c.i = *on + 1;
      PLM_TRY(take());
    } else if (kind == "TRIGGER") {
      c.skipIfExists();
      // A new trigger is judged by its own name and by its table; DROP TRIGGER names no table.
      PLM_TRY(take());
      if (w0 == "CREATE") {
        auto on = c.find({"ON"});
        if (!on) return refuse("a trigger without its table", text);
        c.i = *on + 1;
        PLM_TRY(take());
      }
    } else {
      if (kind == "FUNCTION" && c.find({"SONAME"})) return server();  // a loadable function: the server's
      c.skip({"BODY"});
      c.skipIfExists();
      if (w0 == "DROP" && (kind == "TABLE" || kind == "TABLES" || kind == "VIEW" || kind == "SEQUENCE")) {
        PLM_TRY(takeList());
      } else {
        PLM_TRY(take());
      }
      if (w0 == "ALTER" && (kind == "TABLE" || kind == "EVENT")) {
        // RENAME [TO|AS] moves the object, possibly into another schema.
        while (auto r = c.find({"RENAME"})) {
          // ALTER TABLE shop.a RENAME TO old.a collects shop and old, which is refused when shop
          // is being restored. Renames of columns, keys and the like stay inside the table and are
          // passed over. The cursor moves forward each round, so the loop ends.
          c.i = *r + 1;
          c.skip({"TO", "AS"});
          if (c.skip({"COLUMN", "INDEX", "KEY", "CONSTRAINT", "PARTITION"})) continue;
          PLM_TRY(take());
        }
      }
    }
  } else if (w0 == "RENAME") {
    if (w1 != "TABLE" && w1 != "TABLES") {
      if (w1 == "USER") return server();
      return refuse("a rename the replay cannot attribute to a schema", text);
    }
    c.i = from + 2;
    c.skipIfExists();
    for (;;) {
      PLM_TRY(take());
      // WAIT is followed by a number, which is stepped over with it.
      if (c.skip({"WAIT"})) ++c.i;
      c.skip({"NOWAIT"});
      if (!c.skip({"TO"})) return refuse("RENAME TABLE without TO", text);
      PLM_TRY(take());
      if (!c.punct(c.i, ',')) break;
      ++c.i;
    }
  } else if (w0 == "TRUNCATE") {
    c.i = from + 1;
    c.skip({"TABLE"});
    PLM_TRY(take());
  } else if (w0 == "OPTIMIZE" || w0 == "ANALYZE" || w0 == "REPAIR" || w0 == "CHECK") {
    c.i = from + 1;
    c.skip({"NO_WRITE_TO_BINLOG", "LOCAL"});
    if (!c.skip({"TABLE", "TABLES"})) return refuse("a maintenance statement without TABLE", text);
    PLM_TRY(takeList());
  } else if (w0 == "INSERT" || w0 == "REPLACE") {
    c.i = from + 1;
    c.skip({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"});
    c.skip({"INTO"});
    PLM_TRY(take());
  } else if (w0 == "UPDATE") {
    c.i = from + 1;
    c.skip({"LOW_PRIORITY", "IGNORE"});
    PLM_TRY(take());
    // Steps over one alias, with or without AS. If SET does not come next, this may be a join or a
    // table list, whose targets are not worked out here.
    if (c.skip({"AS"}) || (c.isName(c.i) && c.word() != "SET")) ++c.i;
    if (c.word() != "SET") return refuse("an update of several tables", text);
  } else if (w0 == "DELETE") {
    c.i = from + 1;
    c.skip({"LOW_PRIORITY", "QUICK", "IGNORE"});
    if (!c.skip({"FROM"})) return refuse("a delete from several tables", text);
    PLM_TRY(take());
    // The forms with several tables name what they change apart from what they read, so the first
    // name alone would not settle the schema.
    if (c.punct(c.i, ',') || c.find({"USING"})) return refuse("a delete from several tables", text);
  } else if (w0 == "LOAD") {
    c.i = from + 1;
    auto into = c.find({"INTO"});
    if (!into || c.word(*into + 1) != "TABLE") return refuse("LOAD without INTO TABLE", text);
    c.i = *into + 2;
    PLM_TRY(take());
  } else {
    // Neither guess would do for an unknown kind: passing it on might change another schema, and
    // dropping it might lose a change to this one.
    return refuse("a statement of a kind the replay cannot attribute to a schema", text);
  }
  return judgeTargets(t, used, names, text);
}

Result<binlogSchemaFilter::verdict> binlogSchemaFilter::judgeTargets(
    const std::vector<token>& t, const std::vector<bool>& used,
    const std::vector<std::pair<std::string, std::string>>& names, std::string_view text) {
  if (names.empty()) return refuse("no object named", text);
  bool mine = false;
  std::string foreign;
  for (const auto& [qualifier, object] : names) {
    const std::string& db = qualifier.empty() ? defaultDb_ : qualifier;
    if (db.empty()) {
      return refuse(strf("%q is named without a schema while the session has no default database", object), text);
    }
    if (db == schema_) {
      mine = true;
    } else if (ascii_lower(db) == ascii_lower(schema_)) {
      // Whether Shop and shop are one schema depends on the server's settings, so neither keeping
      // nor dropping the statement would be certain to be right.
      return refuse(strf("schema %q differs from the restored schema %q only in letter case", db, schema_), text);
    } else if (foreign.empty()) {
      foreign = db;
    }
  }
  if (mine && !foreign.empty()) {
    return refuse(strf("it changes the restored schema %q together with schema %q", schema_, foreign), text);
  }
  if (!mine) return verdict::drop;
  // With the restored schema as the default, unqualified names resolve to it anyway; row events
  // have no tokens to check.
  if (defaultDb_ == schema_ || t.empty()) return verdict::keep;

  // Kept while the session's default database is another schema, which
  // the replay's client does not have: a table the statement names without
  // a schema would be looked up in the restored schema instead.
  std::vector<bool> marks(t.size(), false);
  tokenCursor c{t, 0, marks};
  auto unqualified = [&](size_t k) { return c.isName(k) && !used[k] && !c.punct(k + 1, '.'); };
  for (size_t k = 0; k < t.size(); ++k) {
    if (used[k]) continue;
    const std::string w = c.word(k);
    if ((w == "DATABASE" || w == "SCHEMA") && c.punct(k + 1, '(')) {
      return refuse(strf("DATABASE() would not read the session's default database %q", defaultDb_), text);
    }
    // After these three words a list separated by commas may follow, so the inner loop walks on;
    // after the others one name is looked at.
    const bool tableList = w == "FROM" || w == "JOIN" || w == "USING";
    if (!tableList && w != "REFERENCES" && w != "LIKE" && w != "INTO" && w != "TABLE" && w != "UPDATE") continue;
    if (w == "UPDATE" && k > 0 && c.word(k - 1) == "KEY") continue;  // ON DUPLICATE KEY UPDATE column = ...
    for (size_t j = k + 1;;) {
      // LIKE may come before a function call, as in LIKE CONCAT(...), which names no table.
      if (unqualified(j) && !(w == "LIKE" && c.punct(j + 1, '('))) {
        return refuse(
            strf("%q is named without a schema while the session's default database is %q", t[j].text, defaultDb_),
            text);
      }
      if (!tableList || !c.isName(j)) break;
      // In FROM shop.a x, b the walk takes three tokens for shop.a and one for the alias x, passes
      // the comma and finds b without a schema.
      j += c.punct(j + 1, '.') ? 3 : 1;
      if (c.word(j) == "AS") ++j;
      if (c.isName(j) && !c.punct(j, ',')) {
        const std::string alias = c.word(j);
        if (alias != "WHERE" && alias != "JOIN" && alias != "ON" && alias != "USING") ++j;
      }
      if (!c.punct(j, ',')) break;
      ++j;
    }
  }
  return verdict::keep;
}

}  // namespace pellomar::agent::pitr
