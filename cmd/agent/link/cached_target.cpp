/*
 * Converts the console's storage-target answer into the agent's own type and manages the shared
 * cached target. Readers copy the pointer and the mandatory flag under storageTargetMu, and
 * writers swap or move the pointer under the same mutex. A replaced target leaves through a
 * variable that outlives the lock, so that closing its backend does not hold up other threads.
 */
#include "cmd/agent/link/cached_target.hpp"

#include <memory>
#include <mutex>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/wire/direct_write.hpp"

namespace pellomar::agent::link {

Result<storageTargetResponse> parseStorageTargetResponse(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(wire::agentStorageTargetResponse w, wire::parseAgentStorageTargetResponse(body));
  // A const reference into w: the config strings are copied, while the strings directly in w are
  // moved out, which leaves w.config intact.
  const wire::agentStorageConfig& c = w.config;
  return storageTargetResponse{.configured = w.configured,
                               .type = std::move(w.type),
                               .config = storage::Config{.Type = c.type,
                                                         .BasePath = c.base_path,
                                                         .S3Endpoint = c.s3_endpoint,
                                                         .S3Bucket = c.s3_bucket,
                                                         .S3Region = c.s3_region,
                                                         .S3AccessKey = c.s3_access_key,
                                                         .S3SecretKey = c.s3_secret_key,
                                                         .S3UseSSL = c.s3_use_ssl,
                                                         .S3AutoCreateBucket = c.s3_auto_create_bucket,
                                                         .SFTPHost = c.sftp_host,
                                                         .SFTPPort = static_cast<int>(c.sftp_port),
                                                         .SFTPUser = c.sftp_user,
                                                         .SFTPPassword = c.sftp_password,
                                                         .SFTPKeyFile = c.sftp_key_file,
                                                         .SFTPBasePath = c.sftp_base_path,
                                                         .SFTPHostKey = c.sftp_host_key},
                               .storage_prefix = std::move(w.storage_prefix),
                               .retention_days = w.retention_days,
                               .retention_mode = std::move(w.retention_mode),
                               .backup_interval_hours = w.backup_interval_hours,
                               .s3_presigned_available = w.s3_presigned_available,
                               .target_revision = std::move(w.target_revision)};
}

storageTargetState currentStorageTarget(const AgentClient& a) {
  // One lock covers both reads, so a target is not paired with a flag from another moment.
  std::lock_guard lock(a.storageTargetMu);
  return {a.cachedStorageTarget, a.claimTargetMandatory};
}

void publishStorageTarget(AgentClient& a, std::shared_ptr<const cachedTarget> target) {
  std::lock_guard lock(a.storageTargetMu);
  // An assignment would drop the old reference here, under the lock. The swap puts it into the
  // parameter, which is destroyed after the local lock guard.
  a.cachedStorageTarget.swap(target);
  // `target` now holds the previous one; it is released after the lock.
}

void publishMandatoryStorageTarget(AgentClient& a, std::shared_ptr<const cachedTarget> target) {
  std::lock_guard lock(a.storageTargetMu);
  a.cachedStorageTarget.swap(target);
  // Set in the same locked step as the target, so no reader sees the new target without the flag.
  // A later publishStorageTarget() leaves the flag set; only clearClaimTargetMandatory() resets
  // it.
  a.claimTargetMandatory = true;
}

void clearClaimTargetMandatory(AgentClient& a) {
  std::lock_guard lock(a.storageTargetMu);
  a.claimTargetMandatory = false;
}

void invalidateStorageTargetIfRevisionChanged(AgentClient& a, std::string_view revision) {
  if (revision.empty()) return;
  std::shared_ptr<const cachedTarget> dropped;
  {
    std::lock_guard lock(a.storageTargetMu);
    // With "a" cached, "b" drops the target and "a" keeps it. A cached target without a revision
    // stays whatever the console names, as there is nothing to compare.
    if (!a.cachedStorageTarget || a.cachedStorageTarget->revision.empty() ||
        a.cachedStorageTarget->revision == revision) {
      return;
    }
    // Logged before the move below, which empties the pointer the old revision is read through.
    log::printf("storage target: revision changed (%s -> %s), invalidating cached target",
                a.cachedStorageTarget->revision, revision);
    // Released outside the lock: the target may own a storage connection.
    dropped = std::move(a.cachedStorageTarget);
    a.cachedStorageTarget.reset();
  }
}

}  // namespace pellomar::agent::link
