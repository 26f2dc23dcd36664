/*
 * Works out how one artifact is to be written to storage, and answers the agent when that cannot
 * be settled. A policy is resolved first, from the target and the database; the store's options
 * are then derived from it as borrowed pointers, so the policy has to stay alive until the write
 * is over.
 */
#include "internal/api/core/write_policy.hpp"

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/s3_object_lock.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/storage/artifact.hpp"

namespace pellomar::api {

Result<artifactWritePolicy> resolveArtifactWritePolicy(const ServerCore& core, const Context& ctx,
                                                       const authifadapter::StorageTarget* target,
                                                       const platform::id::UUID& tenant,
                                                       const platform::id::UUID& database) {
  artifactWritePolicy policy;
  // Without a target, or with one that has no Kms, the key fields keep their defaults and only the
  // lock options are filled in.
  if (target != nullptr && target->Kms) {
    auto kms = core.svc().ResolveKMSProvider(ctx);
    if (!kms.ok()) return errorf("kms provider: %w", kms.error());
    if (!kms->Provider) return Error("kms provider not configured");
    policy.kmsProvider = kms->Provider;
    policy.kmsKeyID = kms->KeyID;
    policy.kmsVersion = kms->KeyVersion;
    policy.kmsProviderName = kms->Name;
    policy.kmsEndpoint = kms->Endpoint;
  }
  policy.s3WriteOpts = s3WriteOptionsForDatabase(core, ctx, target, tenant, database);
  return policy;
}

void writeArtifactPolicyError(platform::http::ResponseWriter& w, const Error& err) {
  log::printf("[artifact-write-policy] %v", err);
  writeAgentJSONError(w, 500, "storage write policy failed");
}

bool storageTargetConfigured(platform::http::ResponseWriter& w, const storage::ArtifactStore& store) {
  Status st = store.configured();
  if (st.ok()) return true;
  writeAgentJSONError(w, 503, st.error().message());
  return false;
}

storage::ArtifactWriteOptions artifactWriteOptions(const artifactWritePolicy& policy) {
  // Lock is the address of the value inside the policy's own optional. Options made earlier do not
  // follow a policy that is moved, copied or destroyed.
  return {.Lock = policy.s3WriteOpts ? &*policy.s3WriteOpts : nullptr,
          .Provider = policy.kmsProvider.get(),
          .KeyID = policy.kmsKeyID,
          .KeyVersion = policy.kmsVersion};
}

}  // namespace pellomar::api
