/*
 * Turns JSON text into nlohmann values and reads typed members out of them, reporting faults as
 * Errors with a sentinel to test for. The parsing entry points meet in one routine that checks the
 * size, then the nesting, then runs the library's parser and translates its exceptions. The
 * getters share one lookup that yields a pointer into the object or an error. The optional getters
 * first test for a missing or null member and otherwise reuse the plain ones. No state is kept
 * between calls.
 */
#include "internal/platform/json/parse.hpp"

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::json {

namespace {

// Finds the first place where nesting exceeds `limit`, or npos. For a valid
// document this is exact; for an invalid one the parser reports the fault
// anyway, and nothing here reads past the end.
size_t too_deep_at(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string. A backslash as the very last byte moves i past the end, which the loop condition
      // catches.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 256, the 257th "[" of an unbroken run is the first to exceed it, and its
        // zero-based offset, 256, is returned.
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth round to a huge value, which could then
        // pass for excess nesting.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// nlohmann's text without its "[json.exception...] " tag and without the
// "; last read: '...'" tail, which quotes the input (a password, say).
std::string parser_reason(std::string_view what) {
  if (what.substr(0, 1) == "[") {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  const size_t last = what.find("; last read:");
  if (last != std::string_view::npos) what = what.substr(0, last);
  return std::string(what);
}

// The pointer leads into `obj`, so it is good only while `obj` lives and that member stays in
// place. A member holding null counts as found; the getters then refuse it by type.
Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return Error(base::strf("json: want an object holding %q, got %s", key, type_word(obj)), ErrWrongType);
  }
  const auto it = obj.find(key);
  if (it == obj.end()) return Error(base::strf("json: missing field %q", key), ErrMissingField);
  return &*it;
}

// Names the key and the kind of value found, not the value itself, so document contents stay out
// of the message.
Error wrong_type(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Error(base::strf("json: field %q is %s, want %s", key, type_word(v), want), ErrWrongType);
}

Result<nlohmann::json> parse_with(std::string_view body, size_t max_bytes, bool whole) {
  if (body.size() > max_bytes) {
    return Error(base::strf("json: document larger than %d bytes", max_bytes), ErrTooLarge);
  }
  if (const size_t at = too_deep_at(body, kMaxDepth); at != std::string_view::npos) {
    return Error(base::strf("json: nesting deeper than %d levels at offset %d", kMaxDepth, at), ErrInvalid);
  }
  try {
    // Given a range, the parser demands the end of the input after the value, so "[1] x" fails
    // here.
    if (whole) return nlohmann::json::parse(body.begin(), body.end());
    // The stream form stops after the first value; the parser itself
    // reports an empty or broken one.
    std::istringstream in{std::string(body)};
    nlohmann::json v;
    in >> v;
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Error("json: " + parser_reason(e.what()), ErrInvalid);
  } catch (const nlohmann::json::out_of_range& e) {
    // The only range error while parsing is a number beyond a double.
    return Error("json: number out of range", ErrInvalid);
  } catch (const std::exception& e) {
    // Takes any other standard exception, so none leaves through this function's parsing step.
    return Error("json: " + parser_reason(e.what()), ErrInvalid);
  }
}

}  // namespace

const char* type_word(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    // Reached for the library's binary and discarded kinds, which have no JSON name.
    default:
      return "not a JSON value";
  }
}

Result<nlohmann::json> parse(std::string_view body, size_t max_bytes) { return parse_with(body, max_bytes, true); }

Result<nlohmann::json> parse_first(std::string_view body, size_t max_bytes) {
  return parse_with(body, max_bytes, false);
}

Result<nlohmann::json> parse_reader(io::Reader& r, size_t max_bytes) {
  auto body = io::read_all(r, max_bytes);
  if (!body.ok()) {
    // The reader's own size error is swapped for this namespace's ErrTooLarge, so callers test one
    // sentinel whether the text came from memory or from a stream.
    if (is(body.error(), io::ErrTooLarge)) {
      return Error(base::strf("json: document larger than %d bytes", max_bytes), ErrTooLarge);
    }
    return errorf("json: read: %w", body.error());
  }
  return parse(*body, max_bytes);
}

Result<std::string> get_string(const nlohmann::json& obj, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const nlohmann::json* v, member(obj, key));
  if (!v->is_string()) return wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

Result<int64_t> get_int64(const nlohmann::json& obj, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const nlohmann::json* v, member(obj, key));
  // is_number_integer() is true for unsigned values too, hence the second test. The parser stores
  // -7 as signed but 5432 as unsigned, so ordinary positive numbers take the branch below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // 9223372036854775807 still passes; one more would turn negative in the cast and is refused
    // instead.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return Error(base::strf("json: field %q: number %d does not fit a 64-bit integer", key, u), ErrWrongType);
  }
  if (v->is_number_float()) {
    return Error(base::strf("json: field %q is not a whole number", key), ErrWrongType);
  }
  return wrong_type(key, *v, "an integer");
}

Result<bool> get_bool(const nlohmann::json& obj, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const nlohmann::json* v, member(obj, key));
  if (!v->is_boolean()) return wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

Result<double> get_double(const nlohmann::json& obj, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const nlohmann::json* v, member(obj, key));
  if (!v->is_number()) return wrong_type(key, *v, "a number");
  // Integers are converted, and beyond 2^53 they may be rounded: 9007199254740993 comes back as
  // 9007199254740992.
  return v->get<double>();
}

namespace {

bool absent(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return false;  // the reader below names the fault
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

// Hands an error on unchanged, so an optional getter reports a wrong type in the same words as the
// plain one.
template <class T>
Result<std::optional<T>> optional_of(Result<T> r) {
  if (!r.ok()) return r.error();
  return std::optional<T>(std::move(r).value());
}

}  // namespace

Result<std::optional<std::string>> get_optional_string(const nlohmann::json& obj, std::string_view key) {
  // Tested first, because get_string would answer a missing member with ErrMissingField and a null
  // one with ErrWrongType.
  if (absent(obj, key)) return std::optional<std::string>();
  return optional_of(get_string(obj, key));
}

Result<std::optional<int64_t>> get_optional_int64(const nlohmann::json& obj, std::string_view key) {
  if (absent(obj, key)) return std::optional<int64_t>();
  return optional_of(get_int64(obj, key));
}

Result<std::optional<bool>> get_optional_bool(const nlohmann::json& obj, std::string_view key) {
  if (absent(obj, key)) return std::optional<bool>();
  return optional_of(get_bool(obj, key));
}

}  // namespace pellomar::platform::json
