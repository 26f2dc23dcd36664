// The records of an on-demand backup request between agent and console:
// the answer to a claim (the request, its job controls and, where the
// agent may write there itself, the storage target) and the agent's
// report of the request's outcome. One codec each, which the console and
// the agent share; the rules are those of direct_write.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::wire {

// Where a claimed request may be written directly: a directory target on
// the console's own host.
struct backupRequestStorageTarget {
  std::string kind;    // "local" or "mounted"
  std::string path;    // the target's directory
  std::string prefix;  // the tenant's UUID and "/"
};

// 200 of a claim; 204 without a body means nothing to do.
struct backupRequestClaim {
  std::string request_id;
  std::string database_name;
  std::string claimed_at;  // RFC 3339
  bool cancel = false;
  bool paused = false;
  std::string priority = "normal";
  std::optional<backupRequestStorageTarget> storage_target;  // left out when none
};
void writeJSON(platform::json::Writer& w, const backupRequestClaim& c);
// "parse backup request claim: %w" for what is not one such object, also
// when request_id or database_name is missing.
Result<backupRequestClaim> parseBackupRequestClaim(std::string_view bytes);

// The body of the complete route, written as agents always have: "error"
// before "success". A claim record an agent keeps across a restart holds
// it so.
struct agentCompleteRequest {
  bool success = false;
  std::string error;
};
void writeJSON(platform::json::Writer& w, const agentCompleteRequest& r);
// Read through kAgentBodyLimit.
Result<agentCompleteRequest> decodeAgentCompleteRequest(std::string_view body);

}  // namespace pellomar::wire
