/*
 * Looks up, writes and removes the rows of a demo installation, from the tenant and its users down
 * to backups and recovery jobs. Methods run their SQL straight on the pool, and nothing here joins
 * several calls into a transaction, so a sequence that breaks off leaves its earlier rows in
 * place. Ids come from the caller, which makes a repeated run meet its own rows: users,
 * memberships and agents are refreshed, the other rows with a conflict clause stay as first
 * written, and the tenant has to be looked up before it is inserted. Deletes succeed on rows
 * already gone.
 */
#include "internal/authifadapter/demo_store.hpp"

#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::authifadapter {

namespace {

// Keeps three outcomes apart: a failed query passes its error on, no row gives an empty optional,
// and otherwise the first row's id is returned. It takes the Result itself so that a query can be
// passed in directly.
Result<std::optional<UUID>> firstID(Result<pg::Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<UUID>();
  UUID id;
  PLM_TRY(rows->row(0).scan(id));
  return std::optional<UUID>(id);
}

// One row by its key; a row that is gone is no error.
template <class K>
Status deleteRow(pg::Pool& pool, const Context& ctx, std::string_view sql, const K& id) {
  // The number of deleted rows is dropped, which is why a second delete of the same key succeeds
  // too. The key type is a template parameter because agents have text ids and the other tables
  // UUIDs.
  PLM_TRY(pool.exec_params(ctx, sql, id));
  return Status();
}

}  // namespace

// The id returned is the one asked for, so the answer amounts to whether the tenant exists.
Result<std::optional<UUID>> DemoStore::TenantByID(const Context& ctx, const UUID& id) const {
  return firstID(pool_.query(ctx, "SELECT id FROM tenants WHERE id = $1", id));
}

Result<std::optional<UUID>> DemoStore::OldestTenant(const Context& ctx) const {
  // The id breaks ties between tenants created at the same instant, so repeated calls choose the
  // same one.
  return firstID(pool_.query(ctx, "SELECT id FROM tenants ORDER BY created_at, id LIMIT 1"));
}

// Has no ON CONFLICT clause, unlike the other inserts here: a tenant whose key is already taken
// comes back as an error. TenantByID can tell beforehand.
Status DemoStore::InsertTenant(const Context& ctx, const UUID& id, std::string_view email,
                               std::string_view apiKeyHash) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO tenants (id, email, password_hash, name, tier, api_key_hash, api_key_prefix, "
                            "max_databases, max_storage_bytes) "
                            "VALUES ($1, $2, 'unused', 'Demo Installation', 'enterprise', $3, 'demo__', 0, 0)",
                            id, email, apiKeyHash));
  return Status();
}

// On a known id the user gets the new email, hash and name and is active again, but tenant_id is
// not updated: a user passed with a different tenant stays where it was. The conflict target is
// the id alone, so a clash on some other unique column would still be an error.
Status DemoStore::UpsertUser(const Context& ctx, const UUID& id, const UUID& tenant, std::string_view email,
                             std::string_view passwordHash, std::string_view displayName) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO users (id, tenant_id, email, password_hash, display_name, is_active) "
                            "VALUES ($1, $2, $3, $4, $5, true) "
                            "ON CONFLICT (id) DO UPDATE SET email = EXCLUDED.email, "
                            "password_hash = EXCLUDED.password_hash, display_name = EXCLUDED.display_name, "
                            "is_active = true",
                            id, tenant, email, passwordHash, displayName));
  return Status();
}

// User and tenant together are the key, so a second call with another role replaces the role
// instead of adding a membership.
Status DemoStore::UpsertMembership(const Context& ctx, const UUID& user, const UUID& tenant,
                                   std::string_view role) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3) "
                            "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = EXCLUDED.role",
                            user, tenant, role));
  return Status();
}

