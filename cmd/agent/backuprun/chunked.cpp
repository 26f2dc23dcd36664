/*
 * Cuts a dump file into chunks and brings the console to hold them all before it gets the
 * manifest. One thread reads the file, hashing it as a whole and filling a pending batch; each
 * full batch is checked with the console and its missing chunks sent by a short-lived group of
 * threads, and reading goes on only after that group has ended. The manifest grows by one entry
 * per chunk, sent or not. The first error ends the upload before the manifest step, and the counts
 * gathered so far stay in the result.
 */
#include "cmd/agent/backuprun/chunked.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/client.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/chunks.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::road {

namespace io = platform::io;

// Returns the console's list as it came. It is not compared with the hashes asked about, so
// callers have to cope with names they never sent.
Result<std::vector<std::string>> batchCheckChunks(link::AgentClient& a, const std::vector<std::string>& hashes) {
  platform::json::Writer w;
  wire::writeJSON(w, wire::chunkBatchCheckRequest{hashes});
  PLM_ASSIGN_OR_RETURN(std::string body, w.finish());
  auto resp = retriedConsoleCall(a, "chunk batch-check", link::apiRequestTimeout(a.cfg), "POST",
                                 std::string(wire::kAgentChunksBatchCheckPath), [&](platform::http::ClientRequest& r) {
                                   // The body is copied into the request, not moved, so that a
                                   // further attempt still finds it whole.
                                   r.body = body;
                                   r.headers.set("Content-Type", "application/json");
                                   return Status();
                                 });
  if (!resp.ok()) return errorf("chunk batch-check: %w", resp.error());
  auto answer = wire::parseChunkBatchCheckAnswer(resp->body);
  if (!answer.ok()) return errorf("chunk batch-check decode: %w", answer.error());
  return std::move(answer->missing);
}

Status uploadChunk(link::AgentClient& a, const std::string& hash, const std::string& bytes) {
  // The same text labels the retried call and prefixes the error below, so it shows up twice once
  // the retries are used up: "chunk upload H: chunk upload H: HTTP 503: ...". An answer that is
  // not retried, such as 409, carries it once.
  const std::string operation = "chunk upload " + hash;
  auto resp =
      retriedConsoleCall(a, operation, uploadTimeout(a.cfg), "PUT", wire::agentPath(wire::kAgentChunkPattern, {hash}),
                         [&](platform::http::ClientRequest& r) {
                           r.body = bytes;
                           r.headers.set("Content-Type", "application/octet-stream");
                           return Status();
                         });
  if (!resp.ok()) return errorf("%s: %w", operation, resp.error());
  return Status();
}

Result<chunkUploadCounts> uploadMissingChunks(link::AgentClient& a, const std::vector<dedup::Chunk>& pending,
                                              const std::set<std::string, std::less<>>& missing) {
  // Pointers spare a copy of the chunk bytes. They hold because `pending` is not changed until the
  // workers have been joined.
  std::vector<const dedup::Chunk*> selected;
  for (const auto& c : pending) {
    // Walking the batch and not the answer drops hashes that are not in the batch, and keeps
    // repeats: for a batch h0, h1, h0 with h0 missing, both h0 chunks are selected and sent.
    if (missing.count(c.Hash) != 0) selected.push_back(&c);
  }
  if (selected.empty()) return chunkUploadCounts{};
  const size_t workers = std::min<size_t>(selected.size(), static_cast<size_t>(a.cfg.dedupUploadWorkers()));
  // Chunks go out in batch order, one to each free worker; after the
  // first failure no further chunk is handed out.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errMu;
  std::optional<Error> firstErr;  // guarded by errMu
  {
    // The group lives in its own block because the jthread destructors join there. After the block
    // no worker runs, so `firstErr` can be read without the mutex.
    std::vector<std::jthread> group;
    group.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      group.emplace_back([&] {
        while (!failed.load()) {
          // Each call yields a different index, so no two workers send the same entry. The counter
          // may run past the end: with 3 chunks and 2 workers, indexes 3 and 4 just end the
          // workers.
          const size_t k = next.fetch_add(1);
          if (k >= selected.size()) return;
          if (Status st = uploadChunk(a, selected[k]->Hash, selected[k]->Data); !st.ok()) {
            std::lock_guard l(errMu);
            // Workers already sending when another fails still finish their chunk, and may fail
            // too; only the error that takes the lock first is kept.
            if (!firstErr) firstErr = st.error();
            failed = true;
            return;
          }
        }
      });
    }
  }
  if (firstErr) return *firstErr;
  chunkUploadCounts counts;
  counts.chunks = static_cast<int64_t>(selected.size());
  // Counted only when the whole selection went out. A batch that failed halfway adds nothing to
  // the totals, even if some of its chunks were stored.
  for (const auto* c : selected) counts.bytes += c->Length;
  return counts;
}

