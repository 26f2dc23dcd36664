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
#include "internal/storage/artifact_store.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/write_policy.hpp"

namespace pellomar::api {

class ServerCore;

using artifactWritePolicy = storage::WritePolicy;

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

// Whether the target's store names where objects go (a bucket, a path);
// otherwise it answers the agent 503 with the store's text ("storage
// target has no bucket configured" / "... no path configured") and is
// false.
bool storageTargetConfigured(platform::http::ResponseWriter& w, const storage::ArtifactStore& store);

// The store's write options under `policy`: its lock, and its key provider
// when the artifact is to be sealed.
storage::ArtifactWriteOptions artifactWriteOptions(const artifactWritePolicy& policy);

}  // namespace pellomar::api
