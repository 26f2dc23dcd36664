#include "cmd/agent/link/cached_target.hpp"

#include <memory>
#include <mutex>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::link {

void invalidateStorageTargetIfRevisionChanged(AgentClient& a, std::string_view revision) {
  if (revision.empty()) return;
  std::shared_ptr<const cachedTarget> dropped;
  {
    std::lock_guard lock(a.storageTargetMu);
    if (!a.cachedStorageTarget || a.cachedStorageTarget->revision.empty() ||
        a.cachedStorageTarget->revision == revision) {
      return;
    }
    log::printf("storage target: revision changed (%s -> %s), invalidating cached target",
                a.cachedStorageTarget->revision, revision);
    // Released outside the lock: the target may own a storage connection.
    dropped = std::move(a.cachedStorageTarget);
    a.cachedStorageTarget.reset();
  }
}

}  // namespace pellomar::agent::link
