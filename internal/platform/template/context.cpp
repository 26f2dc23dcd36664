/*
 * Tracks where template text stands in an HTML page, down to the script, style or URL inside it,
 * and picks the escapers for a value written there. transition advances a Context over literal
 * text and copies that text out without HTML comments; for attribute values and special element
 * content it passes slices to inner, which runs the script, style or URL tracker. enter_branch and
 * join settle the context before and after control flow, and escapers_for gives the chain for an
 * action and the context behind it. All state lives in the Context, so text and actions must be
 * fed in page order.
 */
#include "internal/platform/template/context.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::tmpl {

namespace {

// These are the blanks of HTML; a vertical tab is not one of them, which is why js_space adds it.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only `s`, so `word` must already be lower case. `at` must not exceed s.size(), because the
// subtraction is unsigned and would wrap.
bool starts_with_ci(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

// Expects a lower-case name. Elements not listed here have content that is read as ordinary
// markup.
Element element_for(std::string_view name) {
  if (name == "script") return Element::Script;
  if (name == "style") return Element::Style;
  if (name == "textarea") return Element::Textarea;
  if (name == "title") return Element::Title;
  return Element::None;
}

std::string_view element_name(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::None:
      return "";
  }
  return "";
}

// The context of the content of an element whose start tag just closed.
Context content_context(Element e) {
  // Starting from a fresh Context drops the attribute and delimiter of the tag, so only the
  // element is carried into the content.
  Context c;
  c.element = e;
  switch (e) {
    case Element::Script:
      c.state = State::JS;
      break;
    case Element::Style:
      c.state = State::CSS;
      break;
    case Element::Textarea:
    case Element::Title:
      c.state = State::RCDATA;
      break;
    case Element::None:
      c.element = Element::None;
      break;
  }
  return c;
}

// The context at the start of an attribute value.
Context value_context(const Context& c, Delim d) {
  // Copies the tag's context so that attr and element survive: describe reports them, and
  // transition needs the element again after the value. The URL and script positions restart,
  // since each value is parsed from its own beginning.
  Context v = c;
  v.delim = d;
  v.url_part = URLPart::None;
  v.js_ctx = JSCtx::Regexp;
  switch (c.attr) {
    case AttrType::None:
      v.state = State::Attr;
      break;
    case AttrType::Script:
      v.state = State::JS;
      break;
    case AttrType::Style:
      v.state = State::CSS;
      break;
    case AttrType::URL:
      v.state = State::URL;
      break;
    case AttrType::Srcset:
      v.state = State::Srcset;
      break;
  }
  return v;
}

bool js_space(char c) { return is_html_space(c) || c == '\v'; }
// Bytes from 0x80 up count as identifier parts, so a word with UTF-8 letters is not cut in the
// middle. The cast is needed where char is signed.
bool js_ident_part(char c) {
  return is_letter(c) || is_ascii_digit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a "/" after `s` starts a regular expression or divides, judged by
// the last token of `s` (or `prev` when `s` holds only blanks).
JSCtx next_js_ctx(std::string_view s, JSCtx prev) {
  size_t n = s.size();
  while (n > 0 && js_space(s[n - 1])) --n;
  if (n == 0) return prev;
  const char c = s[n - 1];
  switch (c) {
    case '+':
    case '-': {
      // "x++ / 2" divides, "x + /re/" does not; "---" reads as "-- -".
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) ? JSCtx::Regexp : JSCtx::DivOp;
    }
    case '.':
      // "1." is a number, so a slash after it divides; a dot after anything but a digit is
      // followed by Regexp.
      return (n >= 2 && is_ascii_digit(s[n - 2])) ? JSCtx::DivOp : JSCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JSCtx::Regexp;
    // Also takes ")" and "]": no identifier bytes precede the end, `word` is empty, and the answer
    // is DivOp, as in "(a + b) / 2".
    default: {
      size_t j = n;
      while (j > 0 && js_ident_part(s[j - 1])) --j;
      const std::string_view word = s.substr(j, n - j);
      static constexpr std::string_view kRegexpPreceders[] = {"break", "case",    "continue", "delete",     "do",
                                                              "else",  "finally", "in",       "instanceof", "return",
                                                              "throw", "try",     "typeof",   "void"};
      // Compares the whole last word: after "return" a slash starts a regular expression, after
      // "returned" it divides.
      for (std::string_view k : kRegexpPreceders) {
        if (word == k) return JSCtx::Regexp;
      }
      return JSCtx::DivOp;
    }
  }
}

// The end of a quoted JavaScript or CSS string or regular expression that
// started before `i`: the index of the closing byte, or std::string_view::npos.
size_t find_close(std::string_view s, size_t i, char quote, bool regexp) {
  // Inside a character class a slash does not close the expression: for "[/]/x" with `regexp` set
  // the result is 3, not 1. `quote` is ignored in that mode.
  bool in_class = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      // Skips the escaped byte together with its backslash. This may step past the end of `s`,
      // which ends the loop and yields npos.
      i += 2;
      continue;
    }
    if (regexp) {
      if (c == '[')
        in_class = true;
      else if (c == ']')
        in_class = false;
      else if (c == '/' && !in_class)
        return i;
    } else if (c == quote) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

// Advances `c` over script text, one token or run of plain code for each pass. When a string,
// comment or expression is still open at the end of `s`, the state stays as it is and the next
// text resumes there. `at` is written only on error, as `base` plus the position in `s`.
Status js_inner(Context& c, std::string_view s, size_t base, size_t* at) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::JS: {
        const size_t p = s.find_first_of("\"'`/", i);
        // The code before the special byte must be judged first, because the slash branches below
        // depend on it. In "a = /x/" the run "a = " gives Regexp; in "a / b" the run "a " gives
        // DivOp.
        c.js_ctx = next_js_ctx(s.substr(i, (p == std::string_view::npos ? s.size() : p) - i), c.js_ctx);
        if (p == std::string_view::npos) return Status();
        const char ch = s[p];
        i = p + 1;
        if (ch == '"') {
          c.state = State::JSDqStr;
        } else if (ch == '\'') {
          c.state = State::JSSqStr;
        } else if (ch == '`') {
          // A template literal is tracked as a string up to the closing backtick; escapers_for
          // refuses actions inside it.
          c.state = State::JSBqStr;
        } else if (p + 1 < s.size() && s[p + 1] == '/') {
          // Comment openers are tested before js_ctx is consulted, since "//" is a comment even
          // where a regular expression could start.
          c.state = State::JSLineCmt;
          i = p + 2;
        } else if (p + 1 < s.size() && s[p + 1] == '*') {
          c.state = State::JSBlockCmt;
          i = p + 2;
        } else if (c.js_ctx == JSCtx::Regexp) {
          c.state = State::JSRegexp;
        } else if (c.js_ctx == JSCtx::DivOp) {
          // After a division sign an operand is expected, so a further slash would start a regular
          // expression.
          c.js_ctx = JSCtx::Regexp;
        } else {
          *at = base + p;
          return Error("'/' could start a division or a regular expression");
        }
        break;
      }
      case State::JSDqStr:
      case State::JSSqStr:
      case State::JSBqStr:
      case State::JSRegexp: {
        const char q = c.state == State::JSDqStr ? '"' : c.state == State::JSSqStr ? '\'' : '`';
        const size_t e = find_close(s, i, q, c.state == State::JSRegexp);
        if (e == std::string_view::npos) return Status();
        c.state = State::JS;
        // A finished string or regular expression is a value, so a slash after it divides.
        c.js_ctx = JSCtx::DivOp;
        i = e + 1;
        break;
      }
      case State::JSBlockCmt: {
        const size_t e = s.find("*/", i);
        if (e == std::string_view::npos) return Status();
        c.state = State::JS;
        i = e + 2;
        break;
      }
      case State::JSLineCmt: {
        size_t e = s.find_first_of("\n\r", i);
        size_t len = 1;
        // JavaScript also ends a line at U+2028 and U+2029, which take three bytes in UTF-8. The
        // earliest terminator of all wins, and `len` steps over the whole of it.
        for (std::string_view sep : {std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x80\xA9")}) {
          const size_t u = s.find(sep, i);
          if (u != std::string_view::npos && (e == std::string_view::npos || u < e)) {
            e = u;
            len = 3;
          }
        }
        if (e == std::string_view::npos) return Status();
        c.state = State::JS;
        c.js_ctx = JSCtx::Regexp;
        i = e + len;
        break;
      }
      default:
        return Status();
    }
  }
  return Status();
}

