// JobWatchdogStore: the statements of the job watchdog. Each sweep is one
// conditional UPDATE that ends the jobs of one table and status which have
// been active since before a cutoff, returning what the watchdog logs and
// audits; when two consoles sweep at once the database lets exactly one of
// them change a given row. The clean-up removes the job controls nobody
// will read again. The contract every store keeps is in store.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One sweep of a watchdog pass.
struct watchdogSweep {
  std::string_view Label;  // the job type written to logs and audit details
  std::string_view Entry;  // the key of its time limit
  // An UPDATE with the cutoff as its first parameter, returning tenant id,
  // job id and the database name (or target name, or empty), all as text.
  // With AgentLimit its second parameter is the moment that, less the
  // backup timeout the job's agent reports, ends the agent's own limit.
  std::string_view Statement;
  // An unclaimed on-demand request that runs out is "expired", not timed out.
  bool Expire = false;
  // The job type of the cancel control written for each ended job, so that
  // the agent still running it stops; empty for jobs no agent has claimed.
  std::string_view CancelType;
  // Whether the job's tenant has its "job_timed_out" rules evaluated.
  bool Alert = true;
  // Whether the limit is the one of the agent running the job, its backup
  // timeout and a grace, where the agent reports one; Entry's limit holds
  // for the others.
  bool AgentLimit = false;
};

// The sweeps of one pass, in their order.
const std::vector<watchdogSweep>& watchdogSweeps();

// One job a sweep ended, or why its row could not be read.
struct SweptJob {
  std::string TenantID, JobID, Database;
  std::optional<Error> ScanError;
};

class JobWatchdogStore {
 public:
  explicit JobWatchdogStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Runs one sweep's statement and, in its transaction, appends to each
  // ended job's tenant chain "jobs.watchdog.expired" (Expire) or
  // "jobs.watchdog.timeout" with its database, job id and Label as
  // "job_type": a verdict and its entry commit together. An entry that
  // cannot be written is logged "[watchdog] audit write for %s/%s: %v" and
  // its verdict stands. The driver's error unchanged. `agentCutoff` is bound only for a sweep with
  // AgentLimit.
  Result<std::vector<SweptJob>> Sweep(const Context& ctx, const watchdogSweep& sweep, TimePoint cutoff,
                                      TimePoint agentCutoff) const;

  // Deletes the job controls of the seven controllable types whose job is
  // gone, or has a final status and ended before `endedBefore`; the number
  // deleted. "delete stale job controls: %w".
  Result<int64_t> DeleteStaleJobControls(const Context& ctx, TimePoint endedBefore) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
