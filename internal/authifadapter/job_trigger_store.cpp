/*
 * Starts jobs on request by writing the rows that ask for them: an on-demand backup, a restore
 * test or a drill for one database of a tenant. Each trigger first checks its preconditions and
 * answers a broken one with its own ErrTrigger value, and wraps other database errors with the
 * step that failed. The writes of a trigger share one transaction whose commit is the last step,
 * so an early return never commits anything. Backup and restore test need an agent seen recently;
 * a drill instead checks the stored artifact of the newest successful backup, before its
 * transaction, and confirms that backup again while inserting.
 */
#include "internal/authifadapter/job_trigger_store.hpp"

#include "internal/authifadapter/fleet_store.hpp"
#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::authifadapter {

namespace {

// The online window as the interval text the statements compare with.
const std::string& agentOnlineWindow() {
  // Built on the first call and kept for the life of the process, which is why a reference can be
  // returned.
  static const std::string w = strf("%d seconds", static_cast<int64_t>(kAgentOfflineAfter.count()));
  return w;
}

// Whether the tenant's agent `agent` was seen within the window, judged by
// the database's clock.
Result<bool> agentOnline(pg::Conn& c, const Context& ctx, const UUID& tenant, std::string_view agent) {
  // An unknown agent, one of another tenant and one without a last_seen_at all read as false and
  // not as an error, because none of them yields a row for EXISTS.
  return c.query_value<bool>(ctx,
                             "SELECT EXISTS (SELECT 1 FROM agents WHERE id = $1 AND tenant_id = $2 "
                             "AND last_seen_at > now() - $3::interval)",
                             agent, tenant, agentOnlineWindow());
}

}  // namespace

// Files a pending backup request. The database must be active and have an online agent; the order
// of the checks decides which error a caller sees when several apply.
Result<TriggerResult> JobTriggerStore::TriggerBackupNow(const Context& ctx, const UUID& tenant, const UUID& database,
                                                        std::string_view requestedBy) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("trigger backup_now: begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("trigger backup_now: begin: %w", tx.error());
  pg::Conn& c = tx->conn();
  // A missing database, another tenant's and an inactive one give the same empty result and so the
  // same error. A NULL agent becomes "", which is refused below like an agent that is offline.
  auto rows = c.query(ctx,
                      "SELECT name, COALESCE(agent_id, '') FROM databases "
                      "WHERE id = $1 AND tenant_id = $2 AND lifecycle_status = 'active'",
                      database, tenant);
  if (!rows.ok()) return errorf("trigger backup_now: load database: %w", rows.error());
  if (rows->empty()) return ErrTriggerDatabaseNotFound;
  TriggerResult r{.JobType = "Backup-Now", .DatabaseID = database, .Status = "pending"};
  std::string agent;
  if (Status st = (*rows)[0].scan(r.DatabaseName, agent); !st.ok()) {
    return errorf("trigger backup_now: load database: %w", st.error());
  }
  if (agent.empty()) return ErrTriggerNoOnlineAgent;
  auto online = agentOnline(c, ctx, tenant, agent);
  if (!online.ok()) return errorf("trigger backup_now: agent check: %w", online.error());
  if (!*online) return ErrTriggerNoOnlineAgent;
  // Neither status nor time is named, so the table's defaults fill them in. The "pending" in the
  // result is set above and not read back, so it has to match that default.
  auto id = c.query_value<UUID>(ctx,
                                "INSERT INTO backup_requests (tenant_id, database_name, requested_by) "
                                "VALUES ($1, $2, $3) RETURNING request_id",
                                tenant, r.DatabaseName, requestedBy);
  if (!id.ok()) {
    // A second pending request breaks a unique constraint. That case is returned as the bare error
    // value, without the "insert" prefix; other failures are passed on wrapped.
    Error e = uniqueViolationAs(id.error(), ErrTriggerBackupRequestPending);
    if (is(e, ErrTriggerBackupRequestPending)) return ErrTriggerBackupRequestPending;
    return errorf("trigger backup_now: insert: %w", e);
  }
  r.JobID = *id;
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("trigger backup_now: commit: %w", st.error());
  return r;
}

