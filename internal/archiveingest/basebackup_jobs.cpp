/*
 * Carries base-backup jobs of both engines from creation, through the claim, to the recording of
 * an agent's report. The job classes are thin layers over their stores and share the templates
 * below, which turn store errors into the ingest's own sentinels. A PostgreSQL report is decided
 * once, when it is built, and its methods read that decision; a MySQL report works from its raw
 * fields on each call. Record repeats neither the checks of Refuse nor those of Matches, so both
 * have to be asked first. A report keeps a reference to the store inside its jobs object, which
 * must outlive it.
 */
#include "internal/archiveingest/basebackup_jobs.hpp"

#include <algorithm>
#include <utility>

#include "internal/pitr/lsn.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/kms_multipart.hpp"

namespace pellomar::archiveingest {

namespace {

// Checks form only: uppercase digits fail, and so does the empty string, so a caller for whom the
// checksum is optional tests for empty first.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A job with its claimant; a job or claim the tenant does not have is
// ErrJobNotFound.
template <class Store>
Result<BasebackupJobState> jobState(const Store& store, const Context& ctx, const UUID& tenant, const UUID& id) {
  auto job = store.GetByID(ctx, tenant, id);
  // A failed job lookup is carried over as the claimant's error, so the one check below covers
  // both reads, and a good claimant implies a good job.
  auto claimant = job.ok() ? store.ClaimedBy(ctx, tenant, id) : Result<std::string>(job.error());
  if (!claimant.ok()) {
    if (is(claimant.error(), platform::pg::ErrNoRows)) return Error(ErrJobNotFound);
    return claimant.error();
  }
  return BasebackupJobState{.ID = job->ID, .DatabaseID = job->DatabaseID, .Status = job->Status, .Claimant = *claimant};
}

// A new job of `store`, whose `active` sentinel refuses a second.
template <class Store>
Result<BasebackupJobState> created(const Store& store, const Context& ctx, const UUID& tenant, const UUID& database,
                                   const platform::base::Sentinel& active) {
  auto job = store.Create(ctx, tenant, database);
  if (!job.ok()) {
    // Two starts at once: the index lets one through.
    if (is(job.error(), active)) return Error::wrap(job.error().message(), job.error(), ErrBasebackupBusy);
    return job.error();
  }
  // Claimant is left unset, as a job just created has not been handed to an agent.
  return BasebackupJobState{.ID = job->ID, .DatabaseID = job->DatabaseID, .Status = job->Status};
}

// The job the store hands `agent`; none when nothing waits.
template <class Job, class Store>
Result<std::optional<Job>> claimed(const Store& store, const Context& ctx, const UUID& tenant, std::string_view agent,
                                   std::string_view token) {
  auto job = store.Claim(ctx, tenant, agent, token);
  if (!job.ok()) {
    // An empty queue is a normal answer, so it becomes a success holding no job; other store
    // errors stay errors.
    if (is(job.error(), platform::pg::ErrNoRows)) return std::optional<Job>();
    return job.error();
  }
  return std::optional<Job>(*std::move(job));
}

// Whether one file or object stands under `key`: a plain one of `size`
// bytes, a sealed one (stored larger than its plaintext) at all.
Result<bool> wholeMatches(const Context& ctx, const storage::ArtifactStore& store, const std::string& key,
                          int64_t size) {
  PLM_ASSIGN_OR_RETURN(std::optional<storage::StoredArtifact> whole, store.look(ctx, key));
  // With 1000 bytes reported, a plain artifact of 1000 matches and one of 999 does not; a sealed
  // one matches at whatever size, and a missing one never does.
  return whole && (whole->Sealed || whole->Size == size);
}

}  // namespace

Result<BasebackupJobState> PGBasebackupJobs::Create(const Context& ctx, const UUID& tenant,
                                                    const UUID& database) const {
  return created(store_, ctx, tenant, database, pitr::ErrBasebackupActive);
}

Result<BasebackupJobState> PGBasebackupJobs::Get(const Context& ctx, const UUID& tenant, const UUID& id) const {
  return jobState(store_, ctx, tenant, id);
}

Result<std::optional<pitr::Basebackup>> PGBasebackupJobs::Claim(const Context& ctx, const UUID& tenant,
                                                                std::string_view agent, std::string_view token) const {
  // Job appears only in the return type of the template, so it cannot be deduced and is named
  // here.
  return claimed<pitr::Basebackup>(store_, ctx, tenant, agent, token);
}

Result<pitr::Basebackup> PGBasebackupJobs::ForReader(const Context& ctx, const UUID& tenant, const UUID& id,
                                                     std::string_view agent, const pitr::Store& restores) const {
  auto job = store_.GetByIDForAgent(ctx, tenant, id, agent);
  // Only a missing row leads on to the restore check; a found job and a real store error both
  // return here.
  if (job.ok() || !is(job.error(), platform::pg::ErrNoRows)) return job;
  // This has to come before the read below, which is not limited to an agent and would otherwise
  // give the job to any agent of the tenant.
  PLM_ASSIGN_OR_RETURN(bool restoring, restores.ClaimsBasebackup(ctx, agent, tenant, id));
  if (!restoring) return Error(ErrJobNotFound);
  job = store_.GetByID(ctx, tenant, id);
  if (!job.ok() && is(job.error(), platform::pg::ErrNoRows)) return Error(ErrJobNotFound);
  return job;
}

// The job's database plays no part in this key, while the MySQL key is built from tenant, database
// and job.
std::string PGBasebackupJobs::ArtifactKey(const UUID& tenant, const BasebackupJobState& job) const {
  return storage::ObjectKey(tenant, job.ID);
}

basebackupCompletion decideBasebackupCompletion(const basebackupReport& r) {
  basebackupCompletion d;
  // A Status that is present overrides the flag: "SUCCESS" counts as success even with Success
  // false, and "done" as failure even with Success true.
  d.Success = r.Status.empty() ? r.Success : platform::text::ascii_lower(r.Status) == "success";
  // BytesUploaded stands in only for a zero SizeBytes: 0 and 4096 give 4096, while a negative
  // SizeBytes is kept and refused below if the report claims success.
  d.Size = r.SizeBytes != 0 ? r.SizeBytes : r.BytesUploaded;
  // A failure leaves before the checks below, so it is never refused for missing LSNs, size or
  // checksum.
  if (!d.Success) {
    d.Kind = pitr::ShouldRequeueFailedBasebackup(false, d.Size) ? basebackupCompletion::Action::Release
                                                                : basebackupCompletion::Action::Complete;
    return d;
  }
  // Success stays true in a refused decision, so Kind, not Success, tells whether the report was
  // accepted.
  auto refuse = [&](std::string text) {
    d.Kind = basebackupCompletion::Action::Refuse;
    d.Refusal = std::move(text);
    return d;
  };
  auto start = pitr::ParseLSN(r.LSNStart);
  if (!start.ok()) return refuse("lsn_start is required for successful basebackup completion");
  auto end = pitr::ParseLSN(r.LSNEnd);
  if (!end.ok()) return refuse("lsn_end is required for successful basebackup completion");
  if (d.Size <= 0) return refuse("size_bytes is required for successful basebackup completion");
  // Equal positions are refused too: start 0/3000028 needs an end of at least 0/3000029.
  if (*end <= *start) return refuse("lsn_end must be greater than lsn_start");
  // A missing checksum is accepted here; only a malformed one is refused.
  if (!r.Checksum.empty() && !lowerHex64(r.Checksum)) return refuse("checksum must be 64 lowercase hex digits");
  d.Kind = basebackupCompletion::Action::Complete;
  d.LSNStart = *start;
  d.LSNEnd = *end;
  return d;
}

Status PGBasebackupReport::Refuse() const {
  if (d_.Kind == basebackupCompletion::Action::Refuse) return Error(d_.Refusal, ErrReportRefused);
  return Status();
}

Result<bool> PGBasebackupReport::Matches(const Context& ctx, const storage::ArtifactStore& store,
                                         const std::string& key) const {
  PLM_ASSIGN_OR_RETURN(std::optional<storage::KMSManifest> manifest,
                       storage::readKMSManifest(ctx, store.kmsLocation(), key));
  // A manifest without parts is treated like no manifest, and the artifact is then looked up whole
  // under its key.
  if (manifest && !manifest->Parts.empty()) {
    for (int n : manifest->Parts) {
      PLM_ASSIGN_OR_RETURN(auto part, store.look(ctx, storage::kmsPartKey(key, *manifest, n)));
      // One missing part fails the whole backup. Only presence is tested here; part sizes are not
      // compared with the reported size.
      if (!part) return false;
    }
    return true;
  }
  return wholeMatches(ctx, store, key, d_.Size);
}

Result<std::string> PGBasebackupReport::Record(const Context& ctx, const UUID& tenant, const UUID& id,
                                               std::string_view agent) const {
  const bool release = d_.Kind == basebackupCompletion::Action::Release;
  // Every Kind but Release goes to Complete, a refused one included, which is why Refuse must have
  // stopped it earlier.
  auto status = release ? store_.ReleaseFailedClaim(ctx, tenant, id, agent, report_.Error)
                        : store_.Complete(ctx, tenant, id, agent, d_.Success, d_.Size, report_.Checksum, report_.Error,
                                          d_.LSNStart, d_.LSNEnd);
  if (status.ok()) return status;
  // Cancelled or timed out since it was read.
  if (is(status.error(), pitr::ErrBasebackupNotUploading)) return Error(ErrJobNotClaimed);
  // The sentinel names the step that failed, while the store's error stays wrapped beneath it.
  return Error::wrap(status.error().message(), status.error(), release ? ErrRelease : ErrFinalize);
}

Result<BasebackupJobState> MySQLBasebackupJobs::Create(const Context& ctx, const UUID& tenant,
                                                       const UUID& database) const {
  // The sentinel must be this store's own, or a second start would come back as a plain store
  // error instead of ErrBasebackupBusy.
  return created(store_, ctx, tenant, database, mysqlpitr::ErrMySQLBasebackupActive);
}

Result<BasebackupJobState> MySQLBasebackupJobs::Get(const Context& ctx, const UUID& tenant, const UUID& id) const {
  return jobState(store_, ctx, tenant, id);
}

Result<std::optional<mysqlpitr::MySQLBasebackup>> MySQLBasebackupJobs::Claim(const Context& ctx, const UUID& tenant,
                                                                             std::string_view agent,
                                                                             std::string_view token) const {
  return claimed<mysqlpitr::MySQLBasebackup>(store_, ctx, tenant, agent, token);
}

Status MySQLBasebackupReport::Refuse() const {
  // A set made only of white space counts as missing; a failed dump passes without one.
  if (Success() && platform::text::trim_space(report_.GTIDExecuted).empty()) {
    return Error("missing gtid_executed", ErrReportRefused);
  }
  return Status();
}

Result<bool> MySQLBasebackupReport::Matches(const Context& ctx, const storage::ArtifactStore& store,
                                            const std::string& key) const {
  // An empty or malformed checksum ends the match before storage is read. The digest is not
  // compared with the stored bytes.
  if (!lowerHex64(report_.Checksum)) return false;
  return wholeMatches(ctx, store, key, report_.SizeBytes);
}

Result<std::string> MySQLBasebackupReport::Record(const Context& ctx, const UUID& tenant, const UUID& id,
                                                  std::string_view agent) const {
  const bool success = Success();
  Status done = store_.Complete(ctx, tenant, id, agent, success, report_.SizeBytes, report_.GTIDExecuted,
                                report_.BinlogFile, report_.BinlogPos, report_.Checksum, report_.Error);
  // This store's Complete yields no status text, so the word for the outcome is chosen here.
  if (done.ok()) return std::string(success ? "uploaded" : "failed");
  // Timed out since it was read.
  if (is(done.error(), mysqlpitr::ErrMySQLBasebackupNotUploading)) return Error(ErrJobNotClaimed);
  return Error::wrap(done.error().message(), done.error(), ErrFinalize);
}

}  // namespace pellomar::archiveingest
