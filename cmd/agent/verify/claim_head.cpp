#include "cmd/agent/verify/claim_head.hpp"

#include "cmd/agent/link/job_tracker.hpp"

namespace pellomar::agent::verify {

Result<agentReport> reportTo(std::string_view kind, std::string_view jobID, std::string_view path,
                             const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  return agentReport{std::string(kind), std::string(jobID), std::string(path), *body};
}

std::optional<claimStart> startClaimedJob(const link::AgentClient& a, const claimHead& head) {
  claimStart start;
  if (head.failure.ok()) {
    start.record = head.tokens != nullptr ? recordClaim(a, *head.failure, *head.tokens) : recordClaim(a, *head.failure);
  } else if (head.tokens != nullptr) {
    // Without a record the token has nothing to wait for.
    head.tokens->recorded(head.jobID);
  }
  if (head.cancel) {
    if (head.onCancel) head.onCancel();
    return std::nullopt;
  }
  if (head.paused) {
    if (head.onPaused) head.onPaused();
    return std::nullopt;
  }
  start.priority = head.priority.empty() ? "normal" : link::normalizeJobPriority(head.priority);
  return start;
}

}  // namespace pellomar::agent::verify
