// The records of a multipart upload the agent drives (of a base backup, or
// of a backup to a console that serves it): the agent's init and complete
// bodies, and the console's answers, the upload's id when it starts and a
// stored part's ETag. One codec each, which the console and the agent
// share.
//
// The decoders take a missing or null key as empty, check the type of the
// keys they know and ignore the others; what is not a JSON object is
// "answer is <a type>, not an object". Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

// The body of a multipart init: the bytes the agent will send in all.
struct multipartInitRequest {
  int64_t expected_total_size = 0;
};
void writeJSON(platform::json::Writer& w, const multipartInitRequest& r);

// 200 of a multipart init.
struct multipartInitAnswer {
  std::string job_id;
  std::string upload_id;
};
void writeJSON(platform::json::Writer& w, const multipartInitAnswer& a);
Result<multipartInitAnswer> parseMultipartInitAnswer(std::string_view bytes);

// 200 of one part's PUT.
struct multipartPartAnswer {
  std::string etag;
  int64_t part_number = 0;
};
void writeJSON(platform::json::Writer& w, const multipartPartAnswer& a);
Result<multipartPartAnswer> parseMultipartPartAnswer(std::string_view bytes);

// One stored part, named as its answer named it.
struct multipartCompletedPart {
  int64_t part_number = 0;
  std::string etag;
  bool operator==(const multipartCompletedPart&) const = default;
};

// The most of a complete body the console reads (1 MiB).
inline constexpr size_t kMultipartCompleteBodyLimit = size_t{1} << 20;

// The body of a multipart complete: the upload and its parts as sent.
struct multipartCompleteRequest {
  std::string upload_id;
  std::vector<multipartCompletedPart> parts;
};
void writeJSON(platform::json::Writer& w, const multipartCompleteRequest& r);
// One object within kMultipartCompleteBodyLimit. An absent or null
// upload_id, an absent "parts" and a part's absent number or ETag are
// empty (the route says what it needs); "parts" present is a list of
// objects, each number within 32 bits.
Result<multipartCompleteRequest> decodeMultipartCompleteRequest(std::string_view body);

}  // namespace pellomar::wire
