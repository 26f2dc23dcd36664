/*
 * Fetches what a restore needs and lays it out on disk: the base backup and the archived WAL are
 * downloaded, decrypted as they arrive and written below the restore's directories.
 * streamAndDecrypt carries out one attempt for both; retryFetch repeats it, and for a base backup
 * each attempt first asks the console for a new URL. stageWALArchive lists the segments and
 * fetches them on two threads. Once the backup is a plain tar file, extractBasebackupArchive
 * unpacks it in two layers through extractTar, which confines every entry to its destination. The
 * small helpers at the end deal with paths, names and ports.
 */
#include "cmd/agent/pitr/restore_fetch.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/agent/link/client.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/retry.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/archive_lists.hpp"
#include "internal/wire/download_contract.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
namespace io = platform::io;
namespace http = platform::http;
using platform::text::trim_space;

namespace {

// Waits between attempts, so three of them make four attempts; the assertion below keeps the
// number shown in the log in step when a wait is added or removed.
constexpr std::array<Duration, 3> kFetchWaits{base::seconds(2), base::seconds(5), base::seconds(10)};
constexpr int kFetchAttempts = 4;
static_assert(kFetchAttempts == kFetchWaits.size() + 1);
// WAL segments fetched at once while staging.
constexpr size_t kStageWorkers = 2;
// 64 MiB for the WAL segment list, which is held in memory whole, unlike the artifacts, which are
// streamed.
constexpr size_t kListLimit = size_t{64} << 20;

// Measures with the steady clock, so a step of the system time during a long download does not
// distort the logged durations.
struct monoClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Duration elapsed() const { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start); }
};

// A limit for one attempt, not for all retries together; a zero or negative upload timeout means 4
// hours.
Duration downloadLimit(const link::Config& cfg) {
  return cfg.UploadTimeout > Duration::zero() ? cfg.UploadTimeout : base::kHour * 4;
}

// Writes the body to a file and notes when its first byte came.
class timedFileSink final : public io::Writer {
 public:
  timedFileSink(io::Writer& out, const monoClock& since) : out_(out), since_(since) {}
  Status write(std::string_view data) override {
    // Taken before the write, so time spent waiting for the decryption to make room does not count
    // as waiting for the server. An unset value later tells that no body byte ever came.
    if (!first_) first_ = since_.elapsed();
    Status st = out_.write(data);
    if (st.ok()) n_ += static_cast<int64_t>(data.size());
    return st;
  }
  std::optional<Duration> firstByte() const { return first_; }
  int64_t count() const { return n_; }

 private:
  io::Writer& out_;
  const monoClock& since_;
  std::optional<Duration> first_;
  int64_t n_ = 0;
};

// Reads errno itself, so it must be called directly after the failed system call, before anything
// that may change errno.
Error fetchErrno(std::string_view op, const std::string& path) {
  return Error(strf("%s %s: %s", op, path, base::errno_text(errno)));
}

// The shared retry of the two download loops.
template <class Attempt>
Status retryFetch(const Context& ctx, const Clock& clock, std::string_view what, const Attempt& attempt) {
  // An attempt sets `final` when trying again is pointless. It is cleared before each attempt, so
  // only the latest one decides; a cancel or an expired deadline ends the loop without it.
  bool final = false;
  return base::retry_with_waits(
      ctx, clock, kFetchWaits,
      [&](int) {
        final = false;
        return attempt(final);
      },
      [&](const Error& err, int n, Duration wait) {
        if (final || !isRetryableFetchError(err)) return false;
        log::printf("%s: retryable error (%v); retrying after %s (attempt %d/%d)", what, err, wait, n, kFetchAttempts);
        return true;
      });
}

// Every path the entry of a tar may name, checked against `dest`.
Result<std::string> entryTarget(const std::string& dest, const char* stored) {
  const std::string name = stored == nullptr ? "" : stored;
  // Normalising first exposes climbs hidden in the middle of a name: "a/../../x" becomes "../x"
  // and is refused, while "./base/1" becomes "base/1" and passes. An absolute name is refused
  // because joining it would discard `dest`.
  const std::string cleaned = fs::path(name).lexically_normal().generic_string();
  if (cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../")) {
    return Error(strf("tar entry escapes destination: %q", name));
  }
  const std::string joined = (fs::path(dest) / cleaned).lexically_normal().string();
  if (!isSubPath(dest, joined)) return Error(strf("tar entry escapes destination after join: %q", name));
  return joined;
}

