// Where the console's features get the artifact store of a storage target:
// one provider, built with the console and handed to every feature, so
// that no handler picks a store kind or builds one itself.
//
// Each call builds a store from the target's settings as they stand (a
// target changed on its page is served anew at once); the S3 calls of the
// stores go through the transport in force at the call (the egress guard a
// test installs later included). Safe to use from several threads.
#pragma once

#include <functional>
#include <memory>

#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/storage/artifact_store.hpp"

namespace pellomar::authifadapter {

class ArtifactStores {
 public:
  using TransportSource = std::function<platform::http::OutboundGuard()>;
  explicit ArtifactStores(TransportSource transport) : transport_(std::move(transport)) {}

  // The store of a configured target; ErrUnsupportedTargetKind for a kind
  // that holds no artifacts.
  Result<std::unique_ptr<storage::ArtifactStore>> forTarget(const StorageTarget& target) const;
  // The target as a place (its S3 settings sending through the transport).
  storage::TargetSpec specOf(const StorageTarget& target) const;
  // The store of a place an artifact was recorded at (its own S3 settings).
  Result<std::unique_ptr<storage::ArtifactStore>> forPlace(const storage::TargetSpec& place) const;

 private:
  TransportSource transport_;
};

}  // namespace pellomar::authifadapter
