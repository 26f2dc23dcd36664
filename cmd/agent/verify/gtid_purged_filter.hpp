// mysqlDumpGTIDPurgedFilter: a stage between a MySQL dump's text and the
// client that loads it into a live server. A dump taken with global
// transaction identifiers sets the server's global GTID_PURGED near its top;
// on the server the agent restores into, that statement fails or changes
// the server's replication state. The filter removes the first such
// statement whose value is a plain GTID set (from the start of its line to
// its ";", and the line feed after it) and writes
// kGTIDPurgedReplacement in its place; every other byte passes unchanged.
//
// Only line starts within the first 256 KiB are looked at (a head must fit
// in the 128 bytes there); a statement is judged on at most 64 KiB; after
// one removal, or past 256 KiB, bytes pass without a look. Memory is
// bounded by those figures. Follows the Filter contract (filter.hpp); not
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/io/filter.hpp"

namespace pellomar::agent::verify {

inline constexpr std::string_view kGTIDPurgedReplacement =
    "-- pellomar restore-verify: stripped SET @@GLOBAL.GTID_PURGED (verify restores into the live source server)\n";
inline constexpr size_t kGTIDHeadLookahead = 128;
inline constexpr size_t kGTIDStatementLimit = 64 * 1024;
inline constexpr size_t kGTIDArmedLimit = 256 * 1024;

class mysqlDumpGTIDPurgedFilter final : public platform::io::Filter {
 public:
  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

  bool stripped() const { return stripped_; }

 private:
  // Works on held_ as far as it can decide; `end`: no input follows.
  Status drain(Writer& out, bool end);
  // The statement scan over `b` (which begins at a line start with a
  // head): how many bytes it covers and whether it is to be removed;
  // `decided` false when more input is needed.
  struct scan {
    bool decided = false;
    size_t length = 0;
    bool remove = false;
  };
  scan consumeGTIDPurgedStatement(std::string_view b, bool end);

  struct statementScan {
    enum class st { normal, lineComment, blockComment, single, dbl, backtick };
    st state = st::normal;
    size_t pos = 0;  // bytes of the statement looked at
    bool escape = false;
    bool otherQuoting = false;
    int literals = 0;
    size_t literalStart = 0;
    size_t literalAt = 0, literalLength = 0;  // the last literal seen
    char prev = 0;
  };
  statementScan stmt_;

  enum class mode { lineStart, inLine, statement, disarmed };
  mode mode_ = mode::lineStart;
  std::string held_;  // bytes not yet decided on, from a line start
  size_t scanned_ = 0;
  bool stripped_ = false;
  bool dropLineFeed_ = false;
  bool finished_ = false;
};

// The position just after the "=" of a statement head at the start of
// `b` (blanks, an optional "/*!" opener with its version, SET, blanks,
// @@GLOBAL.GTID_PURGED in any case, blanks, "="); 0 when there is none.
size_t matchGTIDPurgedHead(std::string_view b);
// Empty after stripGTIDWhitespace, or members split at "," of a UUID and
// one or more intervals split at ":".
bool looksLikeMySQLGTIDPurgedLiteral(std::string_view literal);
std::string stripGTIDWhitespace(std::string_view s);
bool isMySQLGTIDUUID(std::string_view s);
bool isMySQLGTIDInterval(std::string_view s);

}  // namespace pellomar::agent::verify