// Copies the entry's data into `fd`, leaving holes as holes so that a
// sparse entry stays sparse on disk.
Status writeEntryData(archive* ar, int fd, int64_t size) {
  for (;;) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    // The library hands out the stored blocks with their offsets and skips the holes. A warning
    // still delivers data, so only real errors end the copy.
    const int r = archive_read_data_block(ar, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Error(archive_error_string(ar));
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
      // Writing at the block's own offset leaves skipped ranges unwritten. A short write advances
      // pointer, length and offset together and goes on with the rest; an interrupted one is
      // repeated unchanged.
      const ssize_t w = ::pwrite(fd, p, len, offset);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(strf("write: %s", base::errno_text(errno)));
      }
      p += w;
      len -= static_cast<size_t>(w);
      offset += w;
    }
  }
  // Gives the file its full length when the entry ends in a hole: with size 8192 and its only
  // block of 4096 bytes at offset 0, the file is 4096 long here and is extended to 8192, the tail
  // reading as zeros.
  if (::ftruncate(fd, size) != 0) return Error(strf("truncate: %s", base::errno_text(errno)));
  return Status();
}

// Lets a unique_ptr free the reader on every return of extractTar, error paths included.
struct archiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// Counts only bytes of successful reads; errors pass through unchanged and add nothing.
Result<size_t> countingReader::read(char* buf, size_t len) {
  auto n = r_.read(buf, len);
  if (n.ok()) n_ += static_cast<int64_t>(*n);
  return n;
}

// Looks through the chain of causes, so wrapped errors must keep theirs. Every other failure, an
// HTTP status or a failed decryption among them, counts as worth another attempt.
bool isRetryableFetchError(const Error& err) {
  return !is(err, base::ErrCanceled) && !is(err, base::ErrDeadlineExceeded);
}

Error redactURLError(const Error& err) {
  constexpr std::string_view kPrefix = "http client: ";
  // The innermost error that names the URL: the layers above repeat its
  // text.
  const Error* named = nullptr;
  // The loop runs on after a match, so the last one found, the innermost, wins.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().starts_with(kPrefix) && e->cause() != nullptr) named = e;
  }
  if (named == nullptr) return err;
  const std::string& m = named->message();
  const size_t method = m.find(' ', kPrefix.size());
  if (method == std::string::npos) return err;
  // Keeps the text up to the method and replaces what follows by the mark and the cause's message.
  // For "http client: GET URL: timeout" the search starts at 13 and finds the space at 16, which
  // leaves "http client: GET", then the mark and "timeout".
  const std::string text = m.substr(0, method) + " <redacted>: " + named->cause()->message();
  // Cause and transport mark are carried over, since callers still ask the new error whether it
  // was a cancel, a deadline or a transport failure.
  if (err.is(http::ErrTransport)) return Error::wrap(text, *named->cause(), http::ErrTransport);
  return Error::wrap(text, *named->cause());
}

// Asks the console where the backup lies and returns download_url as given, which may be a path on
// the console or a full URL; streamAndDecrypt tells the two apart. Redirects, error statuses and
// an empty URL are errors.
Result<std::string> resolveBasebackupDownloadURL(link::AgentClient& a, const Context& ctx,
                                                 const std::string& contractURL) {
  const std::string url = contractURL.starts_with("/") ? a.cfg.ServerURL + contractURL : contractURL;
  auto req = link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "GET", url);
  if (!req.ok()) return errorf("resolve basebackup download URL %s: %w", url, req.error());
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req, size_t{1} << 20);
  if (!resp.ok()) return errorf("resolve basebackup download URL %s: %w", url, resp.error());
  if (resp->status >= 300 && resp->status < 400) {
    return errorf("resolve basebackup download URL %s: HTTP %d: redirect refused", url, resp->status);
  }
  if (resp->status > 399) return errorf("resolve basebackup download URL %s: HTTP %d", url, resp->status);
  auto contract = wire::parseDownloadContract(resp->body);
  if (!contract.ok()) return errorf("decode basebackup download contract: %w", contract.error());
  std::string out = std::move(contract->download_url);
  if (out.empty()) return Error("basebackup download contract: empty download_url");
  return out;
}

