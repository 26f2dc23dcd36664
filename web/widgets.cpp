/*
 * Builds SVG markup by appending to one string: fixed fragments, numbers through appendFixed and
 * caller texts through appendEscaped. Both charts draw an arc as a circle whose dash pattern is
 * one painted length and one gap, which together make up the circumference. A tone only selects
 * one of toneStroke's constants, so its text never enters the markup.
 */
#include "web/widgets.hpp"

#include <charconv>
#include <cmath>

#include "internal/platform/template/escapers.hpp"

namespace pellomar::web {

namespace {

// Tied to the r attributes written below: changing a radius without its constant would make the
// arcs disagree with the values.
constexpr double kRingCircumference = 175.92918860102841;   // 2π × 28
constexpr double kDonutCircumference = 213.62830044410595;  // 2π × 34
// A circle's stroke starts at three o'clock; a dash offset of a quarter circumference moves the
// start back to twelve.
constexpr double kDonutQuarter = 53.40707511102649;

void appendEscaped(std::string& out, std::string_view s) { platform::tmpl::html_escape(out, s); }

void appendFixed(std::string& out, double v, int decimals) {
  char buf[64];
  // to_chars ignores the locale, so the decimal point is always a dot; a comma would split the
  // number in a dash array.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view toneStroke(std::string_view tone) {
  if (tone == "info") return "var(--info)";
  if (tone == "danger") return "var(--danger)";
  if (tone == "success") return "var(--success)";
  if (tone == "warning") return "var(--warning)";
  return "var(--border-strong)";
}

std::string RingSVG(double value, std::string_view tone, std::string_view value_text, std::string_view sub_text) {
  // NaN counts as nothing done rather than poisoning the arc.
  if (!(value > 0)) {
    value = 0;
  } else if (value > 100) {
    value = 100;
  } else {
    // Rounded before the arc is computed: 33.35 becomes 33.4 and paints 58.76 of 175.93.
    value = std::round(value * 10) / 10;
  }
  const double filled = kRingCircumference * value / 100;
  const double rest = kRingCircumference - filled;

  std::string out;
  out.reserve(512);
  out += R"svg(<svg class="widget-ring" width="72" height="72" viewBox="0 0 72 72" role="img" aria-label=")svg";
  appendEscaped(out, value_text);
  out += ": ";
  // The label drops the decimal that the arc keeps, so 99.6 reads 100% while the ring is still
  // slightly open.
  appendFixed(out, value, 0);
  out += R"svg(%">)svg";
  out += R"svg(<circle class="widget-ring-bg" cx="36" cy="36" r="28"/>)svg";
  out += R"svg(<circle class="widget-ring-fg" cx="36" cy="36" r="28" fill="none" stroke=")svg";
  out += toneStroke(tone);
  out += R"svg(" stroke-width="8" stroke-linecap="round" stroke-dasharray=")svg";
  appendFixed(out, filled, 2);
  out += ' ';
  appendFixed(out, rest, 2);
  out += R"svg(" transform="rotate(-90 36 36)"/>)svg";
  out += R"svg(<text class="widget-ring-value" x="36" y="38">)svg";
  appendEscaped(out, value_text);
  out += "</text>";
  if (!sub_text.empty()) {
    out += R"svg(<text class="widget-ring-sub" x="36" y="51">)svg";
    appendEscaped(out, sub_text);
    out += "</text>";
  }
  out += "</svg>";
  return out;
}

std::string DonutSVG(std::span<const DonutSegment> segments, std::string_view value_text, std::string_view sub_text) {
  // Summed as floating point: counts near the integer limit must not overflow.
  double total = 0;
  for (const auto& s : segments) {
    // Must skip the same segments as the drawing loop, or the arcs would not add up to a full
    // circle.
    if (s.Value > 0) total += static_cast<double>(s.Value);
  }

  std::string out;
  out.reserve(256 + segments.size() * 200);
  out += R"svg(<svg class="widget-donut" width="88" height="88" viewBox="0 0 88 88" role="img" aria-label=")svg";
  appendEscaped(out, value_text);
  out += R"svg(">)svg";
  // Only counts of at least 1 are added, so the exact comparison holds; it also keeps the division
  // below from a zero total.
  if (total == 0) {
    out +=
        R"svg(<circle cx="44" cy="44" r="34" fill="none" stroke="var(--border)" stroke-width="12" stroke-dasharray="4 6"/>)svg";
  } else {
    double drawn = 0;
    for (const auto& s : segments) {
      if (s.Value <= 0) continue;
      const double len = static_cast<double>(s.Value) * kDonutCircumference / total;
      out += R"svg(<circle class="widget-donut-seg" cx="44" cy="44" r="34" fill="none" stroke=")svg";
      out += toneStroke(s.Tone);
      out += R"svg(" stroke-width="12" stroke-dasharray=")svg";
      appendFixed(out, len, 2);
      out += ' ';
      appendFixed(out, kDonutCircumference - len, 2);
      out += R"svg(" stroke-dashoffset=")svg";
      // A smaller offset starts the arc further clockwise: after an arc of 160.22 the next offset
      // is 53.41 - 160.22 = -106.81.
      appendFixed(out, kDonutQuarter - drawn, 2);
      out += R"svg("/>)svg";
      drawn += len;
    }
  }
  out += R"svg(<text class="widget-donut-value" x="44" y="46">)svg";
  appendEscaped(out, value_text);
  out += "</text>";
  if (!sub_text.empty()) {
    out += R"svg(<text class="widget-donut-sub" x="44" y="59">)svg";
    appendEscaped(out, sub_text);
    out += "</text>";
  }
  out += "</svg>";
  return out;
}

}  // namespace pellomar::web
