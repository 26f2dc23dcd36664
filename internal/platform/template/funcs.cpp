/*
 * Checks and converts the arguments of template functions and runs the built-ins that work on
 * already evaluated values. call_builtin selects the built-in: equality goes through equal and
 * ordering through order, which share num_cmp for numbers, while print, println and the escapers
 * share sprint. The *_arg helpers and want_args serve functions registered in a FuncMap, and
 * sprintf_values puts Values into the form the base formatter takes. Failures come back as Error
 * values that the caller passes on. No state is kept between calls, which concurrent execution of
 * one set relies on.
 */
#include "internal/platform/template/funcs.hpp"

#include <array>

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/ast.hpp"
#include "internal/platform/template/escapers.hpp"

namespace pellomar::platform::tmpl {

namespace {

// i counts from 0 but the message counts from 1, so args[1] is reported as "argument 2".
Error wrong_type(size_t i, std::string_view want, const Value& got) {
  return base::errorf("argument %d: want %s, got %s", i + 1, want, got.kind_name());
}

// Has to run before args[i] is read, since indexing a span past its end is undefined behaviour.
Status arg_present(std::span<const Value> args, size_t i) {
  if (i >= args.size()) return base::errorf("argument %d missing", i + 1);
  return Status();
}

bool is_int(const Value& v) { return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Uint; }

// -1, 0, 1; 2 when unordered (NaN).
int num_cmp(const Value& a, const Value& b) {
  // Integers are compared as integers and not as doubles, because a double cannot tell
  // neighbouring values above 2^53 apart.
  if (is_int(a) && is_int(b)) {
    if (a.kind() == b.kind()) {
      if (a.kind() == Value::Kind::Int) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int();
      return a.as_uint() < b.as_uint() ? -1 : a.as_uint() > b.as_uint();
    }
    // One signed, one unsigned: a negative value is below every unsigned one.
    const bool a_signed = a.kind() == Value::Kind::Int;
    const Value& s = a_signed ? a : b;
    const Value& u = a_signed ? b : a;
    int r;
    // Without this branch the cast below would turn -1 into 18446744073709551615, and it would
    // compare equal to the largest unsigned value.
    if (s.as_int() < 0) {
      r = -1;
    } else {
      const uint64_t sv = static_cast<uint64_t>(s.as_int());
      r = sv < u.as_uint() ? -1 : sv > u.as_uint();
    }
    // r describes the signed operand against the unsigned one. If the signed one was b, the sign
    // is flipped: for a = 5u and b = -1, r is -1 and the result is 1.
    return a_signed ? r : -r;
  }
  // Reached when at least one side is a float, so 3 and 3.0 compare equal. NaN fails all three
  // tests and ends at 2.
  const double x = a.as_float(), y = b.as_float();
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  return 2;
}

bool composite(const Value& v) {
  return v.kind() == Value::Kind::List || v.kind() == Value::Kind::Map || v.kind() == Value::Kind::Record;
}

// The order of the checks matters. Nil is settled first, so comparing nil with a list is simply
// false, whereas two lists are an error. This is also why eq of a missing map key and "x" gives
// false. Two NaNs are unequal, because num_cmp returns 2 for them.
Result<bool> equal(const Value& a, const Value& b) {
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil();
  if (composite(a) || composite(b)) {
    return base::errorf("non-comparable type %s", composite(a) ? a.kind_name() : b.kind_name());
  }
  if (a.is_number() && b.is_number()) return num_cmp(a, b) == 0;
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (a.kind() == b.kind()) return a == b;  // bool, time
  return base::errorf("incompatible types for comparison: %s and %s", a.kind_name(), b.kind_name());
}

// Returns num_cmp's codes, including 2 for unordered numbers, which the caller must handle before
// looking at the sign.
Result<int> order(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return num_cmp(a, b);
  if (a.is_string() && b.is_string()) {
    const int c = a.as_string().compare(b.as_string());
    // compare may return any positive or negative int. Reducing it to -1, 0 or 1 is required,
    // because a raw 2 would be taken for the unordered code.
    return c < 0 ? -1 : c > 0;
  }
  if (a.kind() == Value::Kind::Time && b.kind() == Value::Kind::Time) {
    return a.as_time() < b.as_time() ? -1 : a.as_time() > b.as_time();
  }
  // These flags only choose the message: a kind without an order, such as bool or nil, is named as
  // invalid, while two orderable kinds that do not match, such as int and string, are called
  // incompatible.
  const bool ordered_a = a.is_number() || a.is_string() || a.kind() == Value::Kind::Time;
  const bool ordered_b = b.is_number() || b.is_string() || b.kind() == Value::Kind::Time;
  if (!ordered_a || !ordered_b) {
    return base::errorf("invalid type for comparison: %s", !ordered_a ? a.kind_name() : b.kind_name());
  }
  return base::errorf("incompatible types for comparison: %s and %s", a.kind_name(), b.kind_name());
}

// fmt.Sprint's rule: a blank between two operands when neither is a string.
std::string sprint(std::span<const Value> args, bool line) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    // Example: print 1 2 "a" 3 gives "1 2a3", as only the first pair has no string in it. With
    // line set, every pair is separated.
    if (i > 0 && (line || (!args[i - 1].is_string() && !args[i].is_string()))) s.push_back(' ');
    args[i].append_text(s);
  }
  if (line) s.push_back('\n');
  return s;
}