// A repeat renews just last_seen_at and the state; hostname, version, run mode and tenant keep
// their first values. The renewal matters because an agent silent for more than two hours can lose
// its databases to another one that registers them.
Status DemoStore::UpsertAgent(const Context& ctx, const DemoAgentRow& a) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO agents (id, tenant_id, hostname, version, run_mode, lifecycle_status, "
                            "last_seen_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                            "ON CONFLICT (id) DO UPDATE SET last_seen_at = EXCLUDED.last_seen_at, "
                            "lifecycle_status = EXCLUDED.lifecycle_status",
                            a.ID, a.TenantID, a.Hostname, a.Version, a.RunMode, a.LifecycleStatus, a.LastSeenAt));
  return Status();
}

// DO NOTHING leaves an existing database with the agent and state it has by now, so one paused
// since the first run is not reactivated. The state arrives as text and is cast to the enum, so an
// unknown one is an error.
Status DemoStore::InsertDatabase(const Context& ctx, const DemoDatabaseRow& d) const {
  PLM_TRY(
      pool_.exec_params(ctx,
                        "INSERT INTO databases (id, tenant_id, name, engine, host, port, agent_id, lifecycle_status) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8::database_lifecycle_status) "
                        "ON CONFLICT (id) DO NOTHING",
                        d.ID, d.TenantID, d.Name, d.Engine, d.Host, d.Port, d.AgentID, d.LifecycleStatus));
  return Status();
}

// The status is fixed to 'success'; a failed backup cannot be written through this method.
Status DemoStore::InsertBackup(const Context& ctx, const DemoBackupRow& b) const {
  PLM_TRY(pool_.exec_params(
      ctx,
      "INSERT INTO backups (id, database_id, tenant_id, agent_id, status, size_bytes, duration_ms, "
      "storage_path, encryption_key_hash, error_message, started_at, completed_at) "
      "VALUES ($1, $2, $3, $4, 'success', $5, $6, $7, '', '', $8, $9) "
      "ON CONFLICT (id) DO NOTHING",
      b.ID, b.DatabaseID, b.TenantID, b.AgentID, b.SizeBytes, b.DurationMS, b.StoragePath, b.StartedAt, b.CompletedAt));
  return Status();
}

// A repeat keeps the first tested_at. To move a result forward in time, call DeleteRestoreTest
// before inserting it again.
Status DemoStore::InsertRestoreTest(const Context& ctx, const DemoRestoreTestRow& t) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO restore_tests (id, tenant_id, backup_id, success, duration_ms, error, "
                            "tested_at) VALUES ($1, $2, $3, true, $4, '', $5) ON CONFLICT (id) DO NOTHING",
                            t.ID, t.TenantID, t.BackupID, t.DurationMS, t.TestedAt));
  return Status();
}

// `success` is fixed to true while `status` comes from the caller, who must keep the two in
// agreement.
Status DemoStore::InsertDrillRun(const Context& ctx, const DemoDrillRow& d) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, "
                            "completed_at, rto_ms, db_size_bytes, rows_asserted, success, error) "
                            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, true, '') ON CONFLICT (drill_id) DO NOTHING",
                            d.DrillID, d.TenantID, d.DatabaseName, d.Status, d.StartedAt, d.CompletedAt, d.RTOMS,
                            d.DBSizeBytes, d.RowsAsserted));
  return Status();
}

// The WAL position is the same in every row, and its parts belong together: with PostgreSQL's
// default 16 MB segments, 0/3000000 is the start of segment 3, and 0/3001A88 lies in that same
// segment, whose file on timeline 1 is 000000010000000000000003. Change one and the others must
// follow.
Status DemoStore::InsertPITRJob(const Context& ctx, const DemoPITRJobRow& j) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO pitr_jobs (id, tenant_id, database_name, target_time, lsn_start, lsn_end, "
                            "wal_segment, estimated_rows_lost, dry_run, status, error_message, created_at, updated_at) "
                            "VALUES ($1, $2, $3, $4, '0/3000000', '0/3001A88', '000000010000000000000003', 1500, $5, "
                            "$6, '', $7, $8) ON CONFLICT (id) DO NOTHING",
                            j.ID, j.TenantID, j.DatabaseName, j.TargetTime, j.DryRun, j.Status, j.CreatedAt,
                            j.UpdatedAt));
  return Status();
}

