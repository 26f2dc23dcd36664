#include "cmd/agent/backuprun/sink.hpp"

#include <filesystem>
#include <thread>
#include <utility>

#include "cmd/agent/backuprun/chunked.hpp"
#include "cmd/agent/backuprun/completion.hpp"
#include "cmd/agent/backuprun/direct_write.hpp"
#include "cmd/agent/backuprun/row_count_report.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::road {

backupReporter::backupReporter(link::AgentClient& a, const std::string& backupID, const std::string& databaseName)
    : a_(a), databaseName_(databaseName) {
  c_.backup_id = backupID;
}

void backupReporter::setDump(const backup::backupExecutionResult& r, int64_t durationMs) {
  c_.size_bytes = r.Size;
  c_.duration_ms = durationMs;
  c_.engine_used = r.EngineUsed;
  c_.engine_version = r.EngineVersion;
  c_.engine_fallback_reason = r.EngineFallbackReason;
}

Status backupReporter::failed(const std::string& error) {
  wire::backupCompletion c = c_;
  c.status = "failed";
  c.error = error;
  return completeBackupWithMetadataAndRetry(a_, c);
}

Status backupReporter::success(int64_t storedSize, const std::string& artifactSHA256) {
  return completeBackupWithMetadataAndRetry(a_, successReport(storedSize, artifactSHA256));
}

Status backupReporter::successQueued(int64_t storedSize, const std::string& artifactSHA256) {
  return queueBackupCompletion(a_, successReport(storedSize, artifactSHA256));
}

void backupReporter::failedLogged(const std::string& error) {
  if (auto st = failed(error); !st.ok()) {
    log::printf("warning: backup completion failed for %s queued for reconcile: %v", databaseName_, st.error());
  }
}

wire::backupCompletion backupReporter::successReport(int64_t storedSize, const std::string& artifactSHA256) const {
  wire::backupCompletion c = c_;
  c.status = "success";
  c.size_bytes = storedSize;
  c.artifact_sha256 = artifactSHA256;
  if (a_.encryption && a_.encryption->has_key()) c.encryption_key_hash = a_.encryption->keyIdentityHash();
  return c;
}

namespace {

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The sweep outlives the run; it ends with the caller's context.
void sweepAfterDirectWrite(const runScope& run, const std::shared_ptr<const link::cachedTarget>& target) {
  std::thread([ctx = run.ctx, target] { runRetentionGC(ctx, target); }).detach();
}

// Uploads off: the dump is kept for the operator, and no backup the
// console may count exists.
class keptFileSink final : public backupSink {
 public:
  explicit keptFileSink(runScope& run) : run_(run) {}
  bool keepsDump() const override { return true; }
  std::optional<storedBackup> store(const finishedDump& d) override {
    log::printf("uploads disabled: dump of %s kept at %s", run_.db.Name, d.result.Path);
    run_.report.failedLogged(
        strf("uploads disabled: dump kept at %s, not stored on the storage target", d.result.Path));
    return std::nullopt;
  }

 private:
  runScope& run_;
};

// The end of an upload to the console.
std::optional<storedBackup> consoleUploaded(runScope& run, const Result<uploadResult>& uploaded) {
  if (!uploaded.ok()) {
    log::printf("upload failed for %s: %v", run.db.Name, uploaded.error());
    run.report.failedLogged("upload: " + uploaded.error().message());
    return std::nullopt;
  }
  log::printf("upload complete for %s", run.db.Name);
  return storedBackup{*uploaded, false};
}

// The finished file to the console: its deduplicated chunks with dedup
// on, the encrypted file (multipart above the threshold) otherwise.
class consoleFileSink final : public backupSink {
 public:
  explicit consoleFileSink(runScope& run) : run_(run) {}
  std::optional<storedBackup> store(const finishedDump& d) override {
    if (run_.a.cfg.Dedup) return storeChunks(d);
    log::printf("uploading %s (encrypted)...", baseName(d.path));
    return consoleUploaded(run_, uploadBackup(run_.a, run_.backupID, d.path));
  }

 private:
  std::optional<storedBackup> storeChunks(const finishedDump& d) {
    link::AgentClient& a = run_.a;
    const std::string& backupID = run_.backupID;
    // The commit below is the success; the counts go before it. Counts the
    // console could not take are tried once more when the chunks are up;
    // while they still wait, the commit waits behind them in the queue.
    bool countsSent = reportBackupRowCountManifest(a, run_.db, backupID, d.path, d.result.RowCounts);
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
    log::printf("uploading %s (deduplicated chunks)...", baseName(d.path));
    const chunkedUploadResult c = uploadBackupChunkedWithMetadata(
        a, backupID, d.path, d.result.EngineUsed, d.result.EngineVersion, d.result.EngineFallbackReason, commit);
    if (!c.status.ok()) {
      log::printf("chunked upload failed for %s: %v", run_.db.Name, c.status.error());
      run_.report.failedLogged("chunked upload: " + c.status.error().message());
      return std::nullopt;
    }
    log::printf("chunked upload complete for %s: chunks=%d new=%d new_ratio=%.3f new_bytes=%s", run_.db.Name, c.chunks,
                c.uploadedChunks, c.chunks > 0 ? static_cast<double>(c.uploadedChunks) / c.chunks : 0.0,
                link::formatBytes(c.uploadedBytes));
    if (commitQueued) log::printf("chunk manifest for %s queued behind its row-count manifest", run_.db.Name);
    return storedBackup{uploadResult{d.result.Size, ""}, true};
  }

