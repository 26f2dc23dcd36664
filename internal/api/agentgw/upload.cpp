// PUT /api/v1/agent/backup/{id}/upload: the artifact of a pending backup,
// streamed by the agent that started it, stored under the backup's key on
// the tenant's active local or mounted target. The stream is stored as it
// comes (the agent encrypted it); it is written durably under a temporary
// name and renamed into place, so a cut upload leaves nothing under the
// final name and a repeated upload replaces the earlier artifact whole.
#include <filesystem>

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/files.hpp"

namespace pellomar::api {

using agentgw::answerError;
using platform::id::UUID;

void AgentGatewayRoutes::handleAgentBackupUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  if (!core_.requireActiveAgent(w, r, caller->AgentID, caller->TenantID)) return;
  const UUID tenant = caller->TenantID;

  auto backup = UUID::parse_any_form(r.path_param("id"));
  if (!backup.ok()) return answerError(w, 400, "invalid backup id");
  auto info = core_.svc().GetBackupForUpload(r.context(), tenant, *backup);
  if (!info.ok()) {
    if (is(info.error(), authifadapter::ErrBackupNotFound)) return answerError(w, 404, "backup not found");
    log::printf("[agent-backup-upload] lookup (tenant=%s backup=%s): %v", tenant.str(), backup->str(), info.error());
    return answerError(w, 500, "backup lookup failed");
  }
  if (info->Status != "pending" && info->Status != "running") {
    return answerError(w, 409, "backup is not accepting uploads");
  }
  // Only the agent the backup was started for may fill it.
  if (info->AgentID != caller->AgentID ||
      (!info->DatabaseAgentID.empty() && info->DatabaseAgentID != caller->AgentID)) {
    return answerError(w, 404, "backup not found");
  }

  auto target = core_.svc().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[agent-backup-upload] storage target (tenant=%s): %v", tenant.str(), target.error());
    return answerError(w, 500, "storage target lookup failed");
  }
  if (!*target) return answerError(w, 503, "no active storage target configured");
  const authifadapter::StorageTarget& t = **target;
  namespace ptext = platform::text;
  if (t.Kind == "s3" && ptext::trim_space(t.S3Bucket).empty()) {
    return answerError(w, 503, "storage target has no bucket configured");
  }
  if ((t.Kind == "local" || t.Kind == "mounted") && ptext::trim_space(t.Path).empty()) {
    return answerError(w, 503, "storage target has no path configured");
  }
  // Uploads to object storage are not part of this console yet.
  if (t.Kind != "local" && t.Kind != "mounted") {
    return answerError(w, 501, "storage target kind does not support upload");
  }
  // Encryption at rest needs the console's key provider, which this console
  // does not hold: storing the artifact without that layer would break the
  // operator's setting, so the write policy fails.
  if (t.Kms) {
    log::printf("[artifact-write-policy] %v",
                Error(strf("tenant %s: encryption at rest is on, but no key provider is available", tenant.str())));
    return answerError(w, 500, "storage write policy failed");
  }

  const std::string key = storage::ObjectKey(tenant, *backup);
  const std::string file = std::filesystem::path(t.Path + "/" + key).lexically_normal().string();
  if (Status st = storage::MkdirAllGroup(std::filesystem::path(file).parent_path().string(), t.Path); !st.ok()) {
    log::printf("[agent-backup-upload] mkdir (tenant=%s backup=%s): %v", tenant.str(), backup->str(), st.error());
    return answerError(w, 500, "could not create storage directory");
  }
  auto written = storage::WriteArtifactFile(file, t.Path, r.body());
  if (!written.ok()) {
    if (is(written.error(), storage::ErrCreateArtifactFile)) {
      log::printf("[agent-backup-upload] open (tenant=%s backup=%s): %v", tenant.str(), backup->str(), written.error());
      return answerError(w, 500, "could not open upload target");
    }
    log::printf("[agent-backup-upload] write (tenant=%s backup=%s): %v", tenant.str(), backup->str(), written.error());
    return answerError(w, 500, "upload failed");
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("bytes_written", *written);
  j.field("path", key);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
