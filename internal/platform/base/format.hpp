// printf-style formatting with the verbs the system's messages are written in:
//
//   %s   text (an Error gives its message)      %d  integer
//   %v   the value's natural text (a Duration "1h0m0s", a bool "true")
//   %q   a double-quoted string with backslash escapes
//   %w   the text of a wrapped Error; errorf keeps it matchable by is()
//   %t   bool    %x/%X  hex    %f %e %g  floats (precision as in C)   %%
//
// Flags '-', '+', ' ', '0', width and precision work as in C. A missing
// argument prints "%!v(MISSING)", a surplus one is appended as
// "%!(EXTRA ...)", so a wrong format never crashes and never reads memory it
// was not given. The format string is interpreted here, never by C's printf,
// so a format that comes from a table or a file is safe.
//
// The formatter lives in base (not text) because errors and log lines need it
// and sit below everything else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::base {

class FormatArg {
 public:
  enum class Kind { Bool, Int, Uint, Float, String, Duration, Error, Pointer };

  FormatArg(bool v) : kind_(Kind::Bool), b_(v) {}  // NOLINT
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}                       // NOLINT
  FormatArg(double v) : kind_(Kind::Float), f_(v) {}                                      // NOLINT
  FormatArg(float v) : kind_(Kind::Float), f_(v) {}                                       // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::String), s_(v) {}                           // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::String), s_(v) {}                         // NOLINT
  FormatArg(const char* v) : kind_(Kind::String), s_(v ? v : "<nil>") {}                  // NOLINT
  FormatArg(Duration v) : kind_(Kind::Duration), i_(v.count()) {}                         // NOLINT
  FormatArg(const Error& v) : kind_(Kind::Error), err_(&v) {}                             // NOLINT
  FormatArg(const void* v) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(v)) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  std::string_view as_string() const { return s_; }
  const Error* as_error() const { return err_; }

 private:
  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
};

// Formats `args` by `format`. When `wrapped` is given, it receives the first
// Error consumed by a %w verb.
std::string vformat(std::string_view format, std::span<const FormatArg> args, const Error** wrapped = nullptr);

template <class... A>
std::string strf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vformat(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return vformat(format, list);
  }
}

// An Error with the formatted text; an Error passed to %w becomes its cause.
template <class... A>
Error errorf(std::string_view format, const A&... args) {
  const Error* wrapped = nullptr;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = vformat(format, {}, &wrapped);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    text = vformat(format, list, &wrapped);
  }
  if (wrapped != nullptr) return Error::wrap(std::move(text), *wrapped);
  return Error(std::move(text));
}

// Go's strconv.Quote: a double-quoted string with \n, \t, \", \\, \xNN for
// bytes that are not valid UTF-8 and \uNNNN for unprintable code points.
std::string quote(std::string_view s);

}  // namespace pellomar::platform::base

namespace pellomar {
using platform::base::errorf;
using platform::base::strf;
}  // namespace pellomar
