// json::Writer: the one way the system writes JSON, so escaping, key order
// and number text are the same in every answer.
//
//   json::Writer w;
//   w.begin_object();
//   w.field("status", "ok");
//   w.key("items"); w.begin_array(); w.int64(3); w.end_array();
//   w.end_object();
//   std::string body = w.take();   // {"status":"ok","items":[3]}
//
// Output is compact (no spaces). Object fields come out in the order they
// are written, so records keep their declared field order; for maps with
// sorted keys see value.hpp. Strings are escaped as the system's answers have
// always been: \" \\ \n \r \t, other control characters as \u00XX, "<" ">"
// "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each
// byte that is not valid UTF-8 as \ufffd. Integers are exact; floats use the
// shortest text that reads back as the same double (87.5, 80, 1e+21, 1e-7).
//
// Misuse (a value without a key inside an object, a stray end_*, two
// top-level values) and values JSON cannot hold (NaN, infinities) are
// recorded: the first error is kept, every later call does nothing, and
// status()/finish() report it. take() then gives "" so that a broken
// document is never sent. A Writer is not safe for concurrent use.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::json {

inline constexpr Sentinel ErrUnsupportedValue{"json: unsupported value"};
inline constexpr Sentinel ErrMisuse{"json: writer misuse"};

class Writer {
 public:
  Writer() = default;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view v);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void float64(double v);
  void boolean(bool v);
  void null();
  // Inserts text that is already one valid JSON value, as it stands.
  void raw(std::string_view json_text);

  // key(k) followed by the value.
  void field(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, const char* v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, const std::string& v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
  void field(std::string_view k, double v) {
    key(k);
    float64(v);
  }
  void field(std::string_view k, std::nullptr_t) {
    key(k);
    null();
  }
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) void field(std::string_view k, T v) {
    key(k);
    int64(static_cast<int64_t>(v));
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) void field(std::string_view k, T v) {
    key(k);
    uint64(static_cast<uint64_t>(v));
  }

  // The first error recorded (an unfinished document is not an error here).
  Status status() const;
  // The document, or the first error (also when it is unfinished).
  Result<std::string> finish();
  // The document, or "" after an error or when it is unfinished.
  std::string take();

  // Streaming: hands what has been written so far to `sink` and clears the
  // buffer; the writer's state (open objects and arrays) is kept.
  Status flush_to(io::Writer& sink);
  size_t buffered() const { return out_.size(); }

  void fail(Error err);
  bool failed() const { return err_.has_value(); }
  size_t depth() const { return stack_.size(); }

 private:
  struct Level {
    bool object;
    bool first = true;
  };
  bool before_value();
  void after_value();

  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool done_ = false;  // a whole top-level value has been written
  std::optional<Error> err_;
};

// The escaped and quoted form of `s`, as Writer::string writes it.
std::string encode_string(std::string_view s);
void append_string(std::string& out, std::string_view s);
// The number text of `v`, as Writer::float64 writes it; NaN and the
// infinities fail with ErrUnsupportedValue.
Result<std::string> format_float(double v);

}  // namespace pellomar::platform::json
