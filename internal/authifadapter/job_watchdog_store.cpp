#include "internal/authifadapter/job_watchdog_store.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/auditchain/record.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

// An agent gives a base backup its backup timeout, but at least an hour:
// the claim of `j` ends that long before $2, or before $1 when the claiming
// agent reports no timeout.
#define PLM_BASEBACKUP_AGENT_CUTOFF                                                                    \
  "COALESCE($2::timestamptz - make_interval(secs => (SELECT GREATEST(a.backup_timeout_seconds, 3600) " \
  "FROM agents a WHERE a.id = j.claimed_by AND a.tenant_id = j.tenant_id "                             \
  "AND a.backup_timeout_seconds IS NOT NULL)), $1)"

// A claimed job's limit runs from its claim, so a long restore that an agent
// still works on is not cut short by the time it waited in the queue; rows
// claimed before claim times were kept fall back to their creation.
// Restores into a new database without a claim time are left alone: no agent
// ever said it took them.
// A job the watchdog ends says why, as the agent's own failures do; a
// reason already recorded stays.
#define PLM_WATCHDOG_SILENT_TEXT "'timed out: no completion from the agent'"
#define PLM_WATCHDOG_SILENT(column) "COALESCE(NULLIF(" column ", ''), " PLM_WATCHDOG_SILENT_TEXT ")"
#define PLM_WATCHDOG_UNCLAIMED(column) "COALESCE(NULLIF(" column ", ''), 'timed out: no agent claimed the job')"

