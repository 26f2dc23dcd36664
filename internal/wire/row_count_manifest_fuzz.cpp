// libFuzzer target for the row-count manifest body an agent sends: any
// input is refused with an Error, fails Validate, or is a manifest whose
// canonical JSON form reads back to the same manifest, still valid and
// already in canonical order.
#include "internal/wire/row_count_manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/wire/proofs.hpp"

namespace wire = pellomar::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = wire::parseRowCountManifest(in, wire::kRowCountManifestBodyLimit);
  if (!m.ok() || !wire::Validate(*m).ok()) return 0;
  const wire::RowCountManifest canonical = wire::Canonical(*m);
  if (canonical.tables.size() != m->tables.size()) __builtin_trap();
  const std::string text = wire::encodeRowCountManifest(canonical);
  auto back = wire::parseRowCountManifest(text, text.size());
  if (!back.ok() || !(*back == canonical)) __builtin_trap();
  if (!wire::Validate(*back).ok() || !(wire::Canonical(*back) == canonical)) __builtin_trap();
  return 0;
}
