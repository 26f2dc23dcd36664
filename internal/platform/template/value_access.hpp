// Engine-internal access to Value: views (copies that do not own their node,
// for handing data to functions without touching reference counts) and field
// lookup with a precomputed hash. Not for use outside the template engine.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/template/value.hpp"

namespace pellomar::platform::tmpl {

struct ValueAccess {
  // A bitwise copy of `v` that does not own its node. It is valid only while
  // `v` (or whatever keeps v's node alive) is; copying a view gives an owning
  // Value, so whatever a function keeps is safe.
  static Value view(const Value& v) noexcept;
  static bool is_view(const Value& v) { return v.aux_ == Value::kView; }
  // Map entry or record field; `is_record` tells which kind was searched.
  static const Value* find(const Value& v, std::string_view key, uint32_t hash, bool& is_record);
  static const Value* find_field(const Value& v, std::string_view name, uint32_t hash);
  static const Value& nil();
};

}  // namespace pellomar::platform::tmpl
