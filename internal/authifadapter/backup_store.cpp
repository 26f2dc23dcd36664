#include "internal/authifadapter/backup_store.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "internal/auditchain/record.hpp"
#include "internal/authifadapter/backup_request_store.hpp"
#include "internal/authifadapter/metric_counter_tx.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::authifadapter {

namespace {

bool isFinal(std::string_view status) { return status == "success" || status == "failed"; }

Error missing(const Error& notFound) {
  return Error(strf("backup artifact missing in readable storage: %v", notFound.message()));
}

// A check that could not be made says nothing about the artifact.
Error unverifiable(const Error& cause) {
  return Error::wrap(strf("%s: %s", ErrArtifactUnverifiable.text, cause.message()), cause, ErrArtifactUnverifiable);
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

namespace {

// The backups whose report is being checked and recorded in this process
// now: one set for every store, since the request store asks it too.
std::mutex checkingMu;
std::unordered_set<UUID> checking;

// A backup's place among the checks in flight, held until the call that
// took it ends.
class checkSlot {
 public:
  explicit checkSlot(const UUID& backup) : backup_(backup) {
    std::lock_guard lock(checkingMu);
    held_ = checking.insert(backup_).second;
  }
  ~checkSlot() {
    if (!held_) return;
    std::lock_guard lock(checkingMu);
    checking.erase(backup_);
  }
  checkSlot(const checkSlot&) = delete;
  checkSlot& operator=(const checkSlot&) = delete;
  bool held() const { return held_; }

 private:
  const UUID backup_;
  bool held_ = false;
};

}  // namespace

bool BackupBeingChecked(const UUID& backup) {
  std::lock_guard lock(checkingMu);
  return checking.contains(backup);
}

Result<UUID> BackupStore::CreateBackup(const Context& ctx, const UUID& tenant, const UUID& database,
                                       std::string_view agentID, TimePoint now,
                                       const std::optional<UUID>& forRequest) const {
  auto id = UUID::random();
  if (!id.ok()) return errorf("create backup: %w", id.error());
  // One statement: a backup made for a request is never without its link.
  auto n =
      pool_.exec_params(ctx,
                        "WITH created AS ("
                        "  INSERT INTO backups (id, database_id, tenant_id, status, started_at, created_at, agent_id) "
                        "  VALUES ($1, $2, $3, 'pending', $4, $4, $5) RETURNING id) "
                        "UPDATE backup_requests SET backup_id = (SELECT id FROM created) "
                        "WHERE $6::uuid IS NOT NULL AND request_id = $6::uuid AND tenant_id = $3 AND claimed_by = $5 "
                        "  AND status = 'claimed'",
                        *id, database, tenant, now, agentID, forRequest);
  if (!n.ok()) return errorf("create backup: %w", n.error());
  return *id;
}

Result<AgentBackupUploadInfo> BackupStore::GetBackupForUpload(const Context& ctx, const UUID& tenant,
                                                              const UUID& backup) const {
  auto rows = pool_.query(ctx,
                          "SELECT b.id, b.database_id, b.status, b.agent_id, COALESCE(d.agent_id, '') "
                          "FROM backups b LEFT JOIN databases d ON d.id = b.database_id "
                          "WHERE b.id = $1 AND b.tenant_id = $2",
                          backup, tenant);
  if (!rows.ok()) return errorf("get backup for upload: %w", rows.error());
  if (rows->empty()) return ErrBackupNotFound;
  const pg::Row r = (*rows)[0];
  AgentBackupUploadInfo info;
  Status st = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(info.BackupID, r.get<UUID>(0));
    PLM_ASSIGN_OR_RETURN(info.DatabaseID, r.get<UUID>(1));
    PLM_ASSIGN_OR_RETURN(info.Status, r.get<std::string>(2));
    PLM_ASSIGN_OR_RETURN(info.AgentID, r.get<std::string>(3));
    PLM_ASSIGN_OR_RETURN(info.DatabaseAgentID, r.get<std::string>(4));
    return Status();
  }();
  if (!st.ok()) return errorf("get backup for upload: %w", st.error());
  return info;
}

Result<int64_t> BackupStore::verifyBackupArtifact(const Context& ctx, int64_t reportedSize,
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
  auto sealedBy = readBackupKeyRecord(pool_, ctx, tenant, backup);
  if (!sealedBy.ok()) return unverifiable(sealedBy.error());
  const std::optional<storage::S3Config>& s3 = found->S3;
  if (!sealedBy->KeyRef.empty()) {
    auto kms = kms_ ? kms_(ctx) : Result<KMSProviderInEffect>(Error("kms provider source not installed"));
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

Result<BackupCompletionOutcome> BackupStore::CompleteBackup(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                            std::string_view agentID,
                                                            const BackupCompletionReport& report,
                                                            const std::string& consoleDir, TimePoint now) const {
  // The state is read first so that a repeated report answers at once and
  // a replay never hashes the artifact again; the update below still
  // decides which of two concurrent reports counts.
  auto current =
      pool_.query(ctx, "SELECT status, timed_out_at FROM backups WHERE id = $1 AND tenant_id = $2 AND agent_id = $3",
                  backup, tenant, agentID);
  if (!current.ok()) return errorf("complete backup: %w", current.error());
  if (current->empty()) return ErrBackupNotFound;
  std::string state;
  std::optional<TimePoint> timedOutAt;
  if (Status st = (*current)[0].scan(state, timedOutAt); !st.ok()) return errorf("complete backup: %w", st.error());
  // The watchdog failed it without word from the agent, which may still
  // have finished: a success whose artifact proves it is recorded after
  // all. Every other final state stands.
  bool late = state == "failed" && timedOutAt.has_value();
  BackupCompletionOutcome outcome;
  if (late ? report.Status != "success" : isFinal(state)) return outcome;
  if (!late && state != "pending" && state != "running") return ErrBackupNotFound;

  std::string status = report.Status, errorText = report.Error, storagePath;
  int64_t size = report.SizeBytes;
  bool verified = false;
  // One call at a time checks and records a backup. A report sent again
  // while the first is still reading the artifact waits for it instead of
  // reading the artifact once more; a failure reported meanwhile (what a
  // restarted agent says of the backup its claim record names) waits for
  // the check's verdict instead of overruling a success being proved.
  const checkSlot slot(backup);
  if (!slot.held()) return unverifiable(Error("the stored artifact is being checked"));
  if (report.Status == "success") {
    storagePath = storage::ObjectKey(tenant, backup);
    auto checked = verifyBackupArtifact(ctx, report.SizeBytes, report.ArtifactSHA256, consoleDir, tenant, backup);
    // A success nobody could check is neither recorded nor failed: the
    // agent keeps the report and sends it again once the storage answers.
    if (!checked.ok() && is(checked.error(), ErrArtifactUnverifiable)) return checked.error();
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

  // The change, its count and the settling of the requests commit
  // together: a console that dies between them would otherwise leave a
  // completion no replay counts (a replay finds the row final) and a
  // request claimed for ever.
  bool changed = false;
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    pg::Conn& c = tx.conn();
    // The watchdog may have given up on the backup while the check read its
    // artifact: a success the check proved overturns that verdict as a late
    // report does. The row is locked so that the verdict cannot come between.
    PLM_ASSIGN_OR_RETURN(const pg::Rows locked,
                         c.query(ctx,
                                 "SELECT status, timed_out_at FROM backups WHERE id = $1 AND tenant_id = $2 "
                                 "AND agent_id = $3 FOR UPDATE",
                                 backup, tenant, agentID));
    if (!late && verified && !locked.empty()) {
      std::string lockedState;
      std::optional<TimePoint> at;
      PLM_TRY(locked.row(0).scan(lockedState, at));
      if (lockedState == "failed" && at.has_value()) {
        late = true;
        timedOutAt = at;
      }
    }
    auto n = c.exec_params(
        ctx,
        "UPDATE backups SET status = $4, size_bytes = $5, duration_ms = $6, storage_path = $7, error_message = $8, "
        "  encryption_key_hash = $9, engine_used = $10, engine_version = $11, engine_fallback_reason = $12, "
        "  artifact_sha256 = $13, completed_at = $14, timed_out_at = NULL "
        "WHERE id = $1 AND tenant_id = $2 AND agent_id = $3 AND CASE WHEN $15 "
        "  THEN status = 'failed' AND timed_out_at IS NOT NULL ELSE status IN ('pending', 'running') END",
        backup, tenant, agentID, status, size, report.DurationMs, storagePath, errorText, report.EncryptionKeyHash,
        report.EngineUsed, report.EngineVersion, report.EngineFallbackReason, report.ArtifactSHA256, now, late);
    if (!n.ok()) return n.error();
    changed = *n > 0;
    if (!changed) return Status();
    platform::base::crash_point("console.backup.recorded");
    PLM_ASSIGN_OR_RETURN(
        const pg::Rows database,
        c.query(ctx, "SELECT d.engine, d.name FROM backups b JOIN databases d ON d.id = b.database_id WHERE b.id = $1",
                backup));
    if (database.empty()) return pg::ErrNoRows;
    std::string engine;
    PLM_TRY(database.row(0).scan(engine, outcome.DatabaseName));
    PLM_TRY(IncrMetricCounterIn(ctx, c, tenant, kBackupCompletedMetric, {"engine", engine, "result", status}));
#define PLM_BACKUP_DATABASE_NAME \
  "(SELECT d.name FROM backups b JOIN databases d ON d.id = b.database_id WHERE b.id = $2)"
    // A request names the backup made for it once that backup started, and
    // only that backup settles it; one that names none (its agent does not
    // name requests) is settled by the database's next completion. A
    // failure the console's cancel caused reads as that cancel.
    PLM_TRY(c.exec_params(
        ctx,
        "UPDATE backup_requests r SET status = CASE WHEN $3 THEN 'completed' ELSE 'failed' END, "
        "  completed_at = now(), success = $3, "
        "  error = CASE WHEN NOT $3 AND EXISTS (SELECT 1 FROM job_control jc WHERE jc.tenant_id = r.tenant_id "
        "    AND jc.job_type = $5 AND jc.job_id = r.request_id AND jc.cancel) THEN $6 ELSE $4 END "
        "WHERE r.tenant_id = $1 AND r.status = 'claimed' AND (r.backup_id = $2 OR (r.backup_id IS NULL "
        "  AND r.database_name = " PLM_BACKUP_DATABASE_NAME "))",
        tenant, backup, verified, errorText, kBackupNowJobType, kCancelledByServer));
    if (verified) {
      PLM_TRY(c.exec_params(ctx,
                            "UPDATE backup_requests SET status = 'superseded', completed_at = now(), "
                            "  error = 'superseded by successful backup' "
                            "WHERE tenant_id = $1 AND status = 'pending' AND database_name = " PLM_BACKUP_DATABASE_NAME,
                            tenant, backup));
    }
#undef PLM_BACKUP_DATABASE_NAME
    if (late) {
      // The trail holds the watchdog's verdict; its reversal commits with
      // the record that reverses it.
      const nlohmann::json details = {{"database", outcome.DatabaseName},
                                      {"job_id", backup.str()},
                                      {"job_type", "Backup"},
                                      {"status", "success"},
                                      {"timed_out_at", platform::text::format_rfc3339(*timedOutAt)}};
      if (Status a = auditchain::writeAuditLogIn(ctx, c, "jobs.watchdog.corrected", details, report.ClientIP, tenant,
                                                 std::nullopt);
          !a.ok()) {
        log::printf("[agent-backup-complete] audit correction (tenant=%s backup=%s): %v", tenant.str(), backup.str(),
                    a.error());
      }
    }
    return Status();
  });
  if (!st.ok()) return errorf("complete backup: %w", st.error());
  if (!changed) {
    // Another report won the race, or job control cancelled meanwhile.
    auto again = pool_.query_value<std::string>(
        ctx, "SELECT status FROM backups WHERE id = $1 AND tenant_id = $2 AND agent_id = $3", backup, tenant, agentID);
    if (again.ok() && isFinal(*again)) return BackupCompletionOutcome{};
    if (!again.ok() && !is(again.error(), pg::ErrNoRows)) return errorf("complete backup: %w", again.error());
    return ErrBackupNotFound;
  }
  outcome.CorrectedTimeout = late;
  if (late) outcome.TimedOutAt = *timedOutAt;
  return outcome;
}

Result<int64_t> BackupStore::BackfillKeyHash(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                             std::string_view hash) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE backups SET encryption_key_hash = $3 "
                             "WHERE tenant_id = $1 AND agent_id = $2 "
                             "  AND (encryption_key_hash IS NULL OR encryption_key_hash = '')",
                             tenant, agentID, hash);
  if (!n.ok()) return errorf("backfill key hash: %w", n.error());
  return *n;
}

}  // namespace pellomar::authifadapter
