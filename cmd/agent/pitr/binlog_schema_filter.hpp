// The decoded binlog stream (the text mysqlbinlog / mariadb-binlog print
// for the client) narrowed to the events that change one schema.
//
// The decoders' own --database option goes by the session's default
// database for statements, so "TRUNCATE TABLE shop.t" written without
// "USE shop" would be lost and "DELETE FROM t" under "USE shop" in a
// session on another schema's same-named table kept. This filter decides
// per event instead: a row event by the schemas of its table maps, a
// statement by the objects it names, unqualified names resolved against
// the session's default database the decoder reports with its "use"
// lines. Session and transaction framing (SET, START TRANSACTION, COMMIT,
// the format description) always passes. A statement of another schema
// that ran outside a transaction is replaced by an empty transaction, so a
// GTID the decoder assigned to it is still used up. Account and server
// statements (GRANT, CREATE USER, FLUSH ...) change no schema and are left
// out.
//
// Whatever cannot be attributed with certainty (a statement of an unknown
// kind, one that changes the schema together with another, row events of
// several schemas in one statement, a kept statement that would read
// tables by names depending on a default database the replay cannot
// reproduce) fails the stream: the restore must stop rather than drop the
// schema's change or apply another schema's. The error names the binlog
// offset and the statement's beginning.
//
// Row events are streamed through without being held; a statement is held
// whole while it is judged (up to 256 MiB). Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"

namespace pellomar::agent::pitr {

class binlogSchemaFilter final : public platform::io::Filter {
 public:
  explicit binlogSchemaFilter(std::string schema);

  Status process(std::string_view in, platform::io::Writer& out) override;
  Status finish(platform::io::Writer& out) override;

  struct token {
    enum kind_t { Word, Ident, String, Punct } kind;
    std::string text;   // a word as written, an identifier unquoted
    std::string upper;  // a word upper-cased; empty for the others
  };

 private:
  enum class mode { betweenStatements, inStatement, streamingRows };
  // pass: framing, always written; keep: the schema's change; drop: another
  // schema's or the server's change; skip: left out without a trace.
  enum class verdict { pass, keep, drop, skip };

  std::string_view pending() const;
  Status run(platform::io::Writer& out, bool final);
  Status lineBetweenStatements(platform::io::Writer& out, bool final, bool& progressed);
  Status scanStatement(platform::io::Writer& out, bool final, bool& progressed);
  Status commentLine(std::string_view line);
  Status statementDone(std::string_view text, std::string_view withDelimiter, platform::io::Writer& out);
  Result<verdict> judgeRows();
  Result<verdict> judge(const std::vector<token>& t, size_t from, std::string_view text);
  Result<verdict> judgeTargets(const std::vector<token>& t, const std::vector<bool>& used,
                               const std::vector<std::pair<std::string, std::string>>& names, std::string_view text);
  Status emptyTransaction(platform::io::Writer& out);
  Error refuse(std::string_view why, std::string_view text) const;

  std::string schema_;
  // Undecided input: buf_ from head_ on.
  std::string buf_;
  size_t head_ = 0;
  mode mode_ = mode::betweenStatements;
  std::string delimiter_ = ";";
  // The scanner's place in buf_ and what it is inside of.
  size_t scan_ = 0;
  char quote_ = 0;
  bool blockComment_ = false;
  bool lineComment_ = false;
  bool keepRows_ = false;

  bool ansiQuotes_ = false;
  bool noBackslashEscapes_ = false;
  std::string defaultDb_;
  bool inTransaction_ = false;
  std::vector<std::string> tableMaps_;
  bool lastEventWasStart_ = false;
  uint64_t offset_ = 0;
  bool finished_ = false;
  Status failed_;
};

}  // namespace pellomar::agent::pitr
