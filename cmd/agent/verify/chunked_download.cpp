// The chunked drill download and the content-type rule of downloaded dumps.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cmd/agent/link/client.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/workdir/sweep.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/wire/chunks.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::verify {

namespace http = platform::http;

namespace {

Duration downloadLimit(const link::AgentClient& a) {
  return a.cfg.DownloadTimeout > Duration::zero() ? a.cfg.DownloadTimeout : base::kHour * 4;
}

// The most one positioned write hands the kernel. A larger write makes it
// look for large page-cache folios, and on a host whose memory is
// fragmented it compacts memory for them first: 4 MiB writes were measured
// several times slower than the same bytes in 256 KiB writes.
constexpr size_t kWriteSlice = size_t{256} << 10;
// The most a worker sets aside for a chunk before its bytes come (chunks
// are 1 MiB at most by default); a larger one grows as its bytes arrive.
constexpr size_t kReserveLimit = size_t{64} << 20;

bool isLowerHex64(std::string_view h) {
  return h.size() == 64 &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A GET of `path` with the agent headers, at most `keep` bytes of the body
// kept.
Result<http::ClientResponse> agentGet(const link::AgentClient& a, const Context& ctx, const std::string& path,
                                      size_t keep) {
  PLM_ASSIGN_OR_RETURN(auto req, link::newRequestWithParent(a, ctx, downloadLimit(a), "GET", a.cfg.ServerURL + path));
  link::setAgentHeaders(a, req.http);
  return link::doBufferedCancelKeeping(a, req, keep);
}

// Closes and removes the assembled file on the way out unless released.
struct assembledFile {
  int fd = -1;
  std::string path;
  ~assembledFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Status checkChunkedTransport(const std::string& serverURL) {
  if (!link::checkServerURLTransport(serverURL, false).ok()) {
    return Error("chunked download needs https: chunks are stored without agent encryption");
  }
  return Status();
}

Status checkBackupManifest(const BackupManifest& m) {
  if (m.total_size < 0) return Error("manifest total_size is negative");
  std::vector<const ManifestChunk*> byOffset;
  for (const auto& c : m.chunks) {
    // The hash becomes part of a URL.
    if (!isLowerHex64(c.hash)) return errorf("chunk %d: invalid hash", c.idx);
    byOffset.push_back(&c);
  }
  std::sort(byOffset.begin(), byOffset.end(),
            [](const ManifestChunk* x, const ManifestChunk* y) { return x->offset < y->offset; });
  int64_t next = 0;
  for (const ManifestChunk* c : byOffset) {
    if (c->offset != next || c->length <= 0 || c->length > m.total_size - c->offset) {
      return Error("manifest chunks do not cover the dump");
    }
    next += c->length;
  }
  if (next != m.total_size) return Error("manifest chunks do not cover the dump");
  return Status();
}

Result<BackupManifest> fetchBackupManifest(const link::AgentClient& a, const Context& ctx,
                                           const std::string& backupID) {
  auto resp = agentGet(a, ctx, wire::agentPath(wire::kAgentBackupManifestPattern, {backupID}), size_t{64} << 20);
  if (!resp.ok()) return errorf("manifest request: %w", resp.error());
  if (resp->status != 200) return errorf("manifest HTTP %d: %s", resp->status, resp->body);
  if (resp->body_bytes > resp->body.size()) return Error("decode manifest: answer too large");
  auto m = wire::parseChunkManifest(resp->body);
  if (!m.ok()) return errorf("decode manifest: %w", m.error());
  return m;
}

Status fetchChunk(const link::AgentClient& a, const Context& ctx, const std::string& hash, size_t limit,
                  std::string& body, uint64_t* received) {
  const std::string name = hash.substr(0, 8);
  auto req = link::newRequestWithParent(a, ctx, downloadLimit(a), "GET",
                                        a.cfg.ServerURL + wire::agentPath(wire::kAgentChunkPattern, {hash}));
  if (!req.ok()) return errorf("chunk %s: %w", name, req.error());
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancelKeeping(a, *req, limit, body);
  if (!resp.ok()) return errorf("chunk %s: %w", name, resp.error());
  if (resp->status != 200) return errorf("chunk %s HTTP %d: %s", name, resp->status, resp->body);
  if (received != nullptr) *received = resp->body_bytes;
  return Status();
}

namespace {

// Reads `n` bytes of `fd` at `offset` into the hash.
Status hashFileRange(int fd, int64_t offset, int64_t n, platform::crypto::Sha256& hash, std::string& buf) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, std::ssize(buf))), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(base::errno_text(errno));
    }
    if (got == 0) return Error("unexpected end of file");
    hash.update(std::string_view(buf.data(), static_cast<size_t>(got)));
    offset += got;
    n -= got;
  }
  return Status();
}

}  // namespace