// Moves the URL part forward: "/a" turns None into PreQuery, and "?q=" then turns that into
// QueryOrFrag. A "?" or "#" settles even an Unknown part, while leading blanks leave None in
// place.
void track_url(Context& c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url_part = URLPart::QueryOrFrag;
  } else if (c.url_part == URLPart::None && s.find_first_not_of(" \t\n\f\r") != std::string_view::npos) {
    c.url_part = URLPart::PreQuery;
  }
}

// The style counterpart of js_inner. It has no failing case; a construct left open keeps its state
// for the next text.
void css_inner(Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::CSS: {
        size_t j = i;
        for (; j < s.size(); ++j) {
          const char ch = s[j];
          if (ch == '"' || ch == '\'') {
            c.state = ch == '"' ? State::CSSDqStr : State::CSSSqStr;
            break;
          }
          if (ch == '/' && j + 1 < s.size() && (s[j + 1] == '*' || s[j + 1] == '/')) {
            c.state = s[j + 1] == '*' ? State::CSSBlockCmt : State::CSSLineCmt;
            ++j;
            break;
          }
          // Requires "url" as a whole word in any case, so "curl(" and "my-url(" stay plain CSS.
          // The test for j >= 3 must come first, since it keeps the index from wrapping.
          if (ch == '(' && j >= 3 && starts_with_ci(s, j - 3, "url") &&
              (j == 3 || !(js_ident_part(s[j - 4]) || s[j - 4] == '-'))) {
            size_t k = j + 1;
            while (k < s.size() && is_html_space(s[k])) ++k;
            c.url_part = URLPart::None;
            if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
              c.state = s[k] == '"' ? State::CSSDqURL : State::CSSSqURL;
              j = k;
            } else {
              c.state = State::CSSURL;
              // One before the first URL byte, because the increment after the loop adds one. In
              // "url( a" the parenthesis is at 3 and k is 5, so j becomes 4 and scanning resumes
              // at 5.
              j = k - 1;
            }
            break;
          }
        }
        // Steps past the byte that changed the state. When the loop ran to the end, i becomes
        // s.size() + 1 and the outer loop stops.
        i = j + 1;
        break;
      }
      case State::CSSDqStr:
      case State::CSSSqStr: {
        const size_t e = find_close(s, i, c.state == State::CSSDqStr ? '"' : '\'', false);
        if (e == std::string_view::npos) return;
        c.state = State::CSS;
        i = e + 1;
        break;
      }
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL: {
        size_t e;
        if (c.state == State::CSSURL) {
          e = s.find(')', i);
        } else {
          e = find_close(s, i, c.state == State::CSSDqURL ? '"' : '\'', false);
        }
        // Runs even when the URL is still open, so that an action which follows sees the part
        // reached so far.
        track_url(c, s.substr(i, (e == std::string_view::npos ? s.size() : e) - i));
        if (e == std::string_view::npos) return;
        c.state = State::CSS;
        // Cleared so that two branches that held different URLs compare equal again in join. For a
        // quoted URL the closing parenthesis is then read as plain CSS.
        c.url_part = URLPart::None;
        i = e + 1;
        break;
      }
      case State::CSSBlockCmt: {
        const size_t e = s.find("*/", i);
        if (e == std::string_view::npos) return;
        c.state = State::CSS;
        i = e + 2;
        break;
      }
      case State::CSSLineCmt: {
        const size_t e = s.find_first_of("\n\r\f", i);
        if (e == std::string_view::npos) return;
        c.state = State::CSS;
        i = e + 1;
        break;
      }
      default:
        return;
    }
  }
}

