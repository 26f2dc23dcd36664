// The rows of the translation table (translate_table.cpp); read through
// translate.hpp.
#pragma once

#include <span>
#include <string_view>

namespace pellomar::web::detail {

struct TranslationRow {
  std::string_view german;
  std::string_view english;
};

// Sized by its rows, so that texts added by different changes merge.
extern const std::span<const TranslationRow> kTranslationTable;

}  // namespace pellomar::web::detail
