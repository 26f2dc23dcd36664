/*
 * Settles whether a claimed job runs: a cancel or pause ends in the kind's callback and nullopt,
 * anything else in a start with its priority.
 */
#include "cmd/agent/verify/claim_head.hpp"

#include "cmd/agent/link/job_tracker.hpp"

namespace pellomar::agent::verify {

Result<agentReport> reportTo(std::string_view kind, std::string_view jobID, std::string_view path,
                             const Result<std::string>& body) {
  // The encoding error travels on in claimedJob::failure, where startClaimedJob skips the record
  // but still lets the job run.
  if (!body.ok()) return body.error();
  return agentReport{std::string(kind), std::string(jobID), std::string(path), *body};
}

std::optional<claimStart> startClaimedJob(const link::AgentClient& a, const claimedJob& job) {
  claimStart start;
  if (job.failure.ok()) {
    start.record = job.tokens != nullptr ? recordClaim(a, *job.failure, *job.tokens) : recordClaim(a, *job.failure);
  } else if (job.tokens != nullptr) {
    // Without a record the token has nothing to wait for.
    job.tokens->recorded(job.jobID);
  }
  // Tested before `paused`, so a claim with both set runs only onCancel; `start` keeps the record
  // until that callback returns.
  if (job.cancel) {
    if (job.onCancel) job.onCancel();
    return std::nullopt;
  }
  if (job.paused) {
    if (job.onPaused) job.onPaused();
    return std::nullopt;
  }
  start.priority = job.priority.empty() ? "normal" : link::normalizeJobPriority(job.priority);
  return start;
}

}  // namespace pellomar::agent::verify
