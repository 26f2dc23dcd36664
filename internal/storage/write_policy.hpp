// How the console writes one artifact it stores for an agent: sealed by a
// key provider when the target encrypts at rest, and with the object-lock
// options of the target and the database on S3 (writes to directories
// ignore them). A plain value, safe to copy and to share read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/kms/provider.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::storage {

struct WritePolicy {
  std::shared_ptr<kms::KeyProvider> kmsProvider;  // null: stored as received
  std::string kmsKeyID;
  int64_t kmsVersion = 0;
  // The provider's kind and endpoint, recorded with what it seals so reads
  // find it after the configuration moved on.
  std::string kmsProviderName, kmsEndpoint;
  std::optional<S3WriteOptions> s3WriteOpts;  // none: no object lock
};

}  // namespace pellomar::storage
