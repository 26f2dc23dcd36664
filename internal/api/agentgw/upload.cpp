// PUT /api/v1/agent/backup/{id}/upload: the artifact of a pending backup,
// streamed by the agent that started it, stored under the backup's key on
// the tenant's active target: an S3 object, or a file below a local or
// mounted target's root. The stream is stored as it comes (the agent
// encrypted it), or wrapped once more in the console's encryption at rest
// when the target asks for it. Files are written durably under temporary
// names and renamed into place, and S3 objects are only completed from a
// whole stream, so a cut upload leaves nothing under the final name and a
// repeated upload replaces the earlier artifact whole.
#include <filesystem>

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/s3ops.hpp"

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
  auto info = core_.svc().GetBackupForUpload(r.context(), caller.TenantID, *backup);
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

  auto target = core_.svc().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[agent-backup-upload] storage target (tenant=%s): %v", tenant.str(), target.error());
    return writeAgentJSONError(w, 500, "storage target lookup failed");
  }
  if (!*target) return writeAgentJSONError(w, 503, "no active storage target configured");
  const authifadapter::StorageTarget& t = **target;
  namespace ptext = platform::text;
  if (t.Kind == "s3" && ptext::trim_space(t.S3Bucket).empty()) {
    return writeAgentJSONError(w, 503, "storage target has no bucket configured");
  }
  if (agentgw::isDirectoryKind(t.Kind) && ptext::trim_space(t.Path).empty()) {
    return writeAgentJSONError(w, 503, "storage target has no path configured");
  }
  if (t.Kind != "s3" && !agentgw::isDirectoryKind(t.Kind)) {
    return writeAgentJSONError(w, 501, "storage target kind does not support upload");
  }

  const std::string key = storage::ObjectKey(tenant, backup);
  auto policy = resolveArtifactWritePolicy(core_, r.context(), &t, tenant, info->DatabaseID);
  if (!policy.ok()) return writeArtifactPolicyError(w, policy.error());
  const int64_t recordedVersion = policy->kmsVersion < 1 ? 1 : policy->kmsVersion;
  // The key reference is what later reads go by; losing it would leave an
  // artifact that is served as plain bytes, so a failure is logged.
  auto recordEncrypted = [&] {
    if (Status st = core_.svc().RecordBackupSealedBy(r.context(), tenant, backup, strf("kms:v%d", recordedVersion),
                                                     policy->kmsProviderName, policy->kmsEndpoint);
        !st.ok()) {
      log::printf("[agent-backup-upload] key ref (tenant=%s backup=%s): %v", tenant.str(), backup.str(), st.error());
    }
    (void)core_.svc().SetBackupRequestEncryptionMode(r.context(), tenant, backup, "kms");
  };
  const storage::S3WriteOptions* lock = policy->s3WriteOpts ? &*policy->s3WriteOpts : nullptr;

  platform::json::Writer j;
  j.begin_object();
  if (t.Kind == "s3") {
    const storage::S3Config cfg = authifadapter::s3ConfigFromTarget(t, core_.svc().egressTransport());
    if (policy->kmsProvider) {
      auto written = storage::S3WriteEncrypted(r.context(), cfg, key, r.body(), lock, policy->kmsProvider.get(),
                                               policy->kmsKeyID, policy->kmsVersion);
      if (!written.ok()) {
        log::printf("[agent-backup-upload] s3 write (kms) (tenant=%s backup=%s): %v", tenant.str(), backup.str(),
                    written.error());
        return writeAgentStorageWriteError(w, written.error(), 500, "upload failed");
      }
      recordEncrypted();
      j.field("bytes_written", written->Size);
      j.field("encryption", "kms");
    } else {
      auto written = storage::S3Write(r.context(), cfg, key, r.body(), -1, lock);
      if (!written.ok()) {
        log::printf("[agent-backup-upload] s3 write (tenant=%s backup=%s): %v", tenant.str(), backup.str(),
                    written.error());
        return writeAgentStorageWriteError(w, written.error(), 500, "upload failed");
      }
      j.field("bytes_written", *written);
    }
    j.field("path", key);
    j.end_object();
    return writeAgentJSON(w, 200, j.take());
  }

  const std::string file = std::filesystem::path(t.Path + "/" + key).lexically_normal().string();
  if (Status st = storage::MkdirAllGroup(std::filesystem::path(file).parent_path().string(), t.Path); !st.ok()) {
    log::printf("[agent-backup-upload] mkdir (tenant=%s backup=%s): %v", tenant.str(), backup.str(), st.error());
    return writeAgentStorageWriteError(w, st.error(), 500, "could not create storage directory");
  }
  if (policy->kmsProvider) {
    auto meta = storage::WriteEncryptedFile(r.context(), file, r.body(), policy->kmsProvider.get(), policy->kmsVersion,
                                            policy->kmsKeyID);
    if (!meta.ok()) {
      log::printf("[agent-backup-upload] write (kms) (tenant=%s backup=%s): %v", tenant.str(), backup.str(),
                  meta.error());
      return writeAgentStorageWriteError(w, meta.error(), 500, "upload failed");
    }
    recordEncrypted();
    storage::ChmodGroupFile(file, t.Path);
    storage::ChmodGroupFile(file + std::string(storage::kKMSSideFileSuffix), t.Path);
    j.field("encryption", "kms");
    j.field("key_version", meta->KeyVersion);
    j.field("path", key);
    j.end_object();
    return writeAgentJSON(w, 200, j.take());
  }
  auto written = storage::WriteArtifactFile(file, t.Path, r.body());
  if (!written.ok()) {
    if (is(written.error(), storage::ErrCreateArtifactFile)) {
      log::printf("[agent-backup-upload] open (tenant=%s backup=%s): %v", tenant.str(), backup.str(), written.error());
      return writeAgentStorageWriteError(w, written.error(), 500, "could not open upload target");
    }
    // Copying the body and finishing the file fail apart; the one that did
    // not fail reads "<nil>".
    const bool copy = is(written.error(), storage::ErrArtifactCopy);
    const std::string failed = written.error().message();
    log::printf("[agent-backup-upload] write (tenant=%s backup=%s): copy=%s close=%s", tenant.str(), backup.str(),
                copy ? failed : "<nil>", copy ? "<nil>" : failed);
    return writeAgentStorageWriteError(w, written.error(), 500, "upload failed");
  }
  j.field("bytes_written", *written);
  j.field("path", key);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
