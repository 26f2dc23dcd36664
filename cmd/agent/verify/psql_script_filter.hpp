// psqlScriptFilter: a stage in front of the psql that loads a plain SQL
// dump, so that the dump can hold SQL only. psql runs any backslash
// command it finds outside quoted text in its input ("\!" starts a shell
// command, "\connect" another database, "\o" writes files); a dump from
// outside must never get to do that. The filter follows psql's reading of
// the text (single-quoted and E'' strings, double-quoted names, dollar
// quotes, "--" and nested block comments, and the data of COPY ... FROM
// stdin up to its line "\.") and refuses every backslash outside them with
// "restore refused: psql meta-command at line %d" (lines counted from 1).
// Only the lines "\restrict KEY" and "\unrestrict KEY" (KEY letters and
// digits) that pg_dump writes around a dump pass.
//
// Where two readings of the text are possible, the filter refuses instead
// of choosing: a backslash right before the closing quote of a plain
// string (psql reads it as an escape while standard_conforming_strings is
// off), a dollar sign after a number that could open a dollar quote, and
// text after a COPY ... FROM stdin statement on its line. pg_dump writes
// none of these.
//
// Bytes pass as they come, apart from at most a few KiB held while a
// decision waits for the next ones. After a refusal every call fails with
// the same error, and what was written before it holds no command: the
// caller must stop psql instead of ending its input (psql would run an
// incomplete last statement at the end of its input). Follows the Filter
// contract (filter.hpp); not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/io/filter.hpp"

namespace pellomar::agent::verify {

// The refusal carries this sentinel.
inline constexpr Sentinel ErrPsqlMetaCommand{"restore refused"};

class psqlScriptFilter final : public platform::io::Filter {
 public:
  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

  // Called for every COPY ... FROM stdin with its data, as offsets into
  // the text filtered so far: `start` just after the statement before it
  // (its comments and blanks belong to the block), `end` just after its
  // "\." line. Two blocks with nothing but comments and blanks between
  // them meet: one's end is the next one's start.
  using copyBlockObserver = std::function<void(int64_t start, int64_t end)>;
  void observeCopyBlocks(copyBlockObserver f) { observer_ = std::move(f); }
  // Called with the offset just after every ";" that ends a statement
  // other than a COPY ... FROM stdin.
  using statementEndObserver = std::function<void(int64_t end)>;
  void observeStatementEnds(statementEndObserver f) { statementObserver_ = std::move(f); }

 private:
  enum class st { normal, lineComment, blockComment, single, escaped, ident, dollar, copyData };
  // Moves `used` past the bytes of `b` that are decided (all of them with
  // `end`); a refusal sets err_ and is returned.
  Status run(std::string_view b, bool end, size_t& used);
  // run() over `b` from its start (not at its end), what it took written
  // to `out`: how much it took.
  Result<size_t> pass(std::string_view b, Writer& out);
  Status refuse(const char* what);
  void word(char c);
  void endWord();

  st state_ = st::normal;
  int depth_ = 0;               // nesting of block comments
  std::string tag_;             // of the open dollar quote
  bool backslashes_ = false;    // an odd run of backslashes ends here (plain strings)
  bool escapePending_ = false;  // E'' strings
  char prev_ = '\n';
  bool tokenDigit_ = false;    // the identifier-like token under way began with a digit or "$"
  bool ePrefixAlone_ = false;  // ... and stood on its own (not after a dot)
  int64_t line_ = 1;
  bool lineStart_ = true;
  // The statement under way: its first word, whether FROM STDIN came, the
  // last word, and the word being read.
  std::string first_, last_, cur_;
  bool fromStdin_ = false;
  bool copyPending_ = false;  // COPY ... FROM stdin ended on this line
  std::string held_;
  std::optional<Error> err_;
  bool finished_ = false;
  int64_t base_ = 0;       // offset of held_'s first byte
  int64_t stmtEnd_ = 0;    // just after the last statement that ended
  int64_t copyStart_ = 0;  // of the COPY block under way
  copyBlockObserver observer_;
  statementEndObserver statementObserver_;
};

}  // namespace pellomar::agent::verify
