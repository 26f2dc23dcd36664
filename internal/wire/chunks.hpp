// The records of the chunk store an agent writes deduplicated backups to:
// the batch check that asks which of a backup's chunks the store lacks, and
// the manifest that lists a backup's chunks in order. One codec each; the
// console that serves the store encodes the answers with it and the agent
// decodes them.
//
// The batch answer's reader checks the types of what it knows and ignores
// other keys; its failures are "answer is not an object", "missing is not an
// array", "missing holds a non-string" or the parser's error. Pure
// functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

// The body of the batch check: the chunks' SHA-256 names.
struct chunkBatchCheckRequest {
  std::vector<std::string> hashes;
};
void writeJSON(platform::json::Writer& w, const chunkBatchCheckRequest& r);

// The most of a batch check's answer the agent reads (1 MiB).
inline constexpr size_t kChunkBatchCheckAnswerLimit = size_t{1} << 20;

// 200 of the batch check: the names the store lacks (absent or null: none).
struct chunkBatchCheckAnswer {
  std::vector<std::string> missing;
};
void writeJSON(platform::json::Writer& w, const chunkBatchCheckAnswer& a);
Result<chunkBatchCheckAnswer> parseChunkBatchCheckAnswer(std::string_view bytes);

// One chunk of a manifest: its place in the list, its SHA-256 name and the
// bytes of the dump it holds.
struct chunkManifestEntry {
  int64_t idx = 0;
  std::string hash;
  int64_t offset = 0;
  int64_t length = 0;
};

// The manifest: the agent posts it when every chunk is stored (the body
// that makes the backup whole) and gets it back, with the backup's and
// tenant's ids, to assemble the dump again. Keys are written in
// alphabetical order; the ids and the engine keys only when set, "chunks"
// an empty list for an empty dump.
struct chunkManifest {
  std::string backup_id;
  int64_t chunk_count = 0;
  std::vector<chunkManifestEntry> chunks;
  std::string engine_fallback_reason;
  std::string engine_used;
  std::string engine_version;
  std::string sha256;
  std::string tenant_id;
  int64_t total_size = 0;
};
void writeJSON(platform::json::Writer& w, const chunkManifest& m);
// Absent and null keys stay empty and others are ignored; a number may
// also come with a fraction (cut off), as the agent has always taken it. Failures: "not a JSON object", "json: field %q
// has the wrong type", "json: field \"chunks\" is not an array", "json: a chunk is not an object".
Result<chunkManifest> parseChunkManifest(std::string_view bytes);

}  // namespace pellomar::wire
