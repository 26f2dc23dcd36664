#include "cmd/agent/road/run_one.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/agent/backup/row_count_manifests.hpp"
#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/discovery/registration.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/road/chunked.hpp"
#include "cmd/agent/road/completion.hpp"
#include "cmd/agent/road/direct_write.hpp"
#include "cmd/agent/road/engine_choice.hpp"
#include "cmd/agent/road/row_count_report.hpp"
#include "cmd/agent/road/upload.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/crypto/key_handling.hpp"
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

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// One run's reports: every field the dump set, the size and duration of
// the dump, the key identity on success only.
class reporter {
 public:
  reporter(link::AgentClient& a, const std::string& backupID, const std::string& databaseName)
      : a_(a), databaseName_(databaseName) {
    c_.backup_id = backupID;
  }

  void setDump(const backupExecutionResult& r, int64_t durationMs) {
    c_.size_bytes = r.Size;
    c_.duration_ms = durationMs;
    c_.engine_used = r.EngineUsed;
    c_.engine_version = r.EngineVersion;
    c_.engine_fallback_reason = r.EngineFallbackReason;
  }

  Status failed(const std::string& error) {
    wire::backupCompletion c = c_;
    c.status = "failed";
    c.error = error;
    return completeBackupWithMetadataAndRetry(a_, c);
  }
  Status success(int64_t storedSize, const std::string& artifactSHA256) {
    return completeBackupWithMetadataAndRetry(a_, successReport(storedSize, artifactSHA256));
  }
  // The success queued, not sent: it goes out with the queue, after the
  // reports that must come before it.
  Status successQueued(int64_t storedSize, const std::string& artifactSHA256) {
    return queueBackupCompletion(a_, successReport(storedSize, artifactSHA256));
  }
  // A "failed" report whose delivery failed was queued (or could not be).
  void failedLogged(const std::string& error) {
    if (auto st = failed(error); !st.ok()) {
      log::printf("warning: backup completion failed for %s queued for reconcile: %v", databaseName_, st.error());
    }
  }

 private:
  wire::backupCompletion successReport(int64_t storedSize, const std::string& artifactSHA256) const {
    wire::backupCompletion c = c_;
    c.status = "success";
    c.size_bytes = storedSize;
    c.artifact_sha256 = artifactSHA256;
    if (a_.encryption && a_.encryption->has_key()) c.encryption_key_hash = a_.encryption->keyIdentityHash();
    return c;
  }

  link::AgentClient& a_;
  const std::string databaseName_;
  wire::backupCompletion c_;
};

// The dump file goes on every way out once it exists, unless kept.
class dumpFileGuard {
 public:
  ~dumpFileGuard() {
    if (!keep && !path.empty()) cleanupUploadedBackupFile(path);
    if (!path.empty()) backup::backupRowCountManifests().erase(path);
  }
  std::string path;
  bool keep = false;
};

backupOutcome failure() { return {}; }

// The storage target of this backup, asked for before the dump.
struct directWriteChoice {
  std::shared_ptr<const link::cachedTarget> target;
  bool mandatory = false;
  bool needsFile() const { return target != nullptr || mandatory; }
};

directWriteChoice chooseDirectWrite(link::AgentClient& a) {
  if (!a.cfg.Upload) return {};
  directWriteChoice c;
  c.target = fetchStorageTarget(a);
  c.mandatory = link::currentStorageTarget(a).mandatory;
  return c;
}

enum class directWriteEnd { stored, failed, toConsole };

struct directWriteResult {
  directWriteEnd end = directWriteEnd::toConsole;
  uploadResult stored;
};

