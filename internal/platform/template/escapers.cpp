/*
 * Turns one template value into the bytes that may stand at one kind of place in a page.
 * escape_value is the entry for a Value: it hands JavaScript values to js_value with their type
 * intact and turns everything else into text for escape_text, which picks the writer for the given
 * Esc. The kind of the value can relax a step, but just the one that belongs to that kind. Nested
 * contexts take several steps, each reading the output of the one before, the innermost language
 * first. All of them append to `out` and leave what it already holds. html_unescape goes the other
 * way and decodes character references.
 */
#include "internal/platform/template/escapers.hpp"

#include <array>
#include <charconv>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/template/context.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::tmpl {

namespace {

// Upper-case digits for percent escapes; JavaScript and CSS escapes take the lower-case set. Tests
// compare the exact bytes, so the two are not interchangeable.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// ASCII only and independent of the locale, unlike std::isalnum. Bytes from 0x80 up are not
// letters here, and callers that want to keep them say so themselves.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Replacement tables: nullptr keeps the byte.
using Table = std::array<const char*, 256>;

// `nospace` adds the bytes that matter in an unquoted attribute value, where a blank ends the
// value. Without them "x onclick=alert(1)" would start a second attribute; with them it reads
// x&#32;onclick&#61;alert(1).
constexpr Table make_html_table(bool nospace) {
  Table t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  // A NUL byte is replaced by U+FFFD, as raw UTF-8 or, for unquoted values, as a reference.
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

constexpr Table kHTMLTable = make_html_table(false);
constexpr Table kNospaceTable = make_html_table(true);

// Copies whole runs between replaced bytes. `from` is the first byte not yet written: for "a<b"
// the loop writes "a" and "&lt;" and sets `from` to 2, and the last append writes "b". `s` must
// not view `out`, since appending may move its buffer.
void replace_with(std::string& out, std::string_view s, const Table& t) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast is needed because char may be signed, and a byte such as 0xE2 would then give a
    // negative index.
    const char* rep = t[static_cast<unsigned char>(s[i])];
    if (rep == nullptr) continue;
    out.append(s.data() + from, i - from);
    out.append(rep);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

void html_nospace(std::string& out, std::string_view s) {
  // With nothing after "=", as in <p title= id=a>, a browser would take "id=a" for the title. A
  // placeholder keeps the next attribute separate.
  if (s.empty()) {
    out.append(kFailsafe);
    return;
  }
  replace_with(out, s, kNospaceTable);
}

// A plain value may supply just a bare name of letters and digits that holds ordinary text:
// "checked" passes, "onclick" and "href" do not. Blanks, "=" or a hyphen need the HTMLAttr kind,
// which is written as it is.
void attr_name_filter(std::string& out, std::string_view s, Value::Kind kind) {
  if (kind == Value::Kind::HTMLAttr) {
    out.append(s);
    return;
  }
  const std::string lower = text::ascii_lower(s);
  // The name is lowered first because attr_type expects that; the lowered form is also what gets
  // written. An empty name is refused.
  bool ok = !lower.empty() && attr_type(lower) == AttrType::None;
  for (unsigned char c : lower) ok = ok && is_alnum(c);
  out.append(ok ? std::string_view(lower) : kFailsafe);
}

// Decides by the text before the first colon. Without a colon, or with a slash before it as in
// "/admin/jobs?at=12:30", there is no scheme and the URL is relative. Otherwise that text must be
// on the list exactly, so " JavaScript" with its leading blank fails, and so does "a?b:c".
bool safe_url(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  if (s.substr(0, colon).find('/') != std::string_view::npos) return true;
  const std::string scheme = text::ascii_lower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes every byte that a URL may not hold. `norm` keeps the
// reserved characters and existing escapes (the value is a URL or a part
// of one); otherwise only the unreserved characters stay (a query value).
// Quotes and parentheses are always encoded so the result also fits a
// single-quoted attribute and an unquoted CSS url(...).
void url_process(std::string& out, std::string_view s, bool norm, bool encode_comma = false) {
  // True for bytes that are copied. Keeping "%" under `norm` is what preserves "%20"; without
  // `norm` it becomes "%2520".
  auto keep = [&](unsigned char c) {
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
        return true;
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
      case '%':
        return norm;
      // In a srcset a comma separates candidates, so there it has to be encoded even in a URL.
      case ',':
        return norm && !encode_comma;
      // Quotes, parentheses, blanks, control bytes and each byte of a non-ASCII character end up
      // here and are encoded.
      default:
        return is_alnum(c);
    }
  };
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (keep(c)) continue;
    out.append(s.data() + from, i - from);
    // Three characters without a terminator, hence the explicit length in the append.
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 3);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

// The escapes shared by JavaScript strings and regular expressions. `norm`
// keeps backslashes (the text is already escaped JavaScript string content).
void js_escape(std::string& out, std::string_view s, bool norm, bool regexp) {
  // The header has no increment because the step varies: one byte for ASCII, a whole rune
  // otherwise.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advancing here means that s[i] is the following byte in the backslash case below.
      ++i;
      switch (c) {
        case '\t':
          out += "\\t";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '"':
          out += "\\u0022";
          continue;
        case '\'':
          out += "\\u0027";
          continue;
        case '`':
          out += "\\u0060";
          continue;
        case '&':
          out += "\\u0026";
          continue;
        // Without "<" in the output, a value cannot spell "</script>" or "<!--" and so end or
        // disturb the script element around it.
        case '<':
          out += "\\u003c";
          continue;
        case '>':
          out += "\\u003e";
          continue;
        case '+':
          out += "\\u002b";
          continue;
        // In a string "\/" means the same as "/"; in a regular expression a bare slash would end
        // the literal.
        case '/':
          out += "\\/";
          continue;
        case '\\':
          // A backslash at the very end is doubled even under `norm`, as it would otherwise escape
          // the closing quote.
          if (norm && i < s.size()) {
            // Keep an existing escape. When it escapes a byte that needs an
            // escape of its own (a quote), the backslash goes and the next
            // round writes the byte's own escape, which means the same.
            const auto n = static_cast<unsigned char>(s[i]);
            const bool plain = n >= 0x20 && n < 0x80 && n != '<' && n != '>' && n != '&' && n != '\'' && n != '"' &&
                               n != '`' && n != '+' && n != '/';
            // Both bytes are consumed together, so in a pair of backslashes the second is not
            // taken for the start of another escape.
            if (plain) {
              out.push_back('\\');
              out.push_back(static_cast<char>(n));
              ++i;
            }
          } else {
            out += "\\\\";
          }
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 15]);
        continue;
      }
      // Makes the value match itself: ".*(x)" becomes "\.\*\(x\)". "+", "/" and the backslash were
      // handled above.
      if (regexp) {
        switch (c) {
          case '$':
          case '(':
          case ')':
          case '*':
          case '-':
          case '.':
          case '?':
          case '[':
          case ']':
          case '^':
          case '{':
          case '|':
          case '}':
            out.push_back('\\');
            break;
          default:
            break;
        }
      }
      out.push_back(static_cast<char>(c));
      continue;
    }
    const text::Rune r = text::decode_rune(s, i);
    // The size tells an invalid byte from a U+FFFD that is really in the text; that one takes
    // three bytes and is copied.
    if (r.value == text::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      // Before ES2019 this character and U+2029 ended a line inside a string literal, which made
      // the script a syntax error.
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
}