namespace {

// Decrypts what arrives through `in` into `dest` on a thread of its own,
// so that the download and the decryption overlap and the encrypted bytes
// never touch the disk. Every chunk is authenticated before its plaintext
// is written; a failure stops the download (the pipe's reader goes) and
// the caller removes `dest`.
class decryptingSink {
 public:
  decryptingSink(const link::AgentClient& a, std::string dest) : a_(a), dest_(std::move(dest)) {
    // The thread starts in the constructor's body, when the pipe and the status it uses are
    // already built. done_ belongs to the thread until finish() has joined it.
    worker_ = std::thread([this] { done_ = run(); });
  }
  // Covers ways out that never called finish(): a joinable thread may not be destroyed, and the
  // worker would otherwise wait for more input.
  ~decryptingSink() { (void)finish(std::nullopt); }
  io::Writer& writer() { return pipe_.writer(); }
  // Ends the stream (with the download's error, if any) and waits for the
  // decryption; its outcome.
  Status finish(std::optional<Error> downloadErr) {
    // Can be called twice: after the first join the thread is no longer joinable and the stored
    // outcome is returned again, which is what the destructor relies on.
    if (worker_.joinable()) {
      pipe_.close_write(std::move(downloadErr));
      worker_.join();
    }
    return done_;
  }

 private:
  Status run() {
    Status st = decrypt();
    if (st.ok()) {
      // Whatever follows the stream's authenticated end is read and left,
      // as the decryption of a whole file leaves it.
      std::string rest(size_t{64} << 10, '\0');
      for (;;) {
        auto n = pipe_.reader().read(rest.data(), rest.size());
        if (!n.ok() || *n == 0) break;
      }
    }
    // With the reader gone, writes still to come fail instead of blocking on a full pipe. After a
    // failed decryption this is what ends the download, and streamAndDecrypt recognises it by
    // ErrPipeClosed.
    pipe_.close_read();
    return st;
  }
  Status decrypt() { return verify::decryptStreamToFile(a_, pipe_.reader(), dest_); }

  const link::AgentClient& a_;
  const std::string dest_;
  io::Pipe pipe_{size_t{4} << 20};
  Status done_;
  std::thread worker_;
};

}  // namespace

