/*
 * Serves at most one on-demand backup request per call, from claim to final report. The claim is
 * fetched and decoded, recorded as a started job, and only then does the run wait for the
 * exclusive backup lock. Under that lock it finds the database, applies the request's storage
 * target if there is one, registers a cancel hook and runs the backup through the supplied
 * callable. The storage target and the job registration live in the shared agent client, so a
 * scope object undoes them on each return path. Failures are logged and reported, not returned to
 * the caller.
 */
#include "cmd/agent/backuprun/backup_requests.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "cmd/agent/backuprun/run_one.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/wire/backup_request.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::road {

namespace pjson = platform::json;

namespace {

constexpr std::string_view kClaimPath = wire::kAgentBackupRequestClaimPath;
constexpr size_t kClaimAnswerLimit = size_t{1} << 20;
constexpr size_t kClaimErrorBodyKept = 1024;

// Releases what the request imposed on every way out.
struct requestScope {
  link::AgentClient& a;
  bool targetApplied = false;
  // Empty means nothing was registered, so the destructor has nothing to unregister.
  std::string jobID;
  Canceler cancel;
  // The job leaves the tracker before its context is cancelled. When the storage target is
  // refused, this runs with cancel still default-constructed, so cancelling must be harmless in
  // that state.
  ~requestScope() {
    if (!jobID.empty() && a.jobTracker) a.jobTracker->unregisterJob(jobID);
    cancel.cancel();
    if (targetApplied) link::clearClaimTargetMandatory(a);
  }
};

}  // namespace

Result<backupRequestClaim> parseBackupRequestClaim(std::string_view body) {
  auto claim = wire::parseBackupRequestClaim(body);
  if (!claim.ok()) {
    // The record's one missing-field failure is a claim without its ids.
    if (is(claim.error(), pjson::ErrMissingField)) return Error("invalid backup request claim");
    return claim.error();
  }
  backupRequestClaim c{.request_id = std::move(claim->request_id),
                       .database_name = std::move(claim->database_name),
                       .cancel = claim->cancel,
                       .paused = claim->paused,
                       .priority = std::move(claim->priority)};
  // Without a target in the answer the field stays empty, and the run then leaves the agent's
  // target settings alone.
  if (claim->storage_target) {
    c.storage_target = claimStorageTarget{.kind = std::move(claim->storage_target->kind),
                                          .path = std::move(claim->storage_target->path),
                                          .prefix = std::move(claim->storage_target->prefix)};
  }
  return c;
}

namespace {

// Lives at namespace scope so it persists between calls; the claim and the start of the claimed
// job must both be given this same object.
link::ClaimToken backupRequestClaimToken("backup-request");

}  // namespace

Result<std::optional<backupRequestClaim>> claimBackupRequest(link::AgentClient& a) {
  const std::string path(kClaimPath);
  const verify::claimRoute route{
      .path = path, .what = "request " + path, .answerLimit = kClaimAnswerLimit, .errorBodyKept = kClaimErrorBodyKept};
  return verify::claimOne<backupRequestClaim>(
      a, backupRequestClaimToken, route,
      [](const std::string& body) -> Result<backupRequestClaim> {
        auto claim = parseBackupRequestClaim(body);
        // The text is compared literally with the one parseBackupRequestClaim returns for missing
        // ids, so change both together. That error passes through bare, while others gain the
        // decode prefix.
        if (!claim.ok() && claim.error().message() != "invalid backup request claim") {
          return errorf("decode backup request claim: %w", claim.error());
        }
        return claim;
      },
      [](const backupRequestClaim& c) -> const std::string& { return c.request_id; });
}

std::string backupRequestCompletePath(const std::string& requestID) {
  return wire::agentBackupRequestCompletePath(requestID);
}

std::string backupRequestReportBody(bool success, const std::string& errorText) {
  return link::mustJSON(wire::agentCompleteRequest{.success = success, .error = errorText});
}

Status completeBackupRequest(link::AgentClient& a, const std::string& requestID, bool success,
                             const std::string& errorText) {
  if (Status st = verify::deliverJobReport(a, {"backup-request", requestID, backupRequestCompletePath(requestID),
                                               backupRequestReportBody(success, errorText)});
      !st.ok()) {
    return errorf("complete backup request %s: %w", requestID, st.error());
  }
  return Status();
}

void runPendingBackupRequests(link::AgentClient& a, const Context& ctx,
                              const std::vector<link::DatabaseInfo>& databases, requestHeartbeat heartbeat) {
  runPendingBackupRequestsWith(
      a, ctx, databases,
      [&a](const Context& c, const link::DatabaseInfo& db, const std::string& requestID) {
        return runOneBackup(a, c, db, requestID);
      },
      workdir::systemStatfs, heartbeat);
}

