/*
 * Writes backup dumps straight to a storage target and deletes expired ones from local targets.
 * fetchStorageTarget (console) and applyClaimStorageTarget (claim) each build a cachedTarget and
 * publish it as the agent's shared current target, which the write functions then receive as an
 * argument. A finished dump goes to a presigned URL or through writeArtifact to a backend; a dump
 * still being produced can only take the backend way. In each case an artifactFeed turns the dump
 * into the stored body while the storage side reads it, and it has to be finished before its
 * digest is reported.
 */
#include "cmd/agent/backuprun/direct_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>

#include "cmd/agent/backuprun/limits.hpp"
#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/direct_write.hpp"
#include "internal/wire/routes.hpp"
#include "storage/factory.hpp"
#include "storage/s3.hpp"

namespace pellomar::agent::road {

namespace io = platform::io;

namespace {

constexpr std::string_view kStorageTargetPath = wire::kAgentStorageTargetPath;
constexpr size_t kErrorBodyLogged = 512;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr Duration kRetentionGrace = base::kMinute;

// The backends of this agent spool into its own work directory.
storage::Options backendOptions(const link::Config& cfg) {
  storage::Options o;
  o.s3.spool_dir = workdir::effectiveTempDir();
  o.s3.http.stall_timeout = cfg.StallTimeout;
  return o;
}

// The dump file, open for reading, and its size.
struct openDump {
  std::unique_ptr<io::FdReader> file;
  int64_t size = 0;
};

Result<openDump> openDumpFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open backup file: %w", Error(strf("open %s: %s", path, base::errno_text(errno))));
  openDump d;
  // The reader takes over the descriptor before fstat, so the error return below closes it too.
  d.file = std::make_unique<io::FdReader>(fd, path, io::FdMode::kOwn);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errorf("stat backup file: %w", Error(strf("stat %s: %s", path, base::errno_text(errno))));
  }
  // The feed derives the stored size from this number, so the dump must be complete when it is
  // opened.
  d.size = st.st_size;
  return d;
}

// The dump file's plain bytes, for the feed to seal.
artifactFeed::feedFn dumpBytes(io::Reader& file) {
  // Holds only a reference to the reader: the openDump has to outlive the feed, so callers declare
  // it first and it is destroyed last.
  return [&file](backup::artifactPipeline& plain) -> Status {
    PLM_TRY(io::copy(file, plain, kReadPiece));
    return Status();
  };
}

// The feeding side's own failure, not the stop that the end of the write
// made.
std::optional<Error> feedFailure(artifactFeed& fed) {
  std::optional<Error> err = fed.finish();
  // When the storage side stops reading early, the feed sees a closed pipe. That is a consequence,
  // not a cause; with nullopt the callers go on to report the storage error itself.
  if (err && is(*err, io::ErrPipeClosed)) return std::nullopt;
  return err;
}

Status requireUUID(const std::string& backupID) {
  // The id becomes part of an object key and of a URL path, so one that carries slashes or dots
  // fails here, before either is built.
  if (!platform::id::UUID::parse(backupID).ok()) return errorf("backup id %q is not a UUID", backupID);
  return Status();
}

// The previous cached target, for answers that cannot be used.
std::shared_ptr<const link::cachedTarget> cached(const link::AgentClient& a) {
  return link::currentStorageTarget(a).target;
}

std::string modeName(const link::cachedTarget& t) { return t.presigned() ? "presigned" : "backend"; }

}  // namespace

// Returns an empty string or a relative prefix that ends in exactly one slash, so callers can
// append a file name directly. "team/db//" becomes "team/db/", while "team//db", "team/../db" and
// "/team" are errors. An empty prefix stays empty and puts the artefacts at the top of the target.
Result<std::string> normalizeStoragePrefix(std::string_view prefix) {
  if (prefix.empty()) return std::string();
  if (prefix.front() == '/' || prefix.front() == '\\') return errorf("prefix must be relative, got %q", prefix);
  if (prefix.find('\\') != std::string_view::npos) return errorf("prefix must use forward slashes, got %q", prefix);
  std::string_view stripped = prefix;
  while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t slash = stripped.find('/', start);
    // Without a further slash the count is npos and substr takes the rest, so the last segment is
    // checked as well before the loop ends.
    const std::string_view seg = stripped.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return errorf("prefix contains empty or unsafe segment: %q", prefix);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(stripped) + "/";
}

