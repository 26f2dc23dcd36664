// The HTML context model of the escaper (engine-internal).
//
// A Context says where in a page a byte stands: in HTML text, inside a tag,
// in an attribute value (and which kind of attribute, and how it is quoted),
// inside a script (in a string, a regular expression, a comment, or where a
// value may stand), inside a style sheet, in a textarea or title, in an HTML
// comment. transition() moves a Context over the literal text of a template;
// the escaper calls it for each text node, picks the escaping for each
// action from the Context the action stands in (escapers_for), and joins the
// contexts at the ends of branches (join).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/template/escapers.hpp"

namespace pellomar::platform::tmpl {

enum class State : uint8_t {
  Text,
  TagOpen,      // right after "<" or "</": nothing may follow but a tag name
  TagName,      // a tag name ran up to the end of a text node
  Tag,          // inside a tag, before an attribute name
  AttrName,     // an attribute name ran up to the end of a text node
  AfterName,    // after an attribute name, before "=" or the next attribute
  BeforeValue,  // after "=", before the value
  HTMLCmt,      // inside <!-- -->
  RCDATA,       // textarea or title content
  Attr,         // a plain attribute value
  URL,          // a URL attribute value
  Srcset,       // a srcset attribute value
  JS,
  JSDqStr,
  JSSqStr,
  JSBqStr,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Dead,  // after {{break}} or {{continue}}: joins with anything
};

enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class URLPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JSCtx : uint8_t { Regexp, DivOp, Unknown };
enum class AttrType : uint8_t { None, Script, Style, URL, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  URLPart url_part = URLPart::None;
  JSCtx js_ctx = JSCtx::Regexp;
  AttrType attr = AttrType::None;
  Element element = Element::None;

  bool operator==(const Context&) const = default;
  bool operator<(const Context& o) const { return key() < o.key(); }
  uint64_t key() const {
    return (uint64_t(state) << 40) | (uint64_t(delim) << 32) | (uint64_t(url_part) << 24) | (uint64_t(js_ctx) << 16) |
           (uint64_t(attr) << 8) | uint64_t(element);
  }
  // "URL attribute value (double-quoted), before the query" and the like.
  std::string describe() const;
};

// The kind of value an attribute of this (lower-case) name holds.
AttrType attr_type(std::string_view lower_name);

// Moves `c` over literal template text `s`, appending to `out` what the page
// receives (HTML comments are left out). An error says what is wrong; `*at`
// receives the byte offset in `s` it refers to.
Status transition(Context& c, std::string_view s, std::string& out, size_t* at);

// The context a branch may start in when the enclosing text left `c`
// (a tag or attribute name that ended with the text counts as complete;
// "=" followed by a branch starts an unquoted value). Fails where nothing
// but more literal text can follow ("<" before {{if}}).
Result<Context> enter_branch(const Context& c);

// The context in which two branches continue; fails when they end in
// contexts that no single escaping fits.
Result<Context> join(const Context& a, const Context& b);

struct EscChain {
  std::array<Esc, 4> steps{};
  uint8_t n = 0;
  void push(Esc e) { steps[n++] = e; }
};

// The escaping for an action in `c`, and the context after it; fails where
// no value may stand (inside a tag or attribute name, a JavaScript template
// literal, an ambiguous part of a URL).
Status escapers_for(const Context& c, EscChain& chain, Context& after);

}  // namespace pellomar::platform::tmpl
