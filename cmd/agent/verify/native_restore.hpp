// The parallel restore of the native engine's own plain PostgreSQL dumps.
// Such a dump is the session settings, the pre-data, the rows of every
// table as one COPY block each, one after the other, then the post-data
// (indexes, constraints, triggers). The restore loads the pre-data in one
// session, then the table blocks on `jobs` sessions at once (largest
// first), each beginning with the dump's session settings, then the
// post-data in one session: the same statements as a serial replay, so
// the same database.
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
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify {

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
  int64_t size = 0;
};

// The layout of the plain SQL `sql` reads (copied on to `copy` when
// given), or none when it is no native dump with its table blocks side by
// side. The filter's refusal ("restore refused: ...") and read errors
// are returned.
Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(Reader& sql, Writer* copy);

// Into the existing database `target` with `jobs` sessions for the table
// data; false (nothing done) when the dump is left to the serial replay.
// "psql restore: ..." like the serial replay.
Result<bool> restoreNativePostgresDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                       const std::string& dumpPath, int major, int jobs);

}  // namespace pellomar::agent::verify
