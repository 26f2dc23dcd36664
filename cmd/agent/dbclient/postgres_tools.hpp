// The PostgreSQL client programs of the host, matched to a server's major
// version: a dump or restore of a server with one major needs a client of
// that major (pg_dump refuses a newer server; pg_restore of a newer
// archive fails).
//
// Pure functions apart from the file system and the version runs; safe to
// call from several threads.
#pragma once

#include <string>
#include <string_view>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::dbclient {

// The path of `program` (psql, pg_dump, pg_restore, ...) for a server of
// `targetMajor`. Not above 0: the search-path lookup alone (its
// ErrExecutableNotFound unchanged). Otherwise the program on the search
// path when its version has that major ("%s major mismatch: target
// PostgreSQL %d, client reports %d (%s)" when not, without looking
// further), else <postgresRoot>/<major>/bin/<program> under the same check,
// else "%s not found; install <root>/%d/bin/%s or put matching client on
// PATH".
Result<std::string> resolvePostgresClientTool(const Context& ctx, const ToolEnvironment& env, std::string_view program,
                                              int targetMajor);
// The same, with the first line of the version that the major check read
// in `versionLine` (left alone when no check ran), so that a caller who
// reports the version starts the program once less.
Result<std::string> resolvePostgresClientTool(const Context& ctx, const ToolEnvironment& env, std::string_view program,
                                              int targetMajor, std::string* versionLine);

// The program's "--version" output (stdout, then stderr), trimmed; at most
// 10 s within `ctx`. A successful answer is kept for the process and given
// again without a run while the program's file, the environment and the
// directory of the versioned installations are unchanged. Failure: "%s --version: %w: %s" with the output cut to
// its last 200 bytes.
Result<std::string> postgresToolVersion(const Context& ctx, const ToolEnvironment& env, const std::string& path);

// The tool at `path` reports `major`: its version probed, its major read
// ("%s version parse: %w" with the path), and "%s major mismatch: target
// PostgreSQL %d, client reports %d (%s)" with the program's file name when
// it differs.
Status validatePostgresToolMajor(const Context& ctx, const ToolEnvironment& env, const std::string& path, int major);

// Logs which psql and pg_restore serve `major`, with the first line of
// their version; never fails.
void logPostgresClientTools(const Context& ctx, const ToolEnvironment& env, int major);

// The number before the first "." of the trimmed text ("16.4" gives 16,
// "9.6.24" 9). "empty version string"; "cannot parse PG major from %q: %w".
Result<int> parsePGMajor(std::string_view version);

// The major a client's version output names: the first field (split at
// blanks, "(", ")" and "," stripped from its ends) that parsePGMajor reads.
// "no PostgreSQL major found in %q".
Result<int> parsePGClientMajorFromVersionOutput(std::string_view output);

// server_version_num to the major: 160004 gives 16, 100023 gives 10.
// "parse server_version_num %q: %w" when it is not a decimal integer,
// "invalid server_version_num %q" when it is not above 0. Releases before
// 10 (below 100000) have no client directory named by an integer and are
// refused: "PostgreSQL servers before release 10 are not supported
// (server_version_num %q)".
Result<int> postgresMajorFromServerVersionNum(std::string_view text);

}  // namespace pellomar::agent::dbclient
