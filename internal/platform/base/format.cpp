/*
 * Renders a format string and a span of FormatArg as text, and turns malformed formats into
 * markers in the output instead of failing. vformat walks the format once, collects flags, width
 * and precision in a Spec, has natural or a number helper render the next argument, and leaves the
 * width to pad. duration_string and quote supply the text for durations and %q, and can also be
 * called on their own. The helpers share no mutable state; everything passes through parameters
 * and return values.
 */
#include "internal/platform/base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pellomar::platform::base {

namespace {

// Writes the fraction of v / 10^prec into the tail of buf (ending at w),
// dropping trailing zeros and the point when nothing is left.
int put_frac(char* buf, int w, uint64_t& v, int prec) {
  // Digits come out from the right, and print turns on at the first nonzero one, so only trailing
  // zeros are lost. v is a reference and is left holding the whole part: 1100 with prec 3 skips 0
  // and 0, writes "1" and the point, and leaves 1 for put_int, giving "1.1".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v so that it ends just before w and returns the new start. Zero needs its own branch
// because the loop would write nothing, and "1h0m0s" depends on those zeros.
int put_int(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // -1 means not given. That differs from 0 for the precision: "%.0s" prints nothing of a string,
  // while "%s" prints all of it.
  int width = -1;
  int precision = -1;
};

// Width is measured in bytes, not code points, so a two-byte character uses up two columns. A '-'
// flag takes precedence over '0', and zeros are used only when the caller marks the body as
// numeric.
void pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - len);
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros belong between the sign and the digits: -42 under "%05d" becomes "-0042", not "00-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string int_text(int64_t v, const Spec& spec) {
  std::string s = std::to_string(v);
  if (v >= 0 && spec.plus)
    s.insert(0, "+");
  else if (v >= 0 && spec.space)
    s.insert(0, " ");
  return s;
}

std::string hex_text(uint64_t v, bool upper, bool sharp) {
  // 64 bits need at most 16 hex digits. to_chars adds no terminator, so the string is built from
  // the pointer range.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sharp) s.insert(0, upper ? "0X" : "0x");
  return s;
}

std::string bytes_hex(std::string_view v, bool upper) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string s;
  s.reserve(v.size() * 2);
  for (unsigned char c : v) {
    // Each byte gives exactly two digits, so the leading zero stays: the bytes 01 ab become
    // "01ab".
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Shortest text that reads back as the same double, in %g style with the
// exponent form for exponents below -4 or from 6 on ("87.5", "1e+06"), as
// %v prints floats.
std::string shortest_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  // The scientific form supplies the decimal exponent that picks the style: 87.5 is "8.75e+01",
  // exponent 1, and goes on to the fixed form, while 1000000 has exponent 6 and stays "1e+06".
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    // At least two exponent digits: "1e+06".
    if (sci.size() - e == 3) sci.insert(e + 2, "0");
    return sci;
  }
  // Only zero and exponents from -4 to 5 get here, which keeps the fixed form short enough for
  // buf.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string float_text(double v, char verb, const Spec& spec) {
  if (verb == 'v' && spec.precision < 0) {
    std::string s = shortest_float(v);
    if (v >= 0 && spec.plus) s.insert(0, "+");
    return s;
  }
  // The conversion for snprintf is rebuilt from parsed parts, so no text of the caller's format
  // reaches it. Width is left out because pad applies it later. The longest result, such as "%+
  // #.60g", fits in f.
  char f[16];
  int n = 0;
  f[n++] = '%';
  if (spec.plus) f[n++] = '+';
  if (spec.space) f[n++] = ' ';
  if (spec.sharp) f[n++] = '#';
  f[n++] = '.';
  f[n] = '\0';
  // 6 is C's default. The cap of 60 bounds the output: the largest double under %f takes a sign,
  // 309 digits, a point and 60 decimals, 371 characters, which fits in buf.
  const int prec = spec.precision < 0 ? 6 : std::min(spec.precision, 60);
  std::snprintf(f + n, sizeof f - static_cast<size_t>(n), "%d%c", prec, verb == 'v' ? 'g' : verb);
  char buf[400];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The argument's kind alone decides the text; the verb has no influence. That is why a mismatched
