// Reports the agent owes the console beyond backup completions (restore
// tests, row-count manifests, the ends of claimed jobs), and the records
// of the jobs it claimed (below): reports are sent at once, and kept on disk when the
// console cannot take them now, to be sent again at start and after every
// heartbeat that reached the console.
//
// One attempt per send. A transport failure, HTTP 429 or a status of 500
// or more keeps the report; any other answer ends it (2xx delivered, a
// 4xx logged as "report %s dropped: HTTP %d"). A kept report is the file
// <instance dir>/reports/<kind>-<sha256 hex of its id>.json (0600, written
// under a temporary name, flushed, renamed and the directory flushed), so
// it survives a crash once kept; a later report of the same kind and id
// replaces it. The console takes a repeated report id without a second
// record, so a report sent twice does no harm. Safe from several threads:
// files of different reports are independent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/claim_token.hpp"
#include "cmd/agent/link/held_record.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/agent_files.hpp"

namespace pellomar::agent::verify {

using agentReport = wire::queuedReport;

enum class reportOutcome { delivered, dropped, kept };

// Sends once and keeps the report when that is worth a later try; the
// error tells why it was not delivered (or why keeping it failed).
reportOutcome deliverReport(const link::AgentClient& a, const agentReport& r, Status* err = nullptr);

// deliverReport for a job's completion: no error when delivered, "queued
// for a later try: %w" when kept, the refusal's error when dropped.
Status deliverJobReport(const link::AgentClient& a, const agentReport& r);

// --- Claims ------------------------------------------------------------
//
// A job the agent claimed from the console (an on-demand backup and the
// backup made for it, a drill, a restore into a new database) is recorded
// on disk from its claim until its end has been delivered or kept as a
// report, so that an agent that dies in between leaves word of it: the
// next instance reports each such claim through the job's completion route
// as failed with kAgentRestarted, and the console closes the job at once
// instead of holding it until its watchdog.
//
// A record is <instance dir>/claims/<kind>-<sha256 hex of its id>.json,
// the failure report in the form of a kept report, written under a
// temporary name, flushed, renamed and the directory flushed. The instance
// that holds a record keeps an exclusive lock on it, which the kernel
// releases when the process dies; the replay reports only records nobody
// holds, so an instance never reports the live claims of another one of
// the same key (a one-shot run beside a daemon).
//
// The claim itself goes through claimJob, whose token is kept in
// <instance dir>/claim-tokens (see link::ClaimToken) until the answer
// settles it or the record of the job it handed out is durable.

// A kind's claim route and how its failures read.
struct claimRoute {
  std::string path;  // the console's route
  std::string what;  // errors read "<what>: ..."
  size_t answerLimit = size_t{1} << 20;
  size_t errorBodyKept = 0;  // bytes of a refusal's body quoted in its error
};

// Claims one job of `tokens`' kind: a 204 is none; a 2xx with a body is
// read by `take`, which returns the job's id (the token then waits for
// recordClaim of that id), or an error that settles the token as a
// refusal would; a transport failure, a redirect or a refusal is
// "<what>: %w" or "<what>: HTTP %d[: body]". True when a job was taken.
Result<bool> claimJob(const link::AgentClient& a, link::ClaimToken& tokens, const claimRoute& route,
                      const std::function<Result<std::string>(const std::string& body)>& take);

inline constexpr std::string_view kAgentRestarted = "agent restarted during the job";

// One recorded claim; destroying it removes the record. Destroy it only
// once the job's end has been delivered or kept (or the job was left to
// the console, as a paused claim is).
class claimRecord {
 public:
  ~claimRecord();
  claimRecord(const claimRecord&) = delete;
  claimRecord& operator=(const claimRecord&) = delete;

  // Records the claim with `failure`, the report that closes the job if
  // this instance dies first. "record claim: %w".
  static Result<std::unique_ptr<claimRecord>> take(const link::AgentClient& a, const agentReport& failure);
  // The report the record holds, replaced (same kind and id) as the job
  // learns what an end at this point would leave behind, or what its end
  // is. "record claim: %w".
  Status replace(const agentReport& report);

 private:
  explicit claimRecord(std::unique_ptr<link::heldRecord> held) : held_(std::move(held)) {}
  std::unique_ptr<link::heldRecord> held_;
};

// take(), with a failure logged "warning: %s %s: %v" (kind, id, error):
// the job then runs without a record.
std::unique_ptr<claimRecord> recordClaim(const link::AgentClient& a, const agentReport& failure);
// The same for a job claimJob handed out with `tokens`: its token is
// forgotten once the record is durable (or could not be written, as the
// job then runs without one either way).
std::unique_ptr<claimRecord> recordClaim(const link::AgentClient& a, const agentReport& failure,
                                         link::ClaimToken& tokens);

// Reports every claim no living instance holds, each through
// deliverReport (kept when the console cannot take it now), and removes
// its record and any token left that names its job; called at start after
// the queued reports went out, so a job's real end, once kept, reaches the
// console before its failure, and before this instance claims anything.
// Logs, never fails.
void replayUnfinishedClaims(const link::AgentClient& a);

// The kind of a backup's row-count manifest.
inline constexpr std::string_view kRowCountManifestReport = "row-count-manifest";
// The kind of a deduplicated backup's chunk manifest, whose commit is the
// backup's success: it goes only once its row-count manifest is not
// waiting any more.
inline constexpr std::string_view kChunkManifestReport = "chunk-manifest";
// The report of a restore into a new database.
inline constexpr std::string_view kRestoreToDBReport = "restore-to-db";

// Keeps `r` for a later send without trying it now. "keep report: %w".
Status keepReport(const link::AgentClient& a, const agentReport& r);
// Whether the row-count manifest of `backupID` waits for a later try. A
// backup's success must not reach the console before its counts.
bool rowCountsWait(const link::AgentClient& a, std::string_view backupID);

// Whether any report waits.
bool reportsQueued(const link::AgentClient& a);
// Sends every waiting report once (only those of `kind` when one is
// given): row-count manifests first, then the others in file-name order,
// a chunk manifest only when its row counts do not wait; logs, never
// fails. The count of those still waiting, or 1 when the queue cannot be
// read.
size_t reconcileReports(const link::AgentClient& a, std::string_view kind = {});

}  // namespace pellomar::agent::verify
