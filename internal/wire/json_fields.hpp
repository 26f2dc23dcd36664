// Readers of one member of a JSON object for the decoders of this folder;
// included by their sources only. Absent and null leave `out` as it is; a
// value of another type is an error naming the key (ErrWrongType).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/parse.hpp"

namespace pellomar::wire::fields {

using Json = nlohmann::json;

// The member, or null when it is absent or null.
const Json* member(const Json& obj, const char* key);

Status readString(const Json& obj, const char* key, std::string& out);
Status readBool(const Json& obj, const char* key, bool& out);
Status readInt(const Json& obj, const char* key, int64_t& out);
Status readOptionalInt(const Json& obj, const char* key, std::optional<int64_t>& out);
// The object under `key`, or null when absent.
Result<const Json*> readObject(const Json& obj, const char* key);

}  // namespace pellomar::wire::fields
