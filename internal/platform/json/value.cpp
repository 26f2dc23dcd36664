/*
 * Replays an nlohmann value tree as calls on a Writer, which supplies the escaping, number text
 * and commas. One recursive template serves both json types, so sorted and insertion-ordered
 * objects differ only in the order their iterators yield keys. No error is returned along the way:
 * it stays on the Writer, later calls fall through, and encode reports it through finish().
 */
#include "internal/platform/json/value.hpp"

#include <nlohmann/json.hpp>

namespace pellomar::platform::json {

namespace {

template <class J>
void write_any(Writer& w, const J& v) {
  if (w.failed()) return;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      w.null();
      return;
    case nlohmann::json::value_t::boolean:
      w.boolean(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.int64(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.uint64(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.float64(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.string(v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      break;
    case nlohmann::json::value_t::binary:
      w.fail(Error("json: unsupported value: binary", ErrUnsupportedValue));
      return;
    case nlohmann::json::value_t::discarded:
      w.fail(Error("json: unsupported value: discarded", ErrUnsupportedValue));
      return;
  }
  // Checked before the container is opened, so it bounds the recursion as well as the output.
  // depth() counts all levels open on the Writer, including those a caller opened before
  // write_value. A scalar at the limit is still written, since it has returned above.
  if (w.depth() >= kMaxWriteDepth) {
    w.fail(Error("json: unsupported value: nested too deeply", ErrUnsupportedValue));
    return;
  }
  if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v) write_any(w, e);
    w.end_array();
    return;
  }
  w.begin_object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    w.key(it.key());
    write_any(w, it.value());
  }
  w.end_object();
}

template <class J>
Result<std::string> encode_any(const J& v) {
  Writer w;
  write_any(w, v);
  return w.finish();
}

}  // namespace

void write_value(Writer& w, const nlohmann::json& v) { write_any(w, v); }
void write_value(Writer& w, const nlohmann::ordered_json& v) { write_any(w, v); }

Result<std::string> encode(const nlohmann::json& v) { return encode_any(v); }
Result<std::string> encode(const nlohmann::ordered_json& v) { return encode_any(v); }

}  // namespace pellomar::platform::json
