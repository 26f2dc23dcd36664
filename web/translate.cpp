/*
 * Resolves German texts through a hash index over the row array; on a miss the caller's own view
 * comes back, so a lookup always yields a text.
 */
#include "web/translate.hpp"

#include <unordered_map>

#include "web/translate_table.hpp"

namespace pellomar::web {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

const Table& table() {
  static const Table t = [] {
    Table m;
    m.reserve(detail::kTranslationTable.size());
    // emplace keeps the first row if a key repeats.
    for (const auto& row : detail::kTranslationTable) m.emplace(row.german, row.english);
    return m;
  }();
  return t;
}

}  // namespace

std::string_view lookupTranslation(std::string_view locale, std::string_view german) {
  if (!isEnglish(locale)) return german;
  const Table& t = table();
  auto it = t.find(german);
  return it == t.end() ? german : it->second;
}

bool hasTranslation(std::string_view german) { return table().count(german) != 0; }

}  // namespace pellomar::web