// pair such as %d with a string prints the string instead of misreading the value.
std::string natural(const FormatArg& a, char verb, const Spec& spec) {
  switch (a.kind()) {
    case FormatArg::Kind::Bool:
      return a.as_bool() ? "true" : "false";
    case FormatArg::Kind::Int:
      return int_text(a.as_int(), spec);
    case FormatArg::Kind::Uint: {
      std::string s = std::to_string(a.as_uint());
      if (spec.plus) s.insert(0, "+");
      return s;
    }
    case FormatArg::Kind::Float:
      return float_text(a.as_float(), 'v', spec);
    case FormatArg::Kind::String: {
      std::string_view s = a.as_string();
      // Precision limits strings by bytes: "%.3s" of "abcdef" gives "abc". A larger precision
      // changes nothing.
      if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
        s = s.substr(0, static_cast<size_t>(spec.precision));
      }
      return std::string(s);
    }
    case FormatArg::Kind::Duration:
      // FormatArg stores a Duration's count in its integer field, so as_int is the matching
      // accessor.
      return duration_string(Duration(a.as_int()));
    case FormatArg::Kind::Error:
      return a.as_error() ? a.as_error()->message() : "<nil>";
    case FormatArg::Kind::Pointer:
      return hex_text(a.as_uint(), false, true);
  }
  (void)verb;
  return {};
}

}  // namespace

std::string duration_string(Duration d) {
  // Filled from the end towards the front, with w as the start of the text so far. The longest
  // result, "-2562047h47m16.854775808s", has 25 characters.
  char buf[32];
  int w = sizeof buf;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  // Negating in unsigned arithmetic also covers the smallest int64, which has no positive
  // counterpart and would overflow if negated as signed.
  if (neg) u = ~u + 1;
  const uint64_t second = 1000000000ULL;
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // Since the buffer is filled backwards, the second byte of the sequence is written first.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = put_frac(buf, w, u, prec);
    w = put_int(buf, w, u);
  } else {
    buf[--w] = 's';
    // Strips nine decimals and leaves whole seconds in u. For 90 seconds that is 90: 30 goes
    // before the 's', 1 remains for the minutes, and no hours are written, giving "1m30s".
    w = put_frac(buf, w, u, 9);
    w = put_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = put_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = put_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for an invalid byte.
std::pair<int32_t, int> decode_utf8(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  int len = 0;
  int32_t cp = 0;
  // Smallest code point that needs this length. The check at the end uses it to reject overlong
  // forms: C0 80 would decode to 0, which is below 0x80.
  int32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    cp = c0 & 0x1F;
    min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    cp = c0 & 0x0F;
    min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    cp = c0 & 0x07;
    min = 0x10000;
  } else
    return {-1, 1};
  // A sequence cut off by the end of the string is invalid; testing this first keeps the loop
  // below within s.
  if (i + static_cast<size_t>(len) > s.size()) return {-1, 1};
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not valid in UTF-8 even when the bytes are well
  // formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Expects a code point that decode_utf8 accepted. Whatever falls outside the listed ranges counts
// as printable, so unassigned code points are passed through unescaped.
bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decode_utf8(s, i);
    // Only one byte is escaped and skipped, then decoding starts again at the next, so valid text
    // after a bad byte is still read correctly.
    if (r < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, static_cast<size_t>(len)));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            out.push_back(hex[(r >> 4) & 15]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
          } else {
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
          }
      }
    }
    i += static_cast<size_t>(len);
  }
  out.push_back('"');
  return out;
}

