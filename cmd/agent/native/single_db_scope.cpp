#include "cmd/agent/native/single_db_scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmd/agent/backup/dump_file.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::native {

namespace {

// Output is handed on once this much has gathered.
constexpr size_t kOutputBlock = size_t{64} << 10;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The scan's statement text: blanks collapsed, at most kScopeStatementKept
// bytes kept.
class statementText {
 public:
  void blank() {
    if (!s_.empty() && s_.back() != ' ' && s_.size() < kScopeStatementKept) s_.push_back(' ');
  }
  void byte(char c) {
    if (s_.size() < kScopeStatementKept) s_.push_back(c);
  }
  void bytes(std::string_view run) {
    if (s_.size() < kScopeStatementKept) s_.append(run.substr(0, kScopeStatementKept - s_.size()));
  }
  bool empty() const { return s_.empty(); }
  const std::string& str() const { return s_; }
  void clear() { s_.clear(); }

 private:
  std::string s_;
};

std::optional<scopeStatement> judge(const statementText& text) {
  auto kind = mysqlDumpDatabaseScopeKind(text.str());
  if (!kind) return std::nullopt;
  return scopeStatement{std::move(*kind), std::string(platform::text::trim_space(text.str()))};
}

Error errnoError(std::string_view op, const std::string& path) {
  return Error(strf("%s %s: %s", op, path, platform::base::errno_text(errno)));
}

}  // namespace

