// The console's answers in a multipart upload the agent drives (of a base
// backup, or of a backup to a console that serves it): the upload's id
// when it starts, and a stored part's ETag. One codec each, which the
// console and the agent share.
//
// The decoders take a missing or null key as empty, check the type of the
// keys they know and ignore the others; what is not a JSON object is
// "answer is <a type>, not an object". Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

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

}  // namespace pellomar::wire
