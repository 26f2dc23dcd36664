// libFuzzer target for the JSON reader and writer: any input must either be
// refused with an Error or parse into a value that the system's writer
// encodes into a document that parses back to the same value. Strings are
// also fed to the escaper directly: its output must always be a valid JSON
// string that decodes to the input (with each invalid byte as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"

namespace json = pellomar::platform::json;
namespace text = pellomar::platform::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto v = json::parse(in, 1 << 20);
  if (v.ok()) {
    auto out = json::encode(*v);
    if (!out.ok()) __builtin_trap();
    auto back = json::parse(*out, 1 << 22);
    if (!back.ok() || *back != *v) __builtin_trap();
  }

  const std::string quoted = json::encode_string(in);
  auto s = json::parse(quoted, 1 << 23);
  if (!s.ok() || !s->is_string()) __builtin_trap();
  std::string want;
  for (size_t i = 0; i < in.size();) {
    const text::Rune r = text::decode_rune(in, i);
    text::append_rune(want, r.value);
    i += r.size;
  }
  if (s->get<std::string>() != want) __builtin_trap();
  return 0;
}