void runPendingBackupRequestsWith(link::AgentClient& a, const Context& ctx,
                                  const std::vector<link::DatabaseInfo>& databases, const onDemandRun& run,
                                  const workdir::StatfsFn& statfs, requestHeartbeat heartbeat) {
  auto claimed = claimBackupRequest(a);
  if (!claimed.ok()) {
    log::printf("warning: backup-request claim failed: %v", claimed.error());
    return;
  }
  // An empty optional means no request was waiting, which is not an error and is not logged.
  if (!*claimed) return;
  const backupRequestClaim& claim = **claimed;
  // A report the console cannot take now is kept and sent again; one it
  // refuses is left to its watchdog.
  auto report = [&](bool success, const std::string& text) {
    if (Status st = completeBackupRequest(a, claim.request_id, success, text); !st.ok()) {
      log::printf("warning: backup-request: %v", st.error());
    }
  };
  // Recorded until the request's end is reported or kept; a paused claim
  // stays with the console.
  const std::optional<verify::claimStart> begun = verify::startClaimedJob(
      a,
      {.jobID = claim.request_id,
       .cancel = claim.cancel,
       .paused = claim.paused,
       .priority = claim.priority,
       .failure = verify::agentReport{"backup-request", claim.request_id, backupRequestCompletePath(claim.request_id),
                                      backupRequestReportBody(false, std::string(verify::kAgentRestarted))},
       .tokens = &backupRequestClaimToken,
       .onCancel =
           [&] {
             log::printf("backup-request: request %s cancelled by server before start — reporting cancelled",
                         claim.request_id);
             report(false, "cancelled by server");
           },
       .onPaused =
           [&] {
             log::printf("backup-request: request %s paused by server — skipping this tick, will re-claim on resume",
                         claim.request_id);
           }});
  // No report is sent here: the cancel callback has already sent its own, and a paused request
  // gets none.
  if (!begun) return;

  // Held until return. Being declared before the scope object, it is released after it, so the
  // storage target is cleared while other backups are still kept out.
  std::unique_lock exclusive(a.backupExclusive);
  const std::string& priority = begun->priority;
  const link::DatabaseInfo* db = nullptr;
  // Names must match exactly, including case, and the first match wins. The pointer refers into
  // the caller's vector.
  for (const auto& d : databases) {
    if (d.Name == claim.database_name) {
      db = &d;
      break;
    }
  }
  if (db == nullptr) {
    log::printf("backup-request: %s not found in local database set", claim.database_name);
    report(false, "database not found on this agent");
    return;
  }
  log::printf("backup-request: starting on-demand backup for %s (request %s, priority=%s)", db->Name, claim.request_id,
              priority);

  requestScope scope{a};
  if (claim.storage_target) {
    if (Status st = applyClaimStorageTarget(a, &*claim.storage_target, statfs); !st.ok()) {
      log::printf("backup-request: claim storage target rejected: %v", st.error());
      report(false, "storage target rejected: " + st.error().message());
      return;
    }
    // Set only after success, so a refused target does not trigger the clearing step in the
    // destructor.
    scope.targetApplied = true;
  }
  auto [requestCtx, cancel] = ctx.with_cancel();
  scope.cancel = cancel;
  if (a.jobTracker) {
    // The hook holds its own copy of the canceler, so the tracker can stop this run through
    // requestCtx.
    a.jobTracker->registerJob(claim.request_id, "backup-request", [stop = cancel] { stop.cancel(); });
    scope.jobID = claim.request_id;
  }

  const auto started = std::chrono::steady_clock::now();
  backupOutcome outcome;
  {
    // The inner block ends the heartbeats as soon as the backup returns, before its result is
    // reported.
    std::optional<link::heartbeatCompanion> beats;
    if (heartbeat == requestHeartbeat::own) beats.emplace(a, requestCtx, "backup-request");
    outcome = run(requestCtx, *db, claim.request_id);
  }
  // Rounds to the nearest second, with ties going to the even one: 89.6 s becomes 90 s and 2.5 s
  // becomes 2 s.
  const auto elapsed = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // The order of these tests decides the report. A cancel that arrives after the backup has
  // succeeded still reports success, because ok is true. A cancelled run with ok false reports the
  // cancel even if it is also marked skipped. Without a cancel, skipped is tested before ok, so a
  // run that produced nothing is reported as "skipped" whatever ok says.
  if (requestCtx.done() && !outcome.ok) {
    log::printf("backup-request: on-demand backup for %s CANCELLED after %v", db->Name,
                std::chrono::duration_cast<Duration>(elapsed));
    report(false, "cancelled by server");
  } else if (outcome.skipped) {
    log::printf("backup-request: on-demand backup for %s skipped: no artefact produced", db->Name);
    report(false, "skipped");
  } else if (!outcome.ok) {
    log::printf("backup-request: on-demand backup for %s FAILED", db->Name);
    report(false, "backup failed");
  } else {
    log::printf("backup-request: on-demand backup for %s succeeded in %v", db->Name,
                std::chrono::duration_cast<Duration>(elapsed));
    report(true, "");
  }
}

}  // namespace pellomar::agent::road
