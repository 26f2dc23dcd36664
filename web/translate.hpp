// T: the English interface. Every interface text is written in German; T
// looks it up in the read-only German-to-English table when the locale is
// exactly "en" and, when arguments follow, formats the result.
//
//   T(loc, "Abmelden")                          "Sign out" for "en"
//   T(loc, "Seite %d (%d von %d)", 2, 41, 120)  "Page 2 (41 of 120)"
//
// A text without a row stays German in both locales. Formatting is the
// system's own (base::strf: %s %d %v %q ...), never C's printf, so a format
// from the table cannot crash; a missing or surplus argument is marked in the
// text. A text given without arguments is returned as it stands, so a per-cent
// sign in it is printed unchanged.
//
// The table is built once, on first use (ParseTemplatesForLocale touches it
// at start-up), and never changes: all functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/format.hpp"

namespace pellomar::web {

// Whether the locale selects the English texts: exactly "en".
inline bool isEnglish(std::string_view locale) { return locale == "en"; }

// The table's English text for `german` when the locale is "en" and the row
// exists, else `german` itself. The view points into the table or into the
// argument.
std::string_view lookupTranslation(std::string_view locale, std::string_view german);

inline std::string T(std::string_view locale, std::string_view german) {
  return std::string(lookupTranslation(locale, german));
}

template <class... A>
std::string T(std::string_view locale, std::string_view german, const A&... args) {
  return base::strf(lookupTranslation(locale, german), args...);
}

// Whether the table holds a row for `german`.
bool hasTranslation(std::string_view german);

}  // namespace pellomar::web
