#include "cmd/agent/verify/mysql_dump_splitter.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pellomar::agent::verify {

namespace {

// The first bytes of a statement that are kept: enough for a row
// statement's table name (64 characters, each up to four bytes, backquotes
// doubled) and the words after it.
constexpr size_t kHeadKept = 1024;
// The first bytes of a line comment that are kept: the closing comment.
constexpr size_t kCommentKept = 64;

// Whether each byte is one of `set`: a table lookup per byte keeps the
// scan near the speed of reading.
constexpr std::array<bool, 256> bytesOf(std::string_view set) {
  std::array<bool, 256> t{};
  for (unsigned char c : set) t[c] = true;
  return t;
}
// The bytes that end a run of plain text outside quotes and comments.
constexpr std::array<bool, 256> kSpecial = bytesOf(";'\"`#-/\n\\");
// The bytes that end a run inside a quoted text.
constexpr std::array<bool, 256> kSingleEnds = bytesOf("'\\");
constexpr std::array<bool, 256> kDoubleEnds = bytesOf("\"\\");
constexpr std::array<bool, 256> kBacktickEnds = bytesOf("`");

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` begins with `word` (ASCII letters in any case) followed by a blank,
// a line end, a quote or its end.
bool startsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(s[i]) != lower(word[i])) return false;
  }
  if (s.size() == word.size()) return true;
  const char next = s[word.size()];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '`' || next == '\'' || next == '"';
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// A backquoted name at the start of `s` (inner backquotes doubled); `s`
// moves past it.
bool takeBackquoted(std::string_view& s, std::string& name) {
  if (!s.starts_with('`')) return false;
  name.clear();
  size_t i = 1;
  for (;;) {
    const size_t q = s.find('`', i);
    if (q == std::string_view::npos) return false;
    name.append(s.substr(i, q - i));
    if (q + 1 < s.size() && s[q + 1] == '`') {
      name.push_back('`');
      i = q + 2;
      continue;
    }
    s.remove_prefix(q + 1);
    return true;
  }
}

// The table a row statement of the engine writes fills: "INSERT INTO
// `t` (...) VALUES" or "/*!40000 ALTER TABLE `t` DISABLE|ENABLE KEYS */".
std::optional<std::string> rowStatementTable(std::string_view head) {
  std::string table;
  if (head.starts_with("INSERT INTO `")) {
    head.remove_prefix(12);
    if (!takeBackquoted(head, table) || !(head.starts_with(" (") || head.starts_with(" VALUES"))) {
      return std::nullopt;
    }
    return table;
  }
  if (head.starts_with("/*!40000 ALTER TABLE `")) {
    head.remove_prefix(21);
    if (!takeBackquoted(head, table)) return std::nullopt;
    if (head != " DISABLE KEYS */" && head != " ENABLE KEYS */") return std::nullopt;
    return table;
  }
  return std::nullopt;
}

// A statement that selects or creates a database: the restore target is
// the session's database, and a serial replay keeps such a dump's own
// meaning.
bool databaseScope(std::string_view head) {
  if (startsWithWord(head, "USE")) return true;
  if (!startsWithWord(head, "CREATE")) return false;
  const std::string_view rest = skipBlanks(head.substr(6));
  return startsWithWord(rest, "DATABASE") || startsWithWord(rest, "SCHEMA");
}

// A statement that changes the session ("SET ...", or inside a version
// comment): the sessions after the pre-data would not have it.
bool sessionSetting(std::string_view head) {
  if (head.starts_with("/*!")) {
    head.remove_prefix(3);
    while (!head.empty() && head.front() >= '0' && head.front() <= '9') head.remove_prefix(1);
    head = skipBlanks(head);
  }
  return startsWithWord(head, "SET");
}

}  // namespace

