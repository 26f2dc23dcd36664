/*
 * Lays a JSON text out anew in one pass from left to right, appending to the caller's string as it
 * goes, with no tree built in between. A stack of awaited closing brackets does two jobs: it
 * checks that brackets pair up, and its size is the current indent depth. Each bracket, comma,
 * colon, string or bare token moves the index past itself, and blanks between them are dropped.
 * Every failure goes through one exit that cuts the output back to its old length.
 */
#include "internal/platform/json/indent.hpp"

namespace pellomar::platform::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_token(char c) {
  switch (c) {
    case ',':
    case ':':
    case '{':
    case '}':
    case '[':
    case ']':
    case '"':
      return true;
    default:
      return is_blank(c);
  }
}

}  // namespace

Status append_indented(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent) {
  // None of the views may point into `out`: appending can move its buffer and leave them dangling.
  const size_t start = out.size();
  std::string closers;  // the bracket each open level waits for
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (size_t d = 0; d < closers.size(); ++d) out.append(indent);
  };
  auto fail = [&] {
    out.resize(start);
    return Status(Error(ErrSyntax));
  };

  const size_t n = json.size();
  size_t i = 0;
  while (i < n) {
    const char c = json[i];
    if (is_blank(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const char closer = c == '{' ? '}' : ']';
        size_t j = i + 1;
        while (j < n && is_blank(json[j])) ++j;
        if (j < n && json[j] == closer) {
          out.push_back(c);
          out.push_back(closer);
          i = j + 1;
          break;
        }
        out.push_back(c);
        closers.push_back(closer);
        // The closer is pushed before the line break so that the first child sits one level
        // deeper; the closing case pops before its break, which puts the bracket back at the
        // parent's level.
        newline();
        ++i;
        break;
      }
      case '}':
      case ']':
        if (closers.empty() || closers.back() != c) return fail();
        closers.pop_back();
        newline();
        out.push_back(c);
        ++i;
        break;
      case ',':
        if (closers.empty()) return fail();
        out.push_back(',');
        newline();
        ++i;
        break;
      case ':':
        out.append(": ");
        ++i;
        break;
      case '"': {
        out.push_back('"');
        ++i;
        bool closed = false;
        while (i < n && !closed) {
          const char ch = json[i];
          if (ch == '\\') {
            if (i + 1 >= n) return fail();
            // The pair is copied whole, so an escaped quote cannot end the string and an escaped
            // backslash cannot start another escape.
            out.append(json.substr(i, 2));
            i += 2;
          } else if (ch == '"') {
            out.push_back('"');
            ++i;
            closed = true;
          } else if (ch == '<') {
            out.append("\\u003c");
            ++i;
          } else if (ch == '>') {
            out.append("\\u003e");
            ++i;
          } else if (ch == '&') {
            out.append("\\u0026");
            ++i;
          } else if (ch == '\xe2' && i + 2 < n && json[i + 1] == '\x80' &&
                     (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
            out.append(json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
            i += 3;
          } else {
            // Plain text: the run up to the next character that matters.
            size_t j = i + 1;
            // Starting at i + 1 guarantees progress: the first byte of the euro sign (E2 82 AC)
            // fits no case above, so it is taken here along with what follows.
            while (j < n) {
              const char k = json[j];
              if (k == '\\' || k == '"' || k == '<' || k == '>' || k == '&' || k == '\xe2') break;
              ++j;
            }
            out.append(json.substr(i, j - i));
            i = j;
          }
        }
        if (!closed) return fail();
        break;
      }
      default: {
        size_t j = i + 1;
        while (j < n && !ends_token(json[j])) ++j;
        out.append(json.substr(i, j - i));
        i = j;
        break;
      }
    }
  }
  // A level still open at the end, as in "[1,2", is refused.
  if (!closers.empty()) return fail();
  return Status();
}

}  // namespace pellomar::platform::json