Status streamAndDecrypt(link::AgentClient& a, const Context& ctx, const std::string& rawURL, const std::string& dest) {
  const bool relative = rawURL.starts_with("/");
  const std::string_view cls = relative ? "server-relative" : "presigned-direct-s3";
  const std::string url = relative ? a.cfg.ServerURL + rawURL : rawURL;
  auto req = link::newRequestWithParent(a, ctx, downloadLimit(a.cfg), "GET", url);
  if (!req.ok()) return errorf("download basebackup: %w", req.error());
  // A presigned URL carries its own authorisation, so the agent's headers go only to the console
  // and not to the storage host.
  if (relative) link::setAgentHeaders(a, req->http);
  // Removes the output on every return that did not set `keep`. It is declared before the
  // decryption, so it is destroyed after it and the worker is no longer writing when the file
  // goes.
  struct removeOnFailure {
    std::string path;
    bool keep = false;
    ~removeOnFailure() {
      if (!keep) (void)::unlink(path.c_str());
    }
  } partial{dest};
  decryptingSink decrypting(a, dest);
  const monoClock began;
  timedFileSink sink(decrypting.writer(), began);
  auto resp = a.client->send_to(req->ctx, req->http, sink);
  req->cancel.cancel();
  // Has to happen on success and failure alike before `decrypted` means anything. Passing the
  // download's error into the pipe keeps a broken transfer from looking like a regular end of the
  // stream.
  const Status decrypted = decrypting.finish(resp.ok() ? std::nullopt : std::optional<Error>(resp.error()));
  // A refused or failed answer is reported as such, whatever its body did
  // to the decryption.
  if (!resp.ok() && resp.error().is(http::ErrTransport) && !sink.firstByte()) {
    const Error shown = relative ? resp.error() : redactURLError(resp.error());
    log::printf("fetch basebackup: dial failed url_class=%s after=%s: %v", cls, began.elapsed(), shown);
    if (relative) return errorf("download basebackup %s: %w", url, resp.error());
    return errorf("download basebackup (presigned direct-S3): %w", shown);
  }
  if (resp.ok()) {
    log::printf("fetch basebackup: response url_class=%s proto=%s status=%d ttfb=%s", cls, resp->proto, resp->status,
                sink.firstByte().value_or(began.elapsed()));
    if (resp->status >= 300 && resp->status < 400) {
      return errorf("download basebackup: HTTP %d: redirect refused", resp->status);
    }
    if (resp->status >= 400) return errorf("download basebackup: HTTP %d", resp->status);
  } else if (decrypted.ok() || !is(resp.error(), io::ErrPipeClosed)) {
    const Error shown = relative ? resp.error() : redactURLError(resp.error());
    log::printf("fetch basebackup: stream aborted url_class=%s proto=%s bytes=%d duration=%s: %v", cls, "-",
                sink.count(), began.elapsed(), shown);
    return errorf("stream download: %w", shown);
  }
  if (!decrypted.ok()) return errorf("decrypt artifact: %w", decrypted.error());
  // Reached only with an answer in hand: a failed transfer either returned above or came with a
  // failed decryption, so resp can be read here.
  log::printf("fetch basebackup: stream complete url_class=%s proto=%s bytes=%d duration=%s", cls, resp->proto,
              sink.count(), began.elapsed());
  partial.keep = true;
  return Status();
}

// The contract is resolved inside the retry loop, so an attempt that follows a wait gets a new
// download URL and does not depend on one that may have expired.
Status downloadBasebackupAndDecrypt(link::AgentClient& a, const Context& ctx, const std::string& contractURL,
                                    const std::string& dest, const Clock& clock) {
  return downloadResolvedAndDecrypt(
      a, ctx, "fetch basebackup", [&] { return resolveBasebackupDownloadURL(a, ctx, contractURL); }, dest, clock);
}

Status downloadResolvedAndDecrypt(link::AgentClient& a, const Context& ctx, std::string_view what,
                                  const std::function<Result<std::string>()>& resolve, const std::string& dest,
                                  const Clock& clock) {
  return retryFetch(ctx, clock, what, [&](bool& final) -> Status {
    auto url = resolve();
    if (!url.ok()) {
      // Only the transfer is repeated; a console that refuses or garbles the contract ends the
      // fetch at the first attempt.
      final = true;
      return url.error();
    }
    return streamAndDecrypt(a, ctx, *url, dest);
  });
}

Status downloadAndDecrypt(link::AgentClient& a, const Context& ctx, const std::string& url, const std::string& dest,
                          const Clock& clock) {
  return retryFetch(ctx, clock, "fetch WAL segment",
                    [&](bool&) -> Status { return streamAndDecrypt(a, ctx, url, dest); });
}

