/*
 * Builds an artifact store either from a configured target, first turned into a spec, or directly
 * from a recorded place.
 */
#include "internal/authifadapter/artifact_stores.hpp"

namespace pellomar::authifadapter {

storage::TargetSpec ArtifactStores::specOf(const StorageTarget& target) const {
  // Calling an empty std::function throws, so without a source a default guard is used.
  return targetSpecOf(target, transport_ ? transport_() : platform::http::OutboundGuard{});
}

Result<std::unique_ptr<storage::ArtifactStore>> ArtifactStores::forTarget(const StorageTarget& target) const {
  return storage::NewArtifactStore(specOf(target));
}

Result<std::unique_ptr<storage::ArtifactStore>> ArtifactStores::forPlace(const storage::TargetSpec& place) const {
  return storage::NewArtifactStore(place);
}

}  // namespace pellomar::authifadapter
