#include "cmd/agent/backuprun/run_one.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/backuprun/engine_choice.hpp"
#include "cmd/agent/backuprun/row_count_report.hpp"
#include "cmd/agent/backuprun/sink.hpp"
#include "cmd/agent/discovery/registration.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/backup.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::road {

namespace {

// The start answer is a small JSON object; a larger one is not an answer.
constexpr size_t kStartAnswerLimit = size_t{1} << 20;

Duration backupTimeout(const link::Config& cfg) {
  return cfg.BackupTimeout > Duration::zero() ? cfg.BackupTimeout : base::kHour * 4;
}

// The dump file goes on every way out once it exists, unless kept.
class dumpFileGuard {
 public:
  ~dumpFileGuard() {
    if (!keep && !path.empty()) cleanupUploadedBackupFile(path);
  }
  std::string path;
  bool keep = false;
};

backupOutcome failure() { return {}; }

// The console's word on this run: a decision to go on, or the outcome of
// the run when there is none.
struct decided {
  std::optional<startDecision> go;
  backupOutcome otherwise;
};

decided decideBackup(link::AgentClient& a, const link::DatabaseInfo& db, const std::string& requestID) {
  auto decision = startBackupDecision(a, db.Name, requestID);
  if (!decision.ok()) {
    log::printf("could not start backup for %s: %v", db.Name, decision.error());
    return {};
  }
  if (decision->decision == "skip-clean") {
    log::printf("skipping backup for %s: %s", db.Name, decision->reason);
    return {std::nullopt, {false, true}};
  }
  if (decision->decision == "skip-permanent") {
    log::printf("skipping backup for %s permanently: %s", db.Name, decision->reason);
    return {std::nullopt, {false, true}};
  }
  if (decision->decision == "register-if-allowed") {
    const discovery::registerOutcome reg =
        discovery::registerDatabase(a, db.Name, db.Engine, db.BackupScheduleHour, false);
    if (!reg.status.ok()) {
      log::printf("could not register %s before backup retry: %v", db.Name, reg.status.error());
      return {};
    }
    if (!reg.owned) {
      log::printf("skipping %s: assigned to a different agent", db.Name);
      return {std::nullopt, {false, true}};
    }
    decision = startBackupDecision(a, db.Name, requestID);
    if (!decision.ok()) {
      log::printf("could not start backup for %s after register retry: %v", db.Name, decision.error());
      return {};
    }
    if (decision->decision != "proceed") {
      log::printf("backup for %s not started after register retry: decision=%s reason=%s", db.Name, decision->decision,
                  decision->reason);
      return {};
    }
  }
  return {std::move(*decision), {}};
}

// The claim record of a backup made for a request: the failed report that
// closes it if the agent dies before its own report.
std::unique_ptr<verify::claimRecord> recordRequestBackup(link::AgentClient& a, const std::string& backupID) {
  wire::backupCompletion c;
  c.backup_id = backupID;
  c.status = "failed";
  c.error = verify::kAgentRestarted;
  return verify::recordClaim(a, {"backup", backupID, std::string(wire::kAgentBackupCompletePath), link::mustJSON(c)});
}

struct dumpRun {
  backup::backupExecutionResult result;
  Status status;
  bool ran = false;
  Duration elapsed{};
  std::string path;  // the dump file, trimmed
};

// The dump, into the sink's stream where it takes one.
dumpRun dumpInto(runScope& run, backupSink& sink) {
  dumpRun d;
  sink.takeDump([&](backup::artifactPipeline* artifact) {
    d.ran = true;
    platform::base::crash_point("agent.dump");
    const auto started = std::chrono::steady_clock::now();
    d.status = executePellomarBackupWithMetadata(run.a, run.runCtx, run.db, d.result, artifact);
    d.elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    if (d.status.ok()) {
      log::printf("backup success for %s: %s in %v engine=%s version=%s", run.db.Name, link::formatBytes(d.result.Size),
                  std::chrono::round<std::chrono::seconds>(d.elapsed), d.result.EngineUsed, d.result.EngineVersion);
    }
    return d.status;
  });
  d.path = std::string(platform::text::trim_space(d.result.Path));
  return d;
}

// Whether the dump can go to its sink; reports why not.
bool dumpTaken(runScope& run, const backupSink& sink, const dumpRun& d) {
  // A dump the sink ended failed at the sink, which reports it.
  const bool endedBySink = sink.endedTheDump(d.ran, d.status);
  if (!d.status.ok() && !endedBySink) {
    log::printf("backup failed for %s: %v", run.db.Name, d.status.error());
    run.report.failedLogged(d.status.error().message());
    return false;
  }
  if (!sink.keepsDump() && d.path.empty() && !endedBySink) {
    if (auto st = run.report.failed("backup produced no uploadable file"); !st.ok()) {
      log::printf("upload failed for %s: %v", run.db.Name, st.error());
    }
    return false;
  }
  return true;
}

// The counts go before the success: an agent that ends between the two
// must not leave a stored backup that has none, which no restore could
// then be checked against.
// Counts the console could not take yet are kept, and the success must
// not overtake them: sent at once, it would leave a stored backup whose
// counts come only after the console is back, and a drill or restore
// test claimed between the two would run without them. The kept counts
// are tried once more; while they still wait, the success waits behind
// them in its queue, which goes out after them.
void reportStored(runScope& run, const storedBackup& s, const dumpRun& d) {
  bool countsSent = true;
  if (!s.manifestCommitted) {
    countsSent = reportBackupRowCountManifest(run.a, run.db, run.backupID, d.path, d.result.RowCounts);
  }
  if (!countsSent) countsSent = verify::reconcileReports(run.a, verify::kRowCountManifestReport) == 0;
  platform::base::crash_point("agent.stored");
  if (s.manifestCommitted) return;
  const Status st = countsSent ? run.report.success(s.stored.storedSize, s.stored.artifactSHA256)
                               : run.report.successQueued(s.stored.storedSize, s.stored.artifactSHA256);
  if (!st.ok()) {
    log::printf("warning: backup completion failed for %s queued for reconcile: %v", run.db.Name, st.error());
  } else if (!countsSent) {
    log::printf("backup completion for %s queued behind its row-count manifest", run.db.Name);
  }
}

backupOutcome runOneBackupUnguarded(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                    const std::string& requestID) {
  auto [deadlined, cancel] = ctx.with_timeout(backupTimeout(a.cfg));
  // A name of its own: lambdas may not capture a structured binding.
  const Context& runCtx = deadlined;
  struct cancelOnExit {
    Canceler c;
    ~cancelOnExit() { c.cancel(); }
  } cancelGuard{cancel};

  log::printf("starting backup: %s", db.Name);
  const decided decision = decideBackup(a, db, requestID);
  if (!decision.go) return decision.otherwise;
  const std::string backupID = decision.go->backupID;
  // Declared before the reporter: the record goes only after the report.
  std::unique_ptr<verify::claimRecord> record;
  if (!requestID.empty()) record = recordRequestBackup(a, backupID);
  backupReporter report(a, backupID, db.Name);
  runScope run{a, ctx, runCtx, db, backupID, report, backupTimeout(a.cfg)};

  const std::unique_ptr<backupSink> sink = chooseSink(run);
  const dumpRun dumped = dumpInto(run, *sink);
  report.setDump(dumped.result, std::chrono::duration_cast<std::chrono::milliseconds>(dumped.elapsed).count());
  dumpFileGuard file{dumped.path};
  if (!dumpTaken(run, *sink, dumped)) return failure();
  file.keep = sink->keepsDump() && !file.path.empty();
  const std::optional<storedBackup> stored = sink->store({dumped.result, dumped.path});
  if (!stored) return failure();
  reportStored(run, *stored, dumped);
  record.reset();
  // A restore test the console asked for ("needs_review") runs with this
  // backup whatever the 20-hour gate says.
  verify::runRestoreVerify(a, ctx, db, file.path, backupID, dumped.result.RowCounts,
                           decision.go->state == "needs_review");
  return {true, false};
}

}  // namespace