// Lists the segments, keeps those the replay can use, finds the last of them and fetches all into
// `walDir` under their own names. An empty list is a success with count 0 and no last segment; a
// single failed segment fails the whole staging.
Result<stagedWAL> stageWALArchive(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                                  const std::string& walDir, const std::string& fromLSN, std::optional<uint64_t> upTo,
                                  const Clock& clock) {
  std::string url =
      a.cfg.ServerURL + std::string(wire::kAgentWALSegmentsPath) + "?database_id=" + http::query_escape(databaseID);
  // A blank start LSN leaves the parameter out, so the console's list is not narrowed from below.
  if (!trim_space(fromLSN).empty()) url += "&from_lsn=" + http::query_escape(fromLSN);
  auto req = link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "GET", url);
  if (!req.ok()) return errorf("list WAL segments: %w", req.error());
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req, kListLimit);
  if (!resp.ok()) return errorf("list WAL segments: %w", resp.error());
  if (resp->status >= 300 && resp->status < 400) {
    return errorf("list WAL segments: HTTP %d: redirect refused", resp->status);
  }
  if (resp->status > 399) return errorf("list WAL segments: HTTP %d", resp->status);
  auto list = wire::parseWALSegmentList(resp->body);
  if (!list.ok()) return errorf("decode WAL segment list: %w", list.error());
  std::vector<std::string> names;
  for (const wire::walSegmentEntry& entry : *list) {
    std::string name(trim_space(entry.segment_name));
    // Exactly 24 hex digits, which drops history, backup and partial files, and also keeps
    // separators out of a name that becomes a file name below `walDir`. The cast matters because
    // isxdigit is undefined for negative char values.
    if (name.size() != 24 || !std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(uint8_t(c)); })) {
      continue;
    }
    // The name carries the segment's start; the limit holds whatever else
    // the list says.
    if (upTo) {
      auto info = ::pellomar::pitr::ParseWALName(name);
      // Compares the segment's start, so the one containing the limit stays. With 16 MB segments
      // and a limit of 0/3000028, the segment starting at 0/3000000 is kept and the one at
      // 0/4000000 is dropped. A name that cannot be parsed is dropped too when a limit is set.
      if (!info.ok() || info->LSNStart > *upTo) continue;
    }
    names.push_back(std::move(name));
  }
  // The replay's last segment: the highest start, on the newest timeline.
  stagedWAL out;
  std::pair<uint64_t, uint32_t> lastKey{0, 0};
  for (const std::string& name : names) {
    auto info = ::pellomar::pitr::ParseWALName(name);
    if (!info.ok()) continue;
    // Pairs compare by start first and by timeline only on a tie: of two segments with the same
    // start on timelines 1 and 2 the latter wins, but a higher start on timeline 1 beats both. The
    // empty check lets the first parsed name in whatever its key.
    const std::pair<uint64_t, uint32_t> key{info->LSNStart, info->Timeline};
    if (out.last.empty() || key > lastKey) {
      out.last = name;
      lastKey = key;
    }
  }

  // A few segments at a time: each fetch waits on the console and on its
  // decryption, and the replay starts only once all of them are here. The
  // first failure stops the others.
  auto [sub, cancel] = ctx.with_cancel();
  std::atomic<size_t> next{0};
  std::atomic<int> staged{0};
  std::mutex mu;
  std::optional<Error> failed;
  std::string failedName;
  // Each thread gets its own copy of this closure, with its own handles of the shared context and
  // cancel; the counters, the lock and the first error are shared by reference.
  auto work = [&, sub = sub, cancel = cancel] {
    // The atomic increment hands every index to exactly one worker, so no segment is fetched twice
    // and none is left out.
    for (size_t i = next++; i < names.size(); i = next++) {
      const std::string& name = names[i];
      // A path without a host, which makes streamAndDecrypt address the console and send the
      // agent's headers.
      const std::string from =
          wire::agentPath(wire::kAgentWALSegmentPattern, {name}) + "?database_id=" + http::query_escape(databaseID);
      if (Status st = downloadAndDecrypt(a, sub, from, (fs::path(walDir) / name).string(), clock); !st.ok()) {
        const std::lock_guard lock(mu);
        // Once cancelled, the other worker fails as well; keeping only the first error reports the
        // cause and not that cancel.
        if (!failed) {
          failed = st.error();
          failedName = name;
          cancel.cancel();
        }
        return;
      }
      ++staged;
    }
  };
  {
    // The jthreads join when this block ends, so `failed` and `staged` can be read below without
    // the lock. With fewer names than workers only as many threads start as there are segments.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < std::min(kStageWorkers, names.size()); ++i) workers.emplace_back(work);
  }
  if (failed) {
    log::printf("pitr-restore: staged %d of %d WAL segment(s) when %s failed", staged.load(), names.size(), failedName);
    return errorf("stage WAL segment %s: %w", failedName, *failed);
  }
  out.count = staged.load();
  return out;
}

