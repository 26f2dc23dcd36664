#include "internal/authifadapter/job_control_store.hpp"

#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

// The flags are tested as the partial index idx_job_control_tenant_active
// states them, so the per-heartbeat read stays on that index.
const std::string_view kClaimedJobControlsOfAgent =
    "FROM job_control jc "
    "WHERE jc.tenant_id = a.tenant_id AND (jc.cancel = true OR jc.paused = true) AND ("
    "  (jc.job_type = 'Backup-Now' AND EXISTS (SELECT 1 FROM backup_requests br "
    "     WHERE br.request_id = jc.job_id AND br.tenant_id = jc.tenant_id AND br.claimed_by = a.id)) "
    "  OR (jc.job_type = 'Drill' AND EXISTS (SELECT 1 FROM drill_runs d "
    "     WHERE d.drill_id = jc.job_id AND d.tenant_id = jc.tenant_id AND d.claimed_by = a.id)))";

Result<std::vector<JobControl>> JobControlStore::ActiveJobControls(const Context& ctx, const UUID& tenant,
                                                                   std::string_view agent) const {
  static const std::string sql = strf(
      "SELECT jc.tenant_id, jc.job_type, jc.job_id, jc.cancel, jc.paused, jc.priority "
      "FROM (SELECT $1::uuid AS tenant_id, $2::text AS id) a, LATERAL (SELECT jc.* %s) jc",
      kClaimedJobControlsOfAgent);
  auto rows = pool_.query(ctx, sql, tenant, agent);
  if (!rows.ok()) return errorf("active job controls: %w", rows.error());
  std::vector<JobControl> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    JobControl c;
    if (Status st = r.scan(c.TenantID, c.JobType, c.JobID, c.Cancel, c.Paused, c.Priority); !st.ok()) {
      return errorf("scan job control: %w", st.error());
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<JobControl>> JobControlStore::GetJobControl(const Context& ctx, const UUID& tenant,
                                                                 std::string_view jobType, const UUID& job) const {
  auto rows = pool_.query(ctx,
                          "SELECT tenant_id, job_type, job_id, cancel, paused, priority FROM job_control "
                          "WHERE tenant_id = $1 AND job_type = $2 AND job_id = $3",
                          tenant, jobType, job);
  if (!rows.ok()) return errorf("get job control: %w", rows.error());
  if (rows->empty()) return std::optional<JobControl>();
  JobControl c;
  if (Status st = (*rows)[0].scan(c.TenantID, c.JobType, c.JobID, c.Cancel, c.Paused, c.Priority); !st.ok()) {
    return errorf("get job control: %w", st.error());
  }
  return std::optional<JobControl>(std::move(c));
}

Status JobControlStore::ClearJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                        const UUID& job) const {
  auto n = pool_.exec_params(ctx, "DELETE FROM job_control WHERE tenant_id = $1 AND job_type = $2 AND job_id = $3",
                             tenant, jobType, job);
  if (!n.ok()) return errorf("clear job control: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
