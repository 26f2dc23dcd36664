// The agent's databases as the console registers and lists them: the
// registration request, the AgentDatabase record that answers it and
// makes up the list, and the answer of the resume at agent start. One codec
// each, which the console and the agent share.
//
// Decoders check the type of every field they know (null counts as
// absent) and ignore keys they do not know. Everything here is a pure
// function of its arguments and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::wire {

// The console reads at most this much of an agent's JSON body.
inline constexpr size_t kAgentBodyLimit = 1 << 20;

// A database as the console keeps it for the agent that serves it.
struct AgentDatabase {
  platform::id::UUID ID;
  platform::id::UUID TenantID;
  std::string Name;
  std::string Engine;                         // "postgresql", "mysql", "mariadb"
  std::string Host;                           // left out of the JSON when empty
  int64_t Port = 0;                           // left out when 0
  std::string AgentID;                        // left out when empty
  std::string LifecycleStatus;                // "active", "paused", "needs_review", "tombstoned"
  bool IsActive = false;                      // LifecycleStatus is exactly "active"
  std::optional<int64_t> BackupScheduleHour;  // 0..23; left out when absent
  // Never part of the JSON; filled where a caller asks for it.
  std::optional<platform::base::TimePoint> LastSuccessfulBackupAt;
};
// The object, keys in the record's order.
void writeJSON(platform::json::Writer& w, const AgentDatabase& d);
// A JSON array of them ("[]" for none).
void writeJSON(platform::json::Writer& w, const std::vector<AgentDatabase>& list);
// One record, or the list of the GET answer; "parse agent database: %w" and
// "parse agent databases: %w" for what is not one. `id` and `tenant_id`
// must be UUIDs.
Result<AgentDatabase> parseAgentDatabase(std::string_view bytes);
Result<std::vector<AgentDatabase>> parseAgentDatabaseList(std::string_view bytes);

// The body of a registration.
struct registerDatabaseRequest {
  std::string name;
  std::string engine;
  bool wal_archive_enabled = false;
};
void writeJSON(platform::json::Writer& w, const registerDatabaseRequest& r);
// The request a body holds, read through kAgentBodyLimit; what is not one
// JSON object with known fields of their types is an error.
Result<registerDatabaseRequest> decodeRegisterDatabaseRequest(std::string_view body);

// The answer of the resume: how many of the caller's databases it matched.
struct resumeDatabasesResponse {
  int64_t updated = 0;
};
void writeJSON(platform::json::Writer& w, const resumeDatabasesResponse& r);
Result<resumeDatabasesResponse> parseResumeDatabasesResponse(std::string_view bytes);

}  // namespace pellomar::wire
