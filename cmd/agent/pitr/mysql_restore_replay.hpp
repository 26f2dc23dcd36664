// Loading the base dump into the throwaway server and replaying the
// archived binlogs of the database up to the target, without applying
// again what the base dump holds, and the proofs afterwards.
//
// MySQL: the server's GTID state is set to exactly the base's set and the
// decoder leaves that set out; afterwards the executed set must contain
// the base. MariaDB: the decoder starts after the base's GTID position,
// given as a GTID start position (10.11 and later) or as the byte offset of
// the first transaction after the base, found in the decoder's text of the
// binlogs. Both decoders stop at the target time; the decoded stream goes
// from decoder to client through the agent without an intermediate file,
// narrowed on the way to the events that change the restored schema
// (binlog_schema_filter.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::pitr {

// The contract's download_url for the base dump; a claim URL beginning
// with "/" is joined to the server URL. One attempt under api-timeout.
Result<std::string> resolveMySQLBasebackupDownloadURL(link::AgentClient& a, const Context& ctx,
                                                      const std::string& claimURL);

struct stagedBinlog {
  std::string path;
  int64_t seq = 0;
  std::optional<TimePoint> lastEventAt;
  std::string gtidFirst, gtidLast;
};
// What a replay is for: its target and the base's GTID set.
struct binlogReplayNeed {
  TimePoint target;
  std::string base;
};
// The archived binlogs of the database, in file_seq order, fetched into
// `stagingDir` under their own names; names with a slash or backslash are
// passed over. With `need`, only the files of mysqlReplayRange: the others
// are never read by the replay.
Result<std::vector<stagedBinlog>> stageMySQLBinlogs(link::AgentClient& a, const Context& ctx,
                                                    const std::string& databaseID, const std::string& stagingDir,
                                                    const std::optional<binlogReplayNeed>& need,
                                                    const Clock& clock = real_clock());

// The name between backticks, each backtick doubled.
std::string mysqlQuoteIdent(std::string_view name);

Status loadMySQLDump(link::AgentClient& a, const Context& ctx, const throwawayMySQL& server,
                     const std::string& database, const std::string& dumpPath);

struct restoredMySQLData {
  int64_t tableCount = 0;
  bool anyTableHasRows = false;
};
Result<restoredMySQLData> assertMySQLRestoredDataThrowaway(link::AgentClient& a, const Context& ctx,
                                                           const std::string& client, const std::string& sock,
                                                           const std::string& database);

// The offset of the first transaction of `domain` after `seq` in one file;
// nullopt when the file holds none.
Result<std::optional<uint64_t>> findFirstPostBaseGTIDOffset(link::AgentClient& a, const Context& ctx,
                                                            const std::string& decoder, const std::string& file,
                                                            uint64_t domain, uint64_t seq);
struct byteOffsetStart {
  std::string anchor;
  uint64_t offset = 0;
  std::vector<std::string> files;  // from the anchor on
};
Result<byteOffsetStart> resolveMariaDBByteOffsetStart(link::AgentClient& a, const Context& ctx,
                                                      const std::string& decoder,
                                                      const std::vector<std::string>& staged, const std::string& base);

Status seedThrowawayBaseGTID(link::AgentClient& a, const Context& ctx, const std::string& client,
                             const std::string& sock, const std::string& base);
Status replayMySQLBinlogs(link::AgentClient& a, const Context& ctx, const std::string& sock,
                          const std::vector<std::string>& staged, TimePoint target, const std::string& base,
                          const std::string& database);
Status replayMariaDBBinlogs(link::AgentClient& a, const Context& ctx, const std::string& client,
                            const std::string& sock, const std::string& base, const std::vector<std::string>& staged,
                            TimePoint target, const std::string& database);

// The server's GTID state after the replay (normalised), once proven.
Result<std::string> proveMySQLReplay(link::AgentClient& a, const Context& ctx, const std::string& client,
                                     const std::string& sock, const std::string& base);
Result<std::string> proveMariaDBReplay(link::AgentClient& a, const Context& ctx, const std::string& client,
                                       const std::string& sock, const std::string& base, size_t stagedFiles);

}  // namespace pellomar::agent::pitr
