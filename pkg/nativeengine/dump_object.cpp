/*
 * Quotes names and values for SQL, makes names fit for comment lines and orders records by their
 * prerequisites. The quoting functions share one routine that differs only in the quote character;
 * the ordering counts unmet prerequisites and releases a record when its count reaches zero.
 */
#include "pkg/nativeengine/dump_object.hpp"

#include <deque>

namespace pellomar::pkg::nativeengine {
namespace {

std::string enclose(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string quotePGIdentifier(std::string_view name) { return enclose(name, '"'); }

std::string quotePGQualifiedName(std::string_view schema, std::string_view name) {
  return quotePGIdentifier(schema) + "." + quotePGIdentifier(name);
}

std::string quotePGLiteral(std::string_view value) { return enclose(value, '\''); }

std::vector<size_t> dependencyOrder(const std::vector<std::vector<size_t>>& prerequisites) {
  const size_t n = prerequisites.size();
  std::vector<std::vector<size_t>> dependents(n);
  std::vector<size_t> waiting(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t p : prerequisites[i]) {
      // Counting either kind would leave the record waiting for something that never releases it.
      if (p >= n || p == i) continue;
      dependents[p].push_back(i);
      ++waiting[i];
    }
  }
  std::deque<size_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) queue.push_back(i);
  }
  std::vector<bool> placed(n, false);
  std::vector<size_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const size_t i = queue.front();
    queue.pop_front();
    if (placed[i]) continue;
    placed[i] = true;
    order.push_back(i);
    for (size_t d : dependents[i]) {
      // A prerequisite listed twice was counted twice and is also stored twice in `dependents`, so
      // the count still reaches zero exactly.
      if (--waiting[d] == 0) queue.push_back(d);
    }
  }
  // With 0 and 1 needing each other and 2 free, the queue gives 2 and this loop adds 0, 1.
  for (size_t i = 0; i < n; ++i) {
    if (!placed[i]) order.push_back(i);
  }
  return order;
}

std::string commentSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace pellomar::pkg::nativeengine
