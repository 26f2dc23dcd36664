// libFuzzer target for the MySQL dump row-count scanner (the property is in
// rowcount_fuzzing.hpp); a table name is never empty.
#include "cmd/agent/rowcount/mysql_dump.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/agent/rowcount/rowcount_fuzzing.hpp"

namespace rowcount = pellomar::agent::rowcount;

// A small buffer: the window moves and refills within most inputs, and a
// run costs no large allocation.
constexpr size_t kBuffer = 600;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rowcount::testing::checkScanner([](pellomar::Reader& r) { return rowcount::scanMySQLDumpRowCounts(r, kBuffer); },
                                  std::string_view(reinterpret_cast<const char*>(data), size),
                                  [](const std::string& key) { return !key.empty(); });
  return 0;
}