// A restore test has no row of its own: the database's status "needs_review" is the request. That
// is why JobID carries the database's id.
Result<TriggerResult> JobTriggerStore::TriggerRestoreTest(const Context& ctx, const UUID& tenant,
                                                          const UUID& database) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("trigger restore_test: begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("trigger restore_test: begin: %w", tx.error());
  pg::Conn& c = tx->conn();
  // The row lock makes a second trigger for the same database wait, so two of them cannot both act
  // on the status "active".
  auto rows = c.query(ctx,
                      "SELECT name, COALESCE(agent_id, ''), lifecycle_status::text FROM databases "
                      "WHERE id = $1 AND tenant_id = $2 FOR UPDATE",
                      database, tenant);
  if (!rows.ok()) return errorf("trigger restore_test: load database: %w", rows.error());
  if (rows->empty()) return ErrTriggerDatabaseNotFound;
  TriggerResult r{.JobID = database, .JobType = "Restore-Test", .DatabaseID = database, .Status = "needs_review"};
  std::string agent, lifecycle;
  if (Status st = (*rows)[0].scan(r.DatabaseName, agent, lifecycle); !st.ok()) {
    return errorf("trigger restore_test: load database: %w", st.error());
  }
  // The query does not filter on the status, so an inactive database gets its own error here and
  // not "not found" as in TriggerBackupNow.
  if (lifecycle != "active") return ErrTriggerWrongLifecycle;
  if (agent.empty()) return ErrTriggerNoOnlineAgent;
  auto online = agentOnline(c, ctx, tenant, agent);
  if (!online.ok()) return errorf("trigger restore_test: agent check: %w", online.error());
  if (!*online) return ErrTriggerNoOnlineAgent;
  // updated_at is set as well because the job views date a requested restore test by it.
  auto n = c.exec_params(ctx,
                         "UPDATE databases SET lifecycle_status = 'needs_review', updated_at = now() "
                         "WHERE id = $1 AND tenant_id = $2",
                         database, tenant);
  if (!n.ok()) return errorf("trigger restore_test: update lifecycle: %w", n.error());
  // The test runs with the backup of the agent's next heartbeat instead of
  // waiting for the schedule; a pending request already serves it.
  auto filed = c.exec_params(ctx,
                             "INSERT INTO backup_requests (tenant_id, database_name, requested_by) "
                             "VALUES ($1, $2, $3) ON CONFLICT (tenant_id, database_name) "
                             "WHERE status = 'pending' DO NOTHING",
                             tenant, r.DatabaseName, kRestoreTestRequester);
  if (!filed.ok()) return errorf("trigger restore_test: request backup: %w", filed.error());
  // The status and the backup request become visible together or not at all.
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("trigger restore_test: commit: %w", st.error());
  return r;
}

