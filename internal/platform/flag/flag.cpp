/*
 * Turns argument lists into typed flag values and prints the usage listing. Each registration goes
 * through add(), which stores a Value under its name together with the default's text as it stands
 * then. parse() walks the arguments, finds the flag by name and hands the text to the Value's
 * set(), which writes either the set's own string or the caller's variable. Flags must be
 * registered before parse(), since an unknown name ends it with an error or a help request.
 * Parsing stops at the first failure, and values set before it stay changed.
 */
#include "internal/platform/flag/flag.hpp"

#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::platform::flag {

namespace {

// Returns 0 to 35 for digits and letters and 99 for anything else, so one comparison with the base
// refuses both foreign characters and digits too large for it.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// "_" only between digits, or between a base prefix and a digit.
bool underscores_ok(std::string_view s) {
  // 'x' before a digit or after a prefix, '0' after a digit, '_' after '_'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases an ASCII letter, so "0X" and "0x" are treated alike.
    const char b = static_cast<char>(s[1] | 0x20);
    if (b == 'b' || b == 'o' || b == 'x') {
      hex = b == 'x';
      i = 2;
      // Counting the prefix as a digit is what lets "0x_10" pass.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && digit_value(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string display() const override { return *target_; }
  bool is_zero() const override { return target_->empty(); }
  std::string_view type_name() const override { return "string"; }
  bool quoted() const override { return true; }

 private:
  std::string* target_;
};

// A string the set keeps itself (define / get).
class OwnedString final : public Value {
 public:
  explicit OwnedString(std::string v) : v_(std::move(v)) {}
  Status set(std::string_view text) override {
    v_.assign(text);
    return {};
  }
  std::string display() const override { return v_; }
  bool is_zero() const override { return v_.empty(); }
  std::string_view type_name() const override { return "string"; }
  bool quoted() const override { return true; }
  const std::string& value() const { return v_; }

 private:
  std::string v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Status set(std::string_view text) override {
    auto b = parse_bool(text);
    // A refused text returns before the write, so the caller's variable keeps its earlier value.
    if (!b.ok()) return std::move(b).error();
    *target_ = *b;
    return {};
  }
  std::string display() const override { return *target_ ? "true" : "false"; }
  bool is_zero() const override { return !*target_; }
  std::string_view type_name() const override { return ""; }
  bool is_bool() const override { return true; }

 private:
  bool* target_;
};

class Int64Value final : public Value {
 public:
  explicit Int64Value(int64_t* target) : target_(target) {}
  Status set(std::string_view text) override {
    auto n = parse_int(text);
    if (!n.ok()) return std::move(n).error();
    *target_ = *n;
    return {};
  }
  std::string display() const override { return std::to_string(*target_); }
  bool is_zero() const override { return *target_ == 0; }
  std::string_view type_name() const override { return "int"; }

 private:
  int64_t* target_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* target) : target_(target) {}
  Status set(std::string_view text) override {
    auto d = text::parse_duration(text);
    // Whatever error the duration parser gives becomes ErrParse, so the parser's message ends in
    // "parse error".
    if (!d.ok()) return ErrParse;
    *target_ = *d;
    return {};
  }
  std::string display() const override { return base::duration_string(*target_); }
  bool is_zero() const override { return target_->count() == 0; }
  std::string_view type_name() const override { return "duration"; }

 private:
  Duration* target_;
};

}  // namespace

// Gathers the magnitude in unsigned 64 bits and applies the sign last, so that the lowest int64_t,
// whose magnitude is one above the highest, can be read. For "-0x1_0" the sign and prefix are cut
// off, the digits 1 and 0 give 16 in base 16, and the result is -16.
Result<int64_t> parse_int(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() >= 1 && body[0] == '0') {
    if (body.size() >= 2 && (body[1] == 'x' || body[1] == 'X')) {
      base = 16;
      body.remove_prefix(2);
    } else if (body.size() >= 2 && (body[1] == 'o' || body[1] == 'O')) {
      base = 8;
      body.remove_prefix(2);
    } else if (body.size() >= 2 && (body[1] == 'b' || body[1] == 'B')) {
      base = 2;
      body.remove_prefix(2);
    } else {
      base = 8;
      body.remove_prefix(1);
      // A lone "0" would otherwise lose its only digit as the octal prefix and fail as empty.
      if (body.empty()) return int64_t{0};
    }
  }
  if (body.empty()) return ErrParse;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : body) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return ErrParse;
    // Tests whether v * base + d exceeds the maximum without computing it, as the product would
    // wrap. In base 10, with v at 1844674407370955161, a next digit of 5 still fits and 6
    // overflows.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // Scanning goes on after an overflow so that a bad character later in the text still gives
      // ErrParse rather than ErrRange.
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The check takes the whole text, since whether an underscore may come first depends on the
  // prefix already cut from body.
  if (underscores && !underscores_ok(s)) return ErrParse;
  if (overflow) return ErrRange;
  if (neg) {
    if (v > kLimit) return ErrRange;
    // Unsigned negation wraps, so a magnitude of 2^63 becomes INT64_MIN without signed overflow.
    return static_cast<int64_t>(0 - v);
  }
  if (v >= kLimit) return ErrRange;
  return static_cast<int64_t>(v);
}