// Counts every non-ASCII byte as part of a name. That may add a needless blank in js_value, which
// changes nothing in JavaScript.
bool js_ident_byte(unsigned char c) { return is_alnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Declared ahead because json_record and json_value call each other.
void json_value(std::string& out, const Value& v);

// Writes the fields without braces, so that an embedded record merges into the object around it.
// `first` is shared by reference to keep the commas right across both. `shadow` holds the fields
// of the surrounding record: with an outer ID and an embedded record of ID and Name, the embedded
// ID is dropped and the key appears once.
void json_record(std::string& out, const Value& v, bool& first, std::span<const Field> shadow) {
  for (const Field& f : v.fields()) {
    if (f.embedded) {
      // An embedded value of another kind, nil for instance, adds nothing.
      if (f.value.kind() == Value::Kind::Record) json_record(out, f.value, first, v.fields());
      continue;
    }
    bool shadowed = false;
    for (const Field& s : shadow) {
      if (!s.embedded && s.name == f.name && &s != &f) shadowed = true;
    }
    if (shadowed) continue;
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, f.name);
    out.push_back(':');
    json_value(out, f.value);
  }
}

// Writes a value as JSON, which serves as a JavaScript expression. It calls itself for lists, maps
// and records, so nesting uses up stack.
void json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
    case Value::Kind::Uint:
      v.append_text(out);
      return;
    case Value::Kind::Float: {
      auto f = json::format_float(v.as_float());
      // A number that the formatter refuses becomes null, which keeps the script parsable.
      out += f.ok() ? std::string_view(*f) : std::string_view("null");
      return;
    }
    case Value::Kind::Time:
      json::append_string(out, text::format_rfc3339_nano(v.as_time()));
      return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        json_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const MapEntry& e : v.entries()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, e.key.as_string());
        out.push_back(':');
        json_value(out, e.value);
      }
      out.push_back('}');
      return;
    }
    case Value::Kind::Record: {
      out.push_back('{');
      bool first = true;
      json_record(out, v, first, {});
      out.push_back('}');
      return;
    }
    // The string kinds end here. Markup marked as HTML is thus an ordinary quoted string in a
    // script.
    default:
      json::append_string(out, v.as_string());
      return;
  }
}