const std::vector<watchdogSweep>& watchdogSweeps() {
  static const std::vector<watchdogSweep> sweeps = {
      {"Backup-Now", "Backup-Now-Pending",
       "UPDATE backup_requests SET status = 'expired', completed_at = now() "
       "WHERE status = 'pending' AND requested_at < $1 "
       "RETURNING tenant_id::text, request_id::text, database_name",
       true, "", false},
      // The claimed request's backup may run as long as its agent allows,
      // which may be longer than the fixed limit; it is never shorter.
      {"Backup-Now", "Backup-Now",
       "UPDATE backup_requests r SET status = 'timed_out', completed_at = now(), error = " PLM_WATCHDOG_SILENT(
           "r.error") " "
                      "WHERE r.status = 'claimed' AND COALESCE(r.claimed_at, r.requested_at) < LEAST($1, "
                      "$2::timestamptz - make_interval(secs => (SELECT a.backup_timeout_seconds FROM agents a "
                      "WHERE a.id = r.claimed_by AND a.tenant_id = r.tenant_id))) "
                      "RETURNING r.tenant_id::text, r.request_id::text, r.database_name",
       false, "Backup-Now", true, true},
      {"Drill", "Drill",
       "UPDATE drill_runs SET status = 'timed_out', completed_at = now(), error = " PLM_WATCHDOG_UNCLAIMED(
           "error") " "
                    "WHERE status = 'queued' AND started_at < $1 "
                    "RETURNING tenant_id::text, drill_id::text, database_name",
       false, ""},
      {"Drill", "Claimed",
       "UPDATE drill_runs SET status = 'timed_out', completed_at = now(), error = " PLM_WATCHDOG_SILENT(
           "error") " "
                    "WHERE status = 'running' AND COALESCE(claimed_at, started_at) < $1 "
                    "RETURNING tenant_id::text, drill_id::text, database_name",
       false, "Drill"},
      {"PITR-Restore", "PITR-Restore",
       "UPDATE pitr_jobs SET status = 'timed_out', updated_at = now(), "
       "error_message = " PLM_WATCHDOG_UNCLAIMED("error_message") " "
                                                                  "WHERE status = 'pending' AND created_at < $1 "
                                                                  "RETURNING tenant_id::text, id::text, database_name",
       false, ""},
      {"PITR-Restore", "Claimed",
       "UPDATE pitr_jobs SET status = 'timed_out', updated_at = now(), "
       "error_message = " PLM_WATCHDOG_SILENT(
           "error_message") " "
                            "WHERE status = 'running' AND COALESCE(claimed_at, created_at) < $1 "
                            "RETURNING tenant_id::text, id::text, database_name",
       false, "PITR-Restore"},
      {"Basebackup", "Basebackup",
       "UPDATE pitr_basebackups SET status = 'timed_out', completed_at = now(), "
       "error_message = CASE WHEN status = 'pending' THEN " PLM_WATCHDOG_UNCLAIMED(
           "error_message") " "
                            "ELSE " PLM_WATCHDOG_SILENT("error_message") " END "
                                                                         "WHERE status IN ('pending', 'running', "
                                                                         "'uploading') AND created_at < $1 "
                                                                         "RETURNING tenant_id::text, id::text, ''",
       false, ""},
      {"Basebackup", "Claimed",
       "UPDATE pitr_basebackups j SET status = 'timed_out', completed_at = now(), "
       "error_message = " PLM_WATCHDOG_SILENT(
           "j.error_message") " "
                              "WHERE j.status = 'uploading' AND j.claimed_at < " PLM_BASEBACKUP_AGENT_CUTOFF " "
                              "RETURNING j.tenant_id::text, j.id::text, ''",
       false, "Basebackup", true, true},
      {"MySQL-PITR", "MySQL-PITR",
       "UPDATE mysql_pitr_restore_jobs SET status = 'timed_out', updated_at = now(), "
       "error_message = " PLM_WATCHDOG_UNCLAIMED("error_message") " "
                                                                  "WHERE status = 'pending' AND created_at < $1 "
                                                                  "RETURNING tenant_id::text, id::text, database_name",
       false, ""},
      {"MySQL-PITR", "Claimed",
       "UPDATE mysql_pitr_restore_jobs SET status = 'timed_out', updated_at = now(), "
       "error_message = " PLM_WATCHDOG_SILENT(
           "error_message") " "
                            "WHERE status = 'running' AND COALESCE(claimed_at, created_at) < $1 "
                            "RETURNING tenant_id::text, id::text, database_name",
       false, "MySQL-PITR"},
      {"MySQL-Basebackup", "Basebackup",
       "UPDATE mysql_pitr_basebackups SET status = 'timed_out', completed_at = now(), "
       "error_message = CASE WHEN status = 'pending' THEN " PLM_WATCHDOG_UNCLAIMED(
           "error_message") " "
                            "ELSE " PLM_WATCHDOG_SILENT(
                                "error_message") " END "
                                                 "WHERE status IN ('pending', 'uploading') AND created_at < $1 "
                                                 "RETURNING tenant_id::text, id::text, ''",
       false, ""},
      {"MySQL-Basebackup", "Claimed",
       "UPDATE mysql_pitr_basebackups j SET status = 'timed_out', completed_at = now(), "
       "error_message = " PLM_WATCHDOG_SILENT(
           "j.error_message") " "
                              "WHERE j.status = 'uploading' AND j.claimed_at < " PLM_BASEBACKUP_AGENT_CUTOFF " "
                              "RETURNING j.tenant_id::text, j.id::text, ''",
       false, "Basebackup", true, true},
      {"Restore-to-DB", "Restore-to-DB",
       "UPDATE restore_to_db_jobs SET status = 'timed_out', completed_at = now(), updated_at = now(), "
       "error_message = " PLM_WATCHDOG_UNCLAIMED("error_message") " "
                                                                  "WHERE status = 'pending' AND created_at < $1 "
                                                                  "RETURNING tenant_id::text, id::text, target_name",
       false, ""},
      {"Restore-to-DB", "Claimed",
       "UPDATE restore_to_db_jobs SET status = 'timed_out', completed_at = now(), updated_at = now(), "
       "error_message = " PLM_WATCHDOG_SILENT("error_message") " "
                                                               "WHERE status = 'running' AND claimed_at < $1 "
                                                               "RETURNING tenant_id::text, id::text, target_name",
       false, "Restore-to-DB"},
      // A scheduled backup has no "timed_out": the agent gave up on it long
      // ago, so it failed, and the text says that the console decided so.
      // timed_out_at lets a completion that still arrives count.
      {"Backup", "Backup",
       "UPDATE backups b SET status = 'failed', completed_at = now(), timed_out_at = now(), "
       "error_message = " PLM_WATCHDOG_SILENT_TEXT " "
       "WHERE b.status IN ('pending', 'running') AND COALESCE(b.started_at, b.created_at) < COALESCE("
       "$2::timestamptz - make_interval(secs => (SELECT a.backup_timeout_seconds FROM agents a "
       "WHERE a.id = b.agent_id AND a.tenant_id = b.tenant_id)), $1) "
       "RETURNING b.tenant_id::text, b.id::text, "
       "COALESCE((SELECT d.name FROM databases d WHERE d.id = b.database_id), '')",
       false, "", false, true},
  };
  return sweeps;
}
#undef PLM_BASEBACKUP_AGENT_CUTOFF
#undef PLM_WATCHDOG_UNCLAIMED
#undef PLM_WATCHDOG_SILENT
#undef PLM_WATCHDOG_SILENT_TEXT