// Checks a directory by using it: it must exist already (nothing is created for it), take a new
// file and have enough free space. A real write also catches what mode bits do not show, such as a
// read-only mount.
Status validateLocalStorageTarget(const std::string& path, const workdir::StatfsFn& statfs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errorf("path not accessible: %w", Error(strf("stat %s: %s", path, base::errno_text(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return errorf("path %q is not a directory", path);
  std::string probe = path + "/.pellomar-probe-XXXXXX";
  // mkstemp replaces the X characters in place. Parallel probes thus get different names, and
  // probe then holds the name that unlink needs.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return errorf("cannot write to path: %w", Error(strf("create %s: %s", probe, base::errno_text(errno))));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  auto fs = statfs(path);
  if (!fs.ok()) return errorf("statfs failed: %w", fs.error());
  // Both factors are widened to 64 bits before the multiplication. For example, 262144 free blocks
  // of 4096 bytes are 1073741824 bytes, shown as 1024 MiB in the message.
  const int64_t available = static_cast<int64_t>(fs->available) * static_cast<int64_t>(fs->blockSize);
  if (available < kMinClaimTargetFreeBytes) {
    return errorf("insufficient free space: %d MiB available, need %d MiB", available / kMiB,
                  kMinClaimTargetFreeBytes / kMiB);
  }
  return Status();
}

// Returns the target to write to, or null when there is none. Trouble on the way (no connection,
// an HTTP error, an answer that cannot be parsed or used) is logged and gives the previously
// published target, so a console outage does not take direct writes away from an agent that had
// them.
std::shared_ptr<const link::cachedTarget> fetchStorageTarget(link::AgentClient& a) {
  const link::storageTargetState state = link::currentStorageTarget(a);
  // A target set by a claim is final: the console is not asked, so its answer cannot replace the
  // claimed one.
  if (state.mandatory) return state.target;
  auto req =
      link::newRequest(a, link::apiRequestTimeout(a.cfg), "GET", a.cfg.ServerURL + std::string(kStorageTargetPath));
  if (!req.ok()) {
    log::printf("storage target: could not create request: %v", req.error());
    return cached(a);
  }
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancelKeeping(a, *req, kAnswerLimit);
  if (!resp.ok()) {
    log::printf("storage target: request failed: %v", resp.error());
    return cached(a);
  }
  if (resp->status == 404) return nullptr;
  if (resp->status >= 400) {
    log::printf("storage target: HTTP %d: %s", resp->status, resp->body.substr(0, kErrorBodyLogged));
    return cached(a);
  }
  if (resp->body_bytes > kAnswerLimit) {
    log::printf("storage target: decode failed: %v", Error("answer too large"));
    return cached(a);
  }
  auto answer = link::parseStorageTargetResponse(resp->body);
  if (!answer.ok()) {
    log::printf("storage target: decode failed: %v", answer.error());
    return cached(a);
  }
  if (!answer->configured) {
    // Clears the published target as well; otherwise the next failed request would bring the old
    // one back through cached().
    link::publishStorageTarget(a, nullptr);
    return nullptr;
  }
  auto prefix = normalizeStoragePrefix(answer->storage_prefix);
  if (!prefix.ok()) {
    log::printf("storage target: invalid prefix: %v", prefix.error());
    return cached(a);
  }
  auto t = std::make_shared<link::cachedTarget>();
  t->answer = std::move(*answer);
  // The move above carried over the prefix as the console sent it. The normalised one replaces it
  // here, because the write functions join it to a file name without a further check.
  t->answer.storage_prefix = std::move(*prefix);
  t->revision = t->answer.target_revision;
  // A presigned target keeps a null backend, which is why the streamed write and the retention run
  // test for one before use.
  if (!t->presigned()) {
    auto backend = storage::New(t->answer.config, backendOptions(a.cfg));
    if (!backend.ok()) {
      log::printf("storage target: backend init failed: %v", backend.error());
      return cached(a);
    }
    t->backend = std::move(*backend);
  }
  log::printf("storage target: direct-write enabled (type=%s mode=%s prefix=%s retention=%dd)", t->answer.type,
              modeName(*t), t->answer.storage_prefix, t->answer.retention_days);
  // The target is not changed once published. A backup that still holds the former one shares its
  // ownership, so replacing it here does not pull the backend from under a running write.
  std::shared_ptr<const link::cachedTarget> published = t;
  link::publishStorageTarget(a, published);
  return published;
}

// Makes the claim's directory the mandatory target; a null target is a success that changes
// nothing. All checks and the backend's construction come before the publishing, so a claim that
// fails leaves the current target as it was.
Status applyClaimStorageTarget(link::AgentClient& a, const claimStorageTarget* target,
                               const workdir::StatfsFn& statfs) {
  if (target == nullptr) return Status();
  if (Status st = validateLocalStorageTarget(target->path, statfs); !st.ok()) {
    return errorf("storage target %q unreachable: %w", target->path, st.error());
  }
  PLM_ASSIGN_OR_RETURN(std::string prefix, normalizeStoragePrefix(target->prefix));
  storage::Config cfg;
  cfg.Type = target->kind;
  cfg.BasePath = target->path;
  auto backend = storage::New(cfg, backendOptions(a.cfg));
  if (!backend.ok()) return errorf("storage backend init for %q failed: %w", target->path, backend.error());
  auto t = std::make_shared<link::cachedTarget>();
  t->answer.configured = true;
  // No retention days are set on this target, so writeArtifact adds no lock and runRetentionGC
  // deletes nothing there.
  t->answer.type = target->kind;
  t->answer.storage_prefix = prefix;
  t->answer.config = cfg;
  t->backend = std::move(*backend);
  link::publishMandatoryStorageTarget(a, std::move(t));
  log::printf("backup-request: claim storage target set (kind=%s path=%s prefix=%q retention=off, mandatory)",
              target->kind, target->path, prefix);
  return Status();
}

// Writes body under key, with a retention lock when the target names days, the backend can write
// with retention and its lock check says the bucket has object lock; otherwise a plain write. The
// target must have a backend, which both callers test first.
Result<int64_t> writeArtifact(const Context& ctx, const link::cachedTarget& target, std::string_view key,
                              io::Reader& body, const Clock& clock) {
  storage::Backend& backend = *target.backend;
  auto* locking = dynamic_cast<storage::RetentionWriter*>(&backend);
  if (locking != nullptr && target.answer.retention_days > 0) {
    if (auto* checker = dynamic_cast<storage::ObjectLockChecker*>(&backend); checker != nullptr) {
      auto enabled = checker->ObjectLockEnabled(ctx);
      // A failed check ends the write instead of falling back to a plain one: the lock state is
      // unknown, and the artefact could end up without the retention the target asks for.
      if (!enabled.ok()) return errorf("object lock preflight: %w", enabled.error());
      if (*enabled) {
        storage::Retention r;
        // The mode is compared and sent in upper case, so "compliance" from the console becomes
        // "COMPLIANCE"; an empty mode falls back to GOVERNANCE.
        r.Mode = platform::text::ascii_upper(target.answer.retention_mode);
        if (r.Mode.empty()) r.Mode = "GOVERNANCE";
        // A minute more than the days named: the storage checks the
        // retention against its own clock when the write starts, and 30
        // days from a moment ago are less than the 30 days that a
        // COMPLIANCE lock needs at least.
        r.Until = base::add_calendar_days_local(clock.now(), target.answer.retention_days) + kRetentionGrace;
        log::printf("storage target: writing %s with %s retention until %s", key, r.Mode,
                    platform::text::format_rfc3339(r.Until));
        return locking->WriteWithRetention(ctx, key, body, r);
      }
      log::printf("storage target: bucket has no object lock, writing %s WITHOUT retention", key);
    }
  }
  return backend.Write(ctx, key, body);
}

Result<presignedPutResponse> parsePresignedPutResponse(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(wire::agentPresignedURLResponse answer, wire::parseAgentPresignedURLResponse(body));
  return presignedPutResponse{.url = std::move(answer.url),
                              .object_key = std::move(answer.object_key),
                              .expires_at = answer.expires_at,
                              .header = std::move(answer.header)};
}

// Asks the console for an upload URL for this one backup. Nothing is kept between calls, so
// directWriteBackup can simply call again when a URL has run out.
Result<presignedPutResponse> fetchPresignedPut(link::AgentClient& a, const std::string& backupID) {
  auto req = link::newRequest(a, link::apiRequestTimeout(a.cfg), "GET",
                              a.cfg.ServerURL + wire::agentBackupPresignedURLPath(backupID));
  if (!req.ok()) return errorf("create presigned-url request: %w", req.error());
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req, kAnswerLimit);
  if (!resp.ok()) return errorf("presigned-url request: %w", resp.error());
  if (resp->status >= 400) return errorf("presigned-url: HTTP %d", resp->status);
  auto answer = parsePresignedPutResponse(resp->body);
  if (!answer.ok()) return errorf("presigned-url: decode: %w", answer.error());
  if (answer->url.empty()) return Error("presigned-url: empty URL in response");
  return answer;
}

Result<uploadResult> presignedWriteBackup(link::AgentClient& a, const Context& ctx, const presignedPutResponse& put,
                                          const std::string& path) {
  PLM_ASSIGN_OR_RETURN(openDump dump, openDumpFile(path));
  // PutPresigned takes the length along with the body, so the stored size has to be known before
  // the first byte is read; hence the sized feed.
  PLM_ASSIGN_OR_RETURN(auto body, artifactFeed::sized(a.encryption.get(), dump.size, dumpBytes(*dump.file)));
  auto [putCtx, cancel] = ctx.with_timeout(uploadTimeout(a.cfg));
  storage::PresignedTarget target{put.url, put.header};
  Status st = storage::PutPresigned(putCtx, a.client.get(), &target, body->body(), body->expectedStoredSize());
  cancel();
  // The feed is finished before its digest is read, and its error goes first: when reading the
  // dump fails, the upload breaks too, and the upload's error alone would hide the cause.
  const std::optional<Error> feedErr = feedFailure(*body);
  if (feedErr) return errorf("presigned upload: %w", *feedErr);
  if (!st.ok()) return errorf("presigned upload: %w", st.error());
  return uploadResult{body->expectedStoredSize(), body->digest()};
}

Result<uploadResult> directWriteBackup(link::AgentClient& a, const Context& ctx, const link::cachedTarget& target,
                                       const std::string& backupID, const std::string& path) {
  PLM_TRY(requireUUID(backupID));
  if (target.presigned()) {
    auto put = fetchPresignedPut(a, backupID);
    if (!put.ok()) return errorf("fetch presigned URL: %w", put.error());
    // A zero expires_at means no end was given. An expired URL is fetched again just once, so an
    // agent whose clock runs ahead does not ask for ever.
    if (put->expires_at != TimePoint{} && real_clock().now() > put->expires_at) {
      put = fetchPresignedPut(a, backupID);
      if (!put.ok()) return errorf("re-fetch expired presigned URL: %w", put.error());
    }
    auto written = presignedWriteBackup(a, ctx, *put, path);
    if (!written.ok()) return errorf("presigned write to %s: %w", put->object_key, written.error());
    return written;
  }
  if (!target.backend) return Error("storage target has no backend");
  PLM_ASSIGN_OR_RETURN(openDump dump, openDumpFile(path));
  PLM_ASSIGN_OR_RETURN(auto body, artifactFeed::sized(a.encryption.get(), dump.size, dumpBytes(*dump.file)));
  const int64_t expected = body->expectedStoredSize();
  // The prefix is empty or ends in a slash, so plain joining is enough: "team/db/" and an id give
  // "team/db/", the id, then ".backup". runRetentionGC recognises artefacts by this suffix, so
  // both places must change together.
  const std::string key = target.answer.storage_prefix + backupID + ".backup";
  auto [writeCtx, cancel] = ctx.with_timeout(uploadTimeout(a.cfg));
  Result<int64_t> written = writeArtifact(writeCtx, target, key, body->body());
  cancel();
  const std::optional<Error> feedErr = feedFailure(*body);
  if (feedErr) return errorf("direct write to %s: %w", key, *feedErr);
  if (!written.ok()) return errorf("direct write to %s: %w", key, written.error());
  // A backend's success is not enough: the count must match the size computed from the dump's
  // length, or a shortened artefact would be reported as complete. The error carries the count of
  // bytes that did arrive.
  if (*written != expected) {
    return storage::with_bytes_written(errorf("direct write size mismatch: wrote %d, expected %d", *written, expected),
                                       *written);
  }
  return uploadResult{*written, body->digest()};
}

// Writes a dump while it is being produced, so its size is unknown until the end. A presigned
// target is refused, since that upload needs the length beforehand.
Result<uploadResult> directWriteBackupStreamed(link::AgentClient& a, const Context& ctx,
                                               const link::cachedTarget& target, const std::string& backupID,
                                               Duration produceLimit, const artifactProducer& produce) {
  PLM_TRY(requireUUID(backupID));
  if (target.presigned() || !target.backend) return Error("storage target takes no streamed write");
  // The file-based writes pass on the agent's encryption pointer even when it is null; here a
  // missing one ends the call before the producer starts.
  if (!a.encryption) return Error("agent has no encryption configured");
  const std::string key = target.answer.storage_prefix + backupID + ".backup";
  // The write lasts as long as the dump it follows, so the two limits add up: two hours for
  // producing and one for uploading give three.
  auto [writeCtx, cancel] = ctx.with_timeout(produceLimit + uploadTimeout(a.cfg));
  // The target's failure is kept for the end: the dump goes on into its
  // file, which the console takes instead.
  artifactFeed body(a.encryption.get(), produce, artifactFeed::readerEnd::feedGoesOn);
  Result<int64_t> written = writeArtifact(writeCtx, target, key, body.body());
  cancel();
  const std::optional<Error> feedErr = feedFailure(body);
  if (feedErr) return errorf("direct write to %s: %w", key, *feedErr);
  if (!written.ok()) return errorf("direct write to %s: %w", key, written.error());
  // With no size known in advance, the check uses the bytes the feed counted. That number is final
  // only because feedFailure has finished the feed above.
  if (*written != body.bytes()) {
    return storage::with_bytes_written(
        errorf("direct write size mismatch: wrote %d, encrypted %d", *written, body.bytes()), *written);
  }
  return uploadResult{*written, body.digest()};
}

// Deletes artefacts older than the target's retention days, on local targets only. It runs in two
// passes, first listing and then deleting, so the tree does not change under the walk, and a
// failed or cancelled listing deletes nothing.
void runRetentionGC(const Context& ctx, const std::shared_ptr<const link::cachedTarget>& target, const Clock& clock) {
  if (!target || !target->answer.configured || !target->backend) return;
  const std::string& type = target->answer.config.Type;
  // An empty type counts as local.
  if (!(type.empty() || type == "local")) return;
  const int64_t days = target->answer.retention_days;
  // Zero days would set the cutoff to this moment and make each artefact listed so far expire at
  // once.
  if (days < 1) return;
  auto* lister = dynamic_cast<storage::ObjectLister*>(target->backend.get());
  auto* timer = dynamic_cast<storage::ObjectModTimer*>(target->backend.get());
  if (lister == nullptr || timer == nullptr) return;
  const std::string& prefix = target->answer.storage_prefix;
  // Without a prefix the walk would cover the whole target, including .backup files that other
  // writers may have put there.
  if (prefix.empty()) return;

  // Counts calendar days in local time: with 7 days, a run at noon on 15 June has its cutoff at
  // noon on 8 June, even across a clock change.
  const TimePoint cutoff = base::add_calendar_days_local(clock.now(), -days);
  std::string listPrefix = prefix;
  if (listPrefix.back() == '/') listPrefix.pop_back();

  struct retentionObject {
    std::string key;
    TimePoint modTime;
  };
  std::vector<retentionObject> candidates;
  constexpr std::string_view kSuffix = ".backup";
  Status walked = lister->ListObjectsWithPrefix(ctx, listPrefix, [&](std::string_view key) -> Status {
    if (ctx.done()) return ctx.err();
    if (key.size() < kSuffix.size() || !key.ends_with(kSuffix)) return Status();
    auto mt = timer->ModTime(ctx, key);
    // An artefact whose age cannot be read is left in place, and the walk goes on with the others.
    if (!mt.ok()) {
      log::printf("retention gc: mod time for %s: %v", key, mt.error());
      return Status();
    }
    candidates.push_back({std::string(key), *mt});
    return Status();
  });
  if (!walked.ok()) {
    log::printf("retention gc: list failed (prefix=%s): %v", listPrefix, walked.error());
    return;
  }
  // Oldest first, so the loop below can stop at the first artefact that is young enough, and a run
  // cut short has removed the oldest ones.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const retentionObject& x, const retentionObject& y) { return x.modTime < y.modTime; });
  int deleted = 0;
  for (const auto& c : candidates) {
    // The comparison is strict: an artefact dated exactly at the cutoff stays.
    if (ctx.done() || !(c.modTime < cutoff)) break;
    Status st = target->backend->Delete(ctx, c.key);
    // An artefact that is already gone counts as deleted. Another failure is only logged; the file
    // is still there for the next run to list.
    if (st.ok() || storage::IsNotExist(st)) {
      ++deleted;
    } else {
      log::printf("retention gc: delete %s: %v", c.key, st.error());
    }
  }
  if (deleted > 0) {
    log::printf("retention gc: deleted %d expired backups (retention=%dd, cutoff=%s)", deleted, days,
                platform::text::format_local(cutoff, "%Y-%m-%d"));
  }
}

}  // namespace pellomar::agent::road
