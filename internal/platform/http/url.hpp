// URL pieces the HTTP layer and its handlers share: query values, the
// escaping rules of query components and path segments, and the clean form
// of a path.
//
// Escaping follows the classic rules that browsers and peers expect:
// query_escape writes a blank as "+" and escapes every reserved byte;
// path_escape keeps the sub-delimiters a path segment may carry and escapes
// "/", ";", ",", "?"; escape_path escapes a whole path, keeping its "/".
// Unescaping fails on a malformed escape instead of guessing.
//
// Values is a plain value type (not safe for concurrent modification).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::http {

inline constexpr Sentinel ErrInvalidEscape{"invalid URL escape"};

std::string query_escape(std::string_view s);
Result<std::string> query_unescape(std::string_view s);
std::string path_escape(std::string_view segment);
Result<std::string> path_unescape(std::string_view s);
std::string escape_path(std::string_view path);

// Multi-valued parameters of a query or a form, keyed by name (sorted).
class Values {
 public:
  // The first value of `name`; empty when absent.
  std::string_view get(std::string_view name) const;
  const std::vector<std::string>& all(std::string_view name) const;
  bool has(std::string_view name) const;

  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return values_; }

  // "a=1&a=2&b=x+y": keys sorted, values in insertion order, each
  // query-escaped.
  std::string encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses "a=1&b=2". Pairs that do not decode (a bad escape, a ";") are
// skipped; `first_error`, when given, receives the first such failure.
Values parse_query(std::string_view raw, std::optional<Error>* first_error = nullptr);

// The clean form of an URL path: one leading "/", no empty, "." or ".."
// segments, a trailing "/" kept when the input had one. "" becomes "/".
std::string clean_path(std::string_view path);

}  // namespace pellomar::platform::http
