/*
 * Answers an agent's request for the bytes of one backup. The request passes a fixed chain of
 * checks: the caller's identity, the id, the right to read, the backup's state, the place of its
 * artifact, the decryption provider and the opened artifact. The first one that fails writes the
 * answer and ends the request. Unexpected failures are logged with tenant and backup id, while the
 * agent sees a short fixed message.
 */
#include "internal/api/core/backup_download.hpp"

#include "internal/api/agentreports/agentreports_routes.hpp"
#include "internal/api/core/agent_guards.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/download_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/storage/serve.hpp"

namespace pellomar::api {

using platform::id::UUID;

void AgentReportRoutes::handleAgentBackupDownload(http::ResponseWriter& w, http::Request& r) {
  // On a refusal resolveAgentAuth has written the answer itself, so nothing more may be written
  // here.
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return writeAgentJSONError(w, 400, "invalid backup id");
  const std::string t = tenant.str(), b = id->str();
  const Context& ctx = r.context();

  // Whose backup it is comes first, so that another agent learns nothing of
  // its state either.
  Status allowed = core_.svc().downloads().AgentMayReadBackup(ctx, tenant, *id, caller->AgentID);
  // The refusal travels on as the error of info, so a backup the agent may not read and one that
  // does not exist reach the same branch below and get the same 404. The backup is loaded only
  // once the right to read is settled.
  auto info = allowed.ok()
                  ? core_.svc().downloads().LoadBackupForDownload(ctx, tenant, *id, authifadapter::DatabaseScope::all())
                  : Result<authifadapter::BackupDownloadInfo>(allowed.error());
  if (!info.ok()) {
    if (is(info.error(), authifadapter::ErrBackupNotFound)) {
      return writeAgentJSONError(w, statusOf(info.error()), "backup not found");
    }
    if (is(info.error(), authifadapter::ErrBackupNotSuccessful)) {
      return writeAgentJSONError(w, statusOf(info.error()), "backup has no successful artifact to serve");
    }
    log::printf("[agent-backup-download] lookup (tenant=%s backup=%s): %v", t, b, info.error());
    return writeAgentJSONError(w, 500, "backup lookup failed");
  }
  auto found = core_.svc().storageTargets().ResolveBackupArtifact(ctx, tenant, *id, core_.cfg().StorageBasePath);
  if (!found.ok()) {
    if (is(found.error(), storage::ErrNoStorageLocation))
      return writeAgentJSONError(w, 503, "no storage location configured");
    log::printf("[agent-backup-download] resolve (tenant=%s backup=%s): %v", t, b, found.error());
    return writeAgentJSONError(w, 404, "backup artifact not found");
  }
  // The provider is settled before the artifact is opened, because opening takes it as an
  // argument.
  auto keys = resolveBackupReadProvider(core_.svc(), ctx, tenant, *id);
  if (!keys.ok()) {
    log::printf("[agent-backup-download] kms provider (tenant=%s backup=%s): %v", t, b, keys.error());
    return writeAgentJSONError(w, 500, "backup is KMS-encrypted but cannot be decrypted");
  }
  const std::optional<storage::S3Config>& s3 = found->S3;
  auto opened = storage::openBackupArtifactForServe(ctx, *found, s3 ? &*s3 : nullptr, *keys, storage::systemTempDir());
  if (!opened.ok()) {
    if (is(opened.error(), storage::errArtifactDecryptFailed)) {
      log::printf("[agent-backup-download] decrypt failed (tenant=%s backup=%s): %v", t, b, opened.error());
      return writeAgentJSONError(w, statusOf(opened.error()), "backup artifact could not be decrypted (KMS)");
    }
    log::printf("[agent-backup-download] open (tenant=%s backup=%s): %v", t, b, opened.error());
    return writeAgentJSONError(w, 404, "backup artifact not readable");
  }
  // opened lives until this function returns, so it outlasts the serving of its descriptor. Byte
  // ranges are answered here too: bytes=0-99 gives 206 and the first 100 bytes.
  http::serve_open_file(w, r, opened->fd(), opened->size(), opened->modified(), kBackupContentType);
}

}  // namespace pellomar::api