Result<startDecision> startBackupDecision(link::AgentClient& a, const std::string& databaseName,
                                          const std::string& requestID) {
  const std::string path(wire::kAgentBackupStartPath);
  PLM_ASSIGN_OR_RETURN(link::agentRequest req,
                       link::newRequest(a, link::apiRequestTimeout(a.cfg), "POST", a.cfg.ServerURL + path,
                                        link::mustJSON(wire::backupStartRequest{databaseName, requestID})));
  req.http.headers.set("Content-Type", "application/json");
  link::setAgentHeaders(a, req.http);
  auto resp = link::doBufferedCancel(a, req, kStartAnswerLimit);
  if (!resp.ok()) {
    if (is(resp.error(), platform::http::ErrTransport)) return errorf("request %s: %w", path, resp.error());
    return errorf("request %s: read response: %w", path, resp.error());
  }
  wire::backupStartResponse answer;
  if (!platform::text::trim_space(resp->body).empty()) {
    auto parsed = wire::parseBackupStartResponse(resp->body);
    if (!parsed.ok()) return errorf("request %s: decode: %w", path, parsed.error());
    answer = std::move(*parsed);
  }
  if (answer.decision.empty() && !answer.id.empty()) answer.decision = "proceed";
  if (answer.decision == "proceed") {
    if (answer.id.empty()) return errorf("request %s: empty backup_id for proceed", path);
    return startDecision{answer.decision, answer.id, answer.reason, answer.state};
  }
  if (answer.decision == "skip-clean" || answer.decision == "skip-permanent" ||
      answer.decision == "register-if-allowed") {
    return startDecision{answer.decision, "", answer.reason};
  }
  if (resp->status < 400) return errorf("request %s: empty backup_id", path);
  return errorf("request %s: HTTP %d", path, resp->status);
}

void cleanupUploadedBackupFile(const std::string& path) {
  const std::string p(platform::text::trim_space(path));
  if (p.empty()) return;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    log::printf("warning: could not remove uploaded backup file %s: %v", p, Error(base::errno_text(errno)));
  }
}

backupOutcome runOneBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                           const std::string& requestID) {
  try {
    return runOneBackupUnguarded(a, ctx, db, requestID);
  } catch (const std::exception& e) {
    log::printf("panic while backing up %s: %v", db.Name, e.what());
  } catch (...) {
    log::printf("panic while backing up %s: %v", db.Name, "unknown exception");
  }
  return failure();
}

}  // namespace pellomar::agent::road