// This and in_css are range tests on the enum, so the script states and the style states must each
// stay contiguous in State, with these names as first and last.
bool in_js(State s) { return s >= State::JS && s <= State::JSLineCmt; }
bool in_css(State s) { return s >= State::CSS && s <= State::CSSLineCmt; }

// Runs the inner transitions (script, style, URL) over text `s` that sits
// inside an attribute value or an element's content.
Status inner(Context& c, std::string_view s, bool decode, size_t base, size_t* at) {
  if (s.empty()) return Status();
  // Must outlive the calls below, because `s` may be redirected into it.
  std::string decoded;
  // Browsers decode character references in attribute values before the script, style or URL is
  // parsed, so &quot; in an event handler opens a string. Offsets reported after decoding count in
  // the decoded text.
  if (decode && s.find('&') != std::string_view::npos) {
    decoded = html_unescape(s);
    s = decoded;
  }
  if (in_js(c.state)) return js_inner(c, s, base, at);
  if (in_css(c.state)) {
    css_inner(c, s);
  } else if (c.state == State::URL) {
    // The remaining states, such as a plain attribute value or RCDATA, have no inner structure and
    // keep the context unchanged.
    track_url(c, s);
  }
  return Status();
}

// The start of the end tag "</name" (any case) at or after `i`, or std::string_view::npos.
size_t find_end_tag(std::string_view s, size_t i, std::string_view name) {
  for (;;) {
    const size_t p = s.find("</", i);
    if (p == std::string_view::npos) return std::string_view::npos;
    const size_t after = p + 2 + name.size();
    // The name must be complete: "</scripty>" does not end a script. A name that ends exactly at
    // the end of `s` is accepted.
    if (starts_with_ci(s, p + 2, name) &&
        (after == s.size() || is_html_space(s[after]) || s[after] == '/' || s[after] == '>')) {
      return p;
    }
    i = p + 2;
  }
}