std::optional<std::string> nativeMySQLDumpPreamble(std::string_view head) {
  const size_t maker = head.substr(0, kNativeMySQLPreambleLimit).find(kNativeMySQLDumpMaker);
  if (maker == std::string_view::npos || maker == 0) return std::nullopt;
  // Each line with its line feed; the maker's line opens with a blank one.
  const std::string_view settings = head.substr(0, maker);
  for (size_t pos = 0; pos < settings.size();) {
    const size_t lf = settings.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = settings.substr(pos, lf - pos);
    if (!line.starts_with("/*!") || !line.ends_with(" */;") || line.find(';') != line.size() - 1) {
      return std::nullopt;
    }
    pos = lf + 1;
  }
  return std::string(settings);
}

bool mysqlNativeDumpSplitter::checkOpening(bool end) {
  auto preamble = nativeMySQLDumpPreamble(buf_);
  if (!preamble && buf_.size() < kNativeMySQLPreambleLimit && !end) return false;
  headChecked_ = true;
  if (!preamble) {
    refuse();  // a dump of another maker
    return false;
  }
  layout_.preamble = std::move(*preamble);
  return true;
}

bool mysqlNativeDumpSplitter::clientCommandAhead() const {
  return inStatement_ && (head_.starts_with('\\') || startsWithWord(head_, "DELIMITER"));
}

void mysqlNativeDumpSplitter::statementEnd(int64_t end) {
  if (clientCommandAhead() || databaseScope(head_)) refuse();
  // The opening settings start every session; a later one would reach
  // only the first.
  if (end > static_cast<int64_t>(layout_.preamble.size()) && sessionSetting(head_)) refuse();
  if (auto table = rowStatementTable(head_)) {
    if (!inRows_) {
      inRows_ = true;
      layout_.preData = lastEnd_;
    }
    if (layout_.tables.empty() || layout_.tables.back().table != *table) {
      for (const auto& t : layout_.tables) {
        if (t.table == *table) refuse();  // its rows are not side by side
      }
      layout_.tables.push_back({*table, lastEnd_, end});
    } else {
      layout_.tables.back().end = end;
    }
  } else if (inRows_) {
    refuse();  // something other than rows before the closing comment
  }
  lastEnd_ = end;
  inStatement_ = false;
  head_.clear();
}

