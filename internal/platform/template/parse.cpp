// Lexer and parser of the template language.
#include <charconv>
#include <cstring>

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/ast.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::tmpl {

namespace {

constexpr size_t npos = std::string_view::npos;
// Nesting of parentheses and control structures; deeper is refused so that a
// hostile template cannot exhaust the stack.
constexpr int kMaxDepth = 100;

// Kinds the parser branches on. Trimmed and plain delimiters share Left and Right, because the
// trimming is already applied to the neighbouring text when the parser sees them.
enum class Tok : uint8_t {
  Text,
  Left,
  Right,
  Ident,
  Field,
  Var,
  Dot,
  String,
  RawString,
  Char,
  Number,
  Bool,
  Nil,
  Pipe,
  LParen,
  RParen,
  Declare,
  Assign,
  Comma,
  If,
  Else,
  End,
  Range,
  With,
  Define,
  Template,
  Block,
  Break,
  Continue,
  Eof,
};

// text is a view into the template source (empty for Eof), so a token is usable as long as that
// source lives. line is where the token starts; for Text it is the first line that remains after
// trimming.
struct Token {
  Tok type;
  std::string_view text;
  int line;
  // Set within actions when blanks stand before the token. operand() needs it to tell ".A.B", one
  // field chain, from ".A .B", two operands.
  bool space_before = false;
};

// This set splits actions and is also what the trim markers strip from the text around them, so
// changing it changes rendered output. pop_frame() spells out the same four characters.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Any byte from 0x80 up counts as a letter, which lets UTF-8 names through without decoding them.
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Compares whole words, so "iffy" stays an Ident. true and false share Tok::Bool, and operand()
// tells them apart by the token text. Names after a dot do not come through here, which is why
// ".end" is an ordinary field.
Tok keyword(std::string_view w) {
  struct K {
    std::string_view w;
    Tok t;
  };
  static constexpr K kKeywords[] = {
      {"if", Tok::If},       {"else", Tok::Else},         {"end", Tok::End},           {"range", Tok::Range},
      {"with", Tok::With},   {"define", Tok::Define},     {"template", Tok::Template}, {"block", Tok::Block},
      {"break", Tok::Break}, {"continue", Tok::Continue}, {"true", Tok::Bool},         {"false", Tok::Bool},
      {"nil", Tok::Nil},
  };
  for (const K& k : kKeywords) {
    if (k.w == w) return k.t;
  }
  return Tok::Ident;
}

// Names a token for error messages. Delimiters print in a fixed form, so a trimming "-}}" is
// reported as "}}".
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Left:
      return "\"{{\"";
    case Tok::Right:
      return "\"}}\"";
    case Tok::Text:
      return "text";
    case Tok::If:
    case Tok::Else:
    case Tok::End:
    case Tok::Range:
    case Tok::With:
    case Tok::Define:
    case Tok::Template:
    case Tok::Block:
    case Tok::Break:
    case Tok::Continue:
      return base::strf("<%s>", t.text);
    default:
      return base::quote(t.text);
  }
}

