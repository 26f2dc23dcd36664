// The storage target the agent last fetched from the console for direct
// writes, and its answer's codec. A published cached target is never
// modified, only replaced or dropped (AgentClient::cachedStorageTarget
// under storageTargetMu, held only for the read or the swap).
//
// A target owns the backend built for it. Every write takes its own
// reference to the target it uses, so a target that is replaced or dropped
// meanwhile keeps its backend (an SFTP connection, say) until the last
// write that uses it has ended, and is closed then; no connection is kept
// for targets nobody uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "storage/backend.hpp"

namespace pellomar::agent::link {

struct AgentClient;

// The answer of GET /api/v1/agent/storage-target.
struct storageTargetResponse {
  bool configured = false;
  std::string type;
  storage::Config config;
  std::string storage_prefix;
  int64_t retention_days = 0;
  std::string retention_mode;
  int64_t backup_interval_hours = 0;  // accepted, not used
  bool s3_presigned_available = false;
  std::string target_revision;
};

// A JSON object with the keys above (unknown keys ignored, null as
// absent); a key of the wrong type fails with its name.
Result<storageTargetResponse> parseStorageTargetResponse(std::string_view body);

struct cachedTarget {
  storageTargetResponse answer;
  // The revision tag of the target configuration; empty when the console
  // sent none.
  std::string revision;
  // Null in presigned mode.
  std::shared_ptr<storage::Backend> backend;

  bool presigned() const { return answer.type == "s3" && answer.s3_presigned_available; }
};

// The cached target and the mandatory flag, read together.
struct storageTargetState {
  std::shared_ptr<const cachedTarget> target;
  bool mandatory = false;
};
storageTargetState currentStorageTarget(const AgentClient& a);

// Replaces the cached target (null drops it); with `mandatory` set, marks
// it as imposed by a claimed request. The previous target is released
// outside the lock.
void publishStorageTarget(AgentClient& a, std::shared_ptr<const cachedTarget> target);
void publishMandatoryStorageTarget(AgentClient& a, std::shared_ptr<const cachedTarget> target);
void clearClaimTargetMandatory(AgentClient& a);

// Drops the cached target when the console names a revision other than the
// cached one (logged "storage target: revision changed (%s -> %s),
// invalidating cached target"), so the next backup asks the console again.
// Nothing happens without a cached target, or when either revision is empty
// or both are equal.
void invalidateStorageTargetIfRevisionChanged(AgentClient& a, std::string_view revision);

}  // namespace pellomar::agent::link
