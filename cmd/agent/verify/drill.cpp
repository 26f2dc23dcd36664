#include "cmd/agent/verify/drill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "cmd/agent/verify/dump_sessions.hpp"
#include "cmd/agent/verify/mysql_dump_splitter.hpp"
#include "cmd/agent/verify/native_restore.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/verify_gate.hpp"
#include "cmd/agent/workdir/sweep.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/framed_zstd_file.hpp"
#include "internal/platform/io/parallel_zstd_decoder.hpp"
#include "internal/platform/io/pipe.hpp"

namespace pellomar::agent::verify {

namespace io = platform::io;
namespace http = platform::http;

namespace {

int64_t millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A new file "<prefix>XXXXXX<suffix>" in the work directory, open for
// writing: its descriptor and path.
Result<std::pair<int, std::string>> createWorkFile(std::string_view prefix, std::string_view suffix) {
  std::string path = workdir::effectiveTempDir() + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Error(strf("open %s: %s", path, base::errno_text(errno)));
  return std::make_pair(fd, path);
}

// Removes the file at `path` on the way out unless released.
struct removeUnlessKept {
  std::string path;
  ~removeUnlessKept() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string keep() { return std::exchange(path, std::string()); }
};

// Passes a stream on and keeps its first failure, so that a failure of the
// decryption can be told from one of a stage that reads from it.
class failureKept final : public io::Reader {
 public:
  explicit failureKept(io::Reader& src) : src_(src) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = src_.read(buf, n);
    if (!got.ok() && !failure_) failure_ = got.error();
    return got;
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  io::Reader& src_;
  std::optional<Error> failure_;
};

// The decrypted artifact into `plain` (the file `plainPath` open as
// `plainFD`) as its plain dump: a zstd stream is decompressed on the way,
// so that the file is ready for readers that seek in it (several
// pg_restore jobs) when the last byte arrives, and no compressed copy is
// written first; any other form is written as it is. A stream cut into
// frames that state their size is decoded on `workers` threads, each
// writing its frames at their place in the file, unless its first frame
// opens the engine's own dump, which is written in its frames as it came;
// any other zstd stream on this thread, the writes on the copy's own. A
// failure of the decryption
// or of the file reads as it always has ("decrypt copy: %w"), whatever
// stood between them; a damaged or cut zstd stream is "decompress backup:
// %w".
Status writePlainDump(io::Reader& decrypted, io::Writer& plain, int plainFD, const std::string& plainPath,
                      int workers) {
  failureKept source(decrypted);
  std::string head(io::kZstdHeadBytes, '\0');
  auto got = io::read_full(source, head.data(), head.size());
  if (!got.ok()) return errorf("decrypt copy: %w", got.error());
  head.resize(*got);
  const bool zstd = head.starts_with(rowcount::kZstdMagic);
  const bool spread = zstd && io::ParallelZstdDecoder::spreads(head);
  io::HeadThenReader whole(std::move(head), source);
  if (!zstd) {
    // The page cache's copy of the plaintext costs about as much as the
    // decryption; on one thread they would take turns.
    auto copied = io::copy_overlapped(whole, plain);
    if (!copied.ok()) return errorf("decrypt copy: %w", copied.error());
    return Status();
  }
  if (spread) {
    // The engine's own dumps stay in their frames, which their restores
    // read where they lie: a third of the bytes to write. An archive is
    // unpacked for pg_restore, which seeks in it.
    std::string first(io::stored_frame_bound(io::kZstdFrameLimit), '\0');
    auto firstGot = io::read_full(whole, first.data(), first.size());
    if (!firstGot.ok()) return errorf("decrypt copy: %w", firstGot.error());
    first.resize(*firstGot);
    const auto firstText = io::first_frame_text(first, io::kZstdFrameLimit);
    const bool native = firstText && (firstText->starts_with(kNativePostgresDumpHead) ||
                                      nativeMySQLDumpPreamble(*firstText).has_value());
    io::HeadThenReader all(std::move(first), source);
    if (native) {
      auto copied = io::copy_overlapped(all, plain);
      if (!copied.ok()) return errorf("decrypt copy: %w", copied.error());
      return Status();
    }
    io::ParallelZstdDecoder decoder(workers);
    io::FdOffsetWriter at(plainFD, plainPath);
    Status st = decoder.run(all, at);
    if (st.ok()) st = at.finish();
    if (st.ok()) return Status();
    if (decoder.side() == io::ParallelZstdDecoder::Side::kData) return errorf("decompress backup: %w", st.error());
    return errorf("decrypt copy: %w", st.error());
  }
  auto unpacked = io::ZstdReader::create(whole);
  if (!unpacked.ok()) return errorf("decompress backup: %w", unpacked.error());
  failureKept decompressed(**unpacked);
  // Decryption and decompression on this thread, the writes of the plain
  // dump (several times the transfer) on the copy's own.
  auto copied = io::copy_overlapped(decompressed, plain);
  if (copied.ok()) return Status();
  if (source.failure()) return errorf("decrypt copy: %w", *source.failure());
  if (decompressed.failure()) return errorf("decompress backup: %w", *decompressed.failure());
  // The file's own failure (a full disk) reads as it always has.
  return errorf("decrypt copy: %w", copied.error());
}

// The whole artifact, decrypted (and decompressed, see writePlainDump) as
// it arrives into `plainFD`.
Status downloadDecrypted(const link::AgentClient& a, const Context& ctx, const std::string& backupID,
                         const std::string& plainPath, int plainFD) {
  io::FdWriter plain(plainFD, plainPath, io::FdMode::kOwn);
  const Duration limit = a.cfg.DownloadTimeout > Duration::zero() ? a.cfg.DownloadTimeout : base::kHour * 4;
  auto req =
      link::newRequestWithParent(a, ctx, limit, "GET", a.cfg.ServerURL + wire::agentBackupDownloadPath(backupID));
  if (!req.ok()) return errorf("download backup: %w", req.error());
  link::setAgentHeaders(a, req->http);
  if (!a.encryption) {
    (void)plain.close();
    return errorf("new decrypt reader: %w", Error("encryption not configured"));
  }
  io::Pipe pipe(size_t{1} << 20);
  Result<http::ClientResponse> answer = Error("download backup: not sent");
  std::thread fetch([&] {
    answer = a.client->send_to(req->ctx, req->http, pipe.writer());
    if (answer.ok() && answer->status < 300) {
      pipe.close_write();
    } else {
      pipe.close_write(Error("download ended"));
    }
  });
  Status decrypted;
  auto r = a.encryption->newDecryptReader(pipe.reader());
  if (!r.ok()) {
    decrypted = errorf("new decrypt reader: %w", r.error());
  } else {
    decrypted = writePlainDump(**r, plain, plainFD, plainPath,
                               std::min(restoreJobs(a, restorePurpose::restore), kUnpackWorkersLimit));
  }
  // A consumer that stopped early ends the transfer.
  pipe.close_read();
  fetch.join();
  req->cancel.cancel();
  const Status closed = plain.close();
  if (answer.ok() && answer->status >= 400) {
    return errorf("download backup: HTTP %d: %s", answer->status, answer->body);
  }
  // A transfer that broke off is the cause of what the decryption saw; a
  // decryption that gave up first is the cause of the transfer's end.
  if (!answer.ok() && (decrypted.ok() || is(answer.error(), http::ErrTransport))) {
    return errorf("download backup: %w", answer.error());
  }
  if (!decrypted.ok()) return decrypted;
  if (!closed.ok()) return errorf("flush decrypted temp: %w", closed.error());
  return Status();
}

}  // namespace

std::string cancelledText(const link::AgentClient& a) {
  return std::string(a.processContext.done() ? kCancelledByShutdown : kCancelledByServer);
}

namespace {

link::ClaimToken drillClaimToken("drill");

}  // namespace

Result<std::optional<drillClaim>> claimDrill(const link::AgentClient& a) {
  const std::string path(wire::kAgentDrillClaimPath);
  const claimRoute route{
      .path = path, .what = "request " + path, .answerLimit = size_t{16} << 20, .errorBodyKept = std::string::npos};
  return claimOne<drillClaim>(
      a, drillClaimToken, route,
      [](const std::string& body) -> Result<drillClaim> {
        auto claim = wire::decodeDrillClaim(body);
        if (!claim.ok()) return errorf("decode drill claim: %w", claim.error());
        if (claim->DrillID.empty() || claim->BackupID.empty() || claim->DatabaseName.empty()) {
          return Error("invalid drill claim");
        }
        return claim;
      },
      [](const drillClaim& c) -> const std::string& { return c.DrillID; });
}

Result<std::string> downloadDrillBackup(const link::AgentClient& a, const Context& ctx, const drillClaim& claim) {
  // A chunked backup is stored as its plain dump: no whole artifact to
  // fetch, nothing to decrypt.
  if (claim.BackupFormat == "chunked") return downloadChunkedBackupParallel(a, ctx, claim.BackupID);
  auto file = createWorkFile(workdir::scratchName("pellomar-drill-", a.scratchTag), ".dump");
  if (!file.ok()) return errorf("create drill temp: %w", file.error());
  removeUnlessKept plain{file->second};
  PLM_TRY(downloadDecrypted(a, ctx, claim.BackupID, file->second, file->first));

  const std::string detected = detectBackupExtension(plain.path);
  const std::string current = rowcount::backupFileExt(plain.path);
  if (detected == current) return plain.keep();
  std::string renamed = plain.path;
  if (!current.empty() && renamed.ends_with(current)) renamed.resize(renamed.size() - current.size());
  renamed += detected;
  const std::string oldBase = std::filesystem::path(plain.path).filename().string();
  const std::string newBase = std::filesystem::path(renamed).filename().string();
  if (::rename(plain.path.c_str(), renamed.c_str()) != 0) {
    log::printf("restore-drill: extension correction failed for %s: %v (proceeding with original)", claim.DatabaseName,
                Error(base::errno_text(errno)));
    return plain.keep();
  }
  plain.keep();
  log::printf("restore-drill: extension corrected for %s (%s -> %s)", claim.DatabaseName, oldBase, newBase);
  return renamed;
}

Result<wire::backupRowCountManifest> expectedRowCounts(const wire::RowCountManifest& m, std::string_view engine) {
  PLM_TRY(wire::Validate(m));
  const std::string canonical = link::canonicalDatabaseEngine(engine);
  const bool byTable = canonical == "mysql" || canonical == "mariadb";
  wire::backupRowCountManifest out;
  for (const auto& t : m.tables) {
    out.RowCounts[byTable ? t.table : wire::postgresTableKey(t.schema, t.table)] = t.rows;
  }
  out.TableCount = m.table_count;
  return out;
}

std::optional<wire::backupRowCountManifest> drillRowCountManifest(const drillClaim* claim, std::string_view engine) {
  if (claim == nullptr || !claim->RowCountManifest) return std::nullopt;
  auto expected = expectedRowCounts(*claim->RowCountManifest, engine);
  if (!expected.ok()) {
    log::printf("restore-drill: ignoring row-count manifest for %s: %v", claim->DatabaseName, expected.error());
    return std::nullopt;
  }
  return std::move(*expected);
}

std::string drillReportBody(bool success, int64_t rtoMs, int64_t rowsAsserted, const std::string& error,
                            const restoreVerifyDetails* details, const std::string& cleanupStatus) {
  wire::drillCompleteRequest r;
  r.success = success;
  r.rto_ms = rtoMs;
  r.rows_asserted = rowsAsserted;
  r.error = error;
  r.cleanup_status = cleanupStatus;
  if (details != nullptr) {
    r.checks.dump_complete_ok = details->DumpCompleteOK;
    r.checks.object_count_ok = details->ObjectCountOK;
    r.checks.row_count_ok = details->RowCountOK;
    r.source_table_count = details->SourceTableCount;
    r.restored_table_count = details->RestoredTableCount;
  }
  return link::mustJSON(r);
}

Status completeDrill(const link::AgentClient& a, const std::string& drillID, bool success, int64_t rtoMs,
                     int64_t rowsAsserted, const std::string& error, const restoreVerifyDetails* details,
                     const std::string& cleanupStatus) {
  const std::string body = drillReportBody(success, rtoMs, rowsAsserted, error, details, cleanupStatus);
  Status err;
  if (deliverReport(a, {"drill", drillID, wire::agentDrillCompletePath(drillID), body}, &err) ==
      reportOutcome::delivered) {
    return Status();
  }
  return err.ok() ? Status(Error("drill report not delivered")) : err;
}

void runPendingDrill(link::AgentClient& a, const Context& ctx, const std::vector<link::DatabaseInfo>& databases) {
  retryFailedVerifyDrops(a);
  auto claimed = claimDrill(a);
  if (!claimed.ok()) {
    log::printf("warning: drill claim failed: %v", claimed.error());
    return;
  }
  if (!*claimed) return;
  const drillClaim& c = **claimed;
  const auto reportEarly = [&](const std::string& error, const char* cleanup) {
    (void)completeDrill(a, c.DrillID, false, 0, 0, error, nullptr, cleanup);
  };
  // Recorded until the drill's report is delivered or kept; a paused claim
  // stays with the console.
  const std::optional<claimStart> begun = startClaimedJob(
      a, {.jobID = c.DrillID,
          .cancel = c.control.cancel,
          .paused = c.control.paused,
          .priority = c.control.priority,
          .failure = agentReport{"drill", c.DrillID, wire::agentDrillCompletePath(c.DrillID),
                                 drillReportBody(false, 0, 0, std::string(kAgentRestarted), nullptr, "")},
          .tokens = &drillClaimToken,
          .onCancel =
              [&] {
                log::printf("restore-drill: %s cancelled by server before start — reporting cancelled", c.DrillID);
                reportEarly(std::string(kCancelledByServer), "not_started");
              },
          .onPaused =
              [&] {
                log::printf("restore-drill: %s paused by server — skipping this tick (drill not pausable mid-run)",
                            c.DrillID);
              }});
  if (!begun) return;
  const std::string& priority = begun->priority;
  log::printf("restore-drill: claimed drill %s for %s (priority=%s, engine=%s)", c.DrillID, c.DatabaseName, priority,
              c.Engine);
  if (!tryAcquireVerifyDrill(c.DatabaseName)) {
    log::printf("restore-drill: %s already running locally", c.DatabaseName);
    return reportEarly("restore drill already running locally", "not_started");
  }
  struct releaseOnExit {
    std::string name;
    ~releaseOnExit() { releaseVerifyDrill(name); }
  } mark{c.DatabaseName};
  const link::DatabaseInfo* local = nullptr;
  for (const auto& db : databases) {
    if (db.Name == c.DatabaseName) {
      local = &db;
      break;
    }
  }
  if (local == nullptr) {
    log::printf("restore-drill: %s not found in local database set", c.DatabaseName);
    return reportEarly("database not found on this agent", "not_started");
  }
  const std::string engine = link::canonicalDatabaseEngine(c.Engine);
  if (engine != "postgres" && engine != "mysql" && engine != "mariadb") {
    return reportEarly("restore drill does not support engine " + c.Engine, "not_started");
  }

  std::pair<Context, Canceler> drillCtxPair = ctx.with_timeout(kDrillTimeLimit);
  Context& drillCtx = drillCtxPair.first;
  Canceler& cancel = drillCtxPair.second;
  const link::trackedJob tracked(a.jobTracker.get(), c.DrillID, "drill", cancel);
  std::string dumpPath;
  std::string error;
  bool success = false;
  int64_t rto = 0;
  restoreVerifyDetails details;
  std::string cleanup;
  {
    auto companion = std::make_unique<heartbeatCompanion>(a, drillCtx, "restore-drill");
    const auto downloadStart = std::chrono::steady_clock::now();
    auto dump = downloadDrillBackup(a, drillCtx, c);
    if (!dump.ok()) {
      error = drillCtx.done() ? cancelledText(a) : "download backup: " + dump.error().message();
      log::printf("restore-drill: download failed for %s: %v", c.DatabaseName, error);
      companion.reset();
      (void)completeDrill(a, c.DrillID, false, 0, 0, error, nullptr, "not_created");
      return;
    }
    dumpPath = *dump;
    log::printf("restore-drill: download done for %s in %dms format=%s", c.DatabaseName, millisSince(downloadStart),
                c.BackupFormat);

    const auto restoreStart = std::chrono::steady_clock::now();
    const auto expected = drillRowCountManifest(&c, c.Engine);
    link::DatabaseInfo target = *local;
    target.Engine = c.Engine;
    // The time to a restored and proven database; the drop of the
    // throwaway copy comes after it.
    std::optional<int64_t> provenMs;
    verifyResult r =
        restoreStoredDump(a, drillCtx, target, dumpPath, expected, [&] { provenMs = millisSince(restoreStart); });
    rto = provenMs ? *provenMs : millisSince(restoreStart);
    log::printf("restore-drill: throwaway copy of %s gone %dms after the proof", c.DatabaseName,
                millisSince(restoreStart) - rto);
    details = r.details;
    std::error_code ec;
    if (std::filesystem::remove(dumpPath, ec) || !ec) {
      cleanup = "removed";
    } else {
      cleanup = "remove_failed: " + ec.message();
    }
    if (drillCtx.done()) {
      error = cancelledText(a);
    } else {
      success = r.ok;
      if (!r.ok) error = r.message;
    }
  }
  if (success) {
    log::printf("restore-drill PASS for %s backup=%s rto=%dms rows_asserted=%d", c.DatabaseName, c.BackupID, rto,
                details.RowsAsserted);
  } else {
    log::printf("restore-drill FAIL for %s backup=%s: %s", c.DatabaseName, c.BackupID, error);
  }
  if (Status st = completeDrill(a, c.DrillID, success, rto, details.RowsAsserted, error, &details, cleanup); !st.ok()) {
    log::printf("warning: restore-drill completion failed for %s: %v", c.DatabaseName, st.error());
  }
}

}  // namespace pellomar::agent::verify
