// Reports the agent owes the console beyond backup completions (restore
// tests, row-count manifests): sent at once, and kept on disk when the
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

#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::verify {

struct agentReport {
  std::string kind;  // "restore-test", "row-count-manifest"
  std::string id;    // names the report within its kind
  std::string path;  // the console route it is posted to
  std::string body;  // JSON
};

enum class reportOutcome { delivered, dropped, kept };

// Sends once and keeps the report when that is worth a later try; the
// error tells why it was not delivered (or why keeping it failed).
reportOutcome deliverReport(const link::AgentClient& a, const agentReport& r, Status* err = nullptr);

// deliverReport for a job's completion: no error when delivered, "queued
// for a later try: %w" when kept, the refusal's error when dropped.
Status deliverJobReport(const link::AgentClient& a, const agentReport& r);

// Whether any report waits.
bool reportsQueued(const link::AgentClient& a);
// Sends every waiting report once, in file-name order; logs, never fails.
void reconcileReports(const link::AgentClient& a);

}  // namespace pellomar::agent::verify
