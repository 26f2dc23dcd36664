/*
 * Gathers the evidence for a proof document from drill_runs, backups, the approval store and the
 * audit log. GetDrillProof reads the drill's row first, then passes the partly filled proof to two
 * loaders that add the approval and the completion hash. Those loaders and
 * RestoreToDBCompletionHash find their audit entry through newestEntry. Evidence that does not
 * exist leaves fields empty, while a failed read fails the whole call.
 */
#include "internal/authifadapter/drill_proof_store.hpp"

#include "internal/authifadapter/proof_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<std::optional<DrillProof>> DrillProofStore::GetDrillProof(const Context& ctx, const UUID& tenant,
                                                                 const UUID& drill) const {
  // The join repeats the tenant, so a backup_id that names another tenant's backup contributes
  // nothing. NULLIF makes an empty backup_format count as missing: '' on the drill and 'chunked'
  // on the backup give 'chunked'.
  auto rows = pool_.query(
      ctx,
      "SELECT r.drill_id, r.database_name, r.backup_id, COALESCE(NULLIF(r.backup_format, ''), b.format, ''), "
      "r.engine, r.status, COALESCE(r.success, false), r.started_at, r.completed_at, r.rto_ms, r.rows_asserted, "
      "r.db_size_bytes, r.manifest_sha256, r.manifest_chunks, COALESCE(b.artifact_sha256, ''), r.error, "
      "r.gin_indexes_ok, r.sequences_ok, r.fk_constraints_ok, r.dump_complete_ok, r.object_count_ok, r.row_count_ok "
      "FROM drill_runs r LEFT JOIN backups b ON b.id = r.backup_id AND b.tenant_id = r.tenant_id "
      "WHERE r.tenant_id = $1 AND r.drill_id = $2",
      tenant, drill);
  if (!rows.ok()) return errorf("get drill proof: %w", rows.error());
  if (rows->empty()) return std::optional<DrillProof>();
  DrillProof p;
  // The targets must stay in SELECT order. Neighbours such as RTOMs and RowsAsserted have the same
  // type, so swapping them would compile and put each number under the wrong name.
  Status st = (*rows)[0].scan(p.DrillID, p.DatabaseName, p.BackupID, p.BackupFormat, p.Engine, p.Status, p.Success,
                              p.StartedAt, p.CompletedAt, p.RTOMs, p.RowsAsserted, p.DBSizeBytes, p.ManifestSHA256,
                              p.ManifestChunks, p.ArtifactSHA256, p.Error, p.GinIndexesOK, p.SequencesOK,
                              p.FKConstraintsOK, p.DumpCompleteOK, p.ObjectCountOK, p.RowCountOK);
  if (!st.ok()) return errorf("get drill proof: %w", st.error());
  // The reads are separate statements with no transaction around them here, so an audit entry
  // written after the drill row was read can still appear in the proof.
  PLM_TRY(loadDrillApproval(ctx, p, tenant, drill));
  PLM_TRY(loadDrillCompletionHash(ctx, p, tenant, drill));
  return std::optional<DrillProof>(std::move(p));
}

Result<std::optional<std::string>> DrillProofStore::newestEntry(const Context& ctx, const UUID& tenant,
                                                                std::string_view action, std::string_view key,
                                                                const UUID& value, std::string_view field) const {
  // The highest id counts as newest. COALESCE turns a missing field or NULL hash into an empty
  // string, so a result of none means only that no entry matched. The field and key names are
  // bound as parameters, not pasted into the SQL.
  auto rows = pool_.query(ctx,
                          "SELECT CASE WHEN $5::text = '' THEN COALESCE(entry_hash, '') "
                          "ELSE COALESCE(details->>$5::text, '') END "
                          "FROM audit_log WHERE tenant_id = $1 AND action = $2 AND details->>$3::text = $4::text "
                          "ORDER BY id DESC LIMIT 1",
                          tenant, action, key, value.str(), field);
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty()) return std::optional<std::string>();
  auto v = (*rows)[0].get<std::string>(0);
  if (!v.ok()) return std::move(v).error();
  return std::optional<std::string>(std::move(*v));
}

Status DrillProofStore::loadDrillApproval(const Context& ctx, DrillProof& proof, const UUID& tenant,
                                          const UUID& drill) const {
  auto link = newestEntry(ctx, tenant, kApprovalExecuteDrillAction, "job_id", drill, "request_id");
  if (!link.ok()) return errorf("drill approval link: %w", link.error());
  // None means that no approval queued this drill, which is a normal case. An entry without a
  // request_id is different: it yields an empty string and goes on to the parse.
  if (!link->has_value()) return Status();
  auto request = UUID::parse(**link);
  if (!request.ok()) return errorf("drill approval link: %w", request.error());
  auto req = approvals_.GetApproval(ctx, tenant, *request);
  if (!req.ok()) {
    // An entry can name a request that the approval store does not find for this tenant. The drill
    // then reads as not approved, and only other errors are passed on.
    if (is(req.error(), ErrApprovalNotFound)) return Status();
    return errorf("drill approval actors: %w", req.error());
  }
  // Nothing in the proof is touched before this point, so every early return leaves Approved false
  // and the names empty.
  proof.Approved = true;
  proof.RequesterName = req->RequesterName;
  proof.ApproverName = req->ApproverName;
  proof.DecidedAt = req->DecidedAt;
  proof.Reason = req->Reason.value_or("");
  proof.SelfApproved = req->SelfApproved;
  return Status();
}

Status DrillProofStore::loadDrillCompletionHash(const Context& ctx, DrillProof& proof, const UUID& tenant,
                                                const UUID& drill) const {
  auto hash = newestEntry(ctx, tenant, kDrillCompletedAction, "drill_id", drill, "");
  if (!hash.ok()) return errorf("drill completion hash: %w", hash.error());
  // No entry and an entry with a NULL hash both end as an empty string here.
  proof.CompletedHash = hash->value_or("");
  return Status();
}

Result<std::string> DrillProofStore::BackupArtifactSHA256(const Context& ctx, const UUID& tenant,
                                                          const UUID& backup) const {
  // A missing row, another tenant's backup and a NULL checksum all give an empty string. Errors
  // are returned without a prefix, so the caller has to name the step.
  auto rows = pool_.query(ctx, "SELECT COALESCE(artifact_sha256, '') FROM backups WHERE id = $1 AND tenant_id = $2",
                          backup, tenant);
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty()) return std::string();
  return (*rows)[0].get<std::string>(0);
}

Result<std::string> DrillProofStore::RestoreToDBCompletionHash(const Context& ctx, const UUID& tenant,
                                                               const UUID& job) const {
  // The details key is "job_id" here, whereas a drill's completion entry is found by "drill_id".
  auto hash = newestEntry(ctx, tenant, kRestoreToDBCompletedAction, "job_id", job, "");
  if (!hash.ok()) return std::move(hash).error();
  return hash->value_or("");
}

}  // namespace pellomar::authifadapter
