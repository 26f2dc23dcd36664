// Reading JSON documents from outside (request bodies, peer answers) into
// nlohmann/json values, with limits checked before any work is done.
//
// parse() refuses a document larger than `max_bytes` (ErrTooLarge) before
// looking at it, refuses nesting deeper than kMaxDepth, and turns every
// parser failure into an Error carrying ErrInvalid whose text names the
// position, e.g.
//   json: parse error at line 1, column 9: syntax error while parsing object
//   separator - unexpected '}'; expected ':'
// The text never repeats the input itself, so it is safe to log. No exception
// leaves these functions. Strings must be valid UTF-8; the whole input must
// be one value with nothing but white space after it.
//
// The get_* helpers read one member of an object with a typed error
// (ErrMissingField, ErrWrongType); get_optional_* take a missing or null
// member as none. Everything here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::json {

inline constexpr Sentinel ErrTooLarge{"json: document too large"};
inline constexpr Sentinel ErrInvalid{"json: invalid document"};
inline constexpr Sentinel ErrMissingField{"json: missing field"};
inline constexpr Sentinel ErrWrongType{"json: wrong type"};

inline constexpr size_t kMaxDepth = 256;

Result<nlohmann::json> parse(std::string_view body, size_t max_bytes);
// As parse(), but reads only the first value of `body`: whatever follows it
// (more values, stray bytes) is not looked at, as a reader of a stream of
// values does.
Result<nlohmann::json> parse_first(std::string_view body, size_t max_bytes);
// Reads the stream to its end (at most `max_bytes`), then parses it.
Result<nlohmann::json> parse_reader(io::Reader& r, size_t max_bytes);

// `obj` must be an object holding `key` with a value of the named type.
// get_int64 takes integers only (no 1.0, no 1e3), get_double any number.
Result<std::string> get_string(const nlohmann::json& obj, std::string_view key);
Result<int64_t> get_int64(const nlohmann::json& obj, std::string_view key);
Result<bool> get_bool(const nlohmann::json& obj, std::string_view key);
Result<double> get_double(const nlohmann::json& obj, std::string_view key);

// How messages name the type of `v`: "null", "a boolean", "a number", "a
// string", "an array", "an object".
const char* type_word(const nlohmann::json& v);

// The same for a member that may be left out: none when `obj` lacks `key`
// or holds null there, as a decoder into a record takes both.
Result<std::optional<std::string>> get_optional_string(const nlohmann::json& obj, std::string_view key);
Result<std::optional<int64_t>> get_optional_int64(const nlohmann::json& obj, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const nlohmann::json& obj, std::string_view key);

}  // namespace pellomar::platform::json
