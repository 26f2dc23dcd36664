/*
 * Stores what agents report about backups and restore drills, and hands queued drills out to them.
 * A drill moves from queued to running in ClaimDrillRun and from running to success or failed in
 * CompleteDrillRun, which then derives its metrics and appends an audit entry. The rules on who
 * may change a row sit in the WHERE clauses, so a refused report shows up as zero affected rows.
 * Restore tests go their own way, in one transaction that also ends a database's review.
 */
#include "internal/authifadapter/proof_store.hpp"

#include "internal/auditchain/record.hpp"
#include "internal/authifadapter/no_row.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::authifadapter {

Status ProofStore::SetBackupRowCountManifest(const Context& ctx, const UUID& tenant, const UUID& backup,
                                             std::string_view agentID, std::string_view manifestJSON) const {
  // Tenant and agent are matched in the update itself, so no separate lookup can go stale in
  // between. The cast to jsonb makes malformed JSON fail the statement, which leaves the old
  // manifest in place.
  auto n = pool_.exec_params(ctx,
                             "UPDATE backups SET row_count_manifest = $4::jsonb "
                             "WHERE id = $1 AND tenant_id = $2 AND agent_id = $3",
                             backup, tenant, agentID, manifestJSON);
  if (!n.ok()) return errorf("set backup row-count manifest: %w", n.error());
  // A backup that does not exist and one that belongs to another tenant or agent give the same
  // answer, so the caller cannot tell them apart.
  if (*n == 0) return ErrBackupNotFound;
  return Status();
}

Result<bool> ProofStore::RecordRestoreTest(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                           const RestoreTestRecord& rec) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("record restore test: begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("record restore test: begin: %w", tx.error());
  // Both statements must run on this connection. Sent through pool_, they would fall outside the
  // transaction and could stay behind when the other one fails.
  pg::Conn& c = tx->conn();
  // With ON CONFLICT DO NOTHING a repeated id is no error but an affected count of 0. That count
  // decides below whether the review is touched and what the caller is told.
  auto inserted = c.exec_params(
      ctx,
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, duration_ms, error, database_name, tested_at, "
      "gin_indexes_ok, sequences_ok, fk_constraints_ok, dump_complete_ok, object_count_ok, row_count_ok, "
      "source_table_count, restored_table_count) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, now(), $8, $9, $10, $11, $12, $13, $14, $15) "
      "ON CONFLICT (id) DO NOTHING",
      rec.ID, tenant, rec.BackupID, rec.Success, rec.DurationMs, rec.Error, rec.DatabaseName, rec.Checks.gin_indexes_ok,
      rec.Checks.sequences_ok, rec.Checks.fk_constraints_ok, rec.Checks.dump_complete_ok, rec.Checks.object_count_ok,
      rec.Checks.row_count_ok, rec.SourceTableCount, rec.RestoredTableCount);
  if (!inserted.ok()) return errorf("record restore test: %w", inserted.error());
  // A report sent again already ended the review the first time.
  if (*inserted == 1) {
    // Matching no database is fine here: one that is not under review, or is bound to another
    // agent, stays as it is and the test is still stored.
    auto n = c.exec_params(ctx,
                           "UPDATE databases SET lifecycle_status = 'active', updated_at = now() "
                           "WHERE tenant_id = $1 AND name = $2 AND lifecycle_status = 'needs_review' "
                           "AND agent_id = $3",
                           tenant, rec.DatabaseName, agentID);
    if (!n.ok()) return errorf("record restore test: clear needs_review: %w", n.error());
  }
  // Nothing before this point lasts without the commit, so the result is given only after it
  // succeeds.
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("record restore test: commit: %w", st.error());
  return *inserted == 1;
}