void js_value(std::string& out, const Value& v) {
  // Collected apart from `out` because the padding depends on the first and last byte of the
  // finished text.
  std::string body;
  switch (v.kind()) {
    case Value::Kind::JS:
      body.assign(v.as_string());
      break;
    case Value::Kind::JSStr:
      body.push_back('"');
      js_escape(body, v.as_string(), true, false);
      body.push_back('"');
      break;
    default:
      json_value(body, v);
      break;
  }
  if (body.empty()) {
    // An empty trusted expression would join its neighbours.
    out += " null ";
    return;
  }
  // Keep numbers and names from running into a neighbouring keyword or
  // identifier ("x in{{.}}" with 1 would read "x in1").
  const bool pad =
      js_ident_byte(static_cast<unsigned char>(body.front())) || js_ident_byte(static_cast<unsigned char>(body.back()));
  // One name-like end is enough to pad both: "function(){return 1}" ends in a brace but still gets
  // a blank on each side. A quoted string or an object gets none.
  if (pad) out.push_back(' ');
  out += body;
  if (pad) out.push_back(' ');
}

// Passes a plain value unchanged or replaces all of it; nothing is escaped. "#0b7a4b" passes,
// while "red; background: url(x)" fails at the semicolon, since it could start another
// declaration.
void css_value_filter(std::string& out, std::string_view s, Value::Kind kind) {
  if (kind == Value::Kind::CSS) {
    out.append(s);
    return;
  }
  // A reduced copy for the keyword search: lower-cased, with blanks and leftover punctuation
  // dropped, so "Exp ression" is found as well.
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out.append(kFailsafe);
        return;
      case '-':
        // A single hyphen is fine, as in "inline-block"; two in a row refuse the value.
        if (i > 0 && s[i - 1] == '-') {
          out.append(kFailsafe);
          return;
        }
        id.push_back('-');
        break;
      default:
        if (c >= 0x80 || is_alnum(c) || c == '_') {
          id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out.append(kFailsafe);
    return;
  }
  // The original goes out, not the reduced copy, so case and blanks survive.
  out.append(s);
}