Result<int64_t> index_arg(const Value& v, std::string_view what) {
  if (!is_int(v)) return base::errorf("cannot index %s with type %s", what, v.kind_name());
  // Checked before as_int, since a larger unsigned value has no int64_t counterpart and could
  // otherwise appear as a negative index.
  if (v.kind() == Value::Kind::Uint && v.as_uint() > static_cast<uint64_t>(INT64_MAX)) {
    return base::errorf("index out of range: %v", v.text());
  }
  return v.as_int();
}

// Takes the item followed by up to three indexes and returns the half-open range from the first to
// the second. The third index is checked against the bounds but does not change the result. For a
// list of four, "slice .L 1 3" sets idx to {1, 3, 4} and yields elements 1 and 2.
Result<Value> slice(std::span<const Value> args) {
  if (args.empty()) return Error("wrong number of args for slice: want at least 1 got 0");
  const Value& item = args[0];
  const bool is_str = item.is_string();
  if (!is_str && item.kind() != Value::Kind::List) {
    return base::errorf("can't slice item of type %s", item.kind_name());
  }
  if (args.size() > 4) return base::errorf("too many slice indexes: %d", args.size() - 1);
  if (is_str && args.size() == 4) return Error("cannot 3-index slice a string");
  const int64_t len = static_cast<int64_t>(item.size());
  // The defaults stand for indexes left out: start at 0, end at the length. So "slice .L 2" on
  // four elements becomes {2, 4, 4}.
  std::array<int64_t, 3> idx{0, len, len};
  for (size_t i = 1; i < args.size(); ++i) {
    PLM_ASSIGN_OR_RETURN(idx[i - 1], index_arg(args[i], "slice"));
    // An index equal to len is allowed, which makes an empty slice at the end possible.
    if (idx[i - 1] < 0 || idx[i - 1] > len) return base::errorf("index out of range: %d", idx[i - 1]);
  }
  if (args.size() < 3) idx[1] = len;
  if (idx[0] > idx[1]) return base::errorf("invalid slice index: %d > %d", idx[0], idx[1]);
  if (args.size() == 4 && idx[1] > idx[2]) return base::errorf("invalid slice index: %d > %d", idx[1], idx[2]);
  if (is_str) {
    return Value(item.as_string().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  }
  auto items = item.items();
  return Value::list(std::vector<Value>(items.begin() + idx[0], items.begin() + idx[1]));
}

Status want_at_least(std::span<const Value> args, size_t n, std::string_view fn) {
  if (args.size() < n) {
    return base::errorf("wrong number of args for %s: want at least %d got %d", fn, n, args.size());
  }
  return Status();
}

Status want_exactly(std::span<const Value> args, size_t n, std::string_view fn) {
  if (args.size() != n) {
    return base::errorf("wrong number of args for %s: want %d got %d", fn, n, args.size());
  }
  return Status();
}

}  // namespace

// Names no function, because execution puts the function's name in front of the message. The
// built-ins use the local variants above, which include the name.
Status want_args(std::span<const Value> args, size_t n) {
  if (args.size() != n) return base::errorf("wrong number of args: want %d, got %d", n, args.size());
  return Status();
}

