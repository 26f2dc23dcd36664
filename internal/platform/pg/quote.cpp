/*
 * Walks the name once, doubling inner quotes so that the server cannot read one as the end of the
 * identifier; both refusals come before any output is built.
 */
#include "internal/platform/pg/quote.hpp"

namespace pellomar::platform::pg {

Result<std::string> quote_identifier(std::string_view name) {
  if (name.empty()) return Error("pg: an empty identifier cannot be quoted");
  if (name.find('\0') != std::string_view::npos) {
    return Error("pg: an identifier cannot contain a NUL byte");
  }
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pellomar::platform::pg
