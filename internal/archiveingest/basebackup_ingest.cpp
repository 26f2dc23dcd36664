/*
 * Gates both ends of a base-backup job, with each check returning early on failure. Start resolves
 * the database and creates a job in the engine's queue; Complete reads that job back, checks the
 * report against it and the stored artifact, and only then records the outcome. No state is kept
 * between the two calls except in the queue.
 */
#include "internal/archiveingest/basebackup_ingest.hpp"

#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::archiveingest {

using platform::base::strf;

Result<BasebackupJobState> BasebackupIngest::Start(const Context& ctx, const BasebackupJobs& jobs, const UUID& tenant,
                                                   std::string_view agent, const UUID& database) const {
  PLM_ASSIGN_OR_RETURN(authifadapter::DatabaseRow db, CallerDatabase(ctx, databases_, tenant, agent, database));
  if (!jobs.servesEngine(db.Engine)) return Error(ErrWrongEngine);
  auto busy = jobs.HasActiveJob(ctx, tenant, db.ID);
  if (!busy.ok()) return Error::wrap(busy.error().message(), busy.error(), ErrBasebackupBusyCheck);
  if (*busy) return Error(ErrBasebackupBusy);
  auto job = jobs.Create(ctx, tenant, db.ID);
  // Two starts can both pass the check above, so Create may still report busy; that error goes out
  // unwrapped and keeps its sentinel.
  if (!job.ok() && !is(job.error(), ErrBasebackupBusy)) {
    return Error::wrap(job.error().message(), job.error(), ErrBasebackupCreate);
  }
  return job;
}

Result<std::string> BasebackupIngest::Complete(const Context& ctx, const BasebackupJobs& jobs, const UUID& tenant,
                                               std::string_view agent, const UUID& id,
                                               const BasebackupReport& report) const {
  PLM_TRY(report.Refuse());
  auto job = jobs.Get(ctx, tenant, id);
  if (!job.ok()) {
    // An unknown job gets the same sentinel as one held by another agent.
    if (is(job.error(), ErrJobNotFound)) return Error(ErrJobNotClaimed);
    return Error::wrap(job.error().message(), job.error(), ErrJobLookup);
  }
  if (job->Status != "uploading" || job->Claimant != agent) return Error(ErrJobNotClaimed);
  // A failure report skips the target lookup, so it can be recorded even when no target is
  // configured.
  if (report.Success()) {
    PLM_ASSIGN_OR_RETURN(ActivePlace at, ActiveTarget(ctx, targets_, stores_, tenant));
    auto matches = report.Matches(ctx, *at.Store, jobs.ArtifactKey(tenant, *job));
    if (!matches.ok()) {
      return Error::wrap(strf("artifact: %s", matches.error().message()), matches.error(), ErrArtifactCheck);
    }
    if (!*matches) return Error(ErrArtifactMissing);
  }
  // The job may have moved on during the artifact check, so Record can still answer
  // ErrJobNotClaimed.
  return report.Record(ctx, tenant, id, agent);
}

}  // namespace pellomar::archiveingest
