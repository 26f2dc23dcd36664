// Headers: the fields of an HTTP request or answer, an ordered multimap whose
// names compare without regard to case.
//
// Names added through set()/add() are stored in canonical form
// ("content-type" becomes "Content-Type"), so an answer reads the same
// whichever spelling a handler used; fields parsed from a request keep the
// spelling the peer sent. Lookups are linear, which beats hashing for the
// twenty-odd fields a message carries. A Headers value is not safe for
// concurrent modification.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellomar::platform::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; empty when the field is absent.
  std::string_view get(std::string_view name) const;
  // Every value of `name`, in the order received or added.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // Appends a field exactly as spelled (used for parsed messages).
  void add_raw(std::string_view name, std::string_view value);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view b);

// "content-type" -> "Content-Type"; names holding bytes outside the token
// alphabet are returned unchanged.
std::string canonical_header_key(std::string_view name);

// True when `name` is a valid field name (RFC 9110 token).
bool valid_header_name(std::string_view name);

// `s` without the optional white space (blanks and tabs) around it, as
// field values and their list items are read; line breaks are not OWS.
std::string_view trim_ows(std::string_view s);

// True when `s` is a comma-separated list holding `token` (case-insensitive),
// as in "Connection: keep-alive, Upgrade".
bool header_has_token(std::string_view s, std::string_view token);

}  // namespace pellomar::platform::http
