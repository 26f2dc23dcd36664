// Readers of one member of a JSON object for the decoders of this folder;
// included by their sources only. Absent and null leave `out` as it is; a
// value of another type is an error naming the key (ErrWrongType).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/wire/job_control.hpp"

namespace pellomar::wire::fields {

using Json = nlohmann::json;

// The member, or null when it is absent or null.
const Json* member(const Json& obj, const char* key);

Status readString(const Json& obj, const char* key, std::string& out);
Status readBool(const Json& obj, const char* key, bool& out);
Status readInt(const Json& obj, const char* key, int64_t& out);
Status readOptionalInt(const Json& obj, const char* key, std::optional<int64_t>& out);
Status readOptionalBool(const Json& obj, const char* key, std::optional<bool>& out);
// cancel, paused and priority of `obj` into `c`; what is absent or null
// stays as it is.
Status readJobControl(const Json& obj, jobControl& c);
// The object under `key`, or null when absent.
Result<const Json*> readObject(const Json& obj, const char* key);

// Each listed key into its string, in list order; the first failure ends.
using stringField = std::pair<const char*, std::string*>;
Status readStrings(const Json& obj, std::initializer_list<stringField> list);

// A request body: one JSON object within `limit` bytes; "<what>: not an
// object" for any other value.
Result<Json> decodeObject(std::string_view body, size_t limit, std::string_view what);

// A console answer: one JSON object, read by `read` into a T; every
// failure, of the parse or of `read`, is "<prefix>: %w".
Result<Json> parseAnswerObject(std::string_view bytes, std::string_view prefix);
template <class T, class Read>
Result<T> parseAnswer(std::string_view bytes, std::string_view prefix, Read read) {
  PLM_ASSIGN_OR_RETURN(Json doc, parseAnswerObject(bytes, prefix));
  T out;
  if (Status st = read(doc, out); !st.ok()) return errorf("%s: %w", prefix, st.error());
  return out;
}

}  // namespace pellomar::wire::fields
