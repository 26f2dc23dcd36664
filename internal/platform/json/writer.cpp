/*
 * Builds compact JSON text in a buffer while a stack of open levels tracks what may legally come
 * next. Each value passes before_value, which checks the position and places array commas, then
 * appends its text and calls after_value, which notes when the top-level value is complete. key()
 * places the commas of objects. The first error sticks and turns later writes into no-ops until
 * finish or status reports it. flush_to empties the buffer but keeps the stack, so a long document
 * can leave in pieces.
 */
#include "internal/platform/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go out unchanged: printable, not a quote, backslash or
// one of the HTML-significant "<", ">" and "&" (so JSON can sit in a page).
constexpr bool ascii_safe(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Copies unchanged bytes in runs: start marks the beginning of the pending run, and each escape
// first appends the run up to i, then moves start past the escaped input. Forgetting either step
// would drop or repeat text.
void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (ascii_safe(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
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
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    const text::Rune r = text::decode_rune(s, i);
    if (r.value == text::kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out.append(s.substr(start, i - start));
      out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string encode_string(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

Result<std::string> format_float(double v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN", ErrUnsupportedValue);
  if (std::isinf(v)) {
    return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf", ErrUnsupportedValue);
  }
  // The shortest digits that read back as the same double, then laid out in
  // plain decimal notation unless the magnitude is very small or very large
  // (the cut-offs JavaScript uses). The digits come from the scientific form:
  // the fixed form of to_chars would print every digit of a large integer
  // ("123456789012345683968" where the shortest text is "123456789012345680000").
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  const bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so "e+21" is read from the "2" and "e-07" from
  // the "-".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const double a = std::fabs(v);
  std::string s;
  if (neg) s.push_back('-');
  // Zero is excluded because it is below 1e-6 and would otherwise come out as "0e+0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // d[.ddd]e±x, the exponent without padding.
    s.push_back(digits[0]);
    if (digits.size() > 1) {
      s.push_back('.');
      s.append(digits, 1);
    }
    s.append(exp < 0 ? "e-" : "e+");
    s.append(std::to_string(exp < 0 ? -exp : exp));
    return s;
  }
  // 87.5 has the scientific form 8.75e+01, so digits is "875", exp is 1 and point is 2, which
  // splits the text into "87" and "5".
  const int point = exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    s.append("0.");
    // For 3e-5 the point is -4, so four zeros follow "0." and the result is 0.00003.
    s.append(static_cast<size_t>(-point), '0');
    s.append(digits);
  } else if (point >= nd) {
    s.append(digits);
    // For 1e20 there is one digit and point is 21, so twenty zeros are appended.
    s.append(static_cast<size_t>(point - nd), '0');
  } else {
    s.append(digits, 0, static_cast<size_t>(point));
    s.push_back('.');
    s.append(digits, static_cast<size_t>(point));
  }
  return s;
}

void Writer::fail(Error err) {
  if (!err_) err_ = std::move(err);
}

// Gatekeeper for every value, including containers. In an object it uses up the pending key; in an
// array it writes the comma for all but the first element. False means nothing may be appended.
bool Writer::before_value() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      fail(Error("json: more than one top-level value", ErrMisuse));
      return false;
    }
    return true;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) {
      fail(Error("json: value in object without a key", ErrMisuse));
      return false;
    }
    after_key_ = false;
    return true;
  }
  if (!top.first) out_.push_back(',');
  top.first = false;
  return true;
}

void Writer::after_value() {
  if (stack_.empty()) done_ = true;
}

void Writer::begin_object() {
  if (!before_value()) return;
  out_.push_back('{');
  stack_.push_back({true});
}

void Writer::begin_array() {
  if (!before_value()) return;
  out_.push_back('[');
  stack_.push_back({false});
}

void Writer::end_object() {
  if (err_) return;
  if (stack_.empty() || !stack_.back().object || after_key_) {
    fail(Error("json: end_object without a matching object", ErrMisuse));
    return;
  }
  stack_.pop_back();
  out_.push_back('}');
  after_value();
}

void Writer::end_array() {
  if (err_) return;
  if (stack_.empty() || stack_.back().object) {
    fail(Error("json: end_array without a matching array", ErrMisuse));
    return;
  }
  stack_.pop_back();
  out_.push_back(']');
  after_value();
}

void Writer::key(std::string_view k) {
  if (err_) return;
  if (stack_.empty() || !stack_.back().object || after_key_) {
    fail(Error("json: key outside an object or after another key", ErrMisuse));
    return;
  }
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view v) {
  if (!before_value()) return;
  append_string(out_, v);
  after_value();
}

void Writer::int64(int64_t v) {
  if (!before_value()) return;
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  after_value();
}

void Writer::uint64(uint64_t v) {
  if (!before_value()) return;
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  after_value();
}

void Writer::float64(double v) {
  if (err_) return;
  // Formatted before before_value runs, so a NaN leaves no comma behind and uses up no key.
  auto text = format_float(v);
  if (!text.ok()) {
    fail(std::move(text).error());
    return;
  }
  if (!before_value()) return;
  out_.append(*text);
  after_value();
}

void Writer::boolean(bool v) {
  if (!before_value()) return;
  out_.append(v ? "true" : "false");
  after_value();
}

void Writer::null() {
  if (!before_value()) return;
  out_.append("null");
  after_value();
}

void Writer::raw(std::string_view json_text) {
  if (!before_value()) return;
  out_.append(json_text);
  after_value();
}

Status Writer::status() const {
  if (err_) return *err_;
  return Status();
}

Result<std::string> Writer::finish() {
  if (err_) return *err_;
  if (!stack_.empty() || after_key_) {
    return Error("json: unfinished document", ErrMisuse);
  }
  if (!done_) return Error("json: empty document", ErrMisuse);
  return std::move(out_);
}

std::string Writer::take() {
  auto r = finish();
  if (!r.ok()) return std::string();
  return std::move(r).value();
}

// The buffer is cleared even when the sink refuses it, and the sink's error is then recorded, so
// the writer produces nothing more. Once anything has been flushed, finish() returns only the part
// still buffered.
Status Writer::flush_to(io::Writer& sink) {
  if (err_) return *err_;
  if (out_.empty()) return Status();
  Status st = sink.write(out_);
  out_.clear();
  if (!st.ok()) fail(st.error());
  return st;
}

}  // namespace pellomar::platform::json
