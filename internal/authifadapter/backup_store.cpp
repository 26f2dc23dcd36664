/*
 * Stores the life of a backup row: created as pending, looked up for the upload and the completion
 * check, then closed by one transaction that also settles the requests waiting on it. The
 * completion is split: a caller reads the state without a lock, checks the report, and hands the
 * verdict to the recording step, which locks the row and tests its status again because it may
 * have changed meanwhile. Lookups are bound to the tenant, and those about completion also to the
 * agent, so a foreign backup reads as not found. Errors carry the name of the operation as prefix.
 */
#include "internal/authifadapter/backup_store.hpp"

#include <nlohmann/json.hpp>

#include "internal/auditchain/record.hpp"
#include "internal/authifadapter/backup_request_store.hpp"
#include "internal/authifadapter/metric_counter_tx.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::authifadapter {

namespace {

// Tells a replayed report from an unknown one: after a lost race only these two statuses count as
// already done.
bool isFinal(std::string_view status) { return status == "success" || status == "failed"; }

}  // namespace

// Inserts a pending backup, started and created at the caller's `now`, and links it to
// `forRequest` when this agent still holds that request as claimed.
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
  // The count is that of the linked requests, not of the backups. PostgreSQL runs the insert in
  // the WITH clause even when the update matches no row, so zero still means a backup was created.
  if (!n.ok()) return errorf("create backup: %w", n.error());
  return *id;
}

// Returns both the agent that made the backup and the one its database is assigned to, and
// compares neither with a caller. The left join keeps a backup whose database row is gone; its
// database agent is then empty.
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
  // The assign macros return from the enclosing function, so the lambda catches their errors and
  // lets them get the prefix below. The indexes follow the order of the select list.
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

// Takes no lock, so the answer may be outdated by the time the report is recorded;
// RecordCompletion therefore tests the status again.
Result<BackupCompletionState> BackupStore::CompletionState(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                           std::string_view agentID) const {
  auto current =
      pool_.query(ctx, "SELECT status, timed_out_at FROM backups WHERE id = $1 AND tenant_id = $2 AND agent_id = $3",
                  backup, tenant, agentID);
  if (!current.ok()) return errorf("complete backup: %w", current.error());
  if (current->empty()) return ErrBackupNotFound;
  BackupCompletionState out;
  if (Status st = (*current)[0].scan(out.Status, out.TimedOutAt); !st.ok()) {
    return errorf("complete backup: %w", st.error());
  }
  return out;
}

Result<BackupKeyRecord> BackupStore::KeyRecord(const Context& ctx, const UUID& tenant, const UUID& backup) const {
  return readBackupKeyRecord(pool_, ctx, tenant, backup);
}

// Applies a checked report at most once. A first report gives the filled outcome, a repeated one
// for a finished backup an empty outcome, and a backup that is unknown or in another state
// ErrBackupNotFound.
Result<BackupCompletionOutcome> BackupStore::RecordCompletion(const Context& ctx, const UUID& tenant,
                                                              const UUID& backup, std::string_view agentID,
                                                              const BackupCompletionReport& report,
                                                              const BackupCompletionRecord& record,
                                                              TimePoint now) const {
  BackupCompletionOutcome outcome;
  // Copies, because the transaction may turn a report that was on time when checked into a late
  // one.
  bool late = record.Late;
  std::optional<TimePoint> timedOutAt = record.TimedOutAt;
  const bool verified = record.Verified;
  const std::string& status = record.Status;
  const std::string& errorText = record.ErrorText;
  const std::string& storagePath = record.StoragePath;
  const int64_t size = record.Size;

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
    // Example: the check began on a running backup and the watchdog then set it to failed with a
    // time. A verified report becomes late here and may overturn that. A failure without a timeout
    // time is an ordinary one and stays, as does any verdict when the report is not verified.
    if (!late && verified && !locked.empty()) {
      std::string lockedState;
      std::optional<TimePoint> at;
      PLM_TRY(locked.row(0).scan(lockedState, at));
      if (lockedState == "failed" && at.has_value()) {
        late = true;
        timedOutAt = at;
      }
    }
    // The WHERE clause decides who wins. An on-time report needs pending or running, a late one a
    // failure with a timeout time. Clearing `timed_out_at` uses up that chance: a second late
    // report finds no time, changes no row and is treated as a replay.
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
    // Zero rows is no error here; leaving early skips the metric and the requests, and the code
    // after the transaction finds out why nothing changed.
    if (!changed) return Status();
    platform::base::crash_point("console.backup.recorded");
    PLM_ASSIGN_OR_RETURN(
        const pg::Rows database,
        c.query(ctx, "SELECT d.engine, d.name FROM backups b JOIN databases d ON d.id = b.database_id WHERE b.id = $1",
                backup));
    // Without its database row the backup has no engine to count under, so the completion as a
    // whole fails.
    if (database.empty()) return pg::ErrNoRows;
    std::string engine;
    PLM_TRY(database.row(0).scan(engine, outcome.DatabaseName));
    // Counted on the transaction's own connection and only after a changed row, so a replayed
    // report does not count twice.
    PLM_TRY(IncrMetricCounterIn(ctx, c, tenant, kBackupCompletedMetric, {"engine", engine, "result", status}));
// Pasted between string literals, so both statements using it must pass the backup's id as their
// second parameter.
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
    // Only a proven success makes the requests still waiting for this database pointless; after a
    // failure they stay pending and can be claimed.
    if (verified) {
      PLM_TRY(c.exec_params(ctx,
                            "UPDATE backup_requests SET status = 'superseded', completed_at = now(), "
                            "  error = 'superseded by successful backup' "
                            "WHERE tenant_id = $1 AND status = 'pending' AND database_name = " PLM_BACKUP_DATABASE_NAME,
                            tenant, backup));
    }
#undef PLM_BACKUP_DATABASE_NAME
    // A record marked late must carry its timeout time, which is dereferenced here and again for
    // the outcome.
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
        // A failure to write the audit entry is logged and not returned, so it does not by itself
        // turn the completion into an error.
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
    // Example: two equal reports race, the first sets "success", and the second changes no row and
    // ends here with an empty outcome instead of an error.
    if (again.ok() && isFinal(*again)) return BackupCompletionOutcome{};
    // A missing row is not a query failure; it falls through to the same answer as a status that
    // is not final.
    if (!again.ok() && !is(again.error(), pg::ErrNoRows)) return errorf("complete backup: %w", again.error());
    return ErrBackupNotFound;
  }
  // Taken from the local copy, so a timeout overturned inside the transaction is reported like one
  // known beforehand.
  outcome.CorrectedTimeout = late;
  if (late) outcome.TimedOutAt = *timedOutAt;
  return outcome;
}

// Fills in the hash on this agent's backups that have none, whatever their status or database, and
// returns how many it changed. A hash already recorded is kept, so repeating the call with a
// non-empty hash changes nothing more.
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
