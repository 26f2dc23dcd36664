// template::Value: the dynamic data tree that page handlers hand to the
// template engine.
//
// A Value is nil, a bool, a signed or unsigned 64-bit integer, a double, a
// string, a time, a list, a map with string keys (iterated in byte order of
// its keys), a record (named fields in declared order), or one of the trusted
// string kinds (HTML, HTMLAttr, URL, JS, JSStr, CSS) that the escaper passes
// unchanged in their own context.
//
//   Value page = Value::record({
//       Field::embed(chrome),                 // fields promoted, like an embedded struct
//       {"Title", "System"},
//       {"Count", 42},
//       {"Items", Value::list({"a", "b"})},
//       {"Extra", Value::map({{"k", 1.5}})},
//       {"Ring", Value::html("<svg>…</svg>")},
//   });
//
// Values are 16 bytes. Strings of up to 14 bytes live inline; longer strings,
// lists, maps and records are immutable nodes shared between copies through an
// atomic reference count, so copying is cheap and copies may be read from any
// number of threads at once. Nothing is ever modified after construction.
//
// Value::external(text) refers to characters owned elsewhere without copying
// them (a translation table, a string literal): they must outlive every copy
// of the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/base/time.hpp"

namespace pellomar::platform::tmpl {

struct Field;
struct MapEntry;

class alignas(8) Value {
 public:
  enum class Kind : uint8_t {
    Nil,
    Bool,
    Int,
    Uint,
    Float,
    String,
    HTML,      // trusted markup, inserted unescaped in HTML text
    HTMLAttr,  // trusted attribute list (name="value" …), in attribute name position
    URL,       // trusted URL, not filtered in URL attributes (a data: URI of a QR code)
    JS,        // trusted JavaScript expression
    JSStr,     // trusted text for inside a JavaScript string literal
    CSS,       // trusted CSS
    Time,
    List,
    Map,
    Record,
  };

  Value() noexcept { clear_bits(); }
  Value(std::nullptr_t) noexcept { clear_bits(); }  // NOLINT
  Value(bool b) noexcept {                          // NOLINT
    clear_bits();
    kind_ = Kind::Bool;
    set_word(b ? 1 : 0);
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, char8_t>,
                                      int> = 0>
  Value(T v) noexcept {  // NOLINT
    clear_bits();
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      set_word(static_cast<uint64_t>(static_cast<int64_t>(v)));
    } else {
      kind_ = Kind::Uint;
      set_word(static_cast<uint64_t>(v));
    }
  }
  Value(char) = delete;      // a char is not a one-letter string here; say which you mean
  Value(double v) noexcept;  // NOLINT
  Value(float v) noexcept : Value(static_cast<double>(v)) {}     // NOLINT
  Value(const char* s) : Value(std::string_view(s ? s : "")) {}  // NOLINT
  Value(std::string_view s) : Value(Kind::String, s) {}          // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}    // NOLINT
  Value(TimePoint t) noexcept;                                   // NOLINT

  // A string of one of the string kinds (String, HTML, …, CSS).
  Value(Kind string_kind, std::string_view s);

  static Value html(std::string_view s) { return Value(Kind::HTML, s); }
  static Value html_attr(std::string_view s) { return Value(Kind::HTMLAttr, s); }
  static Value url(std::string_view s) { return Value(Kind::URL, s); }
  static Value js(std::string_view s) { return Value(Kind::JS, s); }
  static Value js_str(std::string_view s) { return Value(Kind::JSStr, s); }
  static Value css(std::string_view s) { return Value(Kind::CSS, s); }
  // A string whose characters stay where they are (see the header comment).
  static Value external(std::string_view s, Kind string_kind = Kind::String);

  static Value list(std::initializer_list<Value> items);
  static Value list(std::vector<Value> items);
  // Keys are sorted; of duplicate keys the last one wins.
  static Value map(std::initializer_list<MapEntry> entries);
  static Value map(std::vector<MapEntry> entries);
  static Value record(std::initializer_list<Field> fields);
  static Value record(std::vector<Field> fields);

  Value(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    if (o.has_node()) take_ref();
  }
  Value(Value&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    o.clear_bits();
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      Value tmp(o);  // take the new reference before dropping the old one
      release();
      std::memcpy(static_cast<void*>(this), &tmp, sizeof(Value));
      tmp.clear_bits();
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      release();
      std::memcpy(static_cast<void*>(this), &tmp, sizeof(Value));
      tmp.clear_bits();
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::Nil; }
  bool is_string() const { return kind_ >= Kind::String && kind_ <= Kind::CSS; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float; }

