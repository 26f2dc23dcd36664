// libFuzzer target for the GTID_PURGED stage: whatever the dump, the
// output is the input with at most one statement replaced by the comment
// line, the same however the input is split, and nothing fails.
#include "cmd/agent/verify/gtid_purged_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/io/io.hpp"

namespace verify = pellomar::agent::verify;

namespace {

std::string run(std::string_view in, size_t piece, bool& stripped) {
  verify::mysqlDumpGTIDPurgedFilter f;
  pellomar::platform::io::StringWriter out;
  for (size_t i = 0; i < in.size(); i += piece) {
    if (!f.process(in.substr(i, piece), out).ok()) __builtin_trap();
  }
  if (!f.finish(out).ok()) __builtin_trap();
  stripped = f.stripped();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bool a = false, b = false;
  const std::string whole = run(in, in.size() + 1, a);
  const std::string pieces = run(in, 5, b);
  if (whole != pieces || a != b) __builtin_trap();
  if (!a && whole != in) __builtin_trap();
  if (a && whole.find(verify::kGTIDPurgedReplacement) == std::string::npos) __builtin_trap();
  return 0;
}