// Turns the source into one flat token list in a single forward pass over pos_ and line_. run()
// alternates between text and actions; action() takes over behind "{{", calls token() for each
// item and stops behind the closing delimiter. Whether the next text loses its leading blanks
// travels between them as trim_next. Comments yield no token. On success each Left has its Right
// and the list ends in Eof, which the parser's lookahead relies on.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  Status run(std::vector<Token>& out) {
    const size_t n = src_.size();
    bool trim_next = false;
    for (;;) {
      const size_t p = src_.find("{{", pos_);
      const size_t text_end = p == npos ? n : p;
      std::string_view text = src_.substr(pos_, text_end - pos_);
      int text_line = line_;
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && is_space(text[k])) {
          if (text[k] == '\n') ++text_line;
          ++k;
        }
        text.remove_prefix(k);
      }
      // The dash is a trim marker when a blank follows it. "{{- 3}}" trims the text before it and
      // yields 3, while "{{-3}}" is the number -3.
      const bool trim_left = p != npos && p + 3 < n && src_[p + 2] == '-' && is_space(src_[p + 3]);
      if (trim_left) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) out.push_back(Token{Tok::Text, text, text_line});
      // Counts over the untrimmed range, so blanks removed above still advance line_.
      count_lines(pos_, text_end);
      if (p == npos) break;
      const int open_line = line_;
      pos_ = p + 2;
      if (trim_left) {
        // The blank that belongs to the marker may be a newline, so the two skipped bytes are
        // counted as well.
        count_lines(pos_, pos_ + 2);
        pos_ += 2;
      }
      if (src_.compare(pos_, 2, "/*") == 0) {
        const size_t e = src_.find("*/", pos_ + 2);
        if (e == npos) return fail(open_line, "unclosed comment");
        count_lines(pos_, e);
        size_t after = e + 2;
        // A comment replaces any earlier trim request with its own; the text in between has
        // already been trimmed above.
        trim_next = false;
        // The closing delimiter must follow the comment at once, either as "}}" or as one blank
        // and "-}}", four bytes together. Anything else is an error, so a comment cannot share its
        // braces with a command.
        if (after < n && is_space(src_[after]) && src_.compare(after + 1, 3, "-}}") == 0) {
          count_lines(after, after + 1);
          after += 4;
          trim_next = true;
        } else if (src_.compare(after, 2, "}}") == 0) {
          after += 2;
        } else {
          return fail(line_, "comment ends before closing delimiter");
        }
        pos_ = after;
        continue;
      }
      out.push_back(Token{Tok::Left, src_.substr(p, 2), open_line});
      PLM_TRY(action(out, trim_next, open_line));
    }
    out.push_back(Token{Tok::Eof, {}, line_});
    return Status();
  }

 private:
  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i) {
      if (src_[i] == '\n') ++line_;
    }
  }

  Error fail(int line, std::string_view msg) { return Error(base::strf("template: %s:%d: %s", file_, line, msg)); }

  // Reads from behind "{{" to behind the closing delimiter and sets trim_next from the form of
  // that delimiter. open_line is kept so that an unclosed action is reported where it began and
  // not at the end of the source.
  Status action(std::vector<Token>& out, bool& trim_next, int open_line) {
    const size_t n = src_.size();
    for (;;) {
      const size_t s0 = pos_;
      while (pos_ < n && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      const bool space = pos_ > s0;
      if (pos_ >= n) return fail(open_line, "unclosed action");
      // Has to come before token(), which has no use for a dash without a digit. Without the blank
      // the dash is no marker, so "{{3-}}" is an error.
      if (space && src_.compare(pos_, 3, "-}}") == 0) {
        out.push_back(Token{Tok::Right, src_.substr(pos_, 3), line_, true});
        pos_ += 3;
        trim_next = true;
        return Status();
      }
      if (src_.compare(pos_, 2, "}}") == 0) {
        out.push_back(Token{Tok::Right, src_.substr(pos_, 2), line_, space});
        pos_ += 2;
        trim_next = false;
        return Status();
      }
      PLM_TRY(token(out, space));
    }
  }

  // Reads one token. pos_ must be inside the source, on a byte that is neither blank nor the start
  // of a closing delimiter; action() sees to both.
  Status token(std::vector<Token>& out, bool space) {
    const size_t n = src_.size();
    const size_t start = pos_;
    const int line = line_;
    const char c = src_[pos_];
    // Takes the text from start up to pos_, so each branch has to move pos_ past its token before
    // calling this.
    auto emit = [&](Tok t) {
      out.push_back(Token{t, src_.substr(start, pos_ - start), line, space});
      return Status();
    };
    // Finds the end of a quoted token without decoding it; unquote() and operand() handle the
    // escapes later. Between backquotes a backslash is plain and newlines are allowed and counted.
    // In the other forms a bare newline ends the search with an error.
    auto quoted = [&](char q, std::string_view what) -> Status {
      ++pos_;
      while (pos_ < n) {
        const char d = src_[pos_];
        // Skips the escaped byte too, so that \" does not close the string. If this runs past the
        // end of the source, the loop stops and the token is reported as unterminated.
        if (d == '\\' && q != '`') {
          pos_ += 2;
          continue;
        }
        if (d == '\n' && q != '`') break;
        if (d == '\n') ++line_;
        if (d == q) {
          ++pos_;
          return Status();
        }
        ++pos_;
      }
      return fail(line, base::strf("unterminated %s", what));
    };
    switch (c) {
      case '"':
        PLM_TRY(quoted('"', "quoted string"));
        return emit(Tok::String);
      case '`':
        PLM_TRY(quoted('`', "raw quoted string"));
        return emit(Tok::RawString);
      case '\'':
        PLM_TRY(quoted('\'', "character constant"));
        return emit(Tok::Char);
      // A lone "$" is a valid token: the parser binds that name in each new frame.
      case '$':
        ++pos_;
        while (pos_ < n && is_ident_char(src_[pos_])) ++pos_;
        return emit(Tok::Var);
      case '|':
        ++pos_;
        return emit(Tok::Pipe);
      case '(':
        ++pos_;
        return emit(Tok::LParen);
      case ')':
        ++pos_;
        return emit(Tok::RParen);
      case ',':
        ++pos_;
        return emit(Tok::Comma);
      case '=':
        ++pos_;
        return emit(Tok::Assign);
      // A colon without "=" leaves the switch and ends in the error at the bottom.
      case ':':
        if (pos_ + 1 < n && src_[pos_ + 1] == '=') {
          pos_ += 2;
          return emit(Tok::Declare);
        }
        break;
      // The byte after the dot decides: ".x" is a Field whose text keeps the dot, ".5" is a
      // number, and a dot before anything else stands alone.
      case '.':
        if (pos_ + 1 < n && is_ident_start(src_[pos_ + 1])) {
          ++pos_;
          while (pos_ < n && is_ident_char(src_[pos_])) ++pos_;
          return emit(Tok::Field);
        }
        if (pos_ + 1 < n && is_digit(src_[pos_ + 1])) return number(out, space);
        ++pos_;
        return emit(Tok::Dot);
      default:
        break;
    }
    // A sign belongs to a number when a digit, or a dot and a digit, follows. There are no
    // arithmetic operators, so any other "+" or "-" is an unrecognized character.
    if (is_digit(c) ||
        ((c == '+' || c == '-') && pos_ + 1 < n &&
         (is_digit(src_[pos_ + 1]) || (src_[pos_ + 1] == '.' && pos_ + 2 < n && is_digit(src_[pos_ + 2]))))) {
      return number(out, space);
    }
    if (is_ident_start(c)) {
      while (pos_ < n && is_ident_char(src_[pos_])) ++pos_;
      return emit(keyword(src_.substr(start, pos_ - start)));
    }
    return fail(line, base::strf("unrecognized character in action: %s", base::quote(src_.substr(pos_, 1))));
  }

  // Deliberately greedy: letters, digits, underscores and dots are taken together, so "0x1F" and
  // also "12abc" become one token. parse_number() decides later whether it is well formed.
  Status number(std::vector<Token>& out, bool space) {
    const size_t start = pos_;
    const size_t n = src_.size();
    if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
    while (pos_ < n) {
      const char c = src_[pos_];
      if (is_ident_char(c) || c == '.') {
        ++pos_;
        continue;
      }
      // A sign inside a number is accepted after an exponent letter: "1e+5" is one token, but
      // "1-2" stops at "1" and leaves "-2" as the next one.
      if ((c == '+' || c == '-') && pos_ > start) {
        const char p = src_[pos_ - 1];
        if (p == 'e' || p == 'E' || p == 'p' || p == 'P') {
          ++pos_;
          continue;
        }
      }
      break;
    }
    out.push_back(Token{Tok::Number, src_.substr(start, pos_ - start), line_, space});
    return Status();
  }

  std::string_view file_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Decodes one escape sequence starting after the backslash at s[i]; appends
// it and returns the index after it, or npos when it is malformed.
size_t unescape_one(std::string_view s, size_t i, char quote, std::string& out) {
  // A backslash at the very end has nothing to escape.
  if (i >= s.size()) return npos;
  const char c = s[i];
  switch (c) {
    case 'a':
      out.push_back('\a');
      return i + 1;
    case 'b':
      out.push_back('\b');
      return i + 1;
    case 'f':
      out.push_back('\f');
      return i + 1;
    case 'n':
      out.push_back('\n');
      return i + 1;
    case 'r':
      out.push_back('\r');
      return i + 1;
    case 't':
      out.push_back('\t');
      return i + 1;
    case 'v':
      out.push_back('\v');
      return i + 1;
    case '\\':
      out.push_back('\\');
      return i + 1;
    case '"':
    case '\'':
      // Just the quote that encloses the literal may be escaped: \' is malformed inside "..." and
      // \" inside '...'.
      if (c != quote) return npos;
      out.push_back(c);
      return i + 1;
    case 'x': {
      if (i + 2 >= s.size()) return npos;
      const int h = text::hex_digit_value(s[i + 1]), l = text::hex_digit_value(s[i + 2]);
      if (h < 0 || l < 0) return npos;
      out.push_back(static_cast<char>(h * 16 + l));
      return i + 3;
    }
    case 'u':
    case 'U': {
      const size_t len = c == 'u' ? 4 : 8;
      if (i + len >= s.size()) return npos;
      uint32_t cp = 0;
      for (size_t k = 1; k <= len; ++k) {
        const int d = text::hex_digit_value(s[i + k]);
        if (d < 0) return npos;
        cp = cp * 16 + static_cast<uint32_t>(d);
      }
      // Refuses values beyond Unicode and the surrogate range, which have no valid UTF-8 form.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return npos;
      text::append_rune(out, cp);
      return i + 1 + len;
    }
    default:
      // Octal escapes have exactly three digits and no letter in front, so i is already at the
      // first digit. \101 gives 1*64 + 0*8 + 1 = 65, "A"; \400 would be 256 and is refused below,
      // as it does not fit a byte.
      if (c >= '0' && c <= '7') {
        if (i + 2 >= s.size()) return npos;
        int v = 0;
        for (size_t k = 0; k < 3; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return npos;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return npos;
        out.push_back(static_cast<char>(v));
        return i + 3;
      }
      return npos;
  }
}

// Strips the outer quotes and decodes the body. The first byte selects the rules; that the last
// one matches was settled by the lexer.
Result<std::string> unquote(std::string_view tok) {
  if (tok.size() < 2) return Error("bad string literal");
  const char q = tok.front();
  std::string_view body = tok.substr(1, tok.size() - 2);
  std::string out;
  if (q == '`') {
    // Raw strings keep backslashes as they are but lose carriage returns, so a template with CRLF
    // line ends yields the same string as one with LF.
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out.push_back(body[i++]);
      continue;
    }
    const size_t next = unescape_one(body, i + 1, q, out);
    if (next == npos) return Error(base::strf("invalid escape in %s", tok));
    i = next;
  }
  return out;
}

// Strips underscores, sign and base prefix in that order, then converts the bare digits. The
// result is a double, an int64 or, for large positive integers, a uint64.
Result<Value> parse_number(std::string_view tok) {
  auto bad = [&] { return Error(base::strf("bad number syntax: %s", base::quote(tok))); };
  std::string t;
  for (char c : tok) {
    if (c != '_') t.push_back(c);
  }
  if (!t.empty() && (t.back() == 'i')) return Error(base::strf("complex numbers are not supported: %s", tok));
  bool neg = false;
  std::string_view s = t;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad();
  int base = 10;
  bool is_float = false;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    // "e" is a digit in base 16, so a dot or a "p" exponent marks a hexadecimal float: 0x1p4 is
    // 16.0, while 0x1e4 is the integer 7780. from_chars expects the digits without "0x", which is
    // removed above.
    is_float = s.find_first_of(".pP") != npos;
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else {
    is_float = s.find_first_of(".eE") != npos;
    // A leading zero means octal, as in 010 for 8. In 08 the conversion stops at the 8 and the end
    // check below refuses it. With a dot or an exponent the number stays decimal, so 010.5 is
    // 10.5.
    if (!is_float && s.size() > 1 && s[0] == '0') base = 8;
  }
  if (s.empty()) return bad();
  if (is_float) {
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d,
                             base == 16 ? std::chars_format::hex : std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return bad();
    return Value(neg ? -d : d);
  }
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec == std::errc::result_out_of_range) return Error(base::strf("number out of range: %s", tok));
  // from_chars succeeds on a valid prefix, so the end pointer must be checked too; otherwise
  // "12abc" would read as 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return bad();
  if (neg) {
    // The negative range reaches one further than the positive. For a magnitude of 2^63, 0 - v
    // wraps in unsigned arithmetic to the bit pattern of INT64_MIN, which avoids the overflow of
    // negating a signed value.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return Error(base::strf("number out of range: %s", tok));
    return Value(static_cast<int64_t>(0 - v));
  }
  // Signed is preferred whenever the value fits; from 9223372036854775808 up it stays unsigned.
  if (v <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(v));
  return Value(v);
}