// The direct write of the dump file, or the word to fall back to the
// console.
directWriteResult storeDirectly(link::AgentClient& a, const Context& ctx, const Context& runCtx,
                                const directWriteChoice& direct, const link::DatabaseInfo& db,
                                const std::string& backupID, const std::string& path, reporter& report) {
  if (!direct.target) {
    if (!direct.mandatory) return {};
    log::printf("direct write SKIPPED for %s: mandatory target missing — no fallback", db.Name);
    report.failedLogged("mandatory storage target disappeared");
    return {directWriteEnd::failed, {}};
  }
  log::printf("writing %s directly to %s storage target...", baseName(path), direct.target->answer.type);
  auto written = directWriteBackup(a, runCtx, *direct.target, backupID, path);
  if (!written.ok()) {
    if (direct.mandatory) {
      log::printf("direct write FAILED for %s (mandatory target): %v — no fallback", db.Name, written.error());
      report.failedLogged("direct write to mandatory storage target failed: " + written.error().message());
      return {directWriteEnd::failed, {}};
    }
    log::printf("direct write failed for %s: %v, falling back to server upload", db.Name, written.error());
    return {};
  }
  log::printf("direct write complete for %s (%s)", db.Name, link::formatBytes(written->storedSize));
  // The sweep outlives the run; it ends with the caller's context.
  std::thread([ctx, target = direct.target] { runRetentionGC(ctx, target); }).detach();
  return {directWriteEnd::stored, *written};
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
  auto decision = startBackupDecision(a, db.Name, requestID);
  if (!decision.ok()) {
    log::printf("could not start backup for %s: %v", db.Name, decision.error());
    return failure();
  }
  if (decision->decision == "skip-clean") {
    log::printf("skipping backup for %s: %s", db.Name, decision->reason);
    return {false, true};
  }
  if (decision->decision == "skip-permanent") {
    log::printf("skipping backup for %s permanently: %s", db.Name, decision->reason);
    return {false, true};
  }
  if (decision->decision == "register-if-allowed") {
    const discovery::registerOutcome reg =
        discovery::registerDatabase(a, db.Name, db.Engine, db.BackupScheduleHour, false);
    if (!reg.status.ok()) {
      log::printf("could not register %s before backup retry: %v", db.Name, reg.status.error());
      return failure();
    }
    if (!reg.owned) {
      log::printf("skipping %s: assigned to a different agent", db.Name);
      return {false, true};
    }
    decision = startBackupDecision(a, db.Name, requestID);
    if (!decision.ok()) {
      log::printf("could not start backup for %s after register retry: %v", db.Name, decision.error());
      return failure();
    }
    if (decision->decision != "proceed") {
      log::printf("backup for %s not started after register retry: decision=%s reason=%s", db.Name, decision->decision,
                  decision->reason);
      return failure();
    }
  }
  const std::string backupID = decision->backupID;
  // Declared before the reporter: the record goes only after the report.
  std::unique_ptr<verify::claimRecord> record;
  if (!requestID.empty()) record = recordRequestBackup(a, backupID);
  reporter report(a, backupID, db.Name);

  backupExecutionResult result;
  Status dumped;
  bool dumpRan = false;
  Duration elapsed{};
  auto dump = [&](platform::io::Writer* artifact) {
    dumpRan = true;
    platform::base::crash_point("agent.dump");
    const auto started = std::chrono::steady_clock::now();
    dumped = executePellomarBackupWithMetadata(a, runCtx, db, result, artifact);
    elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    if (dumped.ok()) {
      log::printf("backup success for %s: %s in %v engine=%s version=%s", db.Name, link::formatBytes(result.Size),
                  std::chrono::round<std::chrono::seconds>(elapsed), result.EngineUsed, result.EngineVersion);
    }
    return dumped;
  };
  // A dump that can stream goes to the console while it is made; the
  // upload then ends with the dump, and its file stays for what follows
  // the upload, as the file of any other dump does.
  // A storage target takes the dump's file, so a dump that would stream
  // to the console waits for its file when one is offered or imposed.
  const directWriteChoice direct = chooseDirectWrite(a);
  const bool streams = a.cfg.Upload && !a.cfg.Dedup && backup::dumpStreams(db);
  const bool streamed = streams && !direct.needsFile();
  // A storage target the agent writes itself takes the stream as well; the
  // dump's file is still made, for the console to take it when that write
  // fails and the target is not imposed.
  const bool streamedDirect = streams && direct.target && !direct.target->presigned();
  std::optional<Result<uploadResult>> uploaded;
  std::optional<Result<uploadResult>> writtenDirectly;
  if (streamed) {
    log::printf("uploading %s (encrypted, as it is dumped)...", db.Name);
    uploaded = uploadBackupStreamed(a, backupID, backupTimeout(a.cfg),
                                    [&](platform::io::Writer& artifact) { return dump(&artifact); });
  } else if (streamedDirect) {
    log::printf("writing %s directly to %s storage target (encrypted, as it is dumped)...", db.Name,
                direct.target->answer.type);
    writtenDirectly = directWriteBackupStreamed(a, runCtx, *direct.target, backupID, backupTimeout(a.cfg),
                                                [&](platform::io::Writer& artifact) { return dump(&artifact); });
  } else {
    (void)dump(nullptr);
  }
  report.setDump(result, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
  dumpFileGuard file;
  file.path = std::string(platform::text::trim_space(result.Path));

  // A dump that the upload ended before it began, or that failed because
  // the upload stopped taking its bytes, failed at the upload, and is
  // reported as such below.
  const bool cutByUpload =
      uploaded && !uploaded->ok() && (!dumpRan || (!dumped.ok() && is(dumped.error(), platform::io::ErrPipeClosed)));
  if (!dumped.ok() && !cutByUpload) {
    log::printf("backup failed for %s: %v", db.Name, dumped.error());
    report.failedLogged(dumped.error().message());
    return failure();
  }

  if (!a.cfg.Upload) {
    file.keep = !file.path.empty();
    log::printf("uploads disabled: dump of %s kept at %s", db.Name, result.Path);
    report.failedLogged(strf("uploads disabled: dump kept at %s, not stored on the storage target", result.Path));
    return failure();
  }
  if (file.path.empty() && !cutByUpload) {
    if (auto st = report.failed("backup produced no uploadable file"); !st.ok()) {
      log::printf("upload failed for %s: %v", db.Name, st.error());
    }
    return failure();
  }
  bool storedDirectly = false;
  if (writtenDirectly) {
    if (writtenDirectly->ok()) {
      log::printf("direct write complete for %s (%s)", db.Name, link::formatBytes((*writtenDirectly)->storedSize));
      // The sweep outlives the run; it ends with the caller's context.
      std::thread([ctx, target = direct.target] { runRetentionGC(ctx, target); }).detach();
      storedDirectly = true;
      uploaded = std::move(writtenDirectly);
    } else if (direct.mandatory) {
      log::printf("direct write FAILED for %s (mandatory target): %v — no fallback", db.Name, writtenDirectly->error());
      report.failedLogged("direct write to mandatory storage target failed: " + writtenDirectly->error().message());
      return failure();
    } else {
      log::printf("direct write failed for %s: %v, falling back to server upload", db.Name, writtenDirectly->error());
    }
  } else if (!uploaded) {
    const directWriteResult w = storeDirectly(a, ctx, runCtx, direct, db, backupID, file.path, report);
    if (w.end == directWriteEnd::failed) return failure();
    if (w.end == directWriteEnd::stored) {
      storedDirectly = true;
      uploaded = w.stored;
    }
  }
  // A committed chunk manifest is the backup's record: no report after it.
  bool manifestCommitted = false;
  if (!uploaded && a.cfg.Dedup) {
    // The commit below is the success; the counts go before it. Counts the
    // console could not take are tried once more when the chunks are up;
    // while they still wait, the commit waits behind them in the queue.
    bool countsSent = reportBackupRowCountManifest(a, db, backupID, file.path);
    bool commitQueued = false;
    const auto commit = [&](const chunkManifest& m) -> Status {
      if (!countsSent) countsSent = verify::reconcileReports(a, verify::kRowCountManifestReport) == 0;
      if (countsSent) return commitChunkManifest(a, backupID, m);
      PLM_ASSIGN_OR_RETURN(std::string body, chunkManifestJSON(m));
      PLM_TRY(verify::keepReport(
          a, {std::string(verify::kChunkManifestReport), backupID,
              wire::agentPath(wire::kAgentBackupManifestUploadPattern, {backupID}), std::move(body)}));
      commitQueued = true;
      return Status();
    };
    log::printf("uploading %s (deduplicated chunks)...", baseName(file.path));
    const chunkedUploadResult c = uploadBackupChunkedWithMetadata(
        a, backupID, file.path, result.EngineUsed, result.EngineVersion, result.EngineFallbackReason, commit);
    if (!c.status.ok()) {
      log::printf("chunked upload failed for %s: %v", db.Name, c.status.error());
      report.failedLogged("chunked upload: " + c.status.error().message());
      return failure();
    }
    log::printf("chunked upload complete for %s: chunks=%d new=%d new_ratio=%.3f new_bytes=%s", db.Name, c.chunks,
                c.uploadedChunks, c.chunks > 0 ? static_cast<double>(c.uploadedChunks) / c.chunks : 0.0,
                link::formatBytes(c.uploadedBytes));
    if (commitQueued) log::printf("chunk manifest for %s queued behind its row-count manifest", db.Name);
    manifestCommitted = true;
    uploaded = uploadResult{result.Size, ""};
  }
  if (!uploaded) {
    log::printf("uploading %s (encrypted)...", baseName(file.path));
    uploaded = uploadBackup(a, backupID, file.path);
  }
  if (!uploaded->ok()) {
    log::printf("upload failed for %s: %v", db.Name, uploaded->error());
    report.failedLogged("upload: " + uploaded->error().message());
    return failure();
  }
  if (!storedDirectly && !manifestCommitted) log::printf("upload complete for %s", db.Name);

  // The counts go before the success: an agent that ends between the two
  // must not leave a stored backup that has none, which no restore could
  // then be checked against.
  // Counts the console could not take yet are kept, and the success must
  // not overtake them: sent at once, it would leave a stored backup whose
  // counts come only after the console is back, and a drill or restore
  // test claimed between the two would run without them. The kept counts
  // are tried once more; while they still wait, the success waits behind
  // them in its queue, which goes out after them.
  bool countsSent = true;
  if (!manifestCommitted) countsSent = reportBackupRowCountManifest(a, db, backupID, file.path);
  if (!countsSent) countsSent = verify::reconcileReports(a, verify::kRowCountManifestReport) == 0;
  platform::base::crash_point("agent.stored");
  if (!manifestCommitted) {
    const Status st = countsSent ? report.success((*uploaded)->storedSize, (*uploaded)->artifactSHA256)
                                 : report.successQueued((*uploaded)->storedSize, (*uploaded)->artifactSHA256);
    if (!st.ok()) {
      log::printf("warning: backup completion failed for %s queued for reconcile: %v", db.Name, st.error());
    } else if (!countsSent) {
      log::printf("backup completion for %s queued behind its row-count manifest", db.Name);
    }
  }
  record.reset();
  // A restore test the console asked for ("needs_review") runs with this
  // backup whatever the 20-hour gate says.
  verify::runRestoreVerify(a, ctx, db, file.path, backupID, decision->state == "needs_review");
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