Result<int64_t> int_arg(std::span<const Value> args, size_t i) {
  PLM_TRY(arg_present(args, i));
  const Value& v = args[i];
  if (v.kind() == Value::Kind::Int) return v.as_int();
  // The range test has to precede as_int; a Uint above INT64_MAX falls through to the type error.
  if (v.kind() == Value::Kind::Uint && v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return v.as_int();
  return wrong_type(i, "int", v);
}

Result<uint64_t> uint_arg(std::span<const Value> args, size_t i) {
  PLM_TRY(arg_present(args, i));
  const Value& v = args[i];
  if (v.kind() == Value::Kind::Uint) return v.as_uint();
  if (v.kind() == Value::Kind::Int && v.as_int() >= 0) return v.as_uint();
  return wrong_type(i, "uint", v);
}

Result<double> float_arg(std::span<const Value> args, size_t i) {
  PLM_TRY(arg_present(args, i));
  if (!args[i].is_number()) return wrong_type(i, "number", args[i]);
  return args[i].as_float();
}

// The result is a view of the argument's text, so it must not be kept beyond the call; copy it
// into a std::string for that.
Result<std::string_view> string_arg(std::span<const Value> args, size_t i) {
  PLM_TRY(arg_present(args, i));
  if (!args[i].is_string()) return wrong_type(i, "string", args[i]);
  return args[i].as_string();
}

Result<TimePoint> time_arg(std::span<const Value> args, size_t i) {
  PLM_TRY(arg_present(args, i));
  if (args[i].kind() != Value::Kind::Time) return wrong_type(i, "time", args[i]);
  return args[i].as_time();
}

std::string sprintf_values(std::string_view format, std::span<const Value> args) {
  constexpr size_t kInline = 8;
  // Up to eight arguments need no vector. The false entries are placeholders: the loop overwrites
  // the first args.size() of them, and only those reach the formatter.
  std::array<base::FormatArg, kInline> inline_args{false, false, false, false, false, false, false, false};
  std::array<std::string, kInline> inline_texts;
  std::vector<base::FormatArg> heap_args;
  std::vector<std::string> heap_texts;
  base::FormatArg* fa = inline_args.data();
  std::string* texts = inline_texts.data();
  if (args.size() > kInline) {
    heap_args.assign(args.size(), base::FormatArg(false));
    // Sized once before any view is taken. Growing texts inside the loop could move the strings
    // and leave earlier FormatArgs pointing at freed text.
    heap_texts.resize(args.size());
    fa = heap_args.data();
    texts = heap_texts.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    switch (v.kind()) {
      case Value::Kind::Bool:
        fa[i] = base::FormatArg(v.as_bool());
        break;
      case Value::Kind::Int:
        fa[i] = base::FormatArg(v.as_int());
        break;
      case Value::Kind::Uint:
        fa[i] = base::FormatArg(v.as_uint());
        break;
      case Value::Kind::Float:
        fa[i] = base::FormatArg(v.as_float());
        break;
      default:
        if (v.is_string()) {
          fa[i] = base::FormatArg(v.as_string());
        } else {
          v.append_text(texts[i]);
          fa[i] = base::FormatArg(std::string_view(texts[i]));
        }
    }
  }
  // The string arguments are views into args and texts, so formatting must finish while both are
  // alive.
  return base::vformat(format, std::span<const base::FormatArg>(fa, args.size()));
}

Result<Value> call_builtin(Builtin b, std::span<const Value> args) {
  switch (b) {
    case Builtin::Not:
      PLM_TRY(want_exactly(args, 1, "not"));
      return Value(!args[0].truthy());
    case Builtin::Eq: {
      PLM_TRY(want_at_least(args, 2, "eq"));
      // Stops at the first match, so a later argument of an incompatible type is not reported: eq
      // "a" "a" 1 is true, while eq "a" 1 "a" is an error.
      for (size_t i = 1; i < args.size(); ++i) {
        PLM_ASSIGN_OR_RETURN(bool same, equal(args[0], args[i]));
        if (same) return Value(true);
      }
      return Value(false);
    }
    case Builtin::Ne: {
      PLM_TRY(want_exactly(args, 2, "ne"));
      PLM_ASSIGN_OR_RETURN(bool same, equal(args[0], args[1]));
      return Value(!same);
    }
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: {
      PLM_TRY(want_exactly(args, 2,
                           b == Builtin::Lt   ? "lt"
                           : b == Builtin::Le ? "le"
                           : b == Builtin::Gt ? "gt"
                                              : "ge"));
      PLM_ASSIGN_OR_RETURN(int c, order(args[0], args[1]));
      // Must come before the sign tests, because 2 is positive and would make gt and ge true for
      // NaN.
      if (c == 2) return Value(false);  // NaN is neither smaller nor larger
      switch (b) {
        case Builtin::Lt:
          return Value(c < 0);
        case Builtin::Le:
          return Value(c <= 0);
        case Builtin::Gt:
          return Value(c > 0);
        default:
          return Value(c >= 0);
      }
    }
    case Builtin::Len: {
      PLM_TRY(want_exactly(args, 1, "len"));
      const Value& v = args[0];
      if (!v.is_string() && v.kind() != Value::Kind::List && v.kind() != Value::Kind::Map) {
        return base::errorf("len of type %s", v.kind_name());
      }
      return Value(static_cast<int64_t>(v.size()));
    }
    case Builtin::Slice:
      return slice(args);
    case Builtin::Print:
      return Value(sprint(args, false));
    case Builtin::Println:
      return Value(sprint(args, true));
    case Builtin::Printf: {
      PLM_TRY(want_at_least(args, 1, "printf"));
      if (!args[0].is_string()) return base::errorf("printf: format must be a string, not %s", args[0].kind_name());
      return Value(sprintf_values(args[0].as_string(), args.subspan(1)));
    }
    case Builtin::Html:
    case Builtin::Js:
    case Builtin::Urlquery: {
      // Several arguments, or a single one that is not a string, are joined by print's rule before
      // escaping, so js 1 2 escapes the text "1 2".
      const std::string s =
          args.size() == 1 && args[0].is_string() ? std::string(args[0].as_string()) : sprint(args, false);
      std::string out;
      if (b == Builtin::Html)
        html_escape(out, s);
      else if (b == Builtin::Js)
        js_string_escape(out, s);
      else
        url_query_escape(out, s);
      return Value(out);
    }
    default:
      // and, or and index have no case above. The short-circuit of and and or could not be done
      // here in any case, since args holds values that are already evaluated.
      return Error("internal: built-in evaluated elsewhere");
  }
}

}  // namespace pellomar::platform::tmpl
