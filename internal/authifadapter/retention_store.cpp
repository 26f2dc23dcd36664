/*
 * Runs the SQL for database retention settings and for the prune marks on backups. The two policy
 * reads share one SELECT head and one row scanner, while the policy and hold updates use the count
 * of updated rows to detect a missing database. A backup is first stamped as started, then marked
 * pruned; the listing of started backups finds those left between the two steps, and the stamp can
 * be taken off again until the final mark is set. After that, the guard on pruned_at keeps both
 * marks as they are. The store keeps no state but its pool.
 */
#include "internal/authifadapter/retention_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

// The policy columns and the aggregates over the successful backups of the
// same tenant; pruned backups keep status 'success' and are counted.
constexpr std::string_view kRetentionSelect =
    "SELECT d.id, d.name, d.engine, d.retention_days, d.gfs_daily, d.gfs_weekly, d.gfs_monthly, d.legal_hold, "
    "count(b.id) FILTER (WHERE b.status = 'success'), "
    "min(b.completed_at) FILTER (WHERE b.status = 'success') "
    "FROM databases d LEFT JOIN backups b ON b.database_id = d.id AND b.tenant_id = d.tenant_id ";

// Columns are matched by position, so this order has to follow kRetentionSelect exactly. The LEFT
// JOIN keeps a database without backups: its count is 0 and its min is NULL, which leaves
// OldestBackupAt empty.
Status scanRetention(const pg::Row& row, DatabaseRetention& d) {
  return row.scan(d.ID, d.Name, d.Engine, d.RetentionDays, d.GFSDaily, d.GFSWeekly, d.GFSMonthly, d.LegalHold,
                  d.BackupCount, d.OldestBackupAt);
}

}  // namespace

Status ValidateRetentionPolicy(const RetentionPolicy& p) {
  // The table order decides which value is reported: for -1 days and 1000 daily, the message names
  // retention_days. The texts spell out the limits, so a change to kMaxRetentionDays or
  // kMaxGFSCount has to be made here as well.
  const struct {
    int64_t value;
    int64_t max;
    const char* message;
  } checks[] = {
      {p.RetentionDays, kMaxRetentionDays, "retention_days muss zwischen 0 und 36500 liegen"},
      {p.GFSDaily, kMaxGFSCount, "gfs_daily muss zwischen 0 und 999 liegen"},
      {p.GFSWeekly, kMaxGFSCount, "gfs_weekly muss zwischen 0 und 999 liegen"},
      {p.GFSMonthly, kMaxGFSCount, "gfs_monthly muss zwischen 0 und 999 liegen"},
  };
  for (const auto& c : checks) {
    // Both ends are allowed: 0 and 36500 days pass, -1 and 36501 are refused.
    if (c.value < 0 || c.value > c.max) return Error(std::string(c.message));
  }
  return Status();
}

Result<std::vector<DatabaseRetention>> RetentionStore::ListDatabasesRetention(const Context& ctx,
                                                                              const UUID& tenant) const {
  // COALESCE makes a NULL is_fixture count as an ordinary database; a bare NOT would give NULL and
  // drop the row. Grouping by the id alone is enough for the other columns of d because PostgreSQL
  // derives them from the primary key.
  auto rows = pool_.query(ctx,
                          std::string(kRetentionSelect) +
                              "WHERE d.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) "
                              "GROUP BY d.id ORDER BY d.name",
                          tenant);
  if (!rows.ok()) return errorf("list databases retention: %w", rows.error());
  std::vector<DatabaseRetention> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    DatabaseRetention d;
    // One row that can't be read fails the whole call, so the caller never gets a partial list.
    if (Status st = scanRetention(row, d); !st.ok()) return errorf("scan database retention: %w", st.error());
    out.push_back(std::move(d));
  }
  return out;
}

Result<DatabaseRetention> RetentionStore::GetDatabaseRetention(const Context& ctx, const UUID& tenant,
                                                               const UUID& database) const {
  auto rows = pool_.query(ctx, std::string(kRetentionSelect) + "WHERE d.tenant_id = $1 AND d.id = $2 GROUP BY d.id",
                          tenant, database);
  if (!rows.ok()) return errorf("get database retention: %w", rows.error());
  // GROUP BY is what makes this test work: without a matching database there is no group and so no
  // row, whereas an aggregate without grouping would return one row with a count of 0.
  if (rows->empty()) return Error(ErrDatabaseNotFound);
  DatabaseRetention d;
  if (Status st = scanRetention((*rows)[0], d); !st.ok()) return errorf("get database retention: %w", st.error());
  return d;
}

Status RetentionStore::SetDatabaseRetention(const Context& ctx, const UUID& tenant, const UUID& database,
                                            const RetentionPolicy& p) const {
  // Checked before the statement so that the operator's message comes back as it is. Left to the
  // table's constraints, the same value would return as a database error behind the "set database
  // retention" prefix.
  PLM_TRY(ValidateRetentionPolicy(p));
  auto n = pool_.exec_params(ctx,
                             "UPDATE databases SET retention_days = $3, gfs_daily = $4, gfs_weekly = $5, "
                             "gfs_monthly = $6, updated_at = now() WHERE id = $2 AND tenant_id = $1",
                             tenant, database, p.RetentionDays, p.GFSDaily, p.GFSWeekly, p.GFSMonthly);
  if (!n.ok()) return errorf("set database retention: %w", n.error());
  // PostgreSQL counts the rows the WHERE clause matched, even if the values stay the same. Saving
  // an unchanged policy is therefore a success, and 0 means the tenant has no such database.
  if (*n == 0) return Error(ErrDatabaseNotFound);
  return Status();
}

