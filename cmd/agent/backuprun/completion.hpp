// The completion report of a backup and the durable queue that keeps a
// report the console could not take.
//
// A report is sent with a few quick retries; when it still does not
// arrive it is written to a queue directory of this agent instance and
// replayed later: once at start (after the key-hash backfill) and after
// every successful heartbeat while the queue holds reports, so a report
// queued during a console outage arrives without a restart. The console
// answers a report for a backup it already completed with 200, so a
// report delivered twice does no harm.
//
// Queue: <base>/<queue key>/<sha256 hex of the backup id>.json, the report
// indented, mode 0600; directories 0700. The base is
// PELLOMAR_COMPLETION_QUEUE_DIR (trimmed) or
// <XDG cache dir>/pellomar-agent/backup-completions; the queue key is the
// first 16 hex digits of SHA-256(server URL, a zero byte, machine id or,
// without one, the API key), so agents of other consoles or machines on
// one host never replay each other's reports. A file is written as
// "<name>.tmp", flushed, renamed into place and the directory flushed: a
// report survives a power loss once queued, and a reader never sees half
// of one. A later report for the same backup replaces the earlier.
//
// The environment is the one the agent took at start (its tool
// environment). Several workers may send and queue at once (their files
// differ by backup id); a replay runs on the daemon's task while no
// backup of the same id can be queued.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/client.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/backup.hpp"

namespace pellomar::agent::road {

// How a report's retries wait; the defaults are the real clock and
// completionRetryDelays.
struct completionRetry {
  link::retryWaits waits;
  std::span<const Duration> delays = link::completionRetryDelays;
};

// One delivery with its retries, nothing queued. Errors: the retry's own
// (a transport failure that is not retried, retries used up), or
// "request /api/v1/agent/backup/complete: HTTP %d".
Status sendBackupCompletion(link::AgentClient& a, const wire::backupCompletion& c, const completionRetry& retry = {});

// Send, else queue. No error: the console took the report. Otherwise the
// sending error, or "%w; queue completion: %v" when queueing failed too.
Status completeBackupWithMetadataAndRetry(link::AgentClient& a, const wire::backupCompletion& c,
                                          const completionRetry& retry = {});

// The instance's queue directory (link::backupCompletionQueueDir) under
// the environment the agent took at start.
Result<std::string> backupCompletionQueueDir(const link::AgentClient& a);
// "<64 lowercase hex digits of SHA-256 of the id>.json".
std::string backupCompletionQueueName(std::string_view backupID);

Status queueBackupCompletion(link::AgentClient& a, const wire::backupCompletion& c);

// Whether the queue holds a report file (an unreadable queue counts as
// empty: the replay would log it and do nothing).
bool backupCompletionsQueued(link::AgentClient& a);

// Replays every queued report in file-name order; delivered ones are
// removed, the rest stay. Logs, never fails.
void reconcileBackupCompletions(link::AgentClient& a, const completionRetry& retry = {});

// Tells the console the key identity once at start, when the agent has a
// key; logs the outcome.
void backfillKeyHash(link::AgentClient& a);

}  // namespace pellomar::agent::road
