#include "cmd/agent/verify/psql_script_filter.hpp"

#include <algorithm>
#include <cctype>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::agent::verify {

namespace {

// A decision never waits for more than this many bytes.
constexpr size_t kLookaheadLimit = 4096;

bool identChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool tagStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) || c == '_' || u >= 0x80;
}

bool tagChar(char c) { return tagStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool keyLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (std::string_view cmd : {"\\restrict ", "\\unrestrict "}) {
    if (!line.starts_with(cmd)) continue;
    const std::string_view key = line.substr(cmd.size());
    if (key.empty()) return false;
    for (char c : key) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

// What a dollar sign at b[i] opens: the tag's length and true, or false
// when no dollar quote begins there; nullopt when the bytes end first.
std::optional<std::pair<bool, size_t>> dollarQuoteAt(std::string_view b, size_t i, bool end) {
  size_t j = i + 1;
  while (j < b.size() && (j == i + 1 ? tagStart(b[j]) : tagChar(b[j]))) ++j;
  if (j < b.size()) {
    if (b[j] == '$') return std::make_pair(true, j - i - 1);
    return std::make_pair(false, size_t{0});
  }
  if (end) return std::make_pair(false, size_t{0});
  return std::nullopt;
}

}  // namespace

Status psqlScriptFilter::refuse(const char* what) {
  err_ = errorf("%w: %s at line %d", Error(ErrPsqlMetaCommand), what, line_);
  return *err_;
}

void psqlScriptFilter::endWord() {
  if (cur_.empty()) return;
  if (first_.empty()) first_ = cur_;
  if (last_ == "FROM" && cur_ == "STDIN") fromStdin_ = true;
  last_ = std::move(cur_);
  cur_.clear();
}

void psqlScriptFilter::word(char c) {
  if (cur_.size() < 16) cur_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
}

Status psqlScriptFilter::run(std::string_view b, bool end, size_t& used) {
  size_t i = used;
  // Marks b[from, to) as taken; a line feed among them moves to the next
  // line.
  auto take = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) {
      const char c = b[i + k];
      if (c == '\n') {
        ++line_;
        lineStart_ = true;
      } else {
        lineStart_ = false;
      }
      prev_ = c;
    }
    i += n;
  };
  // Whether b[i + k] exists; false with `wait` set when more input could
  // still bring it.
  bool wait = false;
  auto has = [&](size_t k) {
    if (i + k < b.size()) return true;
    if (!end) wait = true;
    return false;
  };
  while (i < b.size() && !wait) {
    const char c = b[i];
    switch (state_) {
      case st::copyData: {
        const size_t lf = b.find('\n', i);
        if (lineStart_ && c == '\\') {
          // "\." alone on its line ends the data; three bytes, or a line
          // feed before them, decide.
          if (lf == std::string_view::npos && !end && b.size() - i < 4) {
            wait = true;
            break;
          }
          const std::string_view text = b.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i);
          if (text == "\\." || text == "\\.\r") {
            take((lf == std::string_view::npos ? b.size() : lf + 1) - i);
            state_ = st::normal;
            stmtEnd_ = base_ + static_cast<int64_t>(i);
            if (observer_) observer_(copyStart_, stmtEnd_);
            break;
          }
        }
        // A row's line holds no line feed but its last byte: taken whole,
        // without looking at each byte (rows are most of a dump).
        if (lf == std::string_view::npos) {
          prev_ = b.back();
          lineStart_ = false;
          i = b.size();
        } else {
          ++line_;
          lineStart_ = true;
          prev_ = '\n';
          i = lf + 1;
        }
        break;
      }
      case st::lineComment: {
        const size_t lf = b.find('\n', i);
        if (lf == std::string_view::npos) {
          take(b.size() - i);
        } else {
          take(lf - i);
          state_ = st::normal;
        }
        break;
      }
      case st::blockComment: {
        if ((c == '/' || c == '*') && !has(1)) {
          if (wait) break;
          take(1);
          break;
        }
        if (c == '/' && b[i + 1] == '*') {
          ++depth_;
          take(2);
        } else if (c == '*' && b[i + 1] == '/') {
          take(2);
          if (--depth_ == 0) state_ = st::normal;
        } else {
          take(1);
        }
        break;
      }
      case st::single: {
        if (c == '\\') {
          backslashes_ = !backslashes_;
          take(1);
          break;
        }
        if (c != '\'') {
          backslashes_ = false;
          take(1);
          break;
        }
        if (backslashes_) return refuse("backslash before the closing quote of a string");
        if (!has(1)) {
          if (wait) break;
          take(1);
          state_ = st::normal;
          break;
        }
        if (b[i + 1] == '\'') {
          take(2);
        } else {
          take(1);
          state_ = st::normal;
        }
        break;
      }
      case st::escaped: {
        if (escapePending_) {
          escapePending_ = false;
          take(1);
        } else if (c == '\\') {
          escapePending_ = true;
          take(1);
        } else if (c == '\'') {
          if (!has(1)) {
            if (wait) break;
            take(1);
            state_ = st::normal;
          } else if (b[i + 1] == '\'') {
            take(2);
          } else {
            take(1);
            state_ = st::normal;
          }
        } else {
          take(1);
        }
        break;
      }
      case st::ident: {
        if (c != '"') {
          take(1);
        } else if (!has(1)) {
          if (wait) break;
          take(1);
          state_ = st::normal;
        } else if (b[i + 1] == '"') {
          take(2);
        } else {
          take(1);
          state_ = st::normal;
        }
        break;
      }
      case st::dollar: {
        if (c != '$') {
          const size_t next = b.find('$', i);
          take((next == std::string_view::npos ? b.size() : next) - i);
          break;
        }
        if (!has(tag_.size() + 1)) {
          if (wait) break;
          take(1);
          break;
        }
        if (b.substr(i + 1, tag_.size()) == tag_ && b[i + 1 + tag_.size()] == '$') {
          take(tag_.size() + 2);
          state_ = st::normal;
          prev_ = ' ';  // the closing delimiter ends the token
        } else {
          take(1);
        }
        break;
      }
      case st::normal: {
        if (copyPending_ && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          return refuse("text after COPY FROM stdin");
        }
        if (c == '\\') {
          if (!lineStart_) return refuse("psql meta-command");
          const size_t lf = b.find('\n', i);
          if (lf == std::string_view::npos && !end) {
            if (b.size() - i > kLookaheadLimit) return refuse("psql meta-command");
            wait = true;
            break;
          }
          const size_t stop = lf == std::string_view::npos ? b.size() : lf;
          if (!keyLine(b.substr(i, stop - i))) return refuse("psql meta-command");
          take((lf == std::string_view::npos ? b.size() : lf + 1) - i);
          break;
        }
        if (identChar(c)) {
          const bool inToken = identChar(prev_);
          if (c == '$') {
            if (inToken && !tokenDigit_) {
              word(c);
              take(1);
              break;
            }
            auto opens = dollarQuoteAt(b, i, end);
            if (!opens) {
              if (b.size() - i > kLookaheadLimit) return refuse("ambiguous dollar quote");
              wait = true;
              break;
            }
            if (inToken) {
              // After a number or parameter: psql may read a dollar quote
              // here or not, depending on its release.
              if (opens->first) return refuse("ambiguous dollar quote");
              take(1);
              break;
            }
            endWord();
            if (opens->first) {
              tag_ = std::string(b.substr(i + 1, opens->second));
              take(opens->second + 2);
              state_ = st::dollar;
              break;
            }
            // A parameter ($1) or a lone dollar sign.
            tokenDigit_ = true;
            take(1);
            if (!(i < b.size() && std::isdigit(static_cast<unsigned char>(b[i])))) prev_ = ' ';
            break;
          }
          if (!inToken) {
            endWord();
            tokenDigit_ = std::isdigit(static_cast<unsigned char>(c)) != 0;
            ePrefixAlone_ = prev_ != '.';
          }
          if (!tokenDigit_) word(c);
          take(1);
          break;
        }
        if (c == '-' || c == '/') {
          if (!has(1)) {
            if (wait) break;
          } else if (c == '-' && b[i + 1] == '-') {
            endWord();
            take(2);
            state_ = st::lineComment;
            break;
          } else if (c == '/' && b[i + 1] == '*') {
            endWord();
            take(2);
            state_ = st::blockComment;
            depth_ = 1;
            break;
          }
        }
        if (c == '\'') {
          // E'' only where the E began a token of its own (after a number
          // or a dot it belongs to what stands before; a plain string is
          // the safe reading there).
          const bool eString = (prev_ == 'E' || prev_ == 'e') && cur_ == "E" && !tokenDigit_ && ePrefixAlone_;
          endWord();
          last_.clear();
          take(1);
          state_ = eString ? st::escaped : st::single;
          backslashes_ = false;
          escapePending_ = false;
          break;
        }
        if (c == '"') {
          endWord();
          last_.clear();
          take(1);
          state_ = st::ident;
          break;
        }
        endWord();
        if (c == ';') {
          if (first_ == "COPY" && fromStdin_) {
            copyPending_ = true;
          } else {
            stmtEnd_ = base_ + static_cast<int64_t>(i) + 1;
            if (statementObserver_) statementObserver_(stmtEnd_);
          }
          first_.clear();
          last_.clear();
          fromStdin_ = false;
        }
        if (c == '\n' && copyPending_) {
          copyPending_ = false;
          take(1);
          state_ = st::copyData;
          copyStart_ = stmtEnd_;
          break;
        }
        take(1);
        break;
      }
    }
    if (err_) return *err_;
  }
  used = i;
  return Status();
}