std::string_view state_name(State s) {
  switch (s) {
    case State::Text:
      return "text";
    case State::TagOpen:
      return "tag open";
    case State::TagName:
      return "tag name";
    case State::Tag:
      return "tag";
    case State::AttrName:
      return "attribute name";
    case State::AfterName:
      return "after attribute name";
    case State::BeforeValue:
      return "before attribute value";
    case State::HTMLCmt:
      return "HTML comment";
    case State::RCDATA:
      return "RCDATA";
    case State::Attr:
      return "attribute value";
    case State::URL:
      return "URL";
    case State::Srcset:
      return "srcset";
    case State::JS:
      return "script";
    case State::JSDqStr:
      return "script double-quoted string";
    case State::JSSqStr:
      return "script single-quoted string";
    case State::JSBqStr:
      return "script template literal";
    case State::JSRegexp:
      return "script regular expression";
    case State::JSBlockCmt:
      return "script block comment";
    case State::JSLineCmt:
      return "script line comment";
    case State::CSS:
      return "style";
    case State::CSSDqStr:
      return "style double-quoted string";
    case State::CSSSqStr:
      return "style single-quoted string";
    case State::CSSDqURL:
      return "style double-quoted url()";
    case State::CSSSqURL:
      return "style single-quoted url()";
    case State::CSSURL:
      return "style url()";
    case State::CSSBlockCmt:
      return "style block comment";
    case State::CSSLineCmt:
      return "style line comment";
    case State::Dead:
      return "unreachable";
  }
  return "?";
}

// Gives the context as if the unfinished name before it had ended, without consuming text.
// Repeated calls lead from TagName to Tag to AfterName and then change nothing, which join relies
// on.
Context nudge(const Context& c) {
  Context n = c;
  switch (c.state) {
    case State::TagName:
      n.state = State::Tag;
      break;
    case State::AttrName:
      n.state = State::AfterName;
      break;
    case State::Tag:
      n.state = State::AfterName;
      n.attr = AttrType::None;
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

// Expects a lower-case name. Exact names are tried before the looser guesses, and the order of the
// tests decides when several would match.
AttrType attr_type(std::string_view name) {
  if (name.substr(0, 5) == "data-") {
    // Custom data attributes get the same heuristics as plain names, so
    // data-href is a URL and data-onload a script.
    name.remove_prefix(5);
  } else if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    // Namespace declarations such as xmlns:svg hold a URL; other prefixes are dropped and the rest
    // is judged as a plain name.
    if (name.substr(0, colon) == "xmlns") return AttrType::URL;
    name.remove_prefix(colon + 1);  // xlink:href reads as href
  }
  static constexpr std::string_view kURLAttrs[] = {
      "action", "archive",  "background", "cite",   "classid", "codebase", "data",   "formaction", "href",
      "icon",   "longdesc", "manifest",   "poster", "profile", "src",      "usemap", "xmlns"};
  for (std::string_view a : kURLAttrs) {
    if (name == a) return AttrType::URL;
  }
  if (name == "style") return AttrType::Style;
  // Must come before the search for "src" below, which would otherwise class srcset as a single
  // URL.
  if (name == "srcset") return AttrType::Srcset;
  if (name.substr(0, 2) == "on") return AttrType::Script;
  // A guess for names not in the table: "data-imgurl" becomes "imgurl" and counts as a URL. Names
  // starting with "on" have already been taken as scripts.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return AttrType::URL;
  }
  return AttrType::None;
}

