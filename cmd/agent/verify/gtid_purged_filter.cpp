/*
 * Passes a SQL dump through in pieces and replaces at most one statement, one that sets
 * @@GLOBAL.GTID_PURGED to a single quoted GTID set, with a fixed text. process() collects input in
 * held_ and drain() works it off by mode_: a line start is matched against the statement's head, a
 * match is scanned to its ";", and other lines are copied. Once a statement is replaced, or a line
 * ends past kGTIDArmedLimit, the filter is disarmed and copies what follows. finish() has to come
 * last, as it writes what was still held back.
 */
#include "cmd/agent/verify/gtid_purged_filter.hpp"

#include <cctype>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::agent::verify {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `word` at `b[i]` in any letter case (ASCII).
bool foldedAt(std::string_view b, size_t i, std::string_view word) {
  // `i` must not be past the end of `b`, or the unsigned difference wraps; `word` must be given in
  // upper case, since only `b` is folded.
  if (b.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(b[i + k])) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// Empty parts are kept ("1-" gives "1" and an empty one), which lets the checks below turn down
// stray separators. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Returns the offset just past the "=", or 0 for no match: "SET @@GLOBAL.GTID_PURGED=" gives 3 + 1
// + 20 + 1 = 25. The opener of a versioned comment, with its digits and blanks, may come before
// SET.
size_t matchGTIDPurgedHead(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && blank(b[i])) ++i;
  if (i < b.size() && b[i] == '/') {
    if (b.size() - i < 3 || b[i + 1] != '*' || b[i + 2] != '!') return 0;
    i += 3;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
    while (i < b.size() && blank(b[i])) ++i;
  }
  if (!foldedAt(b, i, "SET")) return 0;
  i += 3;
  if (i >= b.size() || !blank(b[i])) return 0;
  while (i < b.size() && blank(b[i])) ++i;
  if (!foldedAt(b, i, "@@GLOBAL.GTID_PURGED")) return 0;
  i += 20;
  while (i < b.size() && blank(b[i])) ++i;
  if (i >= b.size() || b[i] != '=') return 0;
  return i + 1;
}

std::string stripGTIDWhitespace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool isMySQLGTIDUUID(std::string_view s) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  const auto parts = split(s, '-');
  if (parts.size() != 5) return false;
  for (size_t g = 0; g < 5; ++g) {
    if (parts[g].size() != kGroups[g]) return false;
    for (char c : parts[g]) {
      if (!hex(c)) return false;
    }
  }
  return true;
}

bool isMySQLGTIDInterval(std::string_view s) {
  const auto parts = split(s, '-');
  if (parts.size() > 2) return false;
  for (auto p : parts) {
    if (!digits(p)) return false;
  }
  return true;
}

// Takes comma-separated members, each a UUID followed by one or more intervals: "uuid:1-5:7"
// splits into the UUID, "1-5" and "7". An empty literal also passes, but an empty member, as after
// a trailing comma, does not.
bool looksLikeMySQLGTIDPurgedLiteral(std::string_view literal) {
  const std::string s = stripGTIDWhitespace(literal);
  if (s.empty()) return true;
  for (auto member : split(s, ',')) {
    const auto parts = split(member, ':');
    if (parts.size() < 2 || !isMySQLGTIDUUID(parts[0])) return false;
    for (size_t k = 1; k < parts.size(); ++k) {
      if (!isMySQLGTIDInterval(parts[k])) return false;
    }
  }
  return true;
}

// Until a result is decided, `b` must begin at the same byte on every call, because stmt_ holds
// offsets into it. drain() sees to this by leaving an undecided statement at the front of held_,
// whose storage may move in between.
mysqlDumpGTIDPurgedFilter::scan mysqlDumpGTIDPurgedFilter::consumeGTIDPurgedStatement(std::string_view b, bool end) {
  // The scan goes on where the last call stopped (it keeps its state in
  // stmt_), so a statement that arrives in small pieces costs one pass.
  using st = statementScan::st;
  auto& state = stmt_.state;
  auto& escape = stmt_.escape;
  auto& otherQuoting = stmt_.otherQuoting;
  auto& literals = stmt_.literals;
  auto& literalStart = stmt_.literalStart;
  auto& prev = stmt_.prev;
  const size_t limit = b.size() < kGTIDStatementLimit ? b.size() : kGTIDStatementLimit;
  for (size_t i = stmt_.pos; i < limit; ++i) {
    const char c = b[i];
    stmt_.pos = i + 1;
    switch (state) {
      case st::normal:
        if (c == '\'') {
          state = st::single;
          literalStart = i + 1;
        } else if (c == '"') {
          state = st::dbl;
          otherQuoting = true;
        } else if (c == '`') {
          state = st::backtick;
          otherQuoting = true;
        } else if (c == '*' && prev == '/') {
          // What stands in a comment is skipped, so a quote there opens no literal and a ";" there
          // does not end the statement.
          state = st::blockComment;
        } else if ((c == '-' && prev == '-') || c == '#') {
          state = st::lineComment;
        } else if (c == ';') {
          // Exactly one single-quoted literal is required. A doubled quote, as in 'a''b', counts
          // as two literals, and a double-quoted or backquoted part sets otherQuoting; either way
          // the statement is kept.
          const bool remove = literals == 1 && !otherQuoting &&
                              looksLikeMySQLGTIDPurgedLiteral(b.substr(stmt_.literalAt, stmt_.literalLength));
          stmt_ = statementScan{};
          return scan{true, i + 1, remove};
        }
        break;
      case st::lineComment:
        if (c == '\n') state = st::normal;
        break;
      case st::blockComment:
        if (c == '/' && prev == '*') state = st::normal;
        break;
      case st::single:
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '\'') {
          stmt_.literalAt = literalStart;
          stmt_.literalLength = i - literalStart;
          ++literals;
          state = st::normal;
        }
        break;
      case st::dbl:
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          state = st::normal;
        }
        break;
      case st::backtick:
        if (c == '`') state = st::normal;
        break;
    }
    prev = c;
  }
  // No ";" within what is there: judged once the bound or the end is
  // reached, and then passed as it stands.
  if (limit == kGTIDStatementLimit || end) {
    stmt_ = statementScan{};
    return scan{true, limit, false};
  }
  return scan{};
}

