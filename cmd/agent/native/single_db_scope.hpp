// A native MySQL or MariaDB dump made independent of its database's name.
//
// The native engine writes the server's CREATE DATABASE statement and a
// USE statement for the dumped database; replayed as they stand, they
// would restore into that database whatever the replaying connection has
// selected. Two steps run over the finished dump, in this order:
//
//   rewriteMySQLNativeSingleDatabaseDump drops the lines that create or
//   select the dumped database (the two line forms the engine writes),
//   streaming the file through mysqlSingleDatabaseFilter into a
//   replacement that takes its place once whole;
//
//   assertMySQLNativeDumpSingleDatabase reads the whole dump as SQL and
//   fails with errNativeMySQLDumpDatabaseScope if any executable statement
//   that creates or selects a database is left anywhere. It understands
//   comments, quoted text, version-conditional comments (whose content is
//   executed) and changes of the statement delimiter.
//
// Both stream: the rewrite holds at most one short line (a longer one is a
// line no engine writes for a database's scope, and is copied through in
// pieces, for the check to judge), the check a 1 MiB read buffer and the
// first 256 bytes of the current statement, whatever the dump's size or
// line lengths. A failed rewrite leaves the dump as it was and no
// replacement behind.
//
// Everything here is safe to call from several threads on different
// dumps; a filter or scanner object is used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/rowcount/dump_source.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::native {

inline constexpr Sentinel errNativeMySQLDumpDatabaseScope{
    "native mysql dump contains executable database-scope statement"};

inline constexpr size_t kDumpScanBuffer = size_t{1} << 20;
inline constexpr size_t kScopeStatementKept = 256;
inline constexpr size_t kScopeDelimiterMax = 64;
// The longest line the rewrite judges: a USE or CREATE DATABASE line of
// the engine (a quoted name of at most 64 characters and the server's
// option comments) is far shorter. Longer lines pass unchanged.
inline constexpr size_t kScopeLineJudged = size_t{64} << 10;

// Whether `line` is the dumped database's USE line ("USE `name`", the
// name's backquotes doubled, one ";" optional, any letter case) or its
// CREATE DATABASE [IF NOT EXISTS] line naming it exactly (letter case
// counts there).
bool mysqlNativeDumpDatabaseLineFor(std::string_view line, std::string_view databaseName);

// The rewrite as a pipeline stage: lines end at a line feed, a carriage
// return just before it is dropped, and every line is written with a line
// feed unless mysqlNativeDumpDatabaseLineFor drops it. Lines longer than
// kScopeLineJudged are copied through as they come. Output is passed on
// in blocks, so a stage after it sees few large writes.
class mysqlSingleDatabaseFilter final : public platform::io::Filter {
 public:
  explicit mysqlSingleDatabaseFilter(std::string databaseName) : databaseName_(std::move(databaseName)) {}

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

 private:
  Status endLine(Writer& out);
  Status emit(std::string_view bytes, Writer& out);
  Status emitPassing(std::string_view piece, Writer& out);
  Status flush(Writer& out);

  const std::string databaseName_;
  std::string line_;          // the current line while it may be judged
  bool passing_ = false;      // the current line is too long to judge
  bool heldCR_ = false;       // a passing line's last byte was a carriage return
  std::string out_;           // output waiting for a block to fill
  std::optional<Error> err_;  // the first failure of `out`
  bool finished_ = false;
};

// Replaces the dump at `path` by its rewrite (through "<path>.single-db.tmp",
// mode 0600). Opening, reading, writing, closing and renaming failures are
// returned as they are; the replacement is removed on every failure.
Status rewriteMySQLNativeSingleDatabaseDump(const std::string& path, std::string_view databaseName);

// The scan of the dump at `path`; a found statement fails with
// "<errNativeMySQLDumpDatabaseScope>: <kind>: <statement>".
Status assertMySQLNativeDumpSingleDatabase(const std::string& path);

// The first executable database-scope statement of the dump: its kind
// ("USE", "CREATE DATABASE" or "CREATE SCHEMA") and its text (blanks
// collapsed, quoted text reduced to its opening quote, at most 256 bytes).
struct scopeStatement {
  std::string kind;
  std::string text;
};
Result<std::optional<scopeStatement>> findMySQLDumpDatabaseScopeStatement(Reader& dump);

// The kind of a statement's text, if it is one of the three.
std::optional<std::string> mysqlDumpDatabaseScopeKind(std::string_view statement);

// `text` begins with `keyword` (any case) and ends there or goes on with a
// blank, tab, quote or backquote: what follows, leading blanks and tabs
// removed.
std::optional<std::string_view> mysqlDumpStatementKeyword(std::string_view text, std::string_view keyword);

// Byte-wise reading with look-ahead over a dump, through one buffer of
// kDumpScanBuffer bytes. The first read failure is kept and ends the
// data; err() returns it.
class dumpByteScanner {
 public:
  explicit dumpByteScanner(Reader& src) : src_(src, kDumpScanBuffer) {}

  // At least `n` bytes (capped at the buffer) ahead, unless the data ends.
  bool fill(size_t n);
  std::optional<char> next() {
    std::string_view w = src_.window();
    if (w.empty()) {
      if (!fill(1)) return std::nullopt;
      w = src_.window();
    }
    src_.consume(1);
    return w[0];
  }
  // The byte `k` places ahead, or 0 when the data ends before it.
  char peek(size_t k) {
    if (src_.window().size() <= k && !fill(k + 1)) return 0;
    const std::string_view w = src_.window();
    return k < w.size() ? w[k] : 0;
  }
  void consume(size_t n) { src_.consume(n); }
  // What is buffered from the current position on.
  std::string_view window() const { return src_.window(); }
  // Whether the next bytes are `text`, ASCII letters in any case / byte
  // for byte; nothing is consumed.
  bool matchFold(std::string_view text);
  bool matchExact(std::string_view text);
  // Through the next line feed or to the end: the first 64 bytes of the
  // line, without its line feed.
  std::string readLine();
  // Through the next "*/" or to the end.
  void skipBlockComment();
  // A quoted text whose opening `quote` is consumed: a backslash escapes
  // the next byte (not between backquotes), a doubled quote is one.
  void skipQuoted(char quote);

  const std::optional<Error>& err() const { return err_; }

 private:
  rowcount::dumpSource src_;
  std::optional<Error> err_;
};

}  // namespace pellomar::agent::native
