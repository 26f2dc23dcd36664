// The storage target the agent last fetched from the console for direct
// writes. A published cached target is never modified, only replaced or
// dropped (AgentClient::cachedStorageTarget under storageTargetMu).
#pragma once

#include <string>
#include <string_view>

namespace pellomar::agent::link {

struct AgentClient;

struct cachedTarget {
  // The revision tag of the target configuration; empty when the console
  // sent none.
  std::string revision;
};

// Drops the cached target when the console names a revision other than the
// cached one (logged "storage target: revision changed (%s -> %s),
// invalidating cached target"), so the next backup asks the console again.
// Nothing happens without a cached target, or when either revision is empty
// or both are equal.
void invalidateStorageTargetIfRevisionChanged(AgentClient& a, std::string_view revision);

}  // namespace pellomar::agent::link