bool mysqlNativeDumpDatabaseLineFor(std::string_view line, std::string_view databaseName) {
  const std::string_view trimmed = platform::text::trim_space(line);
  std::string_view use = trimmed;
  if (!use.empty() && use.back() == ';') use.remove_suffix(1);
  std::string quoted = "USE `";
  for (char c : databaseName) {
    quoted.push_back(c);
    if (c == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  if (equalFold(use, quoted)) return true;

  auto rest = rowcount::mysqlDumpCutKeywords(trimmed, {"CREATE", "DATABASE"});
  if (!rest) return false;
  std::string_view name = *rest;
  if (auto after = rowcount::mysqlDumpCutKeywords(name, {"IF", "NOT", "EXISTS"})) name = *after;
  auto id = rowcount::mysqlDumpLeadingIdent(name);
  return id && id->name == databaseName;
}

// --- the rewrite -----------------------------------------------------------

Status mysqlSingleDatabaseFilter::emit(std::string_view bytes, Writer& out) {
  out_.append(bytes);
  return out_.size() >= kOutputBlock ? flush(out) : Status();
}

Status mysqlSingleDatabaseFilter::flush(Writer& out) {
  if (out_.empty()) return Status();
  Status st = out.write(out_);
  out_.clear();
  if (!st.ok()) err_ = st.error();
  return st;
}

// A carriage return that ends a piece is held back until it is known
// whether a line feed follows it (then it goes, as on every other line).
Status mysqlSingleDatabaseFilter::emitPassing(std::string_view piece, Writer& out) {
  if (piece.empty()) return Status();
  if (heldCR_) PLM_TRY(emit("\r", out));
  heldCR_ = piece.back() == '\r';
  if (heldCR_) piece.remove_suffix(1);
  return emit(piece, out);
}

Status mysqlSingleDatabaseFilter::endLine(Writer& out) {
  if (passing_) {
    passing_ = false;
    heldCR_ = false;
    return emit("\n", out);
  }
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Status st;
  if (!mysqlNativeDumpDatabaseLineFor(line, databaseName_)) {
    st = emit(line, out);
    if (st.ok()) st = emit("\n", out);
  }
  line_.clear();
  return st;
}

Status mysqlSingleDatabaseFilter::process(std::string_view in, Writer& out) {
  if (err_) return *err_;
  if (finished_) return Error("single-database rewrite: write after finish");
  while (!in.empty()) {
    const void* nl = std::memchr(in.data(), '\n', in.size());
    const size_t end = nl != nullptr ? static_cast<const char*>(nl) - in.data() : in.size();
    std::string_view piece = in.substr(0, end);
    in.remove_prefix(nl != nullptr ? end + 1 : end);

    if (!passing_) {
      const size_t room = kScopeLineJudged + 1 - line_.size();
      if (piece.size() < room) {
        line_.append(piece);
        piece = {};
      } else {
        // Too long for a line the engine writes for a database's scope:
        // what is held goes out, and the rest of the line follows as it
        // comes.
        line_.append(piece.substr(0, room));
        piece.remove_prefix(room);
        passing_ = true;
        const std::string held = std::move(line_);
        line_.clear();
        PLM_TRY(emitPassing(held, out));
      }
    }
    if (passing_) PLM_TRY(emitPassing(piece, out));
    if (nl != nullptr) PLM_TRY(endLine(out));
  }
  return Status();
}

Status mysqlSingleDatabaseFilter::finish(Writer& out) {
  if (err_) return *err_;
  if (finished_) return Status();
  finished_ = true;
  // A last line without a line feed gets one; a carriage return at the
  // very end goes like one before a line feed.
  if (passing_ || !line_.empty()) PLM_TRY(endLine(out));
  return flush(out);
}

Status rewriteMySQLNativeSingleDatabaseDump(const std::string& path, std::string_view databaseName) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", path);
  platform::io::FdReader src(in, path, platform::io::FdMode::kOwn);
  const std::string tmp = path + ".single-db.tmp";
  auto fd = backup::createDumpFile(tmp);
  if (!fd.ok()) return fd.error();
  platform::io::FdWriter dst(*fd, tmp, platform::io::FdMode::kOwn);

  Status st;
  {
    platform::io::FilterWriter rewrite(std::make_unique<mysqlSingleDatabaseFilter>(std::string(databaseName)), dst);
    auto copied = platform::io::copy(src, rewrite, kDumpScanBuffer);
    st = copied.ok() ? rewrite.close() : Status(copied.error());
  }
  if (st.ok()) st = dst.close();
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = errnoError("rename", tmp);
  if (!st.ok()) {
    (void)dst.close();
    (void)::unlink(tmp.c_str());
  }
  return st;
}

// --- the check -------------------------------------------------------------

bool dumpByteScanner::fill(size_t n) {
  if (err_) return false;
  auto have = src_.fill(n);
  if (!have.ok()) {
    err_ = have.error();
    return false;
  }
  return src_.window().size() >= std::min(n, src_.capacity());
}

bool dumpByteScanner::matchFold(std::string_view text) {
  if (src_.window().size() < text.size()) fill(text.size());
  const std::string_view w = src_.window();
  return w.size() >= text.size() && equalFold(w.substr(0, text.size()), text);
}

bool dumpByteScanner::matchExact(std::string_view text) {
  if (src_.window().size() < text.size()) fill(text.size());
  const std::string_view w = src_.window();
  return w.size() >= text.size() && w.substr(0, text.size()) == text;
}

std::string dumpByteScanner::readLine() {
  std::string line;
  for (;;) {
    if (src_.window().empty() && !fill(1)) return line;
    const std::string_view w = src_.window();
    const void* nl = std::memchr(w.data(), '\n', w.size());
    const size_t take = nl != nullptr ? static_cast<const char*>(nl) - w.data() : w.size();
    if (line.size() < kScopeDelimiterMax) line.append(w.substr(0, std::min(take, kScopeDelimiterMax - line.size())));
    src_.consume(nl != nullptr ? take + 1 : take);
    if (nl != nullptr) return line;
  }
}

// Both skips look for their stop bytes in the buffered window and pass
// over what lies between at once: quoted text is most of a dump.
void dumpByteScanner::skipBlockComment() {
  for (;;) {
    if (src_.window().empty() && !fill(1)) return;
    const std::string_view w = src_.window();
    const void* star = std::memchr(w.data(), '*', w.size());
    if (star == nullptr) {
      src_.consume(w.size());
      continue;
    }
    src_.consume(static_cast<const char*>(star) - w.data() + 1);
    if (peek(0) == '/') {
      consume(1);
      return;
    }
  }
}

void dumpByteScanner::skipQuoted(char quote) {
  const bool escapes = quote != '`';
  for (;;) {
    if (src_.window().empty() && !fill(1)) return;
    const std::string_view w = src_.window();
    size_t i = 0;
    while (i < w.size() && w[i] != quote && !(escapes && w[i] == '\\')) ++i;
    src_.consume(i);
    if (i == w.size()) continue;
    if (*next() == '\\') {
      (void)next();
    } else if (peek(0) == quote) {
      consume(1);
    } else {
      return;
    }
  }
}

std::optional<std::string_view> mysqlDumpStatementKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size() || !equalFold(text.substr(0, keyword.size()), keyword)) return std::nullopt;
  std::string_view rest = text.substr(keyword.size());
  if (!rest.empty()) {
    const char c = rest[0];
    if (c != ' ' && c != '\t' && c != '"' && c != '\'' && c != '`') return std::nullopt;
  }
  while (!rest.empty() && isBlankOrTab(rest[0])) rest.remove_prefix(1);
  return rest;
}

