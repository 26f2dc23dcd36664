// libFuzzer target for the PostgreSQL custom archive row counter (the
// property is in rowcount_fuzzing.hpp): a table of contents and data blocks
// in any shape are counted or refused, alike for every split of the input.
#include "cmd/agent/rowcount/postgres_archive.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/agent/rowcount/rowcount_fuzzing.hpp"

namespace rowcount = pellomar::agent::rowcount;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rowcount::testing::checkScanner([](pellomar::Reader& r) { return rowcount::scanPostgresCustomArchiveRowCounts(r); },
                                  std::string_view(reinterpret_cast<const char*>(data), size),
                                  [](const std::string& key) { return key.find('\0') != std::string::npos; });
  return 0;
}