// Exact, case-sensitive lookup that yields Builtin::None for an unknown name. operand() asks here
// after the FuncMap, so a supplied function hides a built-in one of the same name.
Builtin builtin_named(std::string_view name) {
  struct B {
    std::string_view n;
    Builtin b;
  };
  static constexpr B kBuiltins[] = {
      {"and", Builtin::And},     {"or", Builtin::Or},         {"not", Builtin::Not},
      {"eq", Builtin::Eq},       {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
      {"le", Builtin::Le},       {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
      {"len", Builtin::Len},     {"index", Builtin::Index},   {"slice", Builtin::Slice},
      {"print", Builtin::Print}, {"printf", Builtin::Printf}, {"println", Builtin::Println},
      {"html", Builtin::Html},   {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
  };
  for (const B& b : kBuiltins) {
    if (b.n == name) return b.b;
  }
  return Builtin::None;
}

// Recursive descent over the finished token list. run() and list() walk text and actions, action()
// picks the node type, control() handles the branching forms, and pipeline(), command() and
// operand() parse what stands inside the braces. Names are resolved on the way: functions by
// lookup, variables to slot numbers of the template in the innermost frame. Counters and frames
// are not unwound on an error, so a Parser is good for one run.
class Parser {
 public:
  Parser(std::string_view file, const std::vector<Token>& toks, const FuncMap& funcs,
         std::vector<std::unique_ptr<AstTemplate>>& out)
      : file_(file), toks_(toks), funcs_(funcs), out_(out) {}

  Status run() {
    auto root = std::make_unique<AstTemplate>();
    root->name = std::string(file_);
    root->file = std::string(file_);
    push_frame(root.get());
    for (;;) {
      const Token& t = peek();
      if (t.type == Tok::Eof) break;
      if (t.type == Tok::Text) {
        add_text(root->root, next());
        continue;
      }
      // t is "{{"
      const Token& k = peek(1);
      // Definitions are picked up here and not in action(), because they add a template of their
      // own and leave no node in the file's list.
      if (k.type == Tok::Define) {
        next();
        next();
        PLM_TRY(define());
        continue;
      }
      if (k.type == Tok::End || k.type == Tok::Else) return fail(k.line, base::strf("unexpected {{%s}}", k.text));
      PLM_TRY(action(root->root));
    }
    pop_frame();
    // Definitions and blocks were appended while the file was read; the file's own template goes
    // in front of them.
    out_.insert(out_.begin(), std::move(root));
    return Status();
  }

 private:
  // State of one template body. A define or block gets a fresh frame, so its body sees neither the
  // variables nor the ranges around it.
  struct Frame {
    AstTemplate* t;
    // Name and slot of the variables in scope, oldest first. The names are views into the source.
    std::vector<std::pair<std::string_view, int>> vars;
    int range_depth = 0;
  };

  // Looking past the end yields the final token, Eof, so callers may look several tokens ahead
  // without a bounds check.
  const Token& peek(size_t k = 0) const {
    const size_t i = std::min(pos_ + k, toks_.size() - 1);
    return toks_[i];
  }
  // Stays on the last token, so repeated calls at the end keep returning Eof.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }

  Error fail(int line, std::string_view msg) const {
    return Error(base::strf("template: %s:%d: %s", file_, line, msg));
  }

  Status expect_right(std::string_view context) {
    const Token& t = next();
    if (t.type != Tok::Right) return fail(t.line, base::strf("unexpected %s in %s", describe(t), context));
    return Status();
  }

  void push_frame(AstTemplate* t) {
    Frame f{t, {}, 0};
    // "$" takes slot 0 at the bottom of the list, where control() does not cut it off and
    // pipeline() can recognize it to refuse an assignment.
    f.vars.emplace_back("$", 0);
    frames_.push_back(std::move(f));
  }
  // Marks the template empty when its body holds nothing but blank text. An action counts as
  // content even if it would print nothing. Must run after the body is complete.
  void pop_frame() {
    AstTemplate* t = frames_.back().t;
    t->empty = true;
    for (const Node& n : t->root) {
      if (n.type != Node::Type::Text || n.text.find_first_not_of(" \t\r\n") != std::string::npos) {
        t->empty = false;
      }
    }
    frames_.pop_back();
  }
  Frame& frame() { return frames_.back(); }

  static void add_text(std::vector<Node>& list, const Token& t) {
    if (!list.empty() && list.back().type == Node::Type::Text) {
      list.back().text.append(t.text);
      return;
    }
    Node n;
    n.type = Node::Type::Text;
    n.line = t.line;
    n.text = std::string(t.text);
    list.push_back(std::move(n));
  }

  Result<std::string> template_name(std::string_view context) {
    const Token& t = next();
    if (t.type != Tok::String && t.type != Tok::RawString) {
      return fail(t.line, base::strf("unexpected %s in %s", describe(t), context));
    }
    auto s = unquote(t.text);
    if (!s.ok()) return fail(t.line, s.error().message());
    return std::move(*s);
  }

  // Called with "{{" and the keyword consumed. The body goes through list(), which also takes the
  // {{end}}.
  Status define() {
    const int line = peek().line;
    PLM_ASSIGN_OR_RETURN(std::string name, template_name("define clause"));
    PLM_TRY(expect_right("define clause"));
    auto t = std::make_unique<AstTemplate>();
    t->name = std::move(name);
    t->file = std::string(file_);
    push_frame(t.get());
    PLM_ASSIGN_OR_RETURN(Tok term, list(t->root));
    if (term != Tok::End) return fail(line, "unexpected {{else}} in define clause");
    pop_frame();
    out_.push_back(std::move(t));
    return Status();
  }

  // Parses nodes up to {{end}} (consumed) or {{else}} (the keyword consumed,
  // what follows it not).
  Result<Tok> list(std::vector<Node>& nodes) {
    // Each open body takes one level and gives it back on a normal return. pipeline() counts on
    // the same depth_, so bodies and parentheses share the limit.
    if (++depth_ > kMaxDepth) return fail(peek().line, "nesting too deep");
    for (;;) {
      const Token& t = peek();
      if (t.type == Tok::Eof) return fail(t.line, "unexpected EOF");
      if (t.type == Tok::Text) {
        add_text(nodes, next());
        continue;
      }
      const Token& k = peek(1);
      if (k.type == Tok::End) {
        next();
        next();
        PLM_TRY(expect_right("end"));
        --depth_;
        return Tok::End;
      }
      // The rest of the action is left for control(), which must see whether "if" or "with"
      // follows.
      if (k.type == Tok::Else) {
        next();
        next();
        --depth_;
        return Tok::Else;
      }
      if (k.type == Tok::Define) return fail(k.line, "{{define}} is allowed only at the top level");
      PLM_TRY(action(nodes));
    }
  }

  Status action(std::vector<Node>& nodes) {
    next();  // "{{"
    const Token& t = peek();
    Node n;
    n.line = t.line;
    switch (t.type) {
      case Tok::If:
      case Tok::With:
      case Tok::Range:
        next();
        PLM_TRY(control(t.type, n));
        break;
      case Tok::Template: {
        next();
        n.type = Node::Type::Template;
        PLM_ASSIGN_OR_RETURN(n.text, template_name("template clause"));
        // Without an argument n.pipe stays unset.
        if (peek().type == Tok::Right) {
          next();
        } else {
          PLM_ASSIGN_OR_RETURN(n.pipe, pipeline("template clause", false, false, Tok::Right));
        }
        break;
      }
      case Tok::Block: {
        next();
        n.type = Node::Type::Template;
        PLM_ASSIGN_OR_RETURN(n.text, template_name("block clause"));
        if (peek().type == Tok::Right) {
          next();
        } else {
          PLM_ASSIGN_OR_RETURN(n.pipe, pipeline("block clause", false, false, Tok::Right));
        }
        // A block is a call and a definition in one: the node built above calls the name, and the
        // body becomes a template of that name, marked from_block. Its new frame means that
        // {{break}} in the body cannot refer to a range around the block.
        auto b = std::make_unique<AstTemplate>();
        b->name = n.text;
        b->file = std::string(file_);
        b->from_block = true;
        push_frame(b.get());
        PLM_ASSIGN_OR_RETURN(Tok term, list(b->root));
        if (term != Tok::End) return fail(n.line, "unexpected {{else}} in block clause");
        pop_frame();
        out_.push_back(std::move(b));
        break;
      }
      case Tok::Break:
      case Tok::Continue: {
        next();
        // Counts ranges open in this template, so a {{break}} inside an {{if}} inside a range
        // passes.
        if (frame().range_depth == 0) {
          return fail(t.line, base::strf("{{%s}} outside {{range}}", t.text));
        }
        n.type = t.type == Tok::Break ? Node::Type::Break : Node::Type::Continue;
        PLM_TRY(expect_right(t.text));
        break;
      }
      default:
        n.type = Node::Type::Action;
        PLM_ASSIGN_OR_RETURN(n.pipe, pipeline("command", true, false, Tok::Right));
        break;
    }
    nodes.push_back(std::move(n));
    return Status();
  }

  // Parses an if, with or range from behind the keyword through its {{end}}, including the else
  // part.
  Status control(Tok type, Node& n) {
    n.type = type == Tok::If ? Node::Type::If : type == Tok::With ? Node::Type::With : Node::Type::Range;
    const std::string_view what = type == Tok::If ? "if" : type == Tok::With ? "with" : "range";
    // Variables declared from here on, in the pipeline or the bodies, go out of scope when the
    // vector is cut back to this size at the end.
    const size_t mark = frame().vars.size();
    PLM_ASSIGN_OR_RETURN(n.pipe, pipeline(what, true, type == Tok::Range, Tok::Right));
    // Raised for the loop body alone. The {{else}} part of a range runs outside the loop, so
    // {{break}} there needs another range around it.
    if (type == Tok::Range) ++frame().range_depth;
    PLM_ASSIGN_OR_RETURN(Tok term, list(n.list));
    if (type == Tok::Range) --frame().range_depth;
    if (term == Tok::Else) {
      const Token& k = peek();
      if ((type == Tok::If && k.type == Tok::If) || (type == Tok::With && k.type == Tok::With)) {
        // {{else if ...}} is {{else}}{{if ...}} sharing one {{end}}.
        Node nested;
        nested.line = k.line;
        next();
        // The nested call consumes the shared {{end}}, so this level has nothing more to read.
        // Mixed forms such as {{else with}} in an if fall to the other branch and fail there.
        PLM_TRY(control(type, nested));
        n.else_list.push_back(std::move(nested));
      } else {
        PLM_TRY(expect_right("else"));
        PLM_ASSIGN_OR_RETURN(Tok term2, list(n.else_list));
        if (term2 != Tok::End) return fail(peek().line, "expected end; found {{else}}");
      }
    }
    frame().vars.resize(mark);
    return Status();
  }

  // Slots are numbered per template and not reused after a scope ends, so two variables named $x
  // in separate ifs get different slots.
  int new_slot(std::string_view name) {
    const int slot = frame().t->slots++;
    frame().vars.emplace_back(name, slot);
    return slot;
  }

  Result<int> lookup_var(const Token& t) {
    const auto& vars = frame().vars;
    // Searches from the newest entry, so an inner $x hides an outer one.
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == t.text) return it->second;
    }
    return fail(t.line, base::strf("undefined variable %s", base::quote(t.text)));
  }

  // Parses commands joined by "|" up to and including end, which is Right for an action and RParen
  // for a parenthesis. allow_decl admits "$x :=" and "$x =" in front; is_range also admits "$i, $v
  // :=". Where they are not admitted, the operator is refused later in command().
  Result<std::unique_ptr<Pipe>> pipeline(std::string_view context, bool allow_decl, bool is_range, Tok end) {
    if (++depth_ > kMaxDepth) return fail(peek().line, "nesting too deep");
    auto p = std::make_unique<Pipe>();
    p->line = peek().line;
    const size_t text_start = pos_;
    std::vector<std::string_view> declared;
    if (allow_decl && peek().type == Tok::Var) {
      const Tok op = peek(1).type;
      if (op == Tok::Declare) {
        declared.push_back(next().text);
        next();
      } else if (op == Tok::Assign) {
        const Token& v = next();
        next();
        // Assignment needs a variable that already exists and reuses its slot; the assign flag
        // separates this from a declaration, which also fills decl.
        PLM_ASSIGN_OR_RETURN(int slot, lookup_var(v));
        if (slot == 0) return fail(v.line, "cannot assign to $");
        p->decl.push_back(slot);
        p->assign = true;
      } else if (is_range && op == Tok::Comma && peek(2).type == Tok::Var && peek(3).type == Tok::Declare) {
        declared.push_back(next().text);
        next();
        declared.push_back(next().text);
        next();
      }
    }
    for (;;) {
      PLM_ASSIGN_OR_RETURN(Command c, command(end, p->cmds.empty() ? context : std::string_view("command")));
      p->cmds.push_back(std::move(c));
      const Token& t = next();
      if (t.type == Tok::Pipe) continue;
      if (t.type == end) break;
      return fail(t.line, base::strf("unexpected %s in %s", describe(t), context));
    }
    // A later stage receives the result of the one before it, so it must start with a function:
    // ".A | len" passes, "len .A | .B" does not. command() refuses empty commands, so front()
    // exists.
    for (size_t i = 1; i < p->cmds.size(); ++i) {
      if (p->cmds[i].args.front().kind != Operand::Kind::Func) {
        return fail(p->line, base::strf("non executable command in pipeline stage %d", i + 1));
      }
    }
    // Slots are given out after the commands are parsed, so in "$x := $x" the right side still
    // means the outer $x, or is an error if there is none.
    for (std::string_view d : declared) p->decl.push_back(new_slot(d));
    // Rebuilds the text from the tokens with one space between them, declaration included. The
    // last consumed token is the end delimiter and is left out.
    for (size_t i = text_start; i + 1 < pos_; ++i) {
      if (!p->text.empty()) p->text.push_back(' ');
      p->text.append(toks_[i].text);
    }
    --depth_;
    return p;
  }

  // Collects operands up to a pipe or end, which is left for pipeline() to consume.
  Result<Command> command(Tok end, std::string_view context) {
    Command c;
    const size_t text_start = pos_;
    for (;;) {
      const Token& t = peek();
      if (t.type == Tok::Pipe || t.type == end) break;
      // The loop has already stopped if end is Right, so meeting one here means a parenthesis is
      // still open.
      if (t.type == Tok::Right) return fail(t.line, "unclosed left paren");
      if (t.type == Tok::RParen) return fail(t.line, "unexpected right paren");
      if (t.type == Tok::Declare || t.type == Tok::Assign || t.type == Tok::Comma) {
        return fail(t.line, base::strf("unexpected %s in operand", describe(t)));
      }
      PLM_ASSIGN_OR_RETURN(Operand o, operand());
      c.args.push_back(std::move(o));
    }
    if (c.args.empty()) return fail(peek().line, base::strf("missing value for %s", context));
    for (size_t i = text_start; i < pos_; ++i) {
      if (!c.text.empty()) c.text.push_back(' ');
      c.text.append(toks_[i].text);
    }
    // Arguments make sense after a function name alone: "len .A" passes, ".A .B" is refused. A
    // lone nil has no value to print or test, though it may be an argument.
    const Operand& first = c.args.front();
    if (first.kind != Operand::Kind::Func && c.args.size() > 1) {
      return fail(peek().line, base::strf("can't give argument to non-function %s", first.text));
    }
    if (first.kind == Operand::Kind::Nil && c.args.size() == 1) {
      return fail(peek().line, "nil is not a command");
    }
    return c;
  }

  // Parses one operand. Fields, variables, the dot and parentheses go on to the chain loop at the
  // end; function names and constants return early, so in "f.X" the .X becomes an argument of f.
  Result<Operand> operand() {
    const Token& t = next();
    Operand o;
    o.text = std::string(t.text);
    switch (t.type) {
      case Tok::Ident: {
        o.kind = Operand::Kind::Func;
        o.name = std::string(t.text);
        o.func = funcs_.find(t.text);
        if (o.func == nullptr) o.builtin = builtin_named(t.text);
        if (o.func == nullptr && o.builtin == Builtin::None) {
          return fail(t.line, base::strf("function %s not defined", base::quote(t.text)));
        }
        return o;  // no field chain on a function name
      }
      case Tok::Dot:
        o.kind = Operand::Kind::Dot;
        break;
      case Tok::Field:
        o.kind = Operand::Kind::Field;
        o.chain.push_back(FieldRef{std::string(t.text.substr(1)), field_hash(t.text.substr(1))});
        break;
      case Tok::Var: {
        o.kind = Operand::Kind::Var;
        o.name = std::string(t.text);
        PLM_ASSIGN_OR_RETURN(o.slot, lookup_var(t));
        break;
      }
      case Tok::LParen: {
        o.kind = Operand::Kind::Pipe;
        PLM_ASSIGN_OR_RETURN(o.pipe, pipeline("parenthesized pipeline", false, false, Tok::RParen));
        o.text = "(" + o.pipe->text + ")";
        break;
      }
      case Tok::String:
      case Tok::RawString: {
        auto s = unquote(t.text);
        if (!s.ok()) return fail(t.line, s.error().message());
        o.kind = Operand::Kind::Literal;
        // The string sits on the heap so that its address stays the same when the Operand is moved
        // into its command.
        o.storage = std::make_unique<std::string>(std::move(*s));
        o.literal = Value::external(*o.storage);
        return o;
      }
      case Tok::Char: {
        const std::string_view inner = t.text.substr(1, t.text.size() - 2);
        std::string decoded;
        bool ok = !inner.empty();
        if (ok && inner[0] == '\\') {
          // The escape has to use up the whole constant: '\n' gives 10, while '\nx' is refused.
          ok = unescape_one(inner, 1, '\'', decoded) == inner.size();
        } else if (ok) {
          decoded = std::string(inner);
        }
        const text::Rune r = text::decode_rune(decoded);
        // Exactly one character is allowed, in bytes as long as its UTF-8 form: a two-byte letter
        // passes, 'ab' does not.
        if (!ok || decoded.empty() || r.size != decoded.size()) {
          return fail(t.line, base::strf("malformed character constant: %s", t.text));
        }
        o.kind = Operand::Kind::Literal;
        o.literal = Value(static_cast<int64_t>(r.value));
        return o;
      }
      case Tok::Number: {
        auto v = parse_number(t.text);
        if (!v.ok()) return fail(t.line, v.error().message());
        o.kind = Operand::Kind::Literal;
        o.literal = std::move(*v);
        return o;
      }
      case Tok::Bool:
        o.kind = Operand::Kind::Literal;
        o.literal = Value(t.text == "true");
        return o;
      case Tok::Nil:
        o.kind = Operand::Kind::Nil;
        return o;
      default:
        return fail(t.line, base::strf("unexpected %s in operand", describe(t)));
    }
    // A field joins the chain when nothing separates it from what precedes: "(.A).B" reads B from
    // the result, "(.A) .B" leaves .B as a further operand.
    while (peek().type == Tok::Field && !peek().space_before) {
      const Token& f = next();
      o.chain.push_back(FieldRef{std::string(f.text.substr(1)), field_hash(f.text.substr(1))});
      o.text.append(f.text);
    }
    return o;
  }

  std::string_view file_;
  const std::vector<Token>& toks_;
  const FuncMap& funcs_;
  std::vector<std::unique_ptr<AstTemplate>>& out_;
  std::vector<Frame> frames_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Lexes the whole text first, then parses. Templates collect in a local list and move to out after
// both steps succeed, so a file with an error adds nothing. The file's own template comes first,
// followed by its definitions and blocks in the order they were completed.
Status parse_file(std::string_view file, std::string_view text, const FuncMap& funcs,
                  std::vector<std::unique_ptr<AstTemplate>>& out) {
  std::vector<Token> toks;
  Lexer lexer(file, text);
  PLM_TRY(lexer.run(toks));
  std::vector<std::unique_ptr<AstTemplate>> parsed;
  Parser parser(file, toks, funcs, parsed);
  PLM_TRY(parser.run());
  for (auto& t : parsed) out.push_back(std::move(t));
  return Status();
}

}  // namespace pellomar::platform::tmpl
