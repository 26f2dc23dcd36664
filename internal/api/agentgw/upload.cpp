// PUT /api/v1/agent/backup/{id}/upload: the artifact of a pending backup,
// streamed by the agent that started it, stored under the backup's key on
// the tenant's active target: an S3 object, or a file below a local or
// mounted target's root. The stream is stored as it comes (the agent
// encrypted it), or wrapped once more in the console's encryption at rest
// when the target asks for it. Files are written durably under temporary
// names and renamed into place, and S3 objects are only completed from a
// whole stream, so a cut upload leaves nothing under the final name and a
// repeated upload replaces the earlier artifact whole.
#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/storage/artifact_store.hpp"
#include "internal/storage/files.hpp"

namespace pellomar::api {

using platform::id::UUID;

std::optional<authifadapter::AgentBackupUploadInfo> AgentGatewayRoutes::writableBackup(http::ResponseWriter& w,
                                                                                       const http::Request& r,
                                                                                       const agentCaller& caller,
                                                                                       std::string_view tag) {
  auto backup = UUID::parse_any_form(r.path_param("id"));
  if (!backup.ok()) {
    writeAgentJSONError(w, 400, "invalid backup id");
    return std::nullopt;
  }
  auto info = core_.svc().backups().GetBackupForUpload(r.context(), caller.TenantID, *backup);
  if (!info.ok()) {
    if (is(info.error(), authifadapter::ErrBackupNotFound)) {
      writeAgentJSONError(w, 404, "backup not found");
    } else {
      log::printf("[%s] lookup (tenant=%s backup=%s): %v", tag, caller.TenantID.str(), backup->str(), info.error());
      writeAgentJSONError(w, 500, "backup lookup failed");
    }
    return std::nullopt;
  }
  if (info->Status != "pending" && info->Status != "running") {
    writeAgentJSONError(w, 409, "backup is not accepting uploads");
    return std::nullopt;
  }
  // Only the agent the backup was started for may fill it.
  if (info->AgentID != caller.AgentID || (!info->DatabaseAgentID.empty() && info->DatabaseAgentID != caller.AgentID)) {
    writeAgentJSONError(w, 404, "backup not found");
    return std::nullopt;
  }
  return *std::move(info);
}

void AgentGatewayRoutes::handleAgentBackupUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  if (!core_.requireActiveAgent(w, r, caller->AgentID, caller->TenantID)) return;
  const UUID tenant = caller->TenantID;

  const auto info = writableBackup(w, r, *caller, "agent-backup-upload");
  if (!info) return;
  const UUID& backup = info->BackupID;

  auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[agent-backup-upload] storage target (tenant=%s): %v", tenant.str(), target.error());
    return writeAgentJSONError(w, 500, "storage target lookup failed");
  }
  if (!*target) return writeAgentJSONError(w, 503, "no active storage target configured");
  const authifadapter::StorageTarget& t = **target;
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) return writeAgentJSONError(w, 501, "storage target kind does not support upload");
  if (!storageTargetConfigured(w, **store)) return;

  const std::string key = storage::ObjectKey(tenant, backup);
  auto policy = resolveArtifactWritePolicy(core_, r.context(), &t, tenant, info->DatabaseID);
  if (!policy.ok()) return writeArtifactPolicyError(w, policy.error());
  const storage::ArtifactWriteOptions options = artifactWriteOptions(*policy);
  auto written = (*store)->write(r.context(), key, r.body(), options);
  if (!written.ok()) {
    if (is(written.error(), storage::ErrCreateArtifactDirectory)) {
      log::printf("[agent-backup-upload] mkdir (tenant=%s backup=%s): %v", tenant.str(), backup.str(), written.error());
      return writeAgentStorageWriteError(w, written.error(), 500, "could not create storage directory");
    }
    if (is(written.error(), storage::ErrCreateArtifactFile)) {
      log::printf("[agent-backup-upload] open (tenant=%s backup=%s): %v", tenant.str(), backup.str(), written.error());
      return writeAgentStorageWriteError(w, written.error(), 500, "could not open upload target");
    }
    const char* what = (*store)->objectStore() ? "s3 write" : "write";
    if (policy->kmsProvider || (*store)->objectStore()) {
      log::printf("[agent-backup-upload] %s%s (tenant=%s backup=%s): %v", what, policy->kmsProvider ? " (kms)" : "",
                  tenant.str(), backup.str(), written.error());
    } else {
      // Copying the body and finishing the file fail apart; the one that
      // did not fail reads "<nil>".
      const bool copy = is(written.error(), storage::ErrArtifactCopy);
      const std::string failed = written.error().message();
      log::printf("[agent-backup-upload] write (tenant=%s backup=%s): copy=%s close=%s", tenant.str(), backup.str(),
                  copy ? failed : "<nil>", copy ? "<nil>" : failed);
    }
    return writeAgentStorageWriteError(w, written.error(), 500, "upload failed");
  }
  if (written->Meta) {
    // The key reference is what later reads go by; losing it would leave an
    // artifact that is served as plain bytes, so a failure is logged.
    const int64_t recordedVersion = policy->kmsVersion < 1 ? 1 : policy->kmsVersion;
    if (Status st =
            core_.svc().kms().RecordBackupSealedBy(r.context(), tenant, backup, strf("kms:v%d", recordedVersion),
                                                   policy->kmsProviderName, policy->kmsEndpoint);
        !st.ok()) {
      log::printf("[agent-backup-upload] key ref (tenant=%s backup=%s): %v", tenant.str(), backup.str(), st.error());
    }
    (void)core_.svc().kms().SetBackupRequestEncryptionMode(r.context(), tenant, backup, "kms");
  }

  platform::json::Writer j;
  j.begin_object();
  if (written->Size) j.field("bytes_written", *written->Size);
  if (written->Meta) {
    j.field("encryption", "kms");
    if (written->ReportsKeyVersion) j.field("key_version", written->Meta->KeyVersion);
  }
  j.field("path", key);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