// Builds the wording for error messages, for example "script, double-quoted, event handler" inside
// an onclick value. The URL part and the ambiguous slash are included because two contexts may
// differ in nothing else.
std::string Context::describe() const {
  std::string s(state_name(state));
  if (delim != Delim::None) {
    s += delim == Delim::DoubleQuote   ? ", double-quoted"
         : delim == Delim::SingleQuote ? ", single-quoted"
                                       : ", unquoted";
  }
  if (state == State::URL || state == State::CSSURL || state == State::CSSDqURL || state == State::CSSSqURL) {
    s += url_part == URLPart::None          ? ", at the start"
         : url_part == URLPart::PreQuery    ? ", before the query"
         : url_part == URLPart::QueryOrFrag ? ", in the query"
                                            : ", in an unknown part";
  }
  if (state == State::JS && js_ctx == JSCtx::Unknown) s += ", '/' ambiguous";
  switch (attr) {
    case AttrType::Script:
      s += ", event handler";
      break;
    case AttrType::Style:
      s += ", style attribute";
      break;
    case AttrType::URL:
      s += ", URL attribute";
      break;
    case AttrType::Srcset:
      s += ", srcset attribute";
      break;
    case AttrType::None:
      break;
  }
  if (element != Element::None) {
    s += ", in <";
    s += element_name(element);
    s += ">";
  }
  return s;
}

