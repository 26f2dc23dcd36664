// The console's side of the agent's database list: registering a database
// found on this host, the list of databases the console assigns to this
// agent, and the merge of that list into the agent's own.
//
// Every request is sent once under the API limit, with the agent headers.
// A registration the console refuses because another agent owns the
// database is no error: the caller drops the database. Any other failure is
// an error and leaves the database in the agent's list. Safe to call from
// several threads (registration also runs in backup workers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/discovery/discovery.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::discovery {

// The console's list (wire::AgentDatabase entries) as the agent keeps it:
// name, engine and backup hour, in the console's order.
Result<DatabaseList> parseConsoleDatabaseList(std::string_view body);

// The text (already lower-cased) says the database is another agent's.
bool isAssignedToDifferentAgentMessage(std::string_view lowerText);

// Registers the database. owned false: another agent has it. Errors come
// with owned true ("register %s: %w" for a transport failure, "register %s:
// HTTP %d: %s" for a refusal with the console's words, "register %s: HTTP
// %d" for other error statuses). wal_archive_enabled is sent true only when
// `walArchive` is asked for a PostgreSQL engine.
struct registerOutcome {
  bool owned = true;
  Status status;
};
registerOutcome registerDatabase(const link::AgentClient& a, const std::string& name, const std::string& engine,
                                 std::optional<int> backupHour, bool walArchive);

// The console's list for this agent, through the agent's filters. Errors:
// "cloud discover: %w" (transport), "cloud discover: HTTP %d", "cloud
// discover: decode: %w".
Result<DatabaseList> discoverFromCloud(const link::AgentClient& a);

// mergeDatabaseLists of the agent's list and the console's, logging
// "re-discovery: +%d database(s) from cloud" when the console added any.
DatabaseList mergeDatabases(const DatabaseList& base, const DatabaseList& console);

}  // namespace pellomar::agent::discovery
