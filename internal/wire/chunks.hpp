// The records of the chunk store an agent writes deduplicated backups to:
// the batch check that asks which of a backup's chunks the store lacks.
// One codec each; the console that serves the store encodes the answer
// with it and the agent decodes it.
//
// The answer's reader checks the types of what it knows and ignores other
// keys; its failures are "answer is not an object", "missing is not an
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

}  // namespace pellomar::wire
