// The deduplicated upload: the dump file cut into content-defined chunks,
// the console asked which of them it lacks (in batches of at most 512),
// only those sent, by a few workers at once, and at last a manifest that
// lists every chunk of the file in order. A chunk that any earlier backup
// stored is never sent again; a manifest is sent only after every batch
// succeeded, so a backup is fully described or not at all.
//
// Chunks are the plain bytes of the dump: protecting them is the
// receiver's task, which is why the agent allows this mode only over
// https or to this host (the options' check).
//
// Memory is bounded by one pending batch (512 chunks of at most the max
// chunk size) and the manifest entries. Requests go through the upload
// retry and do not follow the backup's cancellation.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/dedup/chunker.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/chunks.hpp"

namespace pellomar::agent::road {

inline constexpr size_t kChunkBatchSize = 512;

struct chunkedUploadResult {
  int64_t chunks = 0;
  int64_t uploadedChunks = 0;
  int64_t totalBytes = 0;
  int64_t uploadedBytes = 0;
  Status status;  // the counts stand also beside an error (so far)
};

using chunkManifest = wire::chunkManifest;
// What is done with the finished manifest; by default it is committed at
// once (commitChunkManifest). A caller may hold it back instead.
using chunkCommit = std::function<Status(const chunkManifest&)>;

chunkedUploadResult uploadBackupChunkedWithMetadata(link::AgentClient& a, const std::string& backupID,
                                                    const std::string& path, const std::string& engineUsed,
                                                    const std::string& engineVersion,
                                                    const std::string& engineFallbackReason,
                                                    const chunkCommit& commit = {});

// The hashes the store lacks: "chunk batch-check: %w", "chunk batch-check:
// HTTP %d: %s", "chunk batch-check decode: %w".
Result<std::vector<std::string>> batchCheckChunks(link::AgentClient& a, const std::vector<std::string>& hashes);

struct chunkUploadCounts {
  int64_t chunks = 0;
  int64_t bytes = 0;
};
// Every chunk of `pending` whose hash is in `missing`, in batch order, by
// at most dedup-upload-workers at once; the first failure stops the rest.
Result<chunkUploadCounts> uploadMissingChunks(link::AgentClient& a, const std::vector<dedup::Chunk>& pending,
                                              const std::set<std::string, std::less<>>& missing);

// "chunk upload %s: %w", "chunk upload %s: HTTP %d: %s".
Status uploadChunk(link::AgentClient& a, const std::string& hash, const std::string& bytes);

// The manifest's body (wire::chunkManifest's writer).
Result<std::string> chunkManifestJSON(const chunkManifest& m);

// "commit chunk manifest: %w", "commit chunk manifest: HTTP %d: %s".
Status commitChunkManifest(link::AgentClient& a, const std::string& backupID, const chunkManifest& m);

}  // namespace pellomar::agent::road
