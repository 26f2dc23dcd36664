// Writing nlohmann/json values with the system's encoding (writer.hpp), so a
// handler may build a dynamic value and still answer in the system's form.
//
// nlohmann::json keeps object keys sorted by their bytes, which is how maps
// are written; nlohmann::ordered_json keeps insertion order. Binary values
// and NaN/Inf cannot be written and are recorded as errors on the Writer.
// Values nested deeper than kMaxWriteDepth are refused the same way.
// Thread-safe as far as the Writer and the value are not shared.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::platform::json {

inline constexpr size_t kMaxWriteDepth = 1000;

void write_value(Writer& w, const nlohmann::json& v);
void write_value(Writer& w, const nlohmann::ordered_json& v);

// The whole value as one document.
Result<std::string> encode(const nlohmann::json& v);
Result<std::string> encode(const nlohmann::ordered_json& v);

}  // namespace pellomar::platform::json