// The backup a drill restores, with what the drill row copies of it.
struct JobTriggerStore::DrillBackup {
  UUID ID;
  std::string Format;
  int64_t Size = 0;
  // Empty when the backup has no recorded digest; the artifact is then only looked for, not
  // compared.
  std::string ArtifactSHA256;
  // An empty KeyRef marks a backup that is not sealed, whose file is hashed as it lies on disk.
  BackupKeyRecord SealedBy;
  // This and the chunk count are "" and 0 when the backup has no manifest row.
  std::string ManifestSHA256;
  int64_t ManifestChunks = 0;
};

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Refuses the drill when the artifact is known to be missing or when its digest cannot be obtained
// or differs. It returns OK when the digest matches and also when nothing can be compared, so OK
// does not prove that the bytes were read.
Status JobTriggerStore::checkDrillArtifact(const Context& ctx, const UUID& tenant, const UUID& database,
                                           const DrillBackup& b, const std::string& storageBasePath) const {
  // Without targets the result is an ordinary resolve error, which takes the log-and-continue path
  // below.
  auto found = targets_ != nullptr
                   ? targets_->ResolveBackupArtifact(ctx, tenant, b.ID, storageBasePath)
                   : Result<storage::ResolveResult>(Error("no storage targets to resolve the artifact with"));
  if (!found.ok()) {
    // Only this error blocks the drill; any other resolve failure says nothing about the artifact,
    // so it is logged and the drill goes ahead. The error value is wrapped with %w so that callers
    // can match it, while the cause is added as text only.
    if (is(found.error(), storage::ErrArtifactNotFound)) {
      return errorf("%w: %v", Error(ErrTriggerArtifactNotFound), found.error().message());
    }
    log::printf("[jobs.trigger] E28c artefakt-check ohne urteil (db=%s tenant=%s): %v — drill wird angelegt",
                database.str(), tenant.str(), found.error());
    return Status();
  }
  if (b.ArtifactSHA256.empty()) return Status();
  Result<std::string> digest = std::string();
  // For a sealed backup the digest is computed over the decrypted content, so the keys it was
  // sealed with are needed first. Here, unlike above, a missing provider or key refuses the drill.
  if (!b.SealedBy.KeyRef.empty()) {
    auto kms = kms_ ? kms_(ctx) : Result<KMSProviderInEffect>(Error("kms provider source not installed"));
    if (!kms.ok()) return errorf("%w: kms provider: %v", Error(ErrTriggerArtifactChecksum), kms.error().message());
    auto keys = kms->readKeysFor(ctx, b.SealedBy);
    if (!keys.ok()) return errorf("%w: %v", Error(ErrTriggerArtifactChecksum), keys.error().message());
    const std::optional<storage::S3Config>& s3 = found->S3;
    // Ensures that the call below gets a null configuration only for an artifact that is not in
    // S3.
    if (found->Source == "s3" && !s3) {
      return errorf("%w: s3-artefakt ohne s3-konfiguration", Error(ErrTriggerArtifactChecksum));
    }
    digest = storage::SHA256ArtifactDecrypted(ctx, *found, *keys, s3 ? &*s3 : nullptr);
  } else if (found->Source == "s3") {
    // An object's bytes are not read back here: no digest, no verdict.
    return Status();
  } else {
    digest = storage::SHA256File(found->FullPath);
  }
  if (!digest.ok()) return errorf("%w: hash: %v", Error(ErrTriggerArtifactChecksum), digest.error().message());
  // Hex digits compare without regard to case, so "AB12" equals "ab12". An empty digest gives no
  // verdict.
  if (!digest->empty() && lower(*digest) != lower(b.ArtifactSHA256)) {
    return errorf("%w: agent=%s on_disk=%s", Error(ErrTriggerArtifactChecksum), b.ArtifactSHA256, *digest);
  }
  return Status();
}