// Advances `c` over one literal text and appends to `out` what the page receives. Each pass
// handles one state from `i`; some only change the state and let the next pass read the same byte.
// An error leaves its offset in `at`.
Status transition(Context& c, std::string_view s, std::string& out, size_t* at) {
  const size_t n = s.size();
  size_t i = 0;
  size_t emit = 0;  // s[emit, i) is still to be written
  while (i < n) {
    switch (c.state) {
      case State::Text: {
        const size_t p = s.find('<', i);
        if (p == std::string_view::npos) {
          i = n;
          break;
        }
        if (s.compare(p, 4, "<!--") == 0) {
          // Comments never reach the page: they could hide markup the
          // escaper did not see the way a browser does.
          out.append(s.data() + emit, p - emit);
          size_t end;
          // HTML treats "<!-->" and "<!--->" as complete, empty comments, so these are checked
          // before the search for "-->", which would run on into later markup. The position p + 4
          // is at most n, as compare requires.
          if (s.compare(p + 4, 1, ">") == 0) {
            end = p + 5;
          } else if (s.compare(p + 4, 2, "->") == 0) {
            end = p + 6;
          } else {
            const size_t q = s.find("-->", p + 4);
            end = q == std::string_view::npos ? std::string_view::npos : q + 3;
          }
          if (end == std::string_view::npos) {
            // The comment goes on in a later text. Moving `emit` to the end drops the rest of this
            // one.
            c.state = State::HTMLCmt;
            i = emit = n;
          } else {
            i = emit = end;
          }
          break;
        }
        size_t j = p + 1;
        const bool end_tag = j < n && s[j] == '/';
        if (end_tag) ++j;
        // The text stops right after "<" or "</", so it is not yet known whether a tag begins.
        // TagOpen makes a following text or action fail.
        if (j == n) {
          c.state = State::TagOpen;
          i = n;
          break;
        }
        if (!is_letter(s[j])) {
          i = j;  // a "<" that opens no tag is text
          break;
        }
        size_t k = j;
        while (k < n && !is_html_space(s[k]) && s[k] != '/' && s[k] != '>') ++k;
        c = Context{};
        // An end tag records no element, so the ">" of "</script>" leads back to ordinary text and
        // not into script content.
        c.element = end_tag ? Element::None : element_for(text::ascii_lower(s.substr(j, k - j)));
        c.state = k == n ? State::TagName : State::Tag;
        i = k;
        break;
      }
      case State::TagOpen:
        *at = i;
        return Error("a tag name must follow \"<\" in the same text");
      case State::TagName:
        // Consumes nothing: the name ended with the previous text, and the next pass reads this
        // byte as part of the tag.
        c.state = State::Tag;
        break;
      case State::AttrName:
        c.state = State::AfterName;
        break;
      case State::Tag: {
        while (i < n && (is_html_space(s[i]) || s[i] == '/')) ++i;
        if (i == n) break;
        if (s[i] == '>') {
          // The element remembered from the tag name decides how the content is read, such as
          // script, style or plain text.
          c = content_context(c.element);
          ++i;
          break;
        }
        size_t k = i + 1;  // a leading "=" belongs to the name, as browsers read it
        while (k < n && !is_html_space(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=') ++k;
        c.attr = attr_type(text::ascii_lower(s.substr(i, k - i)));
        // AttrName marks a name that touches the end of the text. An action there would extend the
        // name after it was classified, so escapers_for rejects it.
        c.state = k == n ? State::AttrName : State::AfterName;
        i = k;
        break;
      }
      case State::AfterName: {
        while (i < n && is_html_space(s[i])) ++i;
        if (i == n) break;
        if (s[i] == '=') {
          c.state = State::BeforeValue;
          ++i;
        } else {
          // No "=" follows, so the attribute has no value. The byte is left for the Tag case,
          // which reads it as a new name or the end of the tag.
          c.state = State::Tag;
          c.attr = AttrType::None;
        }
        break;
      }
      case State::BeforeValue: {
        while (i < n && is_html_space(s[i])) ++i;
        if (i == n) break;
        if (s[i] == '"') {
          c = value_context(c, Delim::DoubleQuote);
          ++i;
        } else if (s[i] == '\'') {
          c = value_context(c, Delim::SingleQuote);
          ++i;
        } else if (s[i] == '>') {
          // In "<a href=>" the value is empty; the ">" is left for the Tag case to close the tag.
          c.state = State::Tag;
          c.attr = AttrType::None;
        } else {
          // This byte already belongs to the unquoted value, so `i` stays on it.
          c = value_context(c, Delim::SpaceOrTagEnd);
        }
        break;
      }
      // Reached for a comment opened in an earlier text. Everything up to its end is skipped by
      // moving `emit` along with `i`.
      case State::HTMLCmt: {
        const size_t q = s.find("-->", i);
        if (q == std::string_view::npos) {
          i = emit = n;
        } else {
          i = emit = q + 3;
          c = Context{};
        }
        break;
      }
      case State::Dead:
        i = n;
        break;
      default: {
        // The remaining states lie either in an attribute value, which has a delimiter, or in the
        // content of a special element, which has none.
        if (c.delim != Delim::None) {
          size_t j;
          switch (c.delim) {
            case Delim::DoubleQuote:
              j = s.find('"', i);
              break;
            case Delim::SingleQuote:
              j = s.find('\'', i);
              break;
            default:
              j = s.find_first_of(" \t\n\f\r>", i);
              break;
          }
          if (j == std::string_view::npos) j = n;
          // The value is cut at its delimiter before the inner tracker runs, because in HTML the
          // delimiter ends the value even in the middle of a script string.
          PLM_TRY(inner(c, s.substr(i, j - i), true, i, at));
          if (j == n) {
            i = n;
          } else {
            const bool quoted = c.delim != Delim::SpaceOrTagEnd;
            const Element e = c.element;
            c = Context{};
            c.state = State::Tag;
            // Kept so that the ">" of <script src="x"> still enters script content.
            c.element = e;
            // A closing quote is consumed. The blank or ">" behind an unquoted value is not, since
            // the Tag case must see a ">" to close the tag.
            i = quoted ? j + 1 : j;
          }
        } else {
          // Looked for ahead of the inner tracker, as browsers end a script at "</script" even
          // inside a string literal.
          const size_t e = find_end_tag(s, i, element_name(c.element));
          const size_t end = e == std::string_view::npos ? n : e;
          PLM_TRY(inner(c, s.substr(i, end - i), false, i, at));
          if (e == std::string_view::npos) {
            i = n;
          } else {
            c = Context{};
            // The end tag itself is not consumed; the Text case reads it like other end tags.
            i = e;
          }
        }
        break;
      }
    }
  }
  // Writes what is left since the last dropped comment. A text without comments is copied here in
  // one piece.
  if (emit < n) out.append(s.data() + emit, n - emit);
  return Status();
}

// Settles unfinished names before control flow, so that each branch starts in a definite context.
// After "href=" the branch starts an unquoted value, and a quote written inside the branch is then
// part of the value, not its delimiter.
Result<Context> enter_branch(const Context& c) {
  switch (c.state) {
    case State::TagOpen:
      return Error("a tag name must follow \"<\" in the same text");
    case State::TagName:
    case State::AttrName:
      return nudge(c);
    case State::BeforeValue:
      return value_context(c, Delim::SpaceOrTagEnd);
    default:
      return c;
  }
}

// Finds one context that stands for both ends of two branches, or fails. A dead side gives way to
// the other one.
Result<Context> join(const Context& a0, const Context& b0) {
  Context a = a0, b = b0;
  // Three rounds cover the longest path of nudge. For <input{{if .X}} checked{{end}}> one side
  // ends in AttrName and the other in Tag; one nudge brings both to AfterName, and the second
  // round returns it.
  for (int round = 0; round < 3; ++round) {
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    if (a == b) return a;
    Context x = a;
    // Copying one field from `b` tests whether it is the only difference. If so, the result is
    // marked Unknown, and an error arises only when later text or an action depends on it.
    x.url_part = b.url_part;
    if (x == b) {
      x.url_part = URLPart::Unknown;
      return x;
    }
    x = a;
    x.js_ctx = b.js_ctx;
    if (x == b) {
      x.js_ctx = JSCtx::Unknown;
      return x;
    }
    const Context na = nudge(a), nb = nudge(b);
    if (na == a && nb == b) break;
    a = na;
    b = nb;
  }
  return Error(base::strf("%s and %s", a0.describe(), b0.describe()));
}

// Appends the escapers in the order of nesting: first for the script, style or URL, then for the
// attribute around it. `after` is the context in which the following text continues.
Status escapers_for(const Context& c, EscChain& chain, Context& after) {
  after = c;
  switch (c.state) {
    case State::Text:
      chain.push(Esc::HTML);
      return Status();
    case State::RCDATA:
      chain.push(Esc::RCDATA);
      return Status();
    case State::HTMLCmt:
    case State::JSBlockCmt:
    case State::JSLineCmt:
    case State::CSSBlockCmt:
    case State::CSSLineCmt:
    case State::Dead:
      // Comments return before the delimiter step, so Elide is their only escaper, even inside an
      // attribute value.
      chain.push(Esc::Elide);
      return Status();
    case State::TagOpen:
    case State::TagName:
      return Error("action in a tag name");
    case State::AttrName:
      return Error("action directly after an attribute name (a blank must separate them)");
    case State::Tag:
    case State::AfterName:
      chain.push(Esc::AttrName);
      // The value stands as an attribute name, so a following "=" may open its value. attr is
      // None, because the name is unknown while compiling, and that value is treated as plain
      // text.
      after.state = State::AfterName;
      after.attr = AttrType::None;
      return Status();
    case State::BeforeValue:
      // The action begins an unquoted value. The nested call also sets `after` to that value's
      // context, so text behind the action continues the value.
      return escapers_for(value_context(c, Delim::SpaceOrTagEnd), chain, after);
    case State::Attr:
      break;
    case State::URL:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
      switch (c.url_part) {
        // At the start of a URL the value could supply the scheme, so it is filtered as well as
        // normalized. Once literal text has come before it, normalizing is enough.
        case URLPart::None:
          chain.push(Esc::URLFilter);
          chain.push(Esc::URLNorm);
          break;
        case URLPart::PreQuery:
          chain.push(Esc::URLNorm);
          break;
        case URLPart::QueryOrFrag:
          chain.push(Esc::URLQuery);
          break;
        case URLPart::Unknown:
          return Error("action in an ambiguous part of a URL (branches disagree whether the query has begun)");
      }
      break;
    case State::Srcset:
      chain.push(Esc::Srcset);
      break;
    case State::JS:
      chain.push(Esc::JSVal);
      // The value ends an expression, so a slash in the text after it divides.
      after.js_ctx = JSCtx::DivOp;
      break;
    case State::JSDqStr:
    case State::JSSqStr:
      chain.push(Esc::JSStr);
      break;
    case State::JSBqStr:
      return Error("action inside a JavaScript template literal");
    case State::JSRegexp:
      chain.push(Esc::JSRegexp);
      break;
    case State::CSS:
      chain.push(Esc::CSSValue);
      break;
    case State::CSSDqStr:
    case State::CSSSqStr:
      chain.push(Esc::CSSStr);
      break;
  }
  // Adds the outer layer for attribute values. In onclick="f('{{.X}}')" the chain is JSStr, then
  // Attr; without the double quotes around the value AttrNospace takes the place of Attr. Element
  // content has no delimiter and needs no second layer.
  switch (after.delim) {
    case Delim::None:
      break;
    case Delim::SpaceOrTagEnd:
      chain.push(Esc::AttrNospace);
      break;
    default:
      chain.push(Esc::Attr);
      break;
  }
  return Status();
}

}  // namespace pellomar::platform::tmpl