// The characters that CSS swallows when one follows a hex escape.
bool css_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void css_escape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || is_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '#' || c == '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('\\');
    // Bytes below 16 get a single digit, so a line feed is written as "\a".
    if (c >= 16) out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 15]);
    // The blank ends the escape. In "<a" the letter would otherwise be read as a further hex
    // digit, so the result is "\3c a". A blank in the value needs the same, or it would be
    // swallowed.
    if (i + 1 < s.size() && (text::hex_digit_value(s[i + 1]) >= 0 || css_space(static_cast<unsigned char>(s[i + 1])))) {
      out.push_back(' ');
    }
  }
}

}  // namespace

// There is no default label, so a compiler can warn when a new Esc has no name; "?" covers numbers
// outside the enum.
std::string_view esc_name(Esc e) {
  switch (e) {
    case Esc::HTML:
      return "html";
    case Esc::RCDATA:
      return "rcdata";
    case Esc::Attr:
      return "attr";
    case Esc::AttrNospace:
      return "attr-unquoted";
    case Esc::AttrName:
      return "attr-name";
    case Esc::URLFilter:
      return "url-filter";
    case Esc::URLNorm:
      return "url-normalize";
    case Esc::URLQuery:
      return "url-query";
    case Esc::Srcset:
      return "srcset";
    case Esc::JSVal:
      return "js-value";
    case Esc::JSStr:
      return "js-string";
    case Esc::JSRegexp:
      return "js-regexp";
    case Esc::CSSValue:
      return "css-value";
    case Esc::CSSStr:
      return "css-string";
    case Esc::Elide:
      return "elide";
  }
  return "?";
}

void html_escape(std::string& out, std::string_view s) { replace_with(out, s, kHTMLTable); }

// For plain text: existing backslashes are doubled and not taken as escapes.
void js_string_escape(std::string& out, std::string_view s) { js_escape(out, s, false, false); }

void url_query_escape(std::string& out, std::string_view s) { url_process(out, s, false); }

// Text and its kind come in separately, so an earlier step's output can be fed to the next one.
void escape_text(Esc e, std::string_view s, Value::Kind kind, std::string& out) {
  switch (e) {
    case Esc::HTML:
      if (kind == Value::Kind::HTML) {
        out.append(s);
      } else {
        replace_with(out, s, kHTMLTable);
      }
      return;
    // The HTML kind counts for nothing here. These places hold text and no markup, and a
    // "</textarea>" in the value would end the element.
    case Esc::RCDATA:
    case Esc::Attr:
      replace_with(out, s, kHTMLTable);
      return;
    case Esc::AttrNospace:
      html_nospace(out, s);
      return;
    case Esc::AttrName:
      attr_name_filter(out, s, kind);
      return;
    // Checks the scheme and encodes nothing, so blanks and quotes are left for a later URLNorm and
    // attribute step. A refused URL becomes a fragment, which stays on the page.
    case Esc::URLFilter:
      if (kind == Value::Kind::URL || safe_url(s)) {
        out.append(s);
      } else {
        out += "#";
        out.append(kFailsafe);
      }
      return;
    case Esc::URLNorm:
      url_process(out, s, true);
      return;
    case Esc::URLQuery:
      // A plain string is encoded in full to stay one parameter; a URL keeps its reserved
      // characters.
      url_process(out, s, kind == Value::Kind::URL);
      return;
    // Checks and encodes in one step. Blanks become %20 and commas %2C, so the value stays a
    // single candidate.
    case Esc::Srcset:
      if (kind == Value::Kind::URL || safe_url(s)) {
        url_process(out, s, true, true);
      } else {
        out += "#";
        out.append(kFailsafe);
      }
      return;
    // Serves callers that hold just text. escape_value passes the Value itself to js_value,
    // because here a number would already be a string.
    case Esc::JSVal:
      js_value(out, Value::external(s, kind));
      return;
    case Esc::JSStr:
      js_escape(out, s, kind == Value::Kind::JSStr, false);
      return;
    case Esc::JSRegexp:
      if (s.empty()) {
        out += "(?:)";
        return;
      }
      js_escape(out, s, false, true);
      return;
    case Esc::CSSValue:
      css_value_filter(out, s, kind);
      return;
    case Esc::CSSStr:
      css_escape(out, s);
      return;
    case Esc::Elide:
      return;
  }
}

