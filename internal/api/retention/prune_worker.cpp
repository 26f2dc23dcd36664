// The retention worker: the prune run of every tenant, the orphan sweep
// and the base-backup retention, on a fixed schedule, on the leading node.
#include "internal/api/retention/retention_routes.hpp"
#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"

namespace pellomar::api {

void RetentionRoutes::StartRetentionPruneWorker(Context ctx) {
  const config::Config& cfg = core_.cfg();
  if (!cfg.RetentionPruneEnabled) {
    log::printf("[retention-worker] disabled (RETENTION_PRUNE_ENABLED=0)");
    return;
  }
  log::printf("[retention-worker] enabled, interval=%v", cfg.RetentionPruneInterval);
  auto [wctx, cancel] = ctx.with_cancel();
  workerStop_ = cancel;
  base::PeriodicOptions opts;
  opts.first_delay = kRetentionFirstCycleDelay;
  opts.interval = cfg.RetentionPruneInterval;
  // Leadership is asked inside the cycle, so a standby stays silent.
  worker_ = base::start_periodic(wctx, core_.clock(), opts, {}, [this](const Context& c) { runRetentionPrune(c); });
}

void RetentionRoutes::runRetentionPrune(const Context& ctx) const {
  if (ctx.done() || !core_.isLeader()) return;
  auto tenants = core_.svc().artifactRefs().ListTenantIDs(ctx);
  if (!tenants.ok()) {
    // "list tenants: %w" already names the step.
    log::printf("[retention-worker] %v", tenants.error());
    return;
  }
  for (const auto& tenant : *tenants) {
    auto res = executeRetentionPrune(ctx, std::nullopt, tenant);
    if (!res.ok()) {
      log::printf("[retention-worker] tenant %s: %v", tenant.str(), res.error());
    } else if (res->Pruned > 0 || res->Skipped > 0) {
      log::printf("[retention-worker] tenant %s: pruned=%d skipped=%d", tenant.str(), res->Pruned, res->Skipped);
    }
  }
  if (!tenants->empty()) log::printf("[retention-worker] cycle complete, tenants=%d", tenants->size());
  runOrphanSweep(ctx);
  runBasebackupRetention(ctx);
}

}  // namespace pellomar::api
