#include "internal/backupcompletion/backup_completion.hpp"

#include "internal/authifadapter/backup_checks.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::backupcompletion {

namespace log = platform::base::log;
using platform::base::Error;
using platform::base::errorf;
using platform::base::Status;
using platform::base::strf;

namespace {

bool isFinal(std::string_view status) { return status == "success" || status == "failed"; }

Error missing(const Error& notFound) {
  return Error(strf("backup artifact missing in readable storage: %v", notFound.message()));
}

// A check that could not be made says nothing about the artifact.
Error unverifiable(const Error& cause) {
  return Error::wrap(strf("%s: %s", authifadapter::ErrArtifactUnverifiable.text, cause.message()), cause,
                     authifadapter::ErrArtifactUnverifiable);
}

// Whether a failed read of a stored artifact failed on the way to the
// storage or the key provider rather than on the artifact's bytes.
bool unreachable(const Error& err) {
  if (is(err, platform::http::ErrTransport) || is(err, platform::base::ErrDeadlineExceeded) ||
      is(err, platform::base::ErrCanceled)) {
    return true;
  }
  const auto* answer = platform::s3::error_response(err);
  return answer != nullptr && answer->status >= 500;
}

}  // namespace

Result<int64_t> BackupCompletion::VerifyArtifact(const Context& ctx, int64_t reportedSize,
                                                 std::string_view reportedSHA256, const std::string& consoleDir,
                                                 const UUID& tenant, const UUID& backup) const {
  auto found = targets_.ResolveBackupArtifact(ctx, tenant, backup, consoleDir);
  if (!found.ok()) {
    if (is(found.error(), storage::ErrArtifactNotFound)) return missing(found.error());
    return unverifiable(found.error());
  }
  // Later reads go where it was found, whatever the active target is then.
  if (Status st = targets_.RecordBackupLocation(ctx, tenant, backup, *found); !st.ok()) {
    log::printf("[backup.complete] %s: %v", backup.str(), st.error());
  }
  auto sealedBy = backups_.KeyRecord(ctx, tenant, backup);
  if (!sealedBy.ok()) return unverifiable(sealedBy.error());
  const std::optional<storage::S3Config>& s3 = found->S3;
  if (!sealedBy->KeyRef.empty()) {
    auto kms =
        kms_ ? kms_(ctx) : Result<authifadapter::KMSProviderInEffect>(Error("kms provider source not installed"));
    if (!kms.ok()) return errorf("kms provider aufloesen: %w", kms.error());
    auto keysOr = kms->readKeysFor(ctx, *sealedBy);
    if (!keysOr.ok()) return keysOr.error();
    if (found->Source == "s3" && !s3) return Error("s3-artefakt ohne s3-konfiguration");
    const storage::ReadKeyProvider& keys = *keysOr;
    Status st = storage::VerifyArtifactDecrypted(ctx, *found, keys, reportedSize, reportedSHA256, s3 ? &*s3 : nullptr);
    if (!st.ok() && unreachable(st.error())) return unverifiable(st.error());
    PLM_TRY(st);
    return reportedSize;
  }
  if (found->Source == "s3") {
    // An object's size is always known: one of 0 (or less) is checked like
    // any other instead of passing unseen.
    PLM_TRY(storage::VerifySize(found->Size, reportedSize));
    if (found->Size != reportedSize || reportedSHA256.empty()) return found->Size;
    if (!s3) return unverifiable(Error("s3 target gone"));
    // The bucket keeps no digest of the agent's stream that could stand in
    // for it, so the object is read back.
    auto read = storage::S3ObjectSHA256(ctx, *s3, found->ObjectKey);
    if (!read.ok()) {
      if (storage::isS3NotFound(read.error())) {
        return missing(Error(strf("backup artifact not found in readable storage location(s): [s3:%s]", s3->Bucket)));
      }
      return unverifiable(read.error());
    }
    PLM_TRY(storage::verifyMetrics(read->Size, read->SHA256, reportedSize, reportedSHA256));
    return read->Size;
  }
  PLM_TRY(storage::VerifyArtifact(found->FullPath, reportedSize, reportedSHA256));
  return found->Size;
}

Result<BackupCompletionOutcome> BackupCompletion::Complete(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                           std::string_view agentID,
                                                           const BackupCompletionReport& report,
                                                           const std::string& consoleDir, TimePoint now) const {
  // The state is read first so that a repeated report answers at once and
  // a replay never hashes the artifact again; the update below still
  // decides which of two concurrent reports counts.
  PLM_ASSIGN_OR_RETURN(authifadapter::BackupCompletionState current,
                       backups_.CompletionState(ctx, tenant, backup, agentID));
  const std::string& state = current.Status;
  const std::optional<TimePoint>& timedOutAt = current.TimedOutAt;
  // The watchdog failed it without word from the agent, which may still
  // have finished: a success whose artifact proves it is recorded after
  // all. Every other final state stands.
  bool late = state == "failed" && timedOutAt.has_value();
  BackupCompletionOutcome outcome;
  if (late ? report.Status != "success" : isFinal(state)) return outcome;
  if (!late && state != "pending" && state != "running") return Error(authifadapter::ErrBackupNotFound);

  std::string status = report.Status, errorText = report.Error, storagePath;
  int64_t size = report.SizeBytes;
  bool verified = false;
  // One call at a time checks and records a backup. A report sent again
  // while the first is still reading the artifact waits for it instead of
  // reading the artifact once more; a failure reported meanwhile (what a
  // restarted agent says of the backup its claim record names) waits for
  // the check's verdict instead of overruling a success being proved.
  const authifadapter::BackupCheckSlot slot(backup);
  if (!slot.held()) return unverifiable(Error("the stored artifact is being checked"));
  if (report.Status == "success") {
    storagePath = storage::ObjectKey(tenant, backup);
    auto checked = VerifyArtifact(ctx, report.SizeBytes, report.ArtifactSHA256, consoleDir, tenant, backup);
    // A success nobody could check is neither recorded nor failed: the
    // agent keeps the report and sends it again once the storage answers.
    if (!checked.ok() && is(checked.error(), authifadapter::ErrArtifactUnverifiable)) return checked.error();
    if (!checked.ok()) {
      const std::string& why = checked.error().message();
      errorText = errorText.empty() ? why : errorText + "; " + why;
      status = "failed";
      log::printf("[agent-backup-complete] round-trip check failed (tenant=%s backup=%s): %v", tenant.str(),
                  backup.str(), checked.error());
    } else {
      if (*checked > 0 && *checked != report.SizeBytes) {
        log::printf("[agent-backup-complete] legacy size correction (tenant=%s backup=%s): agent=%d actual=%d",
                    tenant.str(), backup.str(), report.SizeBytes, *checked);
      }
      if (*checked > 0) size = *checked;
      verified = true;
    }
    // Overturning the console's own verdict takes an artifact the console
    // has seen and found whole (storage it cannot read never gets here).
    if (late && (!checked.ok() || *checked == 0)) {
      log::printf("[agent-backup-complete] late success not verified, backup stays failed (tenant=%s backup=%s)",
                  tenant.str(), backup.str());
      return outcome;
    }
  }

  return backups_.RecordCompletion(ctx, tenant, backup, agentID, report,
                                   {.Status = status,
                                    .ErrorText = errorText,
                                    .StoragePath = storagePath,
                                    .Size = size,
                                    .Verified = verified,
                                    .Late = late,
                                    .TimedOutAt = timedOutAt},
                                   now);
}

}  // namespace pellomar::backupcompletion