Status RetentionStore::SetDatabaseLegalHold(const Context& ctx, const UUID& tenant, const UUID& database,
                                            bool hold) const {
  // The hold has its own statement, so switching it leaves the policy columns alone. Setting the
  // value it already has still matches the row and moves updated_at.
  auto n = pool_.exec_params(
      ctx, "UPDATE databases SET legal_hold = $3, updated_at = now() WHERE id = $2 AND tenant_id = $1", tenant,
      database, hold);
  if (!n.ok()) return errorf("set database legal hold: %w", n.error());
  if (*n == 0) return Error(ErrDatabaseNotFound);
  return Status();
}

Result<std::vector<BackupArtifactInfo>> RetentionStore::ListSuccessfulBackupsForDatabase(const Context& ctx,
                                                                                         const UUID& tenant,
                                                                                         const UUID& database) const {
  // NULLS LAST is needed because PostgreSQL puts NULL first in descending order, which would place
  // backups without a completion time ahead of the newest one. The id settles ties, so the order
  // is the same from call to call.
  auto rows =
      pool_.query(ctx,
                  "SELECT id, database_id, completed_at, format, size_bytes, pruned_at, prune_started_at FROM backups "
                  "WHERE tenant_id = $1 AND database_id = $2 AND status = 'success' "
                  "ORDER BY completed_at DESC NULLS LAST, id",
                  tenant, database);
  if (!rows.ok()) return errorf("list successful backups: %w", rows.error());
  std::vector<BackupArtifactInfo> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    BackupArtifactInfo b;
    if (Status st = row.scan(b.ID, b.DatabaseID, b.CompletedAt, b.Format, b.SizeBytes, b.PrunedAt, b.PruneStartedAt);
        !st.ok()) {
      return errorf("scan backup: %w", st.error());
    }
    out.push_back(std::move(b));
  }
  return out;
}

Status RetentionStore::MarkBackupPruned(const Context& ctx, const UUID& tenant, const UUID& backup,
                                        std::string_view reason) const {
  // Goes through the list form, so the guard against a second mark and the error text are the same
  // for one backup and for many.
  return MarkBackupsPruned(ctx, tenant, {backup}, reason);
}

Status RetentionStore::MarkBackupsPruned(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups,
                                         std::string_view reason) const {
  if (backups.empty()) return Status();
  // The pruned_at condition keeps the first time and reason when two runs overlap. The row count
  // is deliberately not compared with the list: of five ids with one already pruned, one foreign
  // and one unknown, two rows change and the call succeeds.
  auto n = pool_.exec_params(ctx,
                             "UPDATE backups SET pruned_at = now(), prune_reason = $3 "
                             "WHERE id = ANY($2::uuid[]) AND tenant_id = $1 AND pruned_at IS NULL",
                             tenant, pgUUIDArray(backups), reason);
  if (!n.ok()) return errorf("mark backup pruned: %w", n.error());
  return Status();
}

Status RetentionStore::MarkBackupsPruneStarted(const Context& ctx, const UUID& tenant,
                                               const std::vector<UUID>& backups) const {
  return setPruneStarted(ctx, tenant, backups, true);
}

Status RetentionStore::ClearBackupsPruneStarted(const Context& ctx, const UUID& tenant,
                                                const std::vector<UUID>& backups) const {
  return setPruneStarted(ctx, tenant, backups, false);
}

Status RetentionStore::setPruneStarted(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups,
                                       bool started) const {
  if (backups.empty()) return Status();
  // CASE without ELSE gives NULL, so the same statement sets the stamp when $3 is true and clears
  // it when false. Stamping a row again replaces the earlier time, which moves it back in the
  // order of ListPruneStartedBackups.
  auto n = pool_.exec_params(ctx,
                             "UPDATE backups SET prune_started_at = CASE WHEN $3 THEN now() END "
                             "WHERE id = ANY($2::uuid[]) AND tenant_id = $1 AND pruned_at IS NULL",
                             tenant, pgUUIDArray(backups), started);
  // The verb keeps the two public methods apart in the error: "mark backup prune started" or
  // "clear backup prune started".
  if (!n.ok()) return errorf("%s backup prune started: %w", started ? "mark" : "clear", n.error());
  return Status();
}

Result<std::vector<PruneStartedBackup>> RetentionStore::ListPruneStartedBackups(const Context& ctx,
                                                                                const UUID& tenant) const {
  // Rows stamped by one statement share the same now(), so the id is needed to give them a fixed
  // order within their batch.
  auto rows = pool_.query(ctx,
                          "SELECT b.id, b.database_id, d.name FROM backups b "
                          "JOIN databases d ON d.id = b.database_id "
                          "WHERE b.tenant_id = $1 AND b.prune_started_at IS NOT NULL AND b.pruned_at IS NULL "
                          "ORDER BY b.prune_started_at, b.id",
                          tenant);
  if (!rows.ok()) return errorf("list prune started backups: %w", rows.error());
  std::vector<PruneStartedBackup> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    PruneStartedBackup b;
    if (Status st = row.scan(b.ID, b.DatabaseID, b.DatabaseName); !st.ok()) {
      return errorf("scan prune started backup: %w", st.error());
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace pellomar::authifadapter