// Everything happens in one statement: "again" looks for the drill of a repeated claim,
// "candidate" locks the oldest eligible queued one only if "again" is empty, and "claimed" marks
// it running. The final SELECT reads "taken", not drill_runs, because the parts of a PostgreSQL
// statement do not see each other's updates in the table. For example, agent a1 claims with token
// t1 and gets drill D; asking again with t1 while D runs finds D through "again" and leaves the
// queue alone. With an empty token or agent id, "again" finds nothing.
Result<ClaimedDrillRun> ProofStore::ClaimDrillRun(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                  std::string_view token) const {
  // A token already on a drill this agent runs is a claim asked again
  // after its answer was lost: that drill is handed out again, and nothing
  // new.
  auto rows = pool_.query(
      ctx,
      "WITH again AS ("
      "  SELECT r.drill_id FROM drill_runs r"
      "  WHERE r.tenant_id = $1 AND r.status = 'running' AND r.completed_at IS NULL AND $3::text <> ''"
      "    AND $2::text <> '' AND r.claimed_by = $2::text AND r.claim_token = $3::text"
      "  LIMIT 1"
      "), candidate AS ("
      "  SELECT r.drill_id FROM drill_runs r"
      "  JOIN databases d ON d.tenant_id = r.tenant_id AND d.name = r.database_name"
      "  JOIN backups b ON b.id = r.backup_id AND b.tenant_id = r.tenant_id"
      "  WHERE r.tenant_id = $1 AND r.status = 'queued' AND r.completed_at IS NULL AND r.claimed_at IS NULL"
      "    AND NOT EXISTS (SELECT 1 FROM again)"
      "    AND lower(d.engine) IN ('postgresql', 'postgres', 'mysql', 'mariadb')"
      "    AND (COALESCE(d.agent_id, '') = '' OR ($2::text <> '' AND d.agent_id = $2::text))"
      "  ORDER BY r.started_at ASC LIMIT 1"
      "  FOR UPDATE OF r SKIP LOCKED"
      "), claimed AS ("
      "  UPDATE drill_runs r SET claimed_by = $2::text, claimed_at = now(), heartbeat_at = now(), status = 'running',"
      "    claim_token = NULLIF($3::text, '')"
      "  FROM candidate WHERE r.drill_id = candidate.drill_id"
      "  RETURNING r.*"
      "), taken AS ("
      "  SELECT * FROM claimed"
      "  UNION ALL SELECT r.* FROM drill_runs r JOIN again ON again.drill_id = r.drill_id"
      ") "
      "SELECT c.drill_id, c.database_name, c.backup_id, COALESCE(NULLIF(c.backup_format, ''), b.format, ''), "
      "COALESCE(NULLIF(c.engine, ''), d.engine, ''), c.db_size_bytes, c.object_size_bytes, c.manifest_sha256, "
      "c.manifest_chunks, c.cleanup_status, c.started_at, COALESCE(b.row_count_manifest::text, '') "
      "FROM taken c "
      "JOIN databases d ON d.tenant_id = c.tenant_id AND d.name = c.database_name "
      "JOIN backups b ON b.id = c.backup_id AND b.tenant_id = c.tenant_id",
      tenant, agentID, token);
  if (!rows.ok()) return errorf("claim drill run: %w", rows.error());
  // No row also comes back when the only eligible drills are locked by other claims at this
  // moment, so a later call may succeed.
  if (rows->empty()) return noRow(ErrNoDrillRunToClaim);
  const pg::Row r = (*rows)[0];
  ClaimedDrillRun out;
  // The lambda gives PLM_ASSIGN_OR_RETURN something to return from, so a failing column ends up in
  // st and gets the error prefix in one place. The indexes follow the final SELECT list, so a
  // column added in the middle shifts those after it.
  Status st = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(out.DrillID, r.get<UUID>(0));
    PLM_ASSIGN_OR_RETURN(out.DatabaseName, r.get<std::string>(1));
    PLM_ASSIGN_OR_RETURN(out.BackupID, r.get<UUID>(2));
    PLM_ASSIGN_OR_RETURN(out.BackupFormat, r.get<std::string>(3));
    PLM_ASSIGN_OR_RETURN(out.Engine, r.get<std::string>(4));
    PLM_ASSIGN_OR_RETURN(out.DBSizeBytes, r.get<int64_t>(5));
    PLM_ASSIGN_OR_RETURN(out.ObjectSizeBytes, r.get<int64_t>(6));
    PLM_ASSIGN_OR_RETURN(out.ManifestSHA256, r.get<std::string>(7));
    PLM_ASSIGN_OR_RETURN(out.ManifestChunks, r.get<int64_t>(8));
    PLM_ASSIGN_OR_RETURN(out.CleanupStatus, r.get<std::string>(9));
    PLM_ASSIGN_OR_RETURN(out.StartedAt, r.get<TimePoint>(10));
    PLM_ASSIGN_OR_RETURN(out.RowCountManifest, r.get<std::string>(11));
    return Status();
  }();
  if (!st.ok()) return errorf("claim drill run: %w", st.error());
  return out;
}