  // Accessors; each is meaningful only for its kind (others give 0 / "" / empty).
  bool as_bool() const { return kind_ == Kind::Bool && word() != 0; }
  int64_t as_int() const;              // Int, or a Uint that fits
  uint64_t as_uint() const;            // Uint, or a non-negative Int
  double as_float() const;             // Float, Int, Uint
  std::string_view as_string() const;  // any string kind
  TimePoint as_time() const;
  std::span<const Value> items() const;       // List
  std::span<const MapEntry> entries() const;  // Map, sorted by key
  std::span<const Field> fields() const;      // Record, declared order
  size_t size() const;                        // bytes of a string, items of a list, entries of a map

  // Map entry or record field (promoted fields of embedded records included);
  // nullptr when absent or when this is neither a map nor a record.
  const Value* find(std::string_view key) const;

  // Truth as templates test it: false, 0, nil, "", empty list or map and the
  // zero time are false; every record is true.
  bool truthy() const;

  // Deep equality for tests and for eq on scalars; numbers compare by value.
  bool operator==(const Value& o) const;

  // The natural text of the value: ints exact, floats shortest round-trip
  // ("33.3", "1e+06"), times RFC 3339, lists "[a b]", maps "map[k:v]",
  // records "{v1 v2}", nil "<nil>".
  void append_text(std::string& out) const;
  std::string text() const {
    std::string s;
    append_text(s);
    return s;
  }

  static std::string_view kind_name(Kind k);
  std::string_view kind_name() const { return kind_name(kind_); }

 private:
  friend struct ValueAccess;
  struct Node;
  struct StrNode;
  struct ListNode;
  struct MapNode;
  struct RecordNode;

  static constexpr size_t kInlineMax = 14;
  // aux_ values beyond an inline string's length:
  static constexpr uint8_t kHeap = 0x80;      // owns one reference to node()
  static constexpr uint8_t kView = 0x81;      // refers to node() without owning it
  static constexpr uint8_t kExternal = 0x82;  // chars owned elsewhere

  void clear_bits() noexcept {
    kind_ = Kind::Nil;
    aux_ = 0;
    std::memset(buf_, 0, sizeof buf_);
  }
  uint64_t word() const noexcept {
    uint64_t w;
    std::memcpy(&w, buf_ + 6, sizeof w);
    return w;
  }
  void set_word(uint64_t w) noexcept { std::memcpy(buf_ + 6, &w, sizeof w); }
  bool has_node() const noexcept { return aux_ == kHeap || aux_ == kView; }
  Node* node() const noexcept {
    Node* n;
    std::memcpy(&n, buf_ + 6, sizeof n);
    return n;
  }
  void set_node(Node* n) noexcept { std::memcpy(buf_ + 6, &n, sizeof n); }
  void release() noexcept {
    if (aux_ == kHeap) release_slow();
  }
  void release_slow() noexcept;
  void take_ref() noexcept;  // for a copy of a node: one more reference, and owning it
  static Value from_node(Kind k, Node* n) noexcept;

  Kind kind_;
  uint8_t aux_;
  char buf_[14];  // inline chars, or 6 spare bytes then an 8-byte word at buf_+6
};

static_assert(sizeof(Value) == 16);

// A record field. Field::embed(record) promotes the fields of `record` into
// the enclosing record (looked up after the record's own fields), the way a
// page's data embeds the shared page chrome.
struct Field {
  Field(std::string_view n, Value v) : name(n), value(std::move(v)) {}
  static Field embed(Value record) {
    Field f(std::string_view(), std::move(record));
    f.embedded = true;
    return f;
  }

  std::string name;
  Value value;
  bool embedded = false;
  uint32_t hash = 0;  // set by Value::record
};

struct MapEntry {
  MapEntry(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  Value key;  // a String
  Value value;
};

// The hash that records keep for each field name; the parser computes it once
// for each field reference.
uint32_t field_hash(std::string_view name);

// Appends the shortest text that reads back as `v`, in %v style ("87.5",
// "1e+06", "1e-05"); NaN and infinities as "NaN", "+Inf", "-Inf".
void append_float(std::string& out, double v);

}  // namespace pellomar::platform::tmpl