Result<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ErrParse;
}

// Adding a name again replaces the earlier flag along with its set mark.
void FlagSet::add(std::string name, std::unique_ptr<Value> value, std::string usage,
                  std::optional<std::string> shown_default) {
  Flag f;
  // The value must be read before it is moved into the flag. The listing keeps this text, so a
  // later set() does not change it.
  f.show_default = !value->is_zero();
  f.shown_default = shown_default ? *shown_default : value->display();
  // An empty shown_default hides the default altogether.
  if (shown_default) f.show_default = !shown_default->empty();
  f.value = std::move(value);
  f.usage = std::move(usage);
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::define(std::string name, std::string default_value, std::string usage,
                     std::optional<std::string> shown_default) {
  add(std::move(name), std::make_unique<OwnedString>(std::move(default_value)), std::move(usage),
      std::move(shown_default));
}

void FlagSet::define_value(std::string name, std::unique_ptr<Value> value, std::string usage) {
  add(std::move(name), std::move(value), std::move(usage), std::nullopt);
}

// The variable gets its default before registration because add() reads the default back through
// the Value; the other _var methods depend on the same order.
void FlagSet::string_var(std::string name, std::string* target, std::string default_value, std::string usage) {
  *target = std::move(default_value);
  define_value(std::move(name), std::make_unique<StringValue>(target), std::move(usage));
}

void FlagSet::bool_var(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  define_value(std::move(name), std::make_unique<BoolValue>(target), std::move(usage));
}

void FlagSet::int64_var(std::string name, int64_t* target, int64_t default_value, std::string usage) {
  *target = default_value;
  define_value(std::move(name), std::make_unique<Int64Value>(target), std::move(usage));
}

void FlagSet::duration_var(std::string name, Duration* target, Duration default_value, std::string usage) {
  *target = default_value;
  define_value(std::move(name), std::make_unique<DurationValue>(target), std::move(usage));
}

// For {"-mode", "cli", "x"}, i moves past the name, then past its value, and "x" ends the loop and
// lands in rest. On an error or a help request rest stays empty.
FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::Error;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and stays in rest, whereas "--" is skipped.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    // The first "=" splits, so "-mode=a=b" gives "a=b"; "-mode=" gives an empty value, which is
    // not the same as none.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Value& v = *it->second.value;
    // A boolean never takes the next argument: in "-upload false" the word "false" ends the flags.
    if (v.is_bool()) {
      if (auto st = v.set(value ? *value : "true"); !st.ok()) {
        return fail(strf("invalid boolean value %q for -%s: %v", value ? *value : "true", name, st.error()));
      }
    } else {
      if (!value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      if (auto st = v.set(*value); !st.ok()) {
        return fail(strf("invalid value %q for flag -%s: %v", *value, name, st.error()));
      }
    }
    it->second.set = true;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

const std::string& FlagSet::get(std::string_view name) const {
  static const std::string empty;
  auto it = flags_.find(name);
  if (it == flags_.end()) return empty;
  // Only flags made by define() hold an OwnedString; bound ones fall back to the empty string.
  const auto* owned = dynamic_cast<const OwnedString*>(it->second.value.get());
  return owned ? owned->value() : empty;
}

bool FlagSet::was_set(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (const auto type = f.value->type_name(); !type.empty()) {
      out += " ";
      out += type;
    }
    out += "\n    \t";
    // Help text of several lines is indented again after each line break, so it stays aligned
    // under its flag.
    for (char c : f.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (f.show_default) {
      out += " (default " + (f.value->quoted() ? base::quote(f.shown_default) : f.shown_default) + ")";
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace pellomar::platform::flag
