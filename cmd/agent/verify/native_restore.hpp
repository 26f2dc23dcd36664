// The parallel restore of the native engine's own plain PostgreSQL dumps.
// Such a dump is the session settings, the pre-data, the rows of every
// table as one COPY block each, one after the other, then the post-data
// (owners, sequences, indexes, constraints, foreign keys, triggers). The
// restore loads the pre-data in one session, then the tables on `jobs`
// sessions at once (largest first), each session beginning with the
// dump's session settings and taking one table at a time: its rows, then
// its index builds and (when no table has partitions or inheritance
// children) its key, unique, check and exclusion constraints, in the
// dump's order. The rest of the post-data follows in its order, a run of
// index builds or constraints again on `jobs` sessions. The statements
// are those of a serial replay, and none depends on one that runs beside
// it (each builds on its own table), so the database is the same.
//
// A table whose rows would hold the others up (more than an even share of
// all rows, and at least a minimum size) loads on several sessions: its
// COPY block is cut at row ends into COPY statements of their own, which
// together hold its rows once. Its indexes and constraints are then built
// after all of the rows, with every other table's, in the post-data's
// waves.
//
// The dump is read once ahead (through the psql script filter, so a meta
// command refuses it before anything runs) to find its sections; a
// compressed dump is unpacked beside itself for that, and the copy removed
// at the end. A dump that is not the native engine's, or whose sections
// are not in that order, is left to the serial replay.
//
// The functions keep no shared state; a restore runs its sessions on
// tasks of its own and returns when they have ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/framed_zstd_file.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify {

class restoreLeftovers;

// The first line of the native engine's plain dumps.
inline constexpr std::string_view kNativePostgresDumpHead =
    "--\n-- PostgreSQL database dump (pellomar native engine)\n";

struct nativeDumpLayout {
  // The dump's opening settings (comments, blank lines and "SET ...;"
  // lines), which every session starts with.
  std::string preamble;
  // The table blocks [start, end), in dump order; the pre-data ends where
  // the first starts, the post-data begins where the last ends.
  std::vector<std::pair<int64_t, int64_t>> blocks;
  // Where each post-data statement ends (just after its ";").
  std::vector<int64_t> postData;
  int64_t size = 0;
};

// How a post-data statement may run beside others.
enum class postKind {
  // CREATE [UNIQUE] INDEX: its lock admits the others' builds.
  index,
  // A key, unique, check or exclusion constraint: it locks its table
  // alone, so one session per table.
  constraint,
  // Anything else (foreign keys lock two tables, attachments and
  // settings depend on what came before): one session, in order.
  serial,
};
// The kind of the statement whose text begins with `head` (blanks and
// comment lines before it skipped); for an index or a constraint also the
// table it is on, as schema, 0x1F and name.
postKind classifyPostData(std::string_view head, std::string& table);
// The table whose rows a block (its text from the start) copies, in the
// same form.
bool copyTableOf(std::string_view block, std::string& table);
// Whether the statement changes nothing an index build or a constraint
// reads, so that it may as well follow them: an owner change of a table
// or schema, a sequence's owner or value, a column default.
bool commutesWithTableWork(std::string_view head);

// The layout of the plain SQL `sql` reads (copied on to `copy` when
// given), or none when it is no native dump with its table blocks side by
// side. The filter's refusal ("restore refused: ...") and read errors
// are returned.
Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(Reader& sql, Writer* copy);
// The same of a whole dump's text at hand (a mapped file).
Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(std::string_view text);
// The same of a dump in zstd frames, decoded ahead on `workers` threads.
Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(const platform::io::FramedZstdFile& text, int workers);

// A table's rows at least this large, and larger than an even share of
// all rows over the sessions, load on several sessions.
inline constexpr int64_t kSplitTableFrom = int64_t{64} << 20;

// Into the existing database `target` with `jobs` sessions for the table
// data; false (nothing done) when the dump is left to the serial replay.
// A table block of at least `splitFrom` bytes that is more than its share
// is split at row ends into up to `jobs` COPY statements of its own, run
// side by side; its indexes and constraints are then built once, after
// all of the rows. "psql restore: ..." like the serial replay. The dump's
// `format` is read here unless the caller gives it. An unpacked copy is
// removed at the end or given to `leftovers`.
Result<bool> restoreNativePostgresDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                       const std::string& dumpPath, int major, int jobs,
                                       std::optional<rowcount::postgresDumpFormat> format = std::nullopt,
                                       int64_t splitFrom = kSplitTableFrom, restoreLeftovers* leftovers = nullptr);

}  // namespace pellomar::agent::verify