Result<std::string> downloadChunkedBackupParallel(const link::AgentClient& a, const Context& ctx,
                                                  const std::string& backupID) {
  PLM_TRY(checkChunkedTransport(a.cfg.ServerURL));
  auto fetched = fetchBackupManifest(a, ctx, backupID);
  if (!fetched.ok()) return errorf("fetch manifest: %w", fetched.error());
  const BackupManifest& m = *fetched;
  PLM_TRY(checkBackupManifest(m));
  log::printf("restore-drill: parallel download %d chunks, total=%s", m.chunk_count, link::formatBytes(m.total_size));

  assembledFile out;
  out.path =
      workdir::effectiveTempDir() + "/" + workdir::scratchName("pellomar-drill-", a.scratchTag) + "chunked-XXXXXX";
  out.fd = ::mkostemp(out.path.data(), O_CLOEXEC);
  if (out.fd < 0) {
    const int e = errno;
    out.path.clear();
    return errorf("create temp file: %w", Error(base::errno_text(e)));
  }
  if (::ftruncate(out.fd, m.total_size) != 0) {
    return errorf("pre-allocate %d bytes: %w", m.total_size, Error(base::errno_text(errno)));
  }

  // The chunks by offset: the order in which the file is read back for
  // its whole-file hash.
  std::vector<size_t> byOffset(m.chunks.size());
  for (size_t i = 0; i < byOffset.size(); ++i) byOffset[i] = i;
  std::sort(byOffset.begin(), byOffset.end(),
            [&](size_t x, size_t y) { return m.chunks[x].offset < m.chunks[y].offset; });

  std::pair<Context, Canceler> sharedPair = ctx.with_cancel();
  Context& shared = sharedPair.first;
  Canceler& stop = sharedPair.second;
  std::atomic<size_t> nextChunk{0};
  std::mutex mu;  // guards everything below up to `progress`
  std::optional<Error> firstErr;
  std::vector<char> written(m.chunks.size(), 0);
  bool workersDone = false;
  std::condition_variable progress;  // a chunk written, or the workers ended
  const auto fail = [&](Error e) {
    {
      std::lock_guard l(mu);
      if (!firstErr) firstErr = std::move(e);
    }
    stop.cancel();
    progress.notify_all();
  };
  const auto work = [&, sharedCtx = shared] {
    // One buffer per worker for all its chunks; one byte more than
    // expected tells a long chunk without holding it.
    std::string body;
    for (;;) {
      if (sharedCtx.done()) return;
      const size_t i = nextChunk.fetch_add(1);
      if (i >= m.chunks.size()) return;
      const ManifestChunk& c = m.chunks[i];
      const size_t limit = static_cast<size_t>(c.length) + 1;
      // The manifest's length is only a claim: past a sane chunk the buffer
      // grows with the bytes that really arrive.
      if (body.capacity() < limit) body.reserve(std::min(limit, kReserveLimit));
      uint64_t got = 0;
      if (Status st = fetchChunk(a, sharedCtx, c.hash, limit, body, &got); !st.ok()) {
        return fail(errorf("chunk %d: %w", c.idx, st.error()));
      }
      if (got != static_cast<uint64_t>(c.length)) {
        return fail(errorf("chunk %d: length mismatch got=%d want=%d", c.idx, got, c.length));
      }
      if (platform::crypto::sha256_hex(body) != c.hash) return fail(errorf("chunk %d: hash mismatch", c.idx));
      size_t done = 0;
      while (done < body.size()) {
        const size_t piece = std::min(body.size() - done, kWriteSlice);
        const ssize_t n = ::pwrite(out.fd, body.data() + done, piece, c.offset + done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(errorf("chunk %d write at offset %d: %w", c.idx, c.offset, Error(base::errno_text(errno))));
        }
        done += static_cast<size_t>(n);
      }
      {
        std::lock_guard l(mu);
        written[i] = 1;
      }
      progress.notify_all();
    }
  };

  // The whole file is hashed as it is read back in offset order, each
  // chunk as soon as every byte before it is written: the check reads the
  // assembled file itself, while its pages are still in memory, and needs
  // no pass of its own after the last chunk.
  platform::crypto::Sha256 whole;
  bool hashed = false;
  std::thread hasher([&] {
    std::string buf(256 * 1024, '\0');
    for (const size_t i : byOffset) {
      {
        std::unique_lock l(mu);
        progress.wait(l, [&] { return written[i] != 0 || firstErr.has_value() || workersDone; });
        if (written[i] == 0) return;
      }
      const ManifestChunk& c = m.chunks[i];
      if (Status st = hashFileRange(out.fd, c.offset, c.length, whole, buf); !st.ok()) {
        return fail(errorf("hash assembled file: %w", st.error()));
      }
    }
    hashed = true;
  });
  {
    std::vector<std::thread> workers;
    for (int i = 0; i < kChunkDownloadWorkers; ++i) workers.emplace_back(work);
    for (auto& t : workers) t.join();
  }
  {
    std::lock_guard l(mu);
    workersDone = true;
  }
  progress.notify_all();
  hasher.join();
  stop.cancel();
  if (firstErr) return *firstErr;
  if (ctx.done()) return errorf("chunked download: %w", ctx.err().error());
  if (!hashed) return Error("chunked download: chunks left unwritten");

  const std::string got = platform::crypto::digest_hex(whole.finish());
  if (got != m.sha256) return errorf("sha256 mismatch: got=%s want=%s", got, m.sha256);
  ::close(std::exchange(out.fd, -1));
  auto named = ensureDetectedBackupExtension(out.path);
  if (!named.ok()) return named.error();
  out.path.clear();
  return named;
}

