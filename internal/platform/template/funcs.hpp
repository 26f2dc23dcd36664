// Functions that templates call: the FuncMap a template set is parsed with,
// and helpers for writing such functions.
//
//   FuncMap funcs;
//   funcs.add("inc", [](std::span<const Value> args) -> Result<Value> {
//     PLM_TRY(want_args(args, 1));
//     PLM_ASSIGN_OR_RETURN(int64_t n, int_arg(args, 0));
//     return Value(n + 1);
//   });
//
// A function receives its arguments as written in the template (a piped value
// comes last) and returns a Value or an Error; an error aborts the execution
// of the page, with the function's name and the template's line in front of
// the message. Trusted markup is returned as Value::html(...), a trusted URL
// as Value::url(...).
//
// Functions are called concurrently from every thread that executes the set,
// so they must be safe for that (pure functions are). The argument values are
// valid for the duration of the call; a copy (Value v = args[0]) may be kept.
//
// Built in, always present: and, or (short-circuit, returning the deciding
// value), not, eq (true when the first argument equals any later one), ne,
// lt, le, gt, ge, len, index, slice, print, printf, println, html, js,
// urlquery. A function of the map with a built-in's name replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::platform::tmpl {

using Function = std::function<Result<Value>(std::span<const Value> args)>;

class FuncMap {
 public:
  FuncMap() = default;
  FuncMap(std::initializer_list<std::pair<const std::string, Function>> init) : funcs_(init) {}

  // Adds or replaces `name`.
  FuncMap& add(std::string name, Function fn) {
    funcs_[std::move(name)] = std::move(fn);
    return *this;
  }
  const Function* find(std::string_view name) const {
    auto it = funcs_.find(name);
    return it == funcs_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Function, std::less<>>& all() const { return funcs_; }

 private:
  std::map<std::string, Function, std::less<>> funcs_;
};

// "wrong number of args: want 2, got 3".
Status want_args(std::span<const Value> args, size_t n);
// Argument `i` (0-based) of the wanted type, else "argument 2: want int, got string".
// int_arg accepts a Uint that fits, uint_arg a non-negative Int, float_arg any
// number, string_arg any string kind.
Result<int64_t> int_arg(std::span<const Value> args, size_t i);
Result<uint64_t> uint_arg(std::span<const Value> args, size_t i);
Result<double> float_arg(std::span<const Value> args, size_t i);
Result<std::string_view> string_arg(std::span<const Value> args, size_t i);
Result<TimePoint> time_arg(std::span<const Value> args, size_t i);

// printf over Values with the system's formatter (base::strf's verbs: %s %d
// %v %q %t %x %f %e %g %%, flags, width, precision). Bools, numbers and
// strings are formatted as themselves, every other value by its text. The
// format comes from a template or a translation table and is never given to
// C's printf, so a wrong one cannot crash.
std::string sprintf_values(std::string_view format, std::span<const Value> args);

}  // namespace pellomar::platform::tmpl