  runScope& run_;
};

// The console, while the dump is made. The upload ends with the dump; the
// dump's file stays for what follows, as any other dump's does.
class consoleStreamSink final : public backupSink {
 public:
  explicit consoleStreamSink(runScope& run) : run_(run) {}
  void takeDump(const dumpFn& dump) override {
    log::printf("uploading %s (encrypted, as it is dumped)...", run_.db.Name);
    uploaded_ = uploadBackupStreamed(run_.a, run_.backupID, run_.dumpLimit,
                                     [&](backup::artifactPipeline& artifact) { return dump(&artifact); });
  }
  // A dump that the upload ended before it began, or that failed because
  // the upload stopped taking its bytes, failed at the upload.
  bool endedTheDump(bool dumpRan, const Status& dumped) const override {
    return uploaded_ && !uploaded_->ok() &&
           (!dumpRan || (!dumped.ok() && is(dumped.error(), platform::io::ErrPipeClosed)));
  }
  std::optional<storedBackup> store(const finishedDump&) override { return consoleUploaded(run_, *uploaded_); }

 private:
  runScope& run_;
  std::optional<Result<uploadResult>> uploaded_;
};

// The end of a direct write: stored, failed for good on an imposed
// target, or handed to the console.
std::optional<storedBackup> directWritten(runScope& run, const std::shared_ptr<const link::cachedTarget>& target,
                                          bool mandatory, const Result<uploadResult>& written, backupSink& fallback,
                                          const finishedDump& d) {
  if (written.ok()) {
    log::printf("direct write complete for %s (%s)", run.db.Name, link::formatBytes(written->storedSize));
    sweepAfterDirectWrite(run, target);
    return storedBackup{*written, false};
  }
  if (mandatory) {
    log::printf("direct write FAILED for %s (mandatory target): %v — no fallback", run.db.Name, written.error());
    run.report.failedLogged("direct write to mandatory storage target failed: " + written.error().message());
    return std::nullopt;
  }
  log::printf("direct write failed for %s: %v, falling back to server upload", run.db.Name, written.error());
  return fallback.store(d);
}

// A target the agent writes itself, while the dump is made; the dump's
// file is still made, for the console to take when that write fails.
class directStreamSink final : public backupSink {
 public:
  directStreamSink(runScope& run, std::shared_ptr<const link::cachedTarget> target, bool mandatory)
      : run_(run), target_(std::move(target)), mandatory_(mandatory), fallback_(run) {}
  void takeDump(const dumpFn& dump) override {
    log::printf("writing %s directly to %s storage target (encrypted, as it is dumped)...", run_.db.Name,
                target_->answer.type);
    written_ = directWriteBackupStreamed(run_.a, run_.runCtx, *target_, run_.backupID, run_.dumpLimit,
                                         [&](backup::artifactPipeline& artifact) { return dump(&artifact); });
  }
  std::optional<storedBackup> store(const finishedDump& d) override {
    return directWritten(run_, target_, mandatory_, *written_, fallback_, d);
  }

 private:
  runScope& run_;
  const std::shared_ptr<const link::cachedTarget> target_;
  const bool mandatory_;
  consoleFileSink fallback_;
  std::optional<Result<uploadResult>> written_;
};

// The finished file to the target (none when an imposed one vanished).
class directFileSink final : public backupSink {
 public:
  directFileSink(runScope& run, std::shared_ptr<const link::cachedTarget> target, bool mandatory)
      : run_(run), target_(std::move(target)), mandatory_(mandatory), fallback_(run) {}
  std::optional<storedBackup> store(const finishedDump& d) override {
    if (!target_) {
      log::printf("direct write SKIPPED for %s: mandatory target missing — no fallback", run_.db.Name);
      run_.report.failedLogged("mandatory storage target disappeared");
      return std::nullopt;
    }
    log::printf("writing %s directly to %s storage target...", baseName(d.path), target_->answer.type);
    return directWritten(run_, target_, mandatory_,
                         directWriteBackup(run_.a, run_.runCtx, *target_, run_.backupID, d.path), fallback_, d);
  }

 private:
  runScope& run_;
  const std::shared_ptr<const link::cachedTarget> target_;
  const bool mandatory_;
  consoleFileSink fallback_;
};

}  // namespace

sinkKind chooseSinkKind(const sinkFacts& f) {
  if (!f.upload) return sinkKind::keptFile;
  // A storage target takes the dump's file, so a dump that would stream
  // to the console waits for its file when one is offered or imposed.
  const bool needsFile = f.target || f.mandatory;
  const bool streams = !f.dedup && f.dumpStreams;
  if (streams && !needsFile) return sinkKind::consoleStream;
  if (streams && f.target && !f.presigned) return sinkKind::directStream;
  if (needsFile) return sinkKind::directFile;
  return sinkKind::consoleFile;
}

std::unique_ptr<backupSink> chooseSink(runScope& run) {
  link::AgentClient& a = run.a;
  std::shared_ptr<const link::cachedTarget> target;
  bool mandatory = false;
  if (a.cfg.Upload) {
    target = fetchStorageTarget(a);
    mandatory = link::currentStorageTarget(a).mandatory;
  }
  const sinkFacts facts{
      a.cfg.Upload, a.cfg.Dedup, backup::dumpStreams(run.db), target != nullptr, target && target->presigned(),
      mandatory};
  switch (chooseSinkKind(facts)) {
    case sinkKind::keptFile:
      return std::make_unique<keptFileSink>(run);
    case sinkKind::consoleStream:
      return std::make_unique<consoleStreamSink>(run);
    case sinkKind::directStream:
      return std::make_unique<directStreamSink>(run, std::move(target), mandatory);
    case sinkKind::directFile:
      return std::make_unique<directFileSink>(run, std::move(target), mandatory);
    case sinkKind::consoleFile:
      break;
  }
  return std::make_unique<consoleFileSink>(run);
}

}  // namespace pellomar::agent::road