void mysqlNativeDumpSplitter::lex(bool end) {
  if (!headChecked_ && !checkOpening(end)) return;
  const std::string_view b = buf_;
  const size_t n = b.size();
  size_t i = 0;
  // Needs `k` bytes from i on to decide; false: wait for more input.
  const auto have = [&](size_t k) { return end || i + k <= n; };
  const auto keepHead = [&](std::string_view bytes) {
    if (head_.size() < kHeadKept) head_.append(bytes.substr(0, kHeadKept - head_.size()));
  };
  bool waiting = false;  // for bytes that decide what the next ones are
  while (i < n && !waiting && !done_ && !refused_) {
    switch (state_) {
      case st::normal: {
        size_t j = i;
        while (j < n && !kSpecial[static_cast<unsigned char>(b[j])]) ++j;
        if (j > i) {
          const std::string_view run = b.substr(i, j - i);
          if (!inStatement_) {
            const size_t lead = run.find_first_not_of(" \t\r");
            if (lead != std::string_view::npos) {
              inStatement_ = true;
              keepHead(run.substr(lead));
            }
          } else {
            keepHead(run);
          }
          atLineStart_ = false;
          i = j;
          continue;
        }
        const char c = b[i];
        if (c == '\n') {
          if (clientCommandAhead()) refuse();
          if (inStatement_) keepHead("\n");
          atLineStart_ = true;
          ++i;
          continue;
        }
        if (c == ';') {
          statementEnd(base_ + static_cast<int64_t>(i) + 1);
          atLineStart_ = false;
          ++i;
          continue;
        }
        if (c == '-' || c == '/') {
          if (!have(3)) {
            waiting = true;
            continue;
          }
          const char c1 = i + 1 < n ? b[i + 1] : 0;
          const char c2 = i + 2 < n ? b[i + 2] : 0;
          // "--" opens a comment before a blank or a line's end, as the
          // client reads it; "a--1" is an expression.
          if (c == '-' && c1 == '-' && (c2 == 0 || std::strchr(" \t\n\r\v\f", c2) != nullptr)) {
            state_ = st::lineComment;
            commentAtLineStart_ = atLineStart_ && !inStatement_;
            comment_.clear();
            continue;  // the comment keeps its own "--"
          }
          if (c == '/' && c1 == '*' && c2 != '!' && !(c2 == 'M' && i + 3 < n && b[i + 3] == '!')) {
            if (!have(4)) {
              waiting = true;
              continue;
            }
            state_ = st::blockComment;
            i += 2;
            continue;
          }
        }
        if (c == '#') {
          state_ = st::lineComment;
          commentAtLineStart_ = false;
          comment_.clear();
          continue;
        }
        if (c == '\'' || c == '"' || c == '`') state_ = c == '\'' ? st::single : c == '"' ? st::dbl : st::backtick;
        inStatement_ = true;
        atLineStart_ = false;
        keepHead(b.substr(i, 1));
        ++i;
        continue;
      }
      case st::single:
      case st::dbl:
      case st::backtick: {
        // Backslashes escape in strings (the dump's sql_mode keeps them),
        // not in names; a doubled quote is one in both.
        const char quote = state_ == st::single ? '\'' : state_ == st::dbl ? '"' : '`';
        const std::array<bool, 256>& ends = state_ == st::single ? kSingleEnds
                                            : state_ == st::dbl  ? kDoubleEnds
                                                                 : kBacktickEnds;
        size_t stop = i;
        while (stop < n && !ends[static_cast<unsigned char>(b[stop])]) ++stop;
        keepHead(b.substr(i, stop - i));
        i = stop;
        if (i >= n) continue;
        if (!have(2)) {
          waiting = true;
          continue;
        }
        if (b[i] == '\\' || (i + 1 < n && b[i + 1] == quote)) {
          keepHead(b.substr(i, std::min<size_t>(2, n - i)));
          i += 2;
          continue;
        }
        keepHead(b.substr(i, 1));
        state_ = st::normal;
        ++i;
        continue;
      }
      case st::lineComment: {
        const size_t j = b.find('\n', i);
        const size_t stop = j == std::string_view::npos ? n : j;
        if (commentAtLineStart_ && comment_.size() <= kCommentKept) {
          comment_.append(b.substr(i, std::min(stop - i, kCommentKept + 1 - comment_.size())));
        }
        i = stop;
        if (i >= n) continue;
        std::string_view text = comment_;
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (commentAtLineStart_ && inRows_ && text == kMySQLDumpTableDataEnd) {
          done_ = true;
          layout_.postData = lastEnd_;
        }
        state_ = st::normal;
        atLineStart_ = true;
        ++i;
        continue;
      }
      case st::blockComment: {
        const size_t j = b.find("*/", i);
        if (j == std::string_view::npos) {
          // A "*" at the end may open the closer.
          i = end || b[n - 1] != '*' ? n : n - 1;
          waiting = i < n;
          continue;
        }
        i = j + 2;
        state_ = st::normal;
        continue;
      }
    }
  }
  if (done_ || refused_) i = n;
  buf_.erase(0, i);
  base_ += static_cast<int64_t>(i);
}

void mysqlNativeDumpSplitter::process(std::string_view in) {
  size_ += static_cast<int64_t>(in.size());
  if (done_ || refused_) return;
  buf_.append(in);
  lex(false);
}

std::optional<mysqlDumpLayout> mysqlNativeDumpSplitter::finish() {
  if (!done_ && !refused_) lex(true);
  if (!done_ || refused_ || layout_.tables.empty()) return std::nullopt;
  layout_.size = size_;
  return layout_;
}

Result<std::optional<mysqlDumpLayout>> scanNativeMySQLDump(Reader& sql, Writer* copy) {
  mysqlNativeDumpSplitter splitter;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    PLM_ASSIGN_OR_RETURN(size_t n, sql.read(buf.data(), buf.size()));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    splitter.process(piece);
    if (copy != nullptr) PLM_TRY(copy->write(piece));
  }
  return splitter.finish();
}

}  // namespace pellomar::agent::verify