Status psqlScriptFilter::process(std::string_view in, Writer& out) {
  if (err_) return *err_;
  if (finished_) return Error(platform::io::ErrFilterFinished);
  // Input is taken where it lies; only a tail that must wait for more (a
  // line's start cut off) is held back, and it joins just the first bytes
  // of the next input, not all of it.
  if (!held_.empty()) {
    const size_t tail = held_.size();
    const size_t join = std::min(in.size(), 2 * kLookaheadLimit);
    held_.append(in.substr(0, join));
    PLM_ASSIGN_OR_RETURN(size_t used, pass(held_, out));
    if (used < tail) {
      // Still inside the old tail: all of the input joins it.
      held_.append(in.substr(join));
      PLM_ASSIGN_OR_RETURN(size_t more, pass(std::string_view(held_).substr(used), out));
      held_.erase(0, used + more);
      return Status();
    }
    held_.clear();
    in.remove_prefix(used - tail);
  }
  PLM_ASSIGN_OR_RETURN(size_t used, pass(in, out));
  held_.assign(in.substr(used));
  return Status();
}

Result<size_t> psqlScriptFilter::pass(std::string_view b, Writer& out) {
  size_t used = 0;
  PLM_TRY(run(b, false, used));
  PLM_TRY(out.write(b.substr(0, used)));
  base_ += static_cast<int64_t>(used);
  return used;
}

Status psqlScriptFilter::finish(Writer& out) {
  if (err_) return *err_;
  if (finished_) return Status();
  finished_ = true;
  size_t used = 0;
  PLM_TRY(run(held_, true, used));
  PLM_TRY(out.write(held_));
  held_.clear();
  return Status();
}

}  // namespace pellomar::agent::verify
