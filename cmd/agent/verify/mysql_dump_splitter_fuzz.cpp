// libFuzzer target for the native MySQL dump splitter: any text gives the
// same layout however it is split, and a layout's sections follow one
// another inside the text.
#include "cmd/agent/verify/mysql_dump_splitter.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace verify = pellomar::agent::verify;

namespace {

// `piece` must not be zero, or the loop would never advance; the caller's in.size() + 1 stays
// positive even for empty input.
std::optional<verify::mysqlDumpLayout> split(std::string_view in, size_t piece) {
  verify::mysqlNativeDumpSplitter s;
  for (size_t i = 0; i < in.size(); i += piece) s.process(in.substr(i, piece));
  return s.finish();
}

bool same(const std::optional<verify::mysqlDumpLayout>& a, const std::optional<verify::mysqlDumpLayout>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->preamble != b->preamble || a->preData != b->preData || a->postData != b->postData || a->size != b->size ||
      a->tables.size() != b->tables.size()) {
    return false;
  }
  for (size_t i = 0; i < a->tables.size(); ++i) {
    const auto &x = a->tables[i], &y = b->tables[i];
    if (x.table != y.table || x.start != y.start || x.end != y.end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto whole = split(in, in.size() + 1);
  if (!same(whole, split(in, 1)) || !same(whole, split(in, 5))) __builtin_trap();
  if (!whole) return 0;
  const int64_t n = static_cast<int64_t>(size);
  // The preamble includes its last line feed, but a statement ends just after its ";". When rows
  // follow the preamble directly, preData is therefore one less than the preamble's size.
  if (whole->size != n || whole->preData < static_cast<int64_t>(whole->preamble.size()) - 1) __builtin_trap();
  // Tables must adjoin without gaps: each starts where the one before ended, the first at preData,
  // and postData equals the last end.
  int64_t at = whole->preData;
  for (const auto& t : whole->tables) {
    if (t.start != at || t.end <= t.start || in[static_cast<size_t>(t.end - 1)] != ';') __builtin_trap();
    at = t.end;
  }
  if (whole->postData != at || at > n) __builtin_trap();
  return 0;
}
