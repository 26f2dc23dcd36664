// How the console writes one artifact it stores for an agent: through its
// key provider when the target has encryption at rest switched on, and
// with the object-lock options of the target and the database on S3
// (s3_object_lock.hpp; writes to directories ignore them). Every upload
// asks before it writes anything; a failed policy refuses the upload, so an
// artifact never lands in clear on a target that asks for encryption.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/kms/provider.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::api {

class ServerCore;

struct artifactWritePolicy {
  std::shared_ptr<kms::KeyProvider> kmsProvider;  // null: stored as received
  std::string kmsKeyID;
  int64_t kmsVersion = 0;
  // The provider's kind and endpoint, recorded with what it seals so reads
  // find it after the configuration moved on.
  std::string kmsProviderName, kmsEndpoint;
  std::optional<storage::S3WriteOptions> s3WriteOpts;  // none: no object lock
};

// The policy for a write to `target` (null: none) for the tenant's
// database, its lock options from s3WriteOptionsForDatabase. Fails with
// "kms provider: %w" when the provider in effect cannot be built, "kms
// provider not configured" when the target encrypts and none is
// configured anywhere.
Result<artifactWritePolicy> resolveArtifactWritePolicy(const ServerCore& core, const Context& ctx,
                                                       const authifadapter::StorageTarget* target,
                                                       const platform::id::UUID& tenant,
                                                       const platform::id::UUID& database);

// Logs "[artifact-write-policy] %v" and answers 500 {"error":"storage write
// policy failed"} to the agent.
void writeArtifactPolicyError(platform::http::ResponseWriter& w, const Error& err);

// Whether `target` names where objects go: an S3 target needs a bucket,
// any other a path. Otherwise it answers the agent 503 and is false.
bool storageTargetConfigured(platform::http::ResponseWriter& w, const authifadapter::StorageTarget& target);

}  // namespace pellomar::api