std::optional<std::string> mysqlDumpDatabaseScopeKind(std::string_view statement) {
  const std::string_view text = platform::text::trim_space(statement);
  if (text.empty()) return std::nullopt;
  if (mysqlDumpStatementKeyword(text, "USE")) return "USE";
  auto rest = mysqlDumpStatementKeyword(text, "CREATE");
  if (!rest) return std::nullopt;
  if (mysqlDumpStatementKeyword(*rest, "DATABASE")) return "CREATE DATABASE";
  if (mysqlDumpStatementKeyword(*rest, "SCHEMA")) return "CREATE SCHEMA";
  return std::nullopt;
}

namespace {

// The bytes that may begin something other than plain statement text
// (line ends, blanks, comments, quotes, a DELIMITER line, the delimiter);
// runs of the others are taken at once.
std::array<bool, 256> specialBytes(std::string_view delimiter) {
  std::array<bool, 256> special{};
  for (unsigned char c : std::string_view("\n \t\r-#/*'\"`dD")) special[c] = true;
  special[static_cast<unsigned char>(delimiter[0])] = true;
  return special;
}

}  // namespace

Result<std::optional<scopeStatement>> findMySQLDumpDatabaseScopeStatement(Reader& dump) {
  dumpByteScanner s(dump);
  statementText text;
  std::string delimiter = ";";
  std::array<bool, 256> special = specialBytes(delimiter);
  bool inConditional = false;
  bool atLineStart = true;
  while (auto next = s.next()) {
    const char c = *next;
    if (c == '\n') {
      text.blank();
      atLineStart = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      text.blank();
      continue;
    }
    if (c == '-' && s.peek(0) == '-') {
      const char after = s.peek(1);
      if (after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == 0) {
        (void)s.readLine();
        text.blank();
        atLineStart = true;
        continue;
      }
    }
    if (c == '#') {
      (void)s.readLine();
      text.blank();
      atLineStart = true;
      continue;
    }
    if (c == '/' && s.peek(0) == '*') {
      s.consume(1);
      if (s.peek(0) == '!') {
        s.consume(1);
        while (s.peek(0) >= '0' && s.peek(0) <= '9') s.consume(1);
        inConditional = true;
      } else {
        s.skipBlockComment();
      }
      text.blank();
      atLineStart = false;
      continue;
    }
    if (c == '*' && inConditional && s.peek(0) == '/') {
      s.consume(1);
      text.blank();
      inConditional = false;
      atLineStart = false;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      s.skipQuoted(c);
      text.byte(c);
      atLineStart = false;
      continue;
    }
    if (atLineStart && text.empty() && (c == 'd' || c == 'D') && s.matchFold("ELIMITER") && isBlankOrTab(s.peek(8))) {
      s.consume(8);
      const std::string line = s.readLine();
      const std::string_view set = platform::text::trim_space(line);
      if (!set.empty()) {
        delimiter.assign(set);
        special = specialBytes(delimiter);
      }
      atLineStart = true;
      continue;
    }
    if (c == delimiter[0] && s.matchExact(std::string_view(delimiter).substr(1))) {
      s.consume(delimiter.size() - 1);
      if (auto found = judge(text)) return found;
      text.clear();
      atLineStart = false;
      continue;
    }
    text.byte(c);
    atLineStart = false;
    const std::string_view w = s.window();
    size_t run = 0;
    while (run < w.size() && !special[static_cast<unsigned char>(w[run])]) ++run;
    text.bytes(w.substr(0, run));
    s.consume(run);
  }
  if (s.err()) return *s.err();
  return judge(text);
}

Status assertMySQLNativeDumpSingleDatabase(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path);
  platform::io::FdReader dump(fd, path, platform::io::FdMode::kOwn);
  PLM_ASSIGN_OR_RETURN(auto found, findMySQLDumpDatabaseScopeStatement(dump));
  if (!found) return Status();
  return errorf("%w: %s: %s", Error(errNativeMySQLDumpDatabaseScope), found->kind, found->text);
}

}  // namespace pellomar::agent::native
