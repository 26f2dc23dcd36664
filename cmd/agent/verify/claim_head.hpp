// The claim of one job and the head every job the agent claims goes
// through before its own work, in one order for all kinds: the claim is recorded first (its token
// forgotten once the record is durable), so that even the answer to a
// cancel or a pause is backed by a record; then a cancel the console sent
// with the claim is answered; then a paused claim is answered, or left
// with the console. What a kind logs and reports at each step is its own.
//
// Heads of different jobs are independent; one job's head runs on the
// thread that claimed it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/claim_token.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::verify {

// claimJob for a kind whose answer `decode` reads into a T (or refuses,
// which settles the token as a refusal would); `idOf` names the job it
// hands out. The claimed job, or none when the console has none.
template <class T, class Decode, class IdOf>
Result<std::optional<T>> claimOne(const link::AgentClient& a, link::ClaimToken& tokens, const claimRoute& route,
                                  const Decode& decode, const IdOf& idOf) {
  std::optional<T> out;
  auto got = claimJob(a, tokens, route, [&](const std::string& body) -> Result<std::string> {
    Result<T> claim = decode(body);
    if (!claim.ok()) return claim.error();
    out = std::move(*claim);
    return std::string(idOf(*out));
  });
  if (!got.ok()) return got.error();
  return out;
}

// What the head needs of one claimed job.
struct claimedJob {
  std::string jobID;
  // The job's controls as the claim carried them.
  bool cancel = false;
  bool paused = false;
  std::string priority;
  // The report that closes the job if this instance dies first; an error
  // when it cannot be encoded, and the job then runs without a record.
  Result<agentReport> failure = Error("no failure report");
  // The kind's tokens when claimJob handed the job out; null otherwise.
  link::ClaimToken* tokens = nullptr;
  // Each logs and reports as the kind does; onPaused may also leave the
  // claim to the console without a word to it.
  std::function<void()> onCancel;
  std::function<void()> onPaused;
};

// The head's result when the job is to run.
struct claimStart {
  // Held until the job's end is delivered or kept; null when no record
  // could be written.
  std::unique_ptr<claimRecord> record;
  // "low", "normal" or "high".
  std::string priority;
};

// The failure report of `kind` for a body that may not have been encoded.
Result<agentReport> reportTo(std::string_view kind, std::string_view jobID, std::string_view path,
                             const Result<std::string>& body);

// Records the claim and answers a cancel or a pause; nullopt when one of
// them ended the job (its record is gone by then), else what the job runs
// with.
std::optional<claimStart> startClaimedJob(const link::AgentClient& a, const claimedJob& job);

}  // namespace pellomar::agent::verify
