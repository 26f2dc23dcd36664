// libFuzzer target for the backup road's request bodies, which come from
// outside the console: any input must either be refused with an Error or
// decode into a record whose JSON form decodes back to the same record.
#include "internal/wire/backup.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/json/writer.hpp"

namespace wire = pellomar::wire;

namespace {

template <class T>
std::string encode(const T& v) {
  pellomar::platform::json::Writer w;
  writeJSON(w, v);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto c = wire::decodeBackupCompletion(in); c.ok()) {
    const std::string text = encode(*c);
    auto back = wire::decodeBackupCompletion(text);
    if (!back.ok() || encode(*back) != text) __builtin_trap();
    auto indented = wire::writeJSONIndented(*c);
    if (!indented.ok()) __builtin_trap();
    auto fromQueue = wire::decodeBackupCompletion(*indented);
    if (!fromQueue.ok() || encode(*fromQueue) != text) __builtin_trap();
  }
  if (auto s = wire::decodeBackupStartRequest(in); s.ok()) {
    auto back = wire::decodeBackupStartRequest(encode(*s));
    if (!back.ok() || back->database_name != s->database_name) __builtin_trap();
  }
  if (auto h = wire::decodeBackfillKeyHashRequest(in); h.ok()) {
    auto back = wire::decodeBackfillKeyHashRequest(encode(*h));
    if (!back.ok() || back->encryption_key_hash != h->encryption_key_hash) __builtin_trap();
  }
  return 0;
}
