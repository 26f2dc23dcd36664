// Inline-SVG widgets: a progress ring and a segmented donut chart, drawn
// without script. Colours are theme variables of the style sheet, so both
// widgets follow the light and dark themes.
//
// The value and sub texts are HTML-escaped wherever they are inserted (the
// text elements and the aria-label), so the markup is safe to hand to a
// template as trusted HTML whatever the caller passes. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pellomar::web {

// One slice of a donut: a count (zero and negative counts take no room) and a
// tone ("info", "danger", "success", "warning"; anything else is neutral).
struct DonutSegment {
  int64_t Value = 0;
  std::string Tone;
};

// The stroke of a tone: "var(--info)" … or "var(--border-strong)" for any
// other text (compared exactly).
std::string_view toneStroke(std::string_view tone);

// A 72-pixel ring filled to `value` percent (limited to 0–100, rounded to one
// decimal), the value text in the middle and the sub text under it when not
// empty.
std::string RingSVG(double value, std::string_view tone, std::string_view value_text, std::string_view sub_text);

// An 88-pixel donut with one arc per positive segment in list order, starting
// at twelve o'clock and running clockwise; a dashed empty circle when no
// segment is positive.
std::string DonutSVG(std::span<const DonutSegment> segments, std::string_view value_text, std::string_view sub_text);

}  // namespace pellomar::web