// Creates directories and regular files only; links, devices and other types are skipped without
// an error. Owners and times stored in the tar are not applied. A failure leaves what was already
// written, for the caller to remove.
Status extractTar(const std::string& tarPath, const std::string& destIn) {
  std::error_code ec;
  // The containment check compares path text, so the destination has to be absolute and normalised
  // before entries are joined to it.
  const std::string dest = fs::absolute(destIn, ec).lexically_normal().string();
  if (ec) return Error(strf("absolute %s: %s", destIn, ec.message()));
  std::unique_ptr<archive, archiveCloser> ar(archive_read_new());
  if (!ar) return Error("archive_read_new failed");
  // Only the tar format and no compression filter is enabled, so the input has to be a plain tar.
  archive_read_support_format_tar(ar.get());
  if (archive_read_open_filename(ar.get(), tarPath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Error(strf("open %s: %s", tarPath, archive_error_string(ar.get())));
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(ar.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Error(strf("read %s: %s", tarPath, archive_error_string(ar.get())));
    PLM_ASSIGN_OR_RETURN(std::string target, entryTarget(dest, archive_entry_pathname(e)));
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return Error(strf("mkdir %s: %s", target, ec.message()));
      continue;
    }
    // A hard link is stored as a regular entry with a link target: it is
    // skipped like every other link.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const fs::path parent = fs::path(target).parent_path();
    fs::create_directories(parent, ec);
    if (ec) return Error(strf("mkdir %s: %s", parent.string(), ec.message()));
    // Walks from the file's directory up to, but not including, `dest`: for a file in base/1 it
    // sets base/1 and then base. Directories get mode 0700 this way whatever the umask left;
    // `dest` itself is the caller's concern.
    for (fs::path p = parent; p.string().size() > dest.size(); p = p.parent_path()) (void)::chmod(p.c_str(), 0700);
    // Keeps the plain permission bits and drops setuid, setgid and sticky.
    const mode_t perm = archive_entry_perm(e) & 0777;
    // O_NOFOLLOW: a link planted at the name by an earlier entry cannot
    // redirect the write.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) return fetchErrno("open", target);
    Status st = writeEntryData(ar.get(), fd, archive_entry_size(e));
    // The descriptor is closed in any case, but its error counts only when the write succeeded, so
    // the first failure is the one reported.
    if (::close(fd) != 0 && st.ok()) st = fetchErrno("close", target);
    if (!st.ok()) return errorf("write %s: %w", target, st.error());
  }
  return Status();
}

// The downloaded file is a tar of tars. The outer layer is unpacked beside it into a ".d"
// directory, checked there, and only then are base.tar and the WAL tar unpacked into `dataDir`;
// the ".d" directory goes on every return.
Status extractBasebackupArchive(const std::string& archivePath, const std::string& dataDir) {
  const std::string outer = archivePath + ".d";
  std::error_code ec;
  fs::create_directories(outer, ec);
  if (ec) return Error(strf("mkdir %s: %s", outer, ec.message()));
  (void)::chmod(outer.c_str(), 0700);
  struct removeOuter {
    std::string path;
    ~removeOuter() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{outer};
  if (Status st = extractTar(archivePath, outer); !st.ok()) return errorf("extract outer archive: %w", st.error());
  std::vector<std::string> extra;
  for (const auto& e : fs::directory_iterator(outer, ec)) {
    const std::string name = e.path().filename().string();
    // PostgreSQL's tar format stores each tablespace in a tar named by its OID, such as 16385.tar,
    // so a tar with an unfamiliar name means a tablespace. Checking before the data directory is
    // touched refuses such a backup early.
    if (name.ends_with(".tar") && name != "base.tar" && name != "pg_wal.tar" && name != "pg_xlog.tar") {
      extra.push_back(name);
    }
  }
  if (!extra.empty()) {
    // Directory order is unspecified; sorting makes the error text the same on every run.
    std::sort(extra.begin(), extra.end());
    std::string list;
    for (const auto& n : extra) list += (list.empty() ? "" : ", ") + n;
    return Error(strf(
        "basebackup archive holds tablespace archives (%s) — restore of clusters with tablespaces is not supported",
        list));
  }
  if (!fileExists(outer + "/base.tar")) return Error("basebackup archive is missing base.tar");
  if (Status st = extractTar(outer + "/base.tar", dataDir); !st.ok()) return errorf("extract base.tar: %w", st.error());
  const std::string walDir = dataDir + "/pg_wal";
  // An existing pg_wal is normal, since base.tar usually carries the empty directory.
  if (::mkdir(walDir.c_str(), 0700) != 0 && errno != EEXIST) return fetchErrno("mkdir", walDir);
  // The WAL tar was called pg_xlog.tar before PostgreSQL 10. The first one found is used, and
  // having neither is no error here.
  for (const char* name : {"pg_wal.tar", "pg_xlog.tar"}) {
    if (!fileExists(outer + "/" + name)) continue;
    if (Status st = extractTar(outer + "/" + name, walDir); !st.ok()) return errorf("extract %s: %w", name, st.error());
    break;
  }
  // Copied when possible but never a reason to fail, since the server starts without the manifest.
  if (fileExists(outer + "/backup_manifest")) (void)copyFile(outer + "/backup_manifest", dataDir + "/backup_manifest");
  // Some installations keep these files outside the data directory, so a backup lacks them. An
  // empty file is created only where none exists, because a server does not start on a directory
  // without postgresql.conf; files from the backup stay as they are.
  for (const char* name : {"postgresql.conf", "pg_hba.conf", "pg_ident.conf"}) {
    const std::string path = dataDir + "/" + name;
    if (fileExists(path)) continue;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errorf("create placeholder %s: %w", name, fetchErrno("open", path));
    ::close(fd);
  }
  // PostgreSQL refuses a data directory open to others, and extractTar leaves the mode of its
  // destination alone, so it is set last.
  if (::chmod(dataDir.c_str(), 0700) != 0) return fetchErrno("chmod", dataDir);
  return Status();
}

// Compares whole path components without touching the disk, so links are not resolved. "/a/bc" is
// not inside "/a/b" (the relative path is "../bc"), though it begins with the same text. A path
// counts as inside itself, and mixing an absolute with a relative path gives false.
bool isSubPath(std::string_view parent, std::string_view child) {
  const std::string rel = fs::path(child).lexically_relative(fs::path(parent)).generic_string();
  if (rel.empty()) return false;
  return rel != ".." && !rel.starts_with("../");
}

// Follows links and is true for anything but a directory; a dangling link or a path that cannot be
// reached counts as missing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fetchErrno("open", src);
  io::FdReader r(in, src, io::FdMode::kOwn);
  const int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fetchErrno("open", dst);
  io::FdWriter w(out, dst, io::FdMode::kOwn);
  auto copied = io::copy(r, w);
  // Closed before the copy's result is looked at, because a write error may surface only at close.
  // An error of the copy itself takes precedence.
  Status closed = w.close();
  if (!copied.ok()) return copied.error();
  return closed;
}

// Makes a job id usable as part of a directory name. Each character outside letters, digits, "-"
// and "_" becomes one underscore, whatever its length in bytes: "../x" gives "___x".
std::string sanitizeJobID(std::string_view id) {
  const std::string_view s = trim_space(id);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto r = platform::text::decode_rune(s, i);
    const char32_t c = r.value;
    const bool keep = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    // A decoded size of zero still moves on by one byte, so the loop ends on any input.
    i += r.size == 0 ? 1 : r.size;
  }
  // By now the text is pure ASCII, so cutting at 64 bytes cannot split a character.
  if (out.size() > 64) out.resize(64);
  return out.empty() ? "job" : out;
}

// Binds port 0 on the loopback so that the kernel chooses a free port, reads the number back and
// closes the socket, so that the server can bind it. If any step fails, the fixed port 55432 is
// returned instead of an error.
int pickEphemeralPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 55432;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 55432;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace pellomar::agent::pitr
