/*
 * Turns the page templates into executable sets, one for each locale asked for. ParseTemplates
 * first builds the function table with TemplateFuncs, gives it to a new set and then parses the
 * pages of the tree into that set. Nearly all the work in the table is adapting: an entry checks
 * its argument count, converts the Values to plain types, calls a formatter or widget and wraps
 * the answer as text, html or url. A wrong argument becomes an error Result, handed on by the PLM
 * macros. The locale is fixed when the table is built, so a set cannot change language later.
 */
#include "web/templates.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "embedded/web_templates.hpp"
#include "internal/pitr/wal_ring.hpp"
#include "internal/platform/base/format.hpp"
#include "web/coverage_value.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"
#include "web/widgets.hpp"

namespace pellomar::web {

namespace {

using tmpl::Value;
using Args = std::span<const Value>;

// Template arithmetic wraps like the machine integers templates come from,
// instead of overflowing.
int64_t wrapping(int64_t a, int64_t b, char op) {
  // Signed overflow is undefined, unsigned arithmetic is modulo 2^64: INT64_MAX + 1 comes out as
  // INT64_MIN. An op other than '+' or '-' multiplies.
  const auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
  return static_cast<int64_t>(op == '+' ? ua + ub : op == '-' ? ua - ub : ua * ub);
}

// Takes a plain function pointer, so only lambdas without captures fit; a function that needs the
// locale must be written out in the table.
Result<Value> unaryInt(Args a, int64_t (*f)(int64_t)) {
  PLM_TRY(tmpl::want_args(a, 1));
  PLM_ASSIGN_OR_RETURN(int64_t n, tmpl::int_arg(a, 0));
  return Value(f(n));
}

// The two integers reach f in template order, x before y.
Result<Value> intRatio(Args a, double (*f)(int64_t, int64_t)) {
  PLM_TRY(tmpl::want_args(a, 2));
  PLM_ASSIGN_OR_RETURN(int64_t x, tmpl::int_arg(a, 0));
  PLM_ASSIGN_OR_RETURN(int64_t y, tmpl::int_arg(a, 1));
  return Value(f(x, y));
}

// A donut segment from a record or map with the fields Value and Tone.
Result<DonutSegment> segmentOf(const Value& v, size_t i) {
  const Value* value = v.find("Value");
  const Value* tone = v.find("Tone");
  if (value == nullptr || tone == nullptr ||
      !(value->kind() == Value::Kind::Int || value->kind() == Value::Kind::Uint) ||
      !(tone->is_string() || tone->is_nil())) {
    // Counts from one for the reader: the entry at index 0 is reported as segment 1.
    return errorf("segment %d: want Value (integer) and Tone (text), got %s", i + 1, v.kind_name());
  }
  DonutSegment s;
  // An unsigned value above INT64_MAX is capped there; a bare cast of 2^63 would turn negative.
  s.Value = value->kind() == Value::Kind::Int ? value->as_int()
                                              : static_cast<int64_t>(std::min<uint64_t>(value->as_uint(), INT64_MAX));
  s.Tone = std::string(tone->as_string());
  return s;
}

// Compares addresses, not contents: a result that starts where the original does is the caller's
// own text, and its lifetime is not known here.
Value textValue(std::string_view original, std::string_view result) {
  // A hit in the translation table points into the table, which lives as long
  // as the program: no copy needed.
  if (result.data() != original.data()) return Value::external(result);
  return Value(result);
}

}  // namespace

const platform::embed::FS& TemplatesFS() { return embedded::web_templates(); }

Value dict(Args args) {
  std::vector<tmpl::MapEntry> entries;
  entries.reserve(args.size() / 2);
  // Stepping by pairs with i + 1 in range drops an odd last value: of five arguments, 0 to 3 form
  // two pairs and 4 is left out. No arguments give an empty map.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i].is_string()) entries.emplace_back(args[i].as_string(), args[i + 1]);
  }
  return Value::map(std::move(entries));
}