// The order of steps matters: store the outcome, delete the control, then refuse a report that
// changed nothing. Only an accepted report goes on to the metrics and the audit entry.
Status ProofStore::CompleteDrillRun(const Context& ctx, const UUID& tenant, const UUID& drill, std::string_view agentID,
                                    const DrillCompleteRequest& req) const {
  // The status text and the success column come from the same flag, and recordDrillMetrics
  // requires both to agree.
  const std::string status = req.Success ? "success" : "failed";
  // Trimming turns a cleanup status of spaces into an empty one, which the NULLIF and COALESCE
  // below replace with the stored value.
  const std::string_view cleanup = platform::text::trim_space(req.CleanupStatus);
  // Requiring status 'running' lets the first report win. A second one matches no row, so it
  // cannot overwrite the outcome.
  auto n = pool_.exec_params(
      ctx,
      "UPDATE drill_runs SET status = $4, completed_at = now(), rto_ms = $5, rows_asserted = $6, success = $7, "
      "error = $8, gin_indexes_ok = $9, sequences_ok = $10, fk_constraints_ok = $11, dump_complete_ok = $12, "
      "object_count_ok = $13, row_count_ok = $14, cleanup_status = COALESCE(NULLIF($15::text, ''), cleanup_status) "
      "WHERE tenant_id = $1 AND drill_id = $2 AND status = 'running' AND claimed_by = $3",
      tenant, drill, agentID, status, req.RTOMs, req.RowsAsserted, req.Success, req.Error, req.Checks.gin_indexes_ok,
      req.Checks.sequences_ok, req.Checks.fk_constraints_ok, req.Checks.dump_complete_ok, req.Checks.object_count_ok,
      req.Checks.row_count_ok, cleanup);
  if (!n.ok()) return errorf("complete drill run: %w", n.error());
  // The report ends the drill's control either way: a cancel or time-out
  // that came first has already ended the drill, and the flag must not
  // reach the agent's next heartbeats. Only the claimant's report counts.
  auto cleared = pool_.exec_params(ctx,
                                   "DELETE FROM job_control WHERE tenant_id = $1 AND job_type = 'Drill' "
                                   "AND job_id = $2 AND EXISTS (SELECT 1 FROM drill_runs WHERE tenant_id = $1 "
                                   "AND drill_id = $2 AND claimed_by = $3)",
                                   tenant, drill, agentID);
  if (!cleared.ok()) log::printf("[drill-complete] clear job control: %v", cleared.error());
  // Checked only after the delete: returning earlier would leave the control in place for a drill
  // that was cancelled before its claimant reported.
  if (*n == 0) return noRow(ErrDrillRunNotRunning);

  if (req.Success) {
    // This has to follow the update above, as the metrics statement matches only a drill already
    // stored as successful.
    if (Status st = recordDrillMetrics(ctx, tenant, drill); !st.ok()) {
      log::printf("[drill-complete] record metrics: %v", st.error());
    }
  }
  platform::json::Writer details;
  details.begin_object();
  details.field("drill_id", drill.str());
  details.field("success", req.Success);
  details.field("rto_ms", req.RTOMs);
  details.field("rows_asserted", req.RowsAsserted);
  details.end_object();
  // The drill is recorded; its audit entry must not depend on the
  // agent's connection staying open.
  auto [auditCtx, cancel] = Context::background().with_timeout(auditchain::kAuditWriteTimeout);
  // A failure here is logged and not returned, since the outcome is already stored and a repeated
  // report would only get ErrDrillRunNotRunning.
  auto e = auditchain::Append(auditCtx, pool_, tenant, std::nullopt, kDrillCompletedAction, details.take(), "",
                              platform::base::kZeroTime);
  if (!e.ok()) log::printf("[drill-complete] audit log: %v", e.error());
  return Status();
}

Status ProofStore::recordDrillMetrics(const Context& ctx, const UUID& tenant, const UUID& drill) const {
  // RPO is the age of the backup when the drill started: a backup completed 90 s earlier gives
  // 90000 ms, and one that seems to end after the start gives 0. A backup without a completion
  // time counts from its start, else from its creation. Throughput is bytes per second, so
  // 500,000,000 bytes in 20,000 ms give 25,000,000; it is NULL unless both values are positive,
  // which also keeps the division from meeting zero. If the backup row is gone, nothing is updated
  // and that is no error.
  auto n = pool_.exec_params(ctx,
                             "UPDATE drill_runs r SET "
                             "rpo_ms = GREATEST(0, round(extract(epoch FROM (r.started_at - "
                             "COALESCE(b.completed_at, b.started_at, b.created_at))) * 1000))::bigint, "
                             "throughput_bytes_per_sec = CASE WHEN r.rto_ms > 0 AND r.db_size_bytes > 0 "
                             "THEN r.db_size_bytes * 1000 / r.rto_ms END "
                             "FROM backups b "
                             "WHERE r.tenant_id = $1 AND r.drill_id = $2 AND r.status = 'success' AND r.success "
                             "AND b.id = r.backup_id AND b.tenant_id = r.tenant_id",
                             tenant, drill);
  if (!n.ok()) return errorf("record drill metrics: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