// Queues a drill of the newest successful backup. Loading and hashing happen before the
// transaction begins, so a large artifact does not keep it open; the price is that the state may
// change meanwhile, which the insert has to catch.
Result<TriggerResult> JobTriggerStore::TriggerDrill(const Context& ctx, const UUID& tenant, const UUID& database,
                                                    const std::string& storageBasePath) const {
  TriggerResult r{.JobType = "Drill", .DatabaseID = database, .Status = "queued"};
  std::string engine;
  {
    auto rows = pool_.query(ctx,
                            "SELECT name, engine FROM databases "
                            "WHERE id = $1 AND tenant_id = $2 AND lifecycle_status = 'active'",
                            database, tenant);
    if (!rows.ok()) return errorf("trigger drill: load database: %w", rows.error());
    if (rows->empty()) return ErrTriggerDatabaseNotFound;
    if (Status st = (*rows)[0].scan(r.DatabaseName, engine); !st.ok()) {
      return errorf("trigger drill: load database: %w", st.error());
    }
  }
  if (engine != "postgresql" && engine != "mysql" && engine != "mariadb") return ErrTriggerEngineNotSupported;
  DrillBackup b;
  {
    // PostgreSQL sorts NULL first in descending order, so NULLS LAST keeps a backup without an end
    // time from winning; created_at breaks ties. The LEFT JOIN keeps backups that have no
    // manifest.
    auto rows =
        pool_.query(ctx,
                    "SELECT b.id, COALESCE(b.format, ''), COALESCE(b.size_bytes, 0), COALESCE(b.artifact_sha256, ''), "
                    "COALESCE(b.key_ref, ''), b.kms_provider, b.kms_endpoint, COALESCE(m.sha256, ''), "
                    "COALESCE(m.chunk_count, 0) FROM backups b "
                    "LEFT JOIN backup_manifests m ON m.backup_id = b.id AND m.tenant_id = b.tenant_id "
                    "WHERE b.tenant_id = $1 AND b.database_id = $2 AND b.status = 'success' "
                    "ORDER BY b.completed_at DESC NULLS LAST, b.created_at DESC LIMIT 1",
                    tenant, database);
    if (!rows.ok()) return errorf("trigger drill: load backup: %w", rows.error());
    if (rows->empty()) return ErrTriggerNoSuccessfulBackup;
    // The targets follow the order of the selected columns, so a change to one needs the same
    // change to the other.
    if (Status st = (*rows)[0].scan(b.ID, b.Format, b.Size, b.ArtifactSHA256, b.SealedBy.KeyRef, b.SealedBy.Provider,
                                    b.SealedBy.Endpoint, b.ManifestSHA256, b.ManifestChunks);
        !st.ok()) {
      return errorf("trigger drill: load backup: %w", st.error());
    }
  }
  PLM_TRY(checkDrillArtifact(ctx, tenant, database, b, storageBasePath));

  auto id = UUID::random();
  if (!id.ok()) return errorf("trigger drill: drill id: %w", id.error());
  r.JobID = *id;
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("trigger drill: begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("trigger drill: begin: %w", tx.error());
  // The backup checked above, only while it is still a success of a
  // database that is still active; locking it keeps it so until commit.
  auto n = tx->conn().exec_params(
      ctx,
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, started_at, db_size_bytes, "
      "object_size_bytes, rows_asserted, backup_format, engine, manifest_sha256, manifest_chunks, cleanup_status) "
      "SELECT $1, $2, d.name, b.id, 'queued', now(), $5, $5, 0, $6, d.engine, $7, $8, 'not_started' "
      "FROM backups b JOIN databases d ON d.id = b.database_id AND d.tenant_id = b.tenant_id "
      "WHERE b.id = $3 AND b.tenant_id = $2 AND b.database_id = $4 AND b.status = 'success' "
      "AND d.lifecycle_status = 'active' FOR SHARE OF b, d",
      r.JobID, tenant, b.ID, database, b.Size, b.Format, b.ManifestSHA256, b.ManifestChunks);
  if (!n.ok()) {
    Error e = uniqueViolationAs(n.error(), ErrTriggerJobAlreadyQueued);
    if (is(e, ErrTriggerJobAlreadyQueued)) return ErrTriggerJobAlreadyQueued;
    return errorf("trigger drill: insert: %w", e);
  }
  // No row was inserted because the backup or the database changed after the check. A second query
  // finds out which: if the database is still active, the backup is no longer usable, otherwise
  // the database counts as not found.
  if (*n == 0) {
    auto active = tx->conn().query_value<bool>(
        ctx, "SELECT EXISTS (SELECT 1 FROM databases WHERE id = $1 AND tenant_id = $2 AND lifecycle_status = 'active')",
        database, tenant);
    if (!active.ok()) return errorf("trigger drill: insert: %w", active.error());
    return *active ? Error(ErrTriggerNoSuccessfulBackup) : Error(ErrTriggerDatabaseNotFound);
  }
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("trigger drill: commit: %w", st.error());
  return r;
}

}  // namespace pellomar::authifadapter
