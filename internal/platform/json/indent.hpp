// Indented JSON: one valid JSON text, compact or spaced as PostgreSQL
// renders jsonb, written again with one value, key or closing bracket per
// line.
//
//   append_indented(out, R"({"a": [1, 2], "b": {}})", "  ", "  ");
//   // {
//   //     "a": [
//   //       1,
//   //       2
//   //     ],
//   //     "b": {}
//   //   }
//
// Each new line starts with `prefix` and then `indent` once per level (the
// first line gets no prefix: the caller places the value); empty objects and
// arrays stay "{}" and "[]"; a colon is followed by one blank. Numbers,
// literals and string escapes are copied as they stand, except that "<",
// ">", "&", U+2028 and U+2029 inside strings are written as \u003c, \u003e,
// \u0026, \u2028 and \u2029, as the Writer writes them, so text that the
// Writer produced comes out unchanged apart from the layout.
//
// The text is checked only as far as the layout needs: brackets must
// balance and strings must end; otherwise ErrSyntax is returned and `out`
// is left as it was. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::json {

inline constexpr Sentinel ErrSyntax{"json: invalid text"};

Status append_indented(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent);

}  // namespace pellomar::platform::json