// The order matters: an elided value is not even formatted, and JavaScript needs the type, which
// is lost once the value is text.
void escape_value(Esc e, const Value& v, std::string& out) {
  if (e == Esc::Elide) return;
  if (e == Esc::JSVal) {
    js_value(out, v);
    return;
  }
  if (v.is_string()) {
    escape_text(e, v.as_string(), v.kind(), out);
    return;
  }
  // Nil goes through the escape as empty text and does not skip it, so an unquoted attribute still
  // gets its placeholder and a regular expression its "(?:)".
  if (v.is_nil()) {
    escape_text(e, std::string_view(), Value::Kind::String, out);
    return;
  }
  if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Uint) {
    // The longest 64-bit number takes 20 characters, so to_chars has room and its error code need
    // not be read.
    char buf[24];
    auto r = v.kind() == Value::Kind::Int ? std::to_chars(buf, buf + sizeof buf, v.as_int())
                                          : std::to_chars(buf, buf + sizeof buf, v.as_uint());
    escape_text(e, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), Value::Kind::String, out);
    return;
  }
  std::string t;
  v.append_text(t);
  // Text made from other types is passed as an ordinary String and so gets no exemption.
  escape_text(e, t, Value::Kind::String, out);
}

namespace {

struct NamedRef {
  std::string_view name;
  std::string_view text;
};

// The character references that attribute values in templates use; an
// unknown name stays as written.
constexpr NamedRef kNamedRefs[] = {
    {"amp", "&"},         {"lt", "<"},     {"gt", ">"},       {"quot", "\""}, {"apos", "'"},
    {"nbsp", "\xC2\xA0"}, {"Tab", "\t"},   {"NewLine", "\n"}, {"lpar", "("},  {"rpar", ")"},
    {"sol", "/"},         {"bsol", "\\"},  {"colon", ":"},    {"semi", ";"},  {"excl", "!"},
    {"num", "#"},         {"percnt", "%"}, {"equals", "="},   {"quest", "?"}, {"period", "."},
    {"grave", "`"},       {"lbrace", "{"}, {"rbrace", "}"},   {"lsqb", "["},  {"rsqb", "]"},
};

}  // namespace

// Decodes in a single pass and does not read its own output again: "&amp;lt;" gives "&lt;", not
// "<".
std::string html_unescape(std::string_view s) {
  std::string out;
  // A reference never decodes to more bytes than it takes up, so one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      const size_t start = j;
      uint32_t cp = 0;
      while (j < s.size() && (hex ? text::hex_digit_value(s[j]) >= 0 : (s[j] >= '0' && s[j] <= '9'))) {
        const auto d = static_cast<uint32_t>(text::hex_digit_value(s[j]));
        // Stops adding once the value is past the last code point, so a long row of digits cannot
        // wrap around to a valid character.
        cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + d;
        ++j;
      }
      // No digits, as in "&#;" or "&#x": only the "&" is copied here, and the rest is read as
      // ordinary text.
      if (j == start) {
        out.push_back(s[i++]);
        continue;
      }
      // The semicolon is optional, so "&#39x" gives "'x".
      if (j < s.size() && s[j] == ';') ++j;
      // Zero, surrogates and numbers past the last code point have no character and become U+FFFD.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      text::append_rune(out, cp);
      i = j;
      continue;
    }
    size_t k = j;
    while (k < s.size() && is_alnum(static_cast<unsigned char>(s[k]))) ++k;
    bool done = false;
    for (const NamedRef& r : kNamedRefs) {
      // The whole run of letters and digits has to match, in the same case: "&ltx;" and "&LT;"
      // both stay as written.
      if (s.substr(j, k - j) == r.name) {
        out.append(r.text);
        i = (k < s.size() && s[k] == ';') ? k + 1 : k;
        done = true;
        break;
      }
    }
    // Copies the "&" alone; the name after it follows in the next rounds.
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace pellomar::platform::tmpl
