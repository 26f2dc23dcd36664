// The rows of the translation table (translate_table.cpp); read through
// translate.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace pellomar::web::detail {

struct TranslationRow {
  std::string_view german;
  std::string_view english;
};

inline constexpr size_t kTranslationRows = 713;

extern const std::array<TranslationRow, kTranslationRows> kTranslationTable;

}  // namespace pellomar::web::detail
