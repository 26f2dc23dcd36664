// The ring and donut markup: clamping and rounding of the value, dash
// arithmetic, tones, optional sub text and escaping of caller texts.
#include "web/widgets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "web/web_testing.hpp"

namespace pellomar::web {
namespace {

using testing::count;
using ::testing::HasSubstr;
using ::testing::Not;

// Compares the whole string, so a changed attribute order or blank fails here. At 50 percent the
// painted length and the gap are equal, 87.96 each.
TEST(Ring, ExactMarkup) {
  EXPECT_EQ(
      RingSVG(50, "success", "12", "von 24"),
      R"svg(<svg class="widget-ring" width="72" height="72" viewBox="0 0 72 72" role="img" aria-label="12: 50%">)svg"
      R"svg(<circle class="widget-ring-bg" cx="36" cy="36" r="28"/>)svg"
      R"svg(<circle class="widget-ring-fg" cx="36" cy="36" r="28" fill="none" stroke="var(--success)" )svg"
      R"svg(stroke-width="8" stroke-linecap="round" stroke-dasharray="87.96 87.96" transform="rotate(-90 36 36)"/>)svg"
      R"svg(<text class="widget-ring-value" x="36" y="38">12</text>)svg"
      R"svg(<text class="widget-ring-sub" x="36" y="51">von 24</text></svg>)svg");
}

// Each case checks the arc and the label separately, because they are rounded differently.
TEST(Ring, ValueIsClampedAndRounded) {
  struct Case {
    double value;
    std::string dash, label;
  };
  // 12.5 survives the rounding to tenths, so the arc paints 21.99, an eighth of the circumference,
  // while the label shows 12.
  const Case cases[] = {
      {-5, "0.00 175.93", "x: 0%"},      {140, "175.93 0.00", "x: 100%"},
      {33.35, "58.76 117.17", "x: 33%"},  // 33.4 before the arc is computed
      {0, "0.00 175.93", "x: 0%"},       {100, "175.93 0.00", "x: 100%"},
      {12.5, "21.99 153.94", "x: 12%"},  // label: an exact half goes to the even integer
      {13.5, "23.75 152.18", "x: 14%"},  {std::nan(""), "0.00 175.93", "x: 0%"},
  };
  for (const auto& c : cases) {
    const std::string svg = RingSVG(c.value, "info", "x", "");
    EXPECT_THAT(svg, HasSubstr("stroke-dasharray=\"" + c.dash + "\"")) << c.value;
    EXPECT_THAT(svg, HasSubstr("aria-label=\"" + c.label + "\"")) << c.value;
  }
}

// The closing tag starts with a slash, so the count sees opening tags only.
TEST(Ring, EmptySubTextHasOneTextElement) {
  const std::string svg = RingSVG(10, "info", "3", "");
  EXPECT_EQ(count(svg, "<text"), 1u);
  EXPECT_THAT(svg, Not(HasSubstr("widget-ring-sub")));
}

// "Info" and the empty text pin down that tones are compared exactly and fall back to the neutral
// stroke.
TEST(Widgets, ToneStrokes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"info", "var(--info)"},       {"danger", "var(--danger)"},         {"success", "var(--success)"},
      {"warning", "var(--warning)"}, {"neutral", "var(--border-strong)"}, {"Info", "var(--border-strong)"},
      {"", "var(--border-strong)"},
  };
  for (const auto& [tone, stroke] : cases) {
    // The ring's background circle has no stroke attribute, so the match can only come from the
    // arc.
    EXPECT_THAT(RingSVG(50, tone, "1", ""), HasSubstr("stroke=\"" + std::string(stroke) + "\"")) << tone;
    // A count of 1 is needed to reach the segment branch; with 0 the donut would draw its empty
    // circle, which ignores the tone.
    const std::vector<DonutSegment> one = {{1, std::string(tone)}};
    EXPECT_THAT(DonutSVG(one, "1", ""), HasSubstr("stroke=\"" + std::string(stroke) + "\"")) << tone;
  }
}

