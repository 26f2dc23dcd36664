// The escaping functions that the contextual escaper attaches to each action
// (engine-internal; the public surface is template.hpp).
//
// The escaper decides, once at parse time, a short chain of these for every
// action from the HTML context the action stands in; execution runs the
// chain over the action's value. The first step sees the Value (its kind
// decides whether trusted content passes); later steps see the text the
// previous step produced, as plain text.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/template/value.hpp"

namespace pellomar::platform::tmpl {

enum class Esc : uint8_t {
  HTML,         // HTML text; trusted HTML passes
  RCDATA,       // textarea/title content; everything escaped as text
  Attr,         // quoted attribute value; everything escaped as text
  AttrNospace,  // unquoted attribute value; blanks, quotes, = and ` escaped too
  AttrName,     // attribute name position; HTMLAttr passes, else a plain name or ZgotmplZ
  URLFilter,    // URL start: refuses schemes other than http, https, mailto; URL passes
  URLNorm,      // URL outside the query: percent-encodes what a URL may not hold
  URLQuery,     // URL query or fragment: percent-encodes every reserved byte
  Srcset,       // srcset attribute: one filtered, normalised URL
  JSVal,        // JavaScript value position: JSON-like literal; JS passes
  JSStr,        // inside a JavaScript string literal; JSStr passes normalised
  JSRegexp,     // inside a JavaScript regular expression literal
  CSSValue,     // CSS value position: safe values only, else ZgotmplZ; CSS passes
  CSSStr,       // inside a CSS string or url(); every special byte as a CSS escape
  Elide,        // inside a comment: nothing is written
};

std::string_view esc_name(Esc e);

// Runs step `e` over `v`, appending to `out`.
void escape_value(Esc e, const Value& v, std::string& out);
// Runs step `e` over text `s` of kind `kind`, appending to `out`.
void escape_text(Esc e, std::string_view s, Value::Kind kind, std::string& out);

// Free-standing forms used by the built-in functions html, js and urlquery.
void html_escape(std::string& out, std::string_view s);
void js_string_escape(std::string& out, std::string_view s);
void url_query_escape(std::string& out, std::string_view s);

// The value of an attribute, as written in the page, with character
// references (&amp; &#34; &#x27; …) decoded.
std::string html_unescape(std::string_view s);

inline constexpr std::string_view kFailsafe = "ZgotmplZ";

}  // namespace pellomar::platform::tmpl
