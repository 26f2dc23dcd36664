// The request-target of a request line, taken apart into what a handler
// sees: the host it names (absolute form only), the escaped and decoded
// path and the query.
//
// Three forms are accepted: origin form ("/path?query"), absolute form
// ("http://host/path?query", whose authority replaces the Host header) and
// "*", which only OPTIONS may use and which stands for "/". A fragment
// ("#...") ends the target and is dropped; clients should never send one.
// Bytes that no request line can carry (controls, blank, DEL) and malformed
// escapes in the path are errors; bytes from 0x80 up pass unchanged, as
// some clients send UTF-8 unescaped.
//
// A pure function of its input, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::http {

struct RequestTarget {
  bool asterisk = false;
  std::optional<std::string> host;  // the authority of an absolute-form target
  std::string raw_path;             // as sent
  std::string path;                 // unescaped
  std::string raw_query;            // without the "?"
};

// Fails with a text that says what is wrong; the server answers 400.
Result<RequestTarget> parse_request_target(std::string_view method, std::string_view target);

}  // namespace pellomar::platform::http
