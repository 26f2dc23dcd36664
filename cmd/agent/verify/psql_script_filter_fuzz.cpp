// libFuzzer target for the psql script stage: any text is passed unchanged
// or refused, the same however it is split.
#include "cmd/agent/verify/psql_script_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/io/io.hpp"

namespace verify = pellomar::agent::verify;

namespace {

struct outcome {
  std::string out;
  std::string error;
};

outcome run(std::string_view in, size_t piece) {
  verify::psqlScriptFilter f;
  pellomar::platform::io::StringWriter out;
  outcome o;
  pellomar::Status st;
  for (size_t i = 0; i < in.size() && st.ok(); i += piece) st = f.process(in.substr(i, piece), out);
  if (st.ok()) st = f.finish(out);
  if (!st.ok()) o.error = st.error().message();
  o.out = out.str();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const outcome whole = run(in, in.size() + 1);
  const outcome pieces = run(in, 3);
  if (whole.error != pieces.error) __builtin_trap();
  if (whole.error.empty() && (whole.out != in || pieces.out != in)) __builtin_trap();
  // What passed before a refusal is a beginning of the input.
  if (!in.starts_with(whole.out) || !in.starts_with(pieces.out)) __builtin_trap();
  return 0;
}
