// The agent's direct writes. GET /api/v1/agent/storage-target tells an
// agent whether it may write an artifact to the storage target itself and
// where: a local or mounted directory only to an agent on the console's own
// host, an S3 bucket through presigned PUTs. Every refusal is the server's
// plain not-found answer, so the agent cannot tell it from a console
// without the route and simply uploads through the console. Targets that
// encrypt at rest are refused because only the console encrypts, and
// buckets with object lock because S3 demands a Content-MD5 of locked
// writes, which a presigned PUT of a streamed artifact cannot carry; the
// console's own writes do.
//
// GET /api/v1/agent/backups/{id}/presigned-url signs a 30-minute PUT of one
// pending backup's object key for the agent that started it, with the
// object-lock headers signed in when the database's lock options apply.
// Nothing is recorded when a URL is signed, and it cannot be withdrawn.
#include "internal/wire/direct_write.hpp"

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/api/core/s3_object_lock.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/storage/artifact_store.hpp"

namespace pellomar::api {

using agentgw::encode;
using platform::id::UUID;

namespace {

void answerPlainNotFound(http::ResponseWriter& w) { http::write_text(w, 404, "404 page not found"); }

}  // namespace

void AgentGatewayRoutes::handleAgentStorageTarget(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), caller->TenantID);
  if (!target.ok()) {
    log::printf("[agent-storage-target] GetActiveStorageTarget: %v", target.error());
    return writeAgentError(w, 500, "storage target lookup failed");
  }
  if (!*target) return answerPlainNotFound(w);
  const authifadapter::StorageTarget& t = **target;
  if (t.Kms) {
    log::printf("[agent-storage-target] kms=true (kind=%s): forcing upload mode (404)", t.Kind);
    return answerPlainNotFound(w);
  }
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) {
    log::printf("[agent-storage-target] %v: forcing upload mode (404)", store.error());
    return answerPlainNotFound(w);
  }
  const storage::DirectWriteOffer offer =
      (*store)->directWriteOffer(isAgentRemote(r), t.S3ObjectLockEnabled.value_or(false));
  if (offer.Refused) {
    log::printf("[agent-storage-target] %s: forcing upload mode (404)", *offer.Refused);
    return answerPlainNotFound(w);
  }

  // No answer names a retention mode: a locked bucket never gets this far.
  wire::agentStorageTargetResponse a{
      .configured = true, .type = t.Kind, .storage_prefix = caller->TenantID.str() + "/", .config = {.type = t.Kind}};
  if (offer.Way == storage::DirectWrite::Presigned) {
    a.s3_presigned_available = true;
    a.config.s3_endpoint = t.S3Endpoint;
    a.config.s3_bucket = t.S3Bucket;
    a.config.s3_region = t.S3Region;
    a.config.s3_use_ssl = t.S3UseSSL;
  } else {
    a.config.base_path = t.Path;
  }
  writeAgentJSON(w, 200, encode(a));
}

void AgentGatewayRoutes::handleAgentBackupPresignedURL(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  if (!core_.requireActiveAgent(w, r, caller->AgentID, caller->TenantID)) return;
  const UUID tenant = caller->TenantID;

  const auto info = writableBackup(w, r, *caller, "agent-presigned-url");
  if (!info) return;
  const UUID& backup = info->BackupID;

  auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[agent-presigned-url] storage target (tenant=%s): %v", tenant.str(), target.error());
    return writeAgentJSONError(w, 500, "storage target lookup failed");
  }
  if (!*target) return writeAgentJSONError(w, 409, "no S3 storage target configured");
  const authifadapter::StorageTarget& t = **target;
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok() || (*store)->directWriteOffer(false, false).Way != storage::DirectWrite::Presigned) {
    return writeAgentJSONError(w, 409, "no S3 storage target configured");
  }

  const std::string key = storage::ObjectKey(tenant, backup);
  const TimePoint expires = core_.clock().now() + kPresignedURLLifetime;
  const auto lock = s3WriteOptionsForDatabase(core_, r.context(), &t, tenant, info->DatabaseID);
  auto signed_ = (*store)->presignPut(r.context(), key, kPresignedURLLifetime, lock ? &*lock : nullptr);
  if (!signed_.ok()) {
    log::printf("[agent-presigned-url] presign (tenant=%s backup=%s): %v", tenant.str(), backup.str(), signed_.error());
    return writeAgentJSONError(w, 502, "could not generate presigned URL");
  }
  wire::agentPresignedURLResponse a{.url = signed_->URL, .object_key = key, .expires_at = expires};
  if (lock) {
    a.retention = true;
    a.retention_mode = lock->RetentionMode;
    a.retain_until = platform::text::format_rfc3339(lock->RetainUntilDate);
  }
  a.header = signed_->Headers;
  writeAgentJSON(w, 200, encode(a));
}

}  // namespace pellomar::api
