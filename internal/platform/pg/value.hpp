// Values bound to statement parameters.
//
// Every value reaches the server as a bound parameter, never as SQL text.
// Scalars travel in text format without a declared type, so the server takes
// the type from the statement ("WHERE id = $1" makes $1 the column's type);
// where the statement leaves it open ("SELECT $1") it is text, and the SQL
// casts ("$1::bigint"). Byte strings travel in binary format as bytea, and
// UUIDs as uuid, so "WHERE id = $1" and "SELECT $1" both see a uuid.
//
//   std::string, std::string_view, const char*   text (no NUL bytes)
//   integers (not char, not bool)                decimal text
//   bool                                         "true" / "false"
//   double, float                                shortest exact text; NaN and
//                                                infinities by their SQL names
//   TimePoint                                    RFC 3339 in UTC with
//                                                nanoseconds ("...T...Z")
//   Bytes, BytesView                             bytea, binary
//   id::UUID                                     uuid, binary
//   std::optional<T>, std::nullopt, nullptr      NULL when empty
//
// A Param may point into the value it was made from; it is meant to live
// only for the call that binds it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::platform::pg {

// A bytea value (the bytes themselves, any values).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A bytea parameter over bytes held elsewhere.
struct BytesView {
  std::string_view data;
};

class Param {
 public:
  static Param null() { return Param(); }
  // Text that outlives the call; `terminated` says a NUL follows it.
  static Param text_view(std::string_view v, bool terminated) {
    Param p;
    p.null_ = false;
    p.view_ = v;
    p.terminated_ = terminated;
    return p;
  }
  static Param text(std::string v) {
    Param p;
    p.null_ = false;
    p.owned_ = std::move(v);
    p.owns_ = true;
    p.terminated_ = true;
    return p;
  }
  static Param bytea(std::string_view v) {
    Param p = text_view(v, false);
    p.binary_ = true;
    p.type_oid_ = kByteaOid;
    return p;
  }
  static Param uuid(const id::UUID& v) {
    const auto& b = v.bytes();
    Param p = text(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
    p.binary_ = true;
    p.type_oid_ = kUuidOid;
    return p;
  }

  bool is_null() const { return null_; }
  bool is_binary() const { return binary_; }
  // The type the parameter is declared as; 0 lets the server infer it.
  unsigned type_oid() const { return type_oid_; }
  // True when a NUL byte follows value() in memory.
  bool is_terminated() const { return terminated_; }
  std::string_view value() const { return owns_ ? std::string_view(owned_) : view_; }

 private:
  static constexpr unsigned kByteaOid = 17, kUuidOid = 2950;
  Param() = default;
  std::string owned_;
  std::string_view view_;
  bool null_ = true;
  bool owns_ = false;
  bool binary_ = false;
  bool terminated_ = false;
  unsigned type_oid_ = 0;
};

// RFC 3339 text of t in UTC with up to nine fraction digits.
std::string format_timestamp(TimePoint t);
// Parses the server's timestamp output (ISO DateStyle: "2024-05-01
// 12:00:00.5+02", offsets with minutes or seconds, " BC", or RFC 3339 with
// "T" and "Z"); a value without an offset is taken as UTC.
bool parse_timestamp(std::string_view text, TimePoint& out, std::string* why = nullptr);

std::string format_double(double v);

inline Param to_param(const Param& p) { return p; }
inline Param to_param(std::nullptr_t) { return Param::null(); }
inline Param to_param(std::nullopt_t) { return Param::null(); }
inline Param to_param(const std::string& v) { return Param::text_view(v, true); }
inline Param to_param(std::string_view v) { return Param::text_view(v, false); }
inline Param to_param(const char* v) { return v == nullptr ? Param::null() : Param::text_view(v, true); }
inline Param to_param(bool v) { return Param::text(v ? "true" : "false"); }
inline Param to_param(double v) { return Param::text(format_double(v)); }
inline Param to_param(float v) { return Param::text(format_double(static_cast<double>(v))); }
inline Param to_param(TimePoint v) { return Param::text(format_timestamp(v)); }
inline Param to_param(const Bytes& v) { return Param::bytea(v.data); }
inline Param to_param(BytesView v) { return Param::bytea(v.data); }
inline Param to_param(const id::UUID& v) { return Param::uuid(v); }

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)&&(!std::same_as<T, signed char>)&&(
    !std::same_as<
        T, unsigned char>)&&(!std::same_as<T,
                                           char8_t>)&&(!std::same_as<T,
                                                                     char16_t>)&&(!std::
                                                                                      same_as<
                                                                                          T,
                                                                                          char32_t>)&&(!std::
                                                                                                           same_as<
                                                                                                               T,
                                                                                                               wchar_t>)
    Param to_param(T v) {
  return Param::text(std::to_string(v));
}

template <class T>
Param to_param(const std::optional<T>& v) {
  return v.has_value() ? to_param(*v) : Param::null();
}

}  // namespace pellomar::platform::pg