tmpl::FuncMap TemplateFuncs(std::string_view locale_view) {
  // The closures below outlive this call, so they capture an owned string; capturing the view
  // could leave them pointing at freed text.
  const std::string locale(locale_view);
  tmpl::FuncMap f;
  f.add("dict", [](Args a) -> Result<Value> { return dict(a); });
  f.add("barHeight", [](Args a) { return intRatio(a, barHeight); });
  f.add("dbBarHeight", [](Args a) { return intRatio(a, dbBarHeight); });
  f.add("formatChartDate", [locale](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view s, tmpl::string_arg(a, 0));
    return Value(FormatChartDate(locale, s));
  });
  f.add("formatDateTime", [locale](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    PLM_ASSIGN_OR_RETURN(TimePoint t, tmpl::time_arg(a, 0));
    return Value(FormatDateTime(locale, t));
  });
  f.add("pitrJobTone", [](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view s, tmpl::string_arg(a, 0));
    // external() takes the text without a copy, so pitrJobTone must return text that outlives the
    // page, such as a literal, and not a part of s.
    return Value::external(pitrJobTone(s));
  });
  f.add("formatBytes", [locale](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    PLM_ASSIGN_OR_RETURN(uint64_t n, tmpl::uint_arg(a, 0));
    return Value(FormatBytes(locale, n));
  });
  f.add("formatDuration", [](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    PLM_ASSIGN_OR_RETURN(int64_t s, tmpl::int_arg(a, 0));
    return Value(formatDuration(s));
  });
  f.add("diskPct", [](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 2));
    PLM_ASSIGN_OR_RETURN(uint64_t used, tmpl::uint_arg(a, 0));
    PLM_ASSIGN_OR_RETURN(uint64_t total, tmpl::uint_arg(a, 1));
    return Value(diskPct(used, total));
  });
  f.add("pct", [](Args a) { return intRatio(a, pct); });
  f.add("ring", [](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 4));
    PLM_ASSIGN_OR_RETURN(double v, tmpl::float_arg(a, 0));
    PLM_ASSIGN_OR_RETURN(std::string_view tone, tmpl::string_arg(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view value_text, tmpl::string_arg(a, 2));
    PLM_ASSIGN_OR_RETURN(std::string_view sub_text, tmpl::string_arg(a, 3));
    return Value::html(RingSVG(v, tone, value_text, sub_text));
  });
  f.add("donut", [](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 3));
    // Nil is accepted beside a list; other kinds are refused before items() is read.
    if (a[0].kind() != Value::Kind::List && !a[0].is_nil()) {
      return errorf("argument 1: want list, got %s", a[0].kind_name());
    }
    std::vector<DonutSegment> segments;
    segments.reserve(a[0].items().size());
    for (size_t i = 0; i < a[0].items().size(); ++i) {
      // The first bad segment ends the call with its error, so a donut is not drawn from part of
      // its data.
      PLM_ASSIGN_OR_RETURN(DonutSegment s, segmentOf(a[0].items()[i], i));
      segments.push_back(std::move(s));
    }
    PLM_ASSIGN_OR_RETURN(std::string_view value_text, tmpl::string_arg(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view sub_text, tmpl::string_arg(a, 2));
    return Value::html(DonutSVG(segments, value_text, sub_text));
  });
  // Places points six units apart: index 3 gives 18.
  f.add("sparkX", [](Args a) { return unaryInt(a, [](int64_t i) { return wrapping(i, 6, '*'); }); });
  f.add("inc", [](Args a) { return unaryInt(a, [](int64_t i) { return wrapping(i, 1, '+'); }); });
  f.add("dec", [](Args a) { return unaryInt(a, [](int64_t i) { return wrapping(i, 1, '-'); }); });
  f.add("t", [locale](Args a) -> Result<Value> {
    if (a.empty()) return Error("wrong number of args: want at least 1, got 0");
    PLM_ASSIGN_OR_RETURN(std::string_view german, tmpl::string_arg(a, 0));
    const std::string_view text = lookupTranslation(locale, german);
    // With the key alone the text is not run through the formatter, so a percent sign in it stays
    // as written.
    if (a.size() == 1) return textValue(german, text);
    // subspan(1) leaves out the key, so the first verb in the translated text takes the second
    // template argument.
    return Value(tmpl::sprintf_values(text, a.subspan(1)));
  });
  f.add("qrDataURI", [](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view s, tmpl::string_arg(a, 0));
    return Value::url(QRDataURI(s));
  });
  f.add("formatDecimal", [locale](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 2));
    PLM_ASSIGN_OR_RETURN(double v, tmpl::float_arg(a, 0));
    PLM_ASSIGN_OR_RETURN(int64_t decimals, tmpl::int_arg(a, 1));
    // Clamped while still 64 bits wide, so the narrowing to int cannot change the number: 9
    // becomes 6 and -1 becomes 0.
    return Value(FormatDecimal(locale, v, static_cast<int>(std::clamp<int64_t>(decimals, 0, 6))));
  });
  f.add("walRing", [locale](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 3));
    PLM_ASSIGN_OR_RETURN(std::string_view id, tmpl::string_arg(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view name, tmpl::string_arg(a, 2));
    // Templates pass coverage, id, name, while the renderer wants the coverage after the two
    // texts.
    return Value::html(pitr::RenderWALRingHTML(id, name, CoverageFromValue(a[0]), locale));
  });
  f.add("walRingSVG", [locale](Args a) -> Result<Value> {
    PLM_TRY(tmpl::want_args(a, 1));
    return Value::html(pitr::RenderWALRingSVG(CoverageFromValue(a[0]), locale));
  });
  return f;
}

Result<tmpl::Set> ParseTemplatesForLocale(std::string_view locale) { return ParseTemplates(locale, TemplatesFS()); }

Result<tmpl::Set> ParseTemplates(std::string_view locale, const platform::embed::FS& fs) {
  (void)hasTranslation("");  // builds the translation table before the first request
  tmpl::Set set(TemplateFuncs(locale));
  // One failing file fails the whole parse, and the partly filled set is dropped with it.
  if (Status st = set.parse_files(fs, "templates/*.html"); !st.ok()) {
    return errorf("web: parse templates: %w", st.error());
  }
  return set;
}

}  // namespace pellomar::web