std::string vformat(std::string_view format, std::span<const FormatArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    const char c = format[i];
    if (c != '%') {
      // Copies the whole literal run up to the next '%' at once.
      const size_t j = format.find('%', i);
      const size_t end = j == std::string_view::npos ? n : j;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec spec;
    // Flags may come in any order and may repeat. A leading '0' is always taken as a flag here, so
    // it never becomes part of the width.
    for (; i < n; ++i) {
      const char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    auto read_num = [&](int& target) {
      int v = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Clamping after every digit keeps the next multiplication far from int overflow, and it
        // also caps the padding a format can ask for at 100000 characters.
        v = std::min(v * 10 + (format[i] - '0'), 100000);
        any = true;
        ++i;
      }
      if (any) target = v;
      return any;
    };
    read_num(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, as in C.
      if (!read_num(spec.precision)) spec.precision = 0;
    }
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[i++];
    // Handled before the argument check because "%%" uses up no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The marker replaces only this verb; the rest of the format is still processed.
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // Arguments are taken strictly in order, one per verb, and an unknown verb uses one up too.
    const FormatArg& a = args[next++];
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'd':
        numeric = a.kind() == FormatArg::Kind::Int || a.kind() == FormatArg::Kind::Uint;
        body = natural(a, verb, spec);
        break;
      case 'x':
      case 'X':
        if (a.kind() == FormatArg::Kind::Int) {
          const int64_t v = a.as_int();
          // Hex of a negative number is a sign and a magnitude, not two's complement: -255 prints
          // "-ff". The unsigned negation also handles the smallest int64.
          body = (v < 0 ? "-" : "") +
                 hex_text(v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v), verb == 'X', spec.sharp);
          numeric = true;
        } else if (a.kind() == FormatArg::Kind::Uint || a.kind() == FormatArg::Kind::Pointer) {
          body = hex_text(a.as_uint(), verb == 'X', spec.sharp);
          numeric = true;
        } else if (a.kind() == FormatArg::Kind::String) {
          body = bytes_hex(a.as_string(), verb == 'X');
        } else if (a.kind() == FormatArg::Kind::Float) {
          body = float_text(a.as_float(), 'a', spec);
        } else {
          body = natural(a, verb, spec);
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (a.kind() == FormatArg::Kind::Float) {
          body = float_text(a.as_float(), verb, spec);
        } else if (a.kind() == FormatArg::Kind::Int) {
          body = float_text(static_cast<double>(a.as_int()), verb, spec);
        } else if (a.kind() == FormatArg::Kind::Uint) {
          body = float_text(static_cast<double>(a.as_uint()), verb, spec);
        } else {
          body = natural(a, verb, spec);
        }
        numeric = true;
        break;
      case 'q':
        // The temporary string from natural lives until the end of the full expression, so the
        // view into it stays valid while quote runs.
        body = quote(a.kind() == FormatArg::Kind::String ? a.as_string() : std::string_view(natural(a, verb, spec)));
        break;
      case 'w':
        // Only the first %w is recorded; later ones just print. The stored pointer refers to the
        // caller's Error, so it must be used while that object is alive, as errorf does.
        if (a.kind() == FormatArg::Kind::Error && wrapped != nullptr && *wrapped == nullptr) {
          *wrapped = a.as_error();
        }
        body = natural(a, verb, spec);
        break;
      case 'v':
        numeric =
            a.kind() == FormatArg::Kind::Int || a.kind() == FormatArg::Kind::Uint || a.kind() == FormatArg::Kind::Float;
        body = natural(a, verb, spec);
        break;
      case 's':
      case 't':
        body = natural(a, verb, spec);
        break;
      default:
        body = "%!";
        body.push_back(verb);
        // A fresh Spec keeps this directive's flags and precision out of the value's text; its
        // width still applies in pad.
        body += "(" + natural(a, 'v', Spec{}) + ")";
        break;
    }
    pad(out, body, spec, numeric);
  }
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(natural(args[k], 'v', Spec{}));
    }
    out.append(")");
  }
  return out;
}

}  // namespace pellomar::platform::base