Result<std::string> chunkManifestJSON(const chunkManifest& m) { return wire::encodeBody(m); }

Status commitChunkManifest(link::AgentClient& a, const std::string& backupID, const chunkManifest& m) {
  auto encoded = chunkManifestJSON(m);
  if (!encoded.ok()) return errorf("commit chunk manifest: %w", encoded.error());
  const std::string body = std::move(*encoded);
  auto resp = retriedConsoleCall(a, "commit chunk manifest", link::apiRequestTimeout(a.cfg), "POST",
                                 wire::agentPath(wire::kAgentBackupManifestUploadPattern, {backupID}),
                                 [&](platform::http::ClientRequest& r) {
                                   r.body = body;
                                   r.headers.set("Content-Type", "application/json");
                                   return Status();
                                 });
  if (!resp.ok()) return errorf("commit chunk manifest: %w", resp.error());
  return Status();
}

chunkedUploadResult uploadBackupChunkedWithMetadata(link::AgentClient& a, const std::string& backupID,
                                                    const std::string& path, const std::string& engineUsed,
                                                    const std::string& engineVersion,
                                                    const std::string& engineFallbackReason,
                                                    const chunkCommit& commit) {
  chunkedUploadResult out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.status = errorf("open backup file: %w", Error(strf("open %s: %s", path, base::errno_text(errno))));
    return out;
  }
  // The reader takes over the descriptor, so the early returns below need no close of their own.
  io::FdReader file(fd, path, io::FdMode::kOwn);
  platform::crypto::Sha256 whole;
  chunkManifest m;
  m.engine_used = engineUsed;
  m.engine_version = engineVersion;
  m.engine_fallback_reason = engineFallbackReason;
  dedup::Chunker chunker(file, a.cfg.DedupChunkMinSize, a.cfg.DedupChunkAvgSize, a.cfg.DedupChunkMaxSize);
  std::vector<dedup::Chunk> pending;
  pending.reserve(kChunkBatchSize);

  // An empty batch succeeds without a request. That lets the final call run unconditionally: 512
  // chunks make one batch check, 513 make two (512 and 1), and an empty file makes none.
  auto flush = [&]() -> Status {
    if (pending.empty()) return Status();
    std::vector<std::string> hashes;
    hashes.reserve(pending.size());
    for (const auto& c : pending) hashes.push_back(c.Hash);
    PLM_ASSIGN_OR_RETURN(std::vector<std::string> missingList, batchCheckChunks(a, hashes));
    const std::set<std::string, std::less<>> missing(missingList.begin(), missingList.end());
    PLM_ASSIGN_OR_RETURN(chunkUploadCounts sent, uploadMissingChunks(a, pending, missing));
    out.uploadedChunks += sent.chunks;
    out.uploadedBytes += sent.bytes;
    pending.clear();
    return Status();
  };

  while (true) {
    auto next = chunker.Next();
    if (!next.ok()) {
      out.status = errorf("chunk backup file: %w", next.error());
      return out;
    }
    if (!*next) break;
    dedup::Chunk& c = **next;
    // Everything that needs the chunk must come before the move into `pending`, which leaves `c`
    // without its data.
    whole.update(c.Data);
    // The index is the count before it is raised, so it starts at 0: with 64-byte chunks the third
    // entry has index 2 and offset 128.
    m.chunks.push_back({out.chunks, c.Hash, c.Offset, c.Length});
    ++out.chunks;
    out.totalBytes += c.Length;
    pending.push_back(std::move(c));
    if (pending.size() == kChunkBatchSize) {
      if (Status st = flush(); !st.ok()) {
        out.status = st;
        return out;
      }
    }
  }
  if (Status st = flush(); !st.ok()) {
    out.status = st;
    return out;
  }
  const platform::crypto::Digest d = whole.finish();
  m.sha256 = platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  // The size is the sum of the chunk lengths read, not a file size asked of the system, so it
  // agrees with the entries and the hash.
  m.total_size = out.totalBytes;
  m.chunk_count = static_cast<int64_t>(m.chunks.size());
  // A caller's `commit` decides the status alone. If it merely keeps the manifest and returns
  // success, the upload reads as successful before the console has the manifest.
  out.status = commit ? commit(m) : commitChunkManifest(a, backupID, m);
  return out;
}

}  // namespace pellomar::agent::road