// Shares its row type with InsertPITRJob but does not read DryRun: dry_run is stored as false
// whatever the caller set.
Status DemoStore::InsertMySQLPITRJob(const Context& ctx, const DemoPITRJobRow& j) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO mysql_pitr_restore_jobs (id, tenant_id, database_name, target_time, "
                            "base_gtid_executed, dry_run, status, error_message, created_at, updated_at) "
                            "VALUES ($1, $2, $3, $4, '3-101-42', false, $5, '', $6, $7) ON CONFLICT (id) DO NOTHING",
                            j.ID, j.TenantID, j.DatabaseName, j.TargetTime, j.Status, j.CreatedAt, j.UpdatedAt));
  return Status();
}

Status DemoStore::InsertBasebackup(const Context& ctx, const DemoBasebackupRow& b) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO pitr_basebackups (id, tenant_id, database_id, status, physical_engine, "
                            "bytes_uploaded, error_message, created_at, completed_at) "
                            "VALUES ($1, $2, $3, $4, 'pg_basebackup', $5, NULL, $6, $7) ON CONFLICT (id) DO NOTHING",
                            b.ID, b.TenantID, b.DatabaseID, b.Status, b.BytesUploaded, b.CreatedAt, b.CompletedAt));
  return Status();
}

// ->> yields NULL for entries whose details have no 'seed' key, so they drop out of the count.
// With no match the result is 0 and not an error.
Result<int64_t> DemoStore::CountSeededAuditEntries(const Context& ctx, const UUID& tenant,
                                                   std::string_view marker) const {
  return pool_.query_value<int64_t>(
      ctx, "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND details->>'seed' = $2", tenant, marker);
}

// Stops at the first failure, with the earlier ids already deleted. An id that belongs to another
// tenant's agent is passed over without an error, and an empty list does nothing.
Status DemoStore::DeleteTenantAgents(const Context& ctx, const UUID& tenant,
                                     const std::vector<std::string>& ids) const {
  for (const std::string& id : ids) {
    PLM_TRY(pool_.exec_params(ctx, "DELETE FROM agents WHERE tenant_id = $1 AND id = $2", tenant, id));
  }
  return Status();
}

Status DemoStore::DeletePITRJob(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM pitr_jobs WHERE id = $1", id);
}

Status DemoStore::DeleteMySQLPITRJob(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM mysql_pitr_restore_jobs WHERE id = $1", id);
}

Status DemoStore::DeleteBasebackup(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM pitr_basebackups WHERE id = $1", id);
}

// This table's key column is drill_id, the same one InsertDrillRun uses as its conflict target.
Status DemoStore::DeleteDrillRun(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM drill_runs WHERE drill_id = $1", id);
}

Status DemoStore::DeleteRestoreTest(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM restore_tests WHERE id = $1", id);
}

// Addresses the databases table alone. What becomes of backups and base backups that carry this id
// is up to the schema's constraints.
Status DemoStore::DeleteDatabase(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM databases WHERE id = $1", id);
}

// Goes by id whatever the tenant, unlike DeleteTenantAgents, so the caller must be sure whose
// agent it is.
Status DemoStore::DeleteAgent(const Context& ctx, std::string_view id) const {
  return deleteRow(pool_, ctx, "DELETE FROM agents WHERE id = $1", id);
}

Status DemoStore::DeleteTenant(const Context& ctx, const UUID& id) const {
  return deleteRow(pool_, ctx, "DELETE FROM tenants WHERE id = $1", id);
}

// One statement per user and no tenant condition; a failure part way leaves the users before it
// deleted.
Status DemoStore::DeleteUsers(const Context& ctx, const std::vector<UUID>& ids) const {
  for (const UUID& id : ids) {
    PLM_TRY(pool_.exec_params(ctx, "DELETE FROM users WHERE id = $1", id));
  }
  return Status();
}

}  // namespace pellomar::authifadapter