Status mysqlDumpGTIDPurgedFilter::drain(Writer& out, bool end) {
  // held_ is cut once at the end, so a piece of many short lines costs one
  // move, not one per line.
  size_t pos = 0;
  auto done = [&](Status st) {
    held_.erase(0, pos);
    return st;
  };
  for (;;) {
    std::string_view rest = std::string_view(held_).substr(pos);
    // The line feed after the replaced statement may arrive only with a later piece, so the flag
    // stays set until there is a byte to look at.
    if (dropLineFeed_ && !rest.empty()) {
      if (rest.front() == '\n') {
        ++pos;
        rest.remove_prefix(1);
      }
      dropLineFeed_ = false;
    }
    if (rest.empty()) return done(Status());
    switch (mode_) {
      case mode::disarmed: {
        pos = held_.size();
        return done(out.write(rest));
      }
      case mode::lineStart: {
        // A head may be split between two pieces, so a line start waits for the full lookahead; at
        // the end of the input a shorter rest is judged as it is.
        if (rest.size() < kGTIDHeadLookahead && !end) return done(Status());
        mode_ = matchGTIDPurgedHead(rest.substr(0, kGTIDHeadLookahead)) > 0 ? mode::statement : mode::inLine;
        break;
      }
      case mode::statement: {
        const scan s = consumeGTIDPurgedStatement(rest, end);
        if (!s.decided) return done(Status());
        if (s.remove) {
          if (auto st = out.write(kGTIDPurgedReplacement); !st.ok()) return done(st);
          stripped_ = true;
          dropLineFeed_ = true;
          mode_ = mode::disarmed;
        } else {
          if (auto st = out.write(rest.substr(0, s.length)); !st.ok()) return done(st);
          scanned_ += s.length;
          mode_ = rest[s.length - 1] == '\n' ? mode::lineStart : mode::inLine;
        }
        pos += s.length;
        break;
      }
      case mode::inLine: {
        const size_t lf = rest.find('\n');
        const size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        if (auto st = out.write(rest.substr(0, n)); !st.ok()) return done(st);
        pos += n;
        scanned_ += n;
        // The limit is tested only where a line ends, so the line that crosses it is still copied
        // by this mode.
        if (lf != std::string_view::npos) mode_ = scanned_ > kGTIDArmedLimit ? mode::disarmed : mode::lineStart;
        break;
      }
    }
  }
}

Status mysqlDumpGTIDPurgedFilter::process(std::string_view in, Writer& out) {
  if (finished_) return Error(platform::io::ErrFilterFinished);
  // With dropLineFeed_ still set the piece has to go through drain(), or the line feed after the
  // replaced statement would be written.
  if (mode_ == mode::disarmed && held_.empty() && !dropLineFeed_) return out.write(in);
  if (mode_ == mode::inLine && held_.empty()) {
    // The rest of a line passes without being held.
    const size_t lf = in.find('\n');
    const size_t n = lf == std::string_view::npos ? in.size() : lf + 1;
    PLM_TRY(out.write(in.substr(0, n)));
    scanned_ += n;
    if (lf == std::string_view::npos) return Status();
    mode_ = scanned_ > kGTIDArmedLimit ? mode::disarmed : mode::lineStart;
    in.remove_prefix(n);
    if (in.empty()) return Status();
  }
  held_.append(in);
  return drain(out, false);
}

Status mysqlDumpGTIDPurgedFilter::finish(Writer& out) {
  if (finished_) return Status();
  // Set before draining, so a second call writes nothing even when this one fails. Passing true
  // makes drain() decide on a short line start or an unended statement instead of waiting for
  // more.
  finished_ = true;
  return drain(out, true);
}

}  // namespace pellomar::agent::verify
