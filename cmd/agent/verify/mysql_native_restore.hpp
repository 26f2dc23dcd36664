// The parallel restore of the native engine's own MySQL/MariaDB dumps.
// Such a dump is its opening settings (character set, time zone, unique
// and foreign-key checks off, sql_mode), the pre-data (tables, sequences
// and their values, view stand-ins), the rows of each table (INSERT
// statements, between DISABLE and ENABLE KEYS when asked), a closing
// comment (kMySQLDumpTableDataEnd), then the post-data (views, routines,
// triggers, events, the closing settings). The restore loads the pre-data
// in one session, then the tables' rows on `jobs` sessions at once
// (largest first, one table at a time, each session beginning with the
// dump's settings, so that keys are checked as in a serial replay), then
// the post-data in one session. No row statement reads another table
// (the triggers come after them, the checks are off), so the database is
// the same as a serial replay's.
//
// The dump is read once ahead (a compressed one unpacked beside itself
// for that, the copy removed at the end) and split into statements as the
// mariadb client splits it: quoted strings (backslash escapes, doubled
// quotes), backquoted identifiers, "--", "#" and block comments, the
// executed "/*!" comments. A dump of another maker, or one without the
// closing comment (written before it was), or with anything but row
// statements between its first row and that comment, or one that selects
// or creates a database, changes a session setting after its opening
// ones or changes the delimiter before it, is left to the serial replay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/mysql_dump_splitter.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify {

class restoreLeftovers;

// Into the existing database `target` with `jobs` sessions for the rows;
// false (nothing done) when the dump is left to the serial replay.
// Failures as the serial replay's ("<client> restore failed: ..."). The
// dump's `compression` is read here unless the caller gives it. An
// unpacked copy is removed at the end or given to `leftovers`.
Result<bool> restoreNativeMySQLDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                    const std::string& dumpPath, int jobs,
                                    std::optional<rowcount::mysqlDumpCompression> compression = std::nullopt,
                                    restoreLeftovers* leftovers = nullptr);

}  // namespace pellomar::agent::verify