Result<std::vector<SweptJob>> JobWatchdogStore::Sweep(const Context& ctx, const watchdogSweep& sweep, TimePoint cutoff,
                                                      TimePoint agentCutoff) const {
  std::vector<SweptJob> out;
  // The verdicts and their audit entries commit together: a console that
  // stopped between the two would leave ended jobs the trail never names.
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    out.clear();
    pg::Conn& c = tx.conn();
    PLM_ASSIGN_OR_RETURN(const pg::Rows rows, sweep.AgentLimit ? c.query(ctx, sweep.Statement, cutoff, agentCutoff)
                                                               : c.query(ctx, sweep.Statement, cutoff));
    out.reserve(rows.size());
    for (const pg::Row r : rows) {
      SweptJob j;
      if (Status scanned = r.scan(j.TenantID, j.JobID, j.Database); !scanned.ok()) j.ScanError = scanned.error();
      out.push_back(std::move(j));
    }
    // Each tenant's chain is locked until the commit: taken in one order,
    // two sweeps never wait on each other.
    std::vector<const SweptJob*> audited;
    for (const SweptJob& j : out) {
      if (!j.ScanError) audited.push_back(&j);
    }
    std::stable_sort(audited.begin(), audited.end(),
                     [](const SweptJob* a, const SweptJob* b) { return a->TenantID < b->TenantID; });
    for (const SweptJob* j : audited) {
      // The caller names a tenant it cannot read; its verdict stands.
      auto tenant = UUID::parse(j->TenantID);
      if (!tenant.ok()) continue;
      const nlohmann::json details = {{"database", j->Database}, {"job_id", j->JobID}, {"job_type", sweep.Label}};
      if (Status a =
              auditchain::writeAuditLogIn(ctx, c, sweep.Expire ? "jobs.watchdog.expired" : "jobs.watchdog.timeout",
                                          details, "", *tenant, std::nullopt);
          !a.ok()) {
        log::printf("[watchdog] audit write for %s/%s: %v", sweep.Label, j->JobID, a.error());
      }
    }
    return Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<int64_t> JobWatchdogStore::DeleteStaleJobControls(const Context& ctx, TimePoint endedBefore) const {
  // A control is kept while its job is active or ended recently: the agent
  // may still be stopping it, and the jobs page shows its overlay.
  auto n = pool_.exec_params(
      ctx,
      "DELETE FROM job_control jc WHERE jc.job_type IN ('Backup', 'Backup-Now', 'Drill', 'PITR-Restore', "
      "'MySQL-PITR', 'Basebackup', 'Restore-to-DB') AND NOT ("
      " (jc.job_type = 'Backup' AND EXISTS (SELECT 1 FROM backups j WHERE j.id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'running') "
      "   OR COALESCE(j.completed_at, j.created_at) >= $1)))"
      " OR (jc.job_type = 'Backup-Now' AND EXISTS (SELECT 1 FROM backup_requests j WHERE j.request_id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'claimed') "
      "   OR COALESCE(j.completed_at, j.requested_at) >= $1)))"
      " OR (jc.job_type = 'Drill' AND EXISTS (SELECT 1 FROM drill_runs j WHERE j.drill_id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('queued', 'running') "
      "   OR COALESCE(j.completed_at, j.started_at) >= $1)))"
      " OR (jc.job_type = 'PITR-Restore' AND EXISTS (SELECT 1 FROM pitr_jobs j WHERE j.id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'running') OR j.updated_at >= $1)))"
      " OR (jc.job_type = 'MySQL-PITR' AND EXISTS (SELECT 1 FROM mysql_pitr_restore_jobs j WHERE j.id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'running') OR j.updated_at >= $1)))"
      " OR (jc.job_type = 'Basebackup' AND (EXISTS (SELECT 1 FROM pitr_basebackups j WHERE j.id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'uploading') "
      "   OR COALESCE(j.completed_at, j.created_at) >= $1))"
      "   OR EXISTS (SELECT 1 FROM mysql_pitr_basebackups j WHERE j.id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'uploading') "
      "   OR COALESCE(j.completed_at, j.created_at) >= $1))))"
      " OR (jc.job_type = 'Restore-to-DB' AND EXISTS (SELECT 1 FROM restore_to_db_jobs j WHERE j.id = jc.job_id "
      "   AND j.tenant_id = jc.tenant_id AND (j.status IN ('pending', 'running') "
      "   OR COALESCE(j.completed_at, j.updated_at) >= $1))))",
      endedBefore);
  if (!n.ok()) return errorf("delete stale job controls: %w", n.error());
  return *n;
}

}  // namespace pellomar::authifadapter