// Of a total of 4, the first segment takes three quarters, 160.22, and the last one quarter,
// 53.41. The zero between them emits no circle and does not shift the next start.
TEST(Donut, SegmentsFollowEachOtherClockwise) {
  const std::vector<DonutSegment> segs = {{3, "success"}, {0, "danger"}, {1, "neutral"}};
  EXPECT_EQ(
      DonutSVG(segs, "4", "Datenbanken"),
      R"svg(<svg class="widget-donut" width="88" height="88" viewBox="0 0 88 88" role="img" aria-label="4">)svg"
      R"svg(<circle class="widget-donut-seg" cx="44" cy="44" r="34" fill="none" stroke="var(--success)" )svg"
      R"svg(stroke-width="12" stroke-dasharray="160.22 53.41" stroke-dashoffset="53.41"/>)svg"
      R"svg(<circle class="widget-donut-seg" cx="44" cy="44" r="34" fill="none" stroke="var(--border-strong)" )svg"
      R"svg(stroke-width="12" stroke-dasharray="53.41 160.22" stroke-dashoffset="-106.81"/>)svg"
      R"svg(<text class="widget-donut-value" x="44" y="46">4</text>)svg"
      R"svg(<text class="widget-donut-sub" x="44" y="59">Datenbanken</text></svg>)svg");
}

// The -3 must stay out of the total: 7 of 7 gives the full 213.63, whereas a total of 4 would
// stretch the arc to 373.85, beyond the circumference.
TEST(Donut, OnePositiveSegmentIsAFullCircle) {
  const std::vector<DonutSegment> segs = {{0, "danger"}, {7, "success"}, {-3, "info"}};
  const std::string svg = DonutSVG(segs, "7", "");
  EXPECT_EQ(count(svg, "widget-donut-seg"), 1u);
  EXPECT_THAT(svg, HasSubstr(R"svg(stroke-dasharray="213.63 0.00" stroke-dashoffset="53.41")svg"));
  EXPECT_EQ(count(svg, "<text"), 1u);
}

// A list without positive counts and an empty list both end at a total of zero and must look the
// same, with the value text still drawn.
TEST(Donut, NothingPositiveShowsTheDashedEmptyCircle) {
  const std::string empty_circle =
      R"svg(<circle cx="44" cy="44" r="34" fill="none" stroke="var(--border)" stroke-width="12" stroke-dasharray="4 6"/>)svg";
  const std::vector<DonutSegment> zeros = {{0, "success"}, {-2, "danger"}};
  for (const auto& segs : {zeros, std::vector<DonutSegment>{}}) {
    const std::string svg = DonutSVG(segs, "0", "Datenbanken");
    EXPECT_THAT(svg, HasSubstr(empty_circle));
    // The empty circle carries no class, which is what tells it apart from a segment here.
    EXPECT_THAT(svg, Not(HasSubstr("widget-donut-seg")));
    EXPECT_THAT(svg, HasSubstr(R"svg(<text class="widget-donut-value" x="44" y="46">0</text>)svg"));
  }
}

// Adding these two counts as int64_t would overflow. As doubles each is half of the total, so both
// arcs are 106.81 long and the second starts at 53.41 - 106.81, which rounds to -53.41 from the
// unrounded values.
TEST(Donut, HugeCountsDoNotOverflow) {
  const std::vector<DonutSegment> segs = {{INT64_MAX, "success"}, {INT64_MAX, "danger"}};
  const std::string svg = DonutSVG(segs, "n", "");
  EXPECT_THAT(svg, HasSubstr(R"svg(stroke-dasharray="106.81 106.81" stroke-dashoffset="53.41")svg"));
  EXPECT_THAT(svg, HasSubstr(R"svg(stroke-dasharray="106.81 106.81" stroke-dashoffset="-53.41")svg"));
}

// The text begins with a quote because that would end the aria-label attribute, a place where
// escaping angle brackets alone is not enough. It is passed as value and sub text, so the absence
// check covers every spot where either is inserted.
TEST(Widgets, CallerTextsAreEscaped) {
  const std::string hostile = "\"><script>alert(1)</script>";
  const std::vector<DonutSegment> segs = {{1, "info"}};
  for (const std::string& svg : {RingSVG(50, "info", hostile, hostile), DonutSVG(segs, hostile, hostile)}) {
    EXPECT_THAT(svg, Not(HasSubstr("<script")));
    EXPECT_THAT(svg, HasSubstr("&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  }
  // An apostrophe and an ampersand too.
  EXPECT_THAT(RingSVG(1, "info", "a'b&c", ""), HasSubstr(">a&#39;b&amp;c</text>"));
}

}  // namespace
}  // namespace pellomar::web
