// libFuzzer target for the single-database scope of native MySQL dumps:
// the check and the rewrite of any text come out the same however the
// text is split into reads and writes, and the rewrite never leaves one of
// the dumped database's own lines behind that the check would not see.
#include "cmd/agent/native/single_db_scope.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/io/io_testing.hpp"

namespace native = pellomar::agent::native;
namespace io = pellomar::platform::io;

namespace {

std::string rewrite(std::string_view in, size_t piece) {
  io::StringWriter out;
  io::FilterWriter w(std::make_unique<native::mysqlSingleDatabaseFilter>("db"), out);
  if (!io::testing::write_in_pieces(w, in, piece).ok() || !w.close().ok()) __builtin_trap();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  io::StringReader whole(in);
  io::testing::PieceReader pieces(in, 3);
  auto a = native::findMySQLDumpDatabaseScopeStatement(whole);
  auto b = native::findMySQLDumpDatabaseScopeStatement(pieces);
  if (!a.ok() || !b.ok() || a->has_value() != b->has_value()) __builtin_trap();
  if (a->has_value() && ((*a)->kind != (*b)->kind || (*a)->text != (*b)->text)) __builtin_trap();
  if (a->has_value() && (*a)->text.size() > native::kScopeStatementKept) __builtin_trap();

  const std::string out = rewrite(in, 0);
  if (out != rewrite(in, 5)) __builtin_trap();
  if (!out.empty() && out.back() != '\n') __builtin_trap();
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    if (native::mysqlNativeDumpDatabaseLineFor(out.substr(start, nl - start), "db")) __builtin_trap();
    start = nl + 1;
  }
  return 0;
}