std::string detectBackupExtension(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ".sql";
  char head[8];
  size_t n = 0;
  while (n < sizeof head) {
    const ssize_t r = ::read(fd, head + n, sizeof head - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  const std::string_view h(head, n);
  if (h.starts_with("PGDMP")) return ".dump";
  const bool zstd = h.starts_with(rowcount::kZstdMagic);
  if (!zstd && !h.starts_with(rowcount::kGzipMagic)) return ".sql";
  // A PostgreSQL archive the agent compressed, or compressed SQL.
  auto inner = rowcount::detectPostgresDumpFormat(path);
  const bool archive =
      inner.ok() && (*inner == rowcount::postgresDumpCustomZstd || *inner == rowcount::postgresDumpCustomGzip);
  if (zstd) return archive ? ".dump.zst" : ".sql.zst";
  return archive ? ".dump.gz" : ".sql.gz";
}

Result<std::string> ensureDetectedBackupExtension(const std::string& path) {
  const std::string ext = detectBackupExtension(path);
  if (path.ends_with(ext)) return path;
  const std::string renamed = path + ext;
  if (::rename(path.c_str(), renamed.c_str()) != 0) {
    return errorf("rename assembled backup with %s extension: %w", ext, Error(base::errno_text(errno)));
  }
  return renamed;
}

}  // namespace pellomar::agent::verify
