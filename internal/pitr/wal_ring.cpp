/*
 * Draws the WAL archive coverage of a database as an SVG ring, alone or inside an HTML widget with
 * a legend. computeWindow picks the time span the ring stands for; each time then becomes a
 * fraction of that window, an angle and a point on the circle. The render functions append their
 * markup to one shared string, and the order of the calls decides what is painted on top. Segments
 * have to come oldest first, because the window starts at the first one and each arc ends where
 * the next begins. Only the two Render functions read the clock; the variants ending in At take
 * the time as an argument, so equal input gives equal output.
 */
#include "internal/pitr/wal_ring.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <unordered_set>

#include "internal/platform/base/time.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::pitr {

namespace {

// Geometry of the 280 by 280 view box, with its centre at 140. The arcs are 20 wide around radius
// 114 and so cover 104 to 124, the two radii between which the needle runs. A change here also
// concerns the stroke width in kStyleRules and the coordinates written as text below.
constexpr double kCX = 140, kCY = 140, kRadius = 114, kInner = 104, kOuter = 124;

// The tables below fill these fields by position, so a new text must go to the same place in both.
struct ringTexts {
  std::string_view title, needle, unknown, oldestPrefix, noOldest, emptySecond, gap;
};
constexpr ringTexts kGerman{"WAL-Kontinuitaetsring",      "LSN-Kopf", "unbekannt", "ältester: ", "ältester Punkt: —",
                            "Kreis wird mit PITR scharf", "Lücke"};
constexpr ringTexts kEnglish{"WAL continuity ring",           "LSN head", "unknown", "oldest: ", "oldest point: —",
                             "Ring becomes active with PITR", "Gap"};

// Only exactly "en" selects English; any other locale, "en-US" or an empty one included, gets
// German.
const ringTexts& textsFor(std::string_view locale) { return locale == "en" ? kEnglish : kGerman; }

// One rule per element. Neighbouring literals without a comma between them join into one rule, as
// in the centre labels. Each colour names a variable of the page and a fallback for when the page
// doesn't define it.
constexpr std::string_view kStyleRules[] = {
    ".wal-ring-arc{fill:none;stroke-width:20}",
    ".wal-ring-arc--ok{stroke:var(--success,#1a7f37)}",
    ".wal-ring-arc--gap{stroke:var(--danger,#b3261e)}",
    ".wal-ring-arc--empty{stroke:var(--border,#d5dbe2);stroke-dasharray:4 4}",
    ".wal-ring-needle{stroke:var(--text,#1c232b);stroke-width:2;stroke-linecap:round}",
    ".wal-ring-bb{fill:var(--success,#1a7f37)}",
    ".wal-ring-drill{fill:var(--warning,#9a6700)}",
    ".wal-ring-center-label{font-family:var(--font-mono,monospace);font-size:11px;fill:var(--text-muted,#5a6672);"
    "text-anchor:middle}",
    ".wal-ring-center-value{font-family:var(--font-mono,monospace);font-size:13px;font-weight:600;fill:var(--text,#"
    "1c232b);text-anchor:middle}",
    ".wal-ring-empty-label{font-family:var(--font-sans,sans-serif);font-size:12px;fill:var(--text-muted,#5a6672);"
    "text-anchor:middle}",
};

// The one escaper of everything the ring writes into text or an
// attribute: the five characters of HTML.
void esc(std::string& out, std::string_view s) { platform::http::append_html_escaped(out, s); }

// ` name="value"` with the value escaped.
void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  esc(out, value);
  out += '"';
}

// `format` must contain exactly one conversion for a double. Output beyond 63 characters would be
// cut.
std::string fixed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}
std::string one(double v) { return fixed("%.1f", v); }

// The cast brings the clock's own tick to the Duration that TimePoint counts in.
TimePoint wallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// "2026-03-05 14:07", UTC.
std::string markDate(TimePoint t) { return platform::base::format_at_offset(t, {}, "%Y-%m-%d %H:%M"); }

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The y axis of SVG points down, so growing angles run clockwise: 0 degrees is at the right, 90 at
// the bottom. With centre 140 and radius 114, -90 degrees is the top point (140, 26).
std::pair<double, double> onCircle(double cx, double cy, double r, double degrees) {
  return {cx + r * std::cos(radians(degrees)), cy + r * std::sin(radians(degrees))};
}

// The position of `t` in the window [start, start + span] as a fraction.
double fraction(TimePoint t, TimePoint start, Duration span) {
  // Both sides become floating-point seconds first, since dividing the integer durations would
  // drop the fraction. `span` must not be zero; computeWindow returns at least an hour.
  const double num = std::chrono::duration<double>(t - start).count();
  const double den = std::chrono::duration<double>(span).count();
  return num / den;
}

// Puts the start of the window at the top: 0 gives -90 degrees, 0.25 gives 0 (right), 0.5 gives 90
// (bottom), and 1 gives 270, the top again.
double angleOf(double f) { return f * 360.0 - 90.0; }

// "%.2f" without the formatted print: the ring writes six of these per
// segment, and to_chars gives the same digits.
void appendFixed2(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

// svgArcPath's text, appended. Numbers and letters only: nothing to escape.
void appendArcPath(std::string& out, double cx, double cy, double r, double a0, double a1) {
  const auto [x0, y0] = onCircle(cx, cy, r, a0);
  const auto [x1, y1] = onCircle(cx, cy, r, a1);
  out += "M ";
  appendFixed2(out, x0);
  out += ' ';
  appendFixed2(out, y0);
  out += " A ";
  appendFixed2(out, r);
  out += ' ';
  appendFixed2(out, r);
  // The three flags of an SVG arc: rotation, large arc, sweep. Two points on a circle are joined
  // by a short and a long way round, so above 180 degrees the large-arc flag has to be 1 or the
  // short one would be drawn. Sweep stays 1, for clockwise.
  out += a1 - a0 > 180 ? " 0 1 1 " : " 0 0 1 ";
  appendFixed2(out, x1);
  out += ' ';
  appendFixed2(out, y1);
}

// Stands in for the whole ring when there is no archive: a dashed circle and two lines of text.
// The text positions are fixed for a centre of 140 and don't follow `cx` and `cy`.
void renderEmptyRing(std::string& out, double cx, double cy, double r, std::string_view locale) {
  const ringTexts& tx = textsFor(locale);
  out += "<circle";
  attr(out, "cx", fixed("%g", cx));
  attr(out, "cy", fixed("%g", cy));
  attr(out, "r", fixed("%g", r));
  attr(out, "class", "wal-ring-arc wal-ring-arc--empty");
  out += "/>\n<text";
  attr(out, "x", "140");
  attr(out, "y", "134");
  attr(out, "class", "wal-ring-empty-label");
  out += '>';
  esc(out, "Logical only");
  out += "</text>\n<text";
  attr(out, "x", "140");
  attr(out, "y", "150");
  attr(out, "class", "wal-ring-empty-label");
  out += '>';
  esc(out, tx.emptySecond);
  out += "</text>\n";
}

// Draws one arc per segment, from its own archive time to that of the next segment. Later arcs are
// painted over earlier ones where they overlap.
void renderArcSegments(std::string& out, double cx, double cy, double r, TimePoint start, Duration span,
                       const CoverageResult& c) {
  const size_t n = c.Segments.size();
  if (n == 0) return;
  // The least length of an arc in degrees, so that few segments stay easy to see and many don't
  // vanish: 1 segment gets 120, 10 get 12, and from 60 on it is 2.
  const double shortest = std::max(120.0 / static_cast<double>(n), 2.0);
  // Views into the names held by `c`, which outlives the set; nothing is copied.
  std::unordered_set<std::string_view> gapAfter;
  for (const CoverageGap& g : c.Gaps) gapAfter.insert(g.AfterSegment);
  for (size_t i = 0; i < n; ++i) {
    const CoverageSegment& s = c.Segments[i];
    const double f0 = std::clamp(fraction(s.ArchivedAt, start, span), 0.0, 1.0);
    // The last segment has no successor to end at and gets 2 percent of the window, 7.2 degrees,
    // before the minimum applies.
    double f1 = i + 1 < n ? fraction(c.Segments[i + 1].ArchivedAt, start, span) : f0 + 0.02;
    f1 = std::min(f1, 1.0);
    // The arc of the segment before a gap reaches to the next archived one, so colouring it shows
    // the gap at its real place and length.
    const bool gap = gapAfter.contains(s.Name);
    const double a0 = angleOf(f0);
    double a1 = angleOf(f1);
    // Also covers a next time that is equal or earlier, where the difference is zero or negative.
    // A lone segment in the middle of the window starts at 90 degrees and ends at 210.
    if (a1 - a0 < shortest) a1 = a0 + shortest;
    out += "<path d=\"";
    appendArcPath(out, cx, cy, r, a0, a1);
    out += '"';
    attr(out, "class", gap ? "wal-ring-arc wal-ring-arc--gap" : "wal-ring-arc wal-ring-arc--ok");
    attr(out, "data-segment-time", platform::text::format_rfc3339(s.ArchivedAt));
    attr(out, "style", "cursor:pointer");
    out += "/>\n";
  }
}

void renderBasebackupDot(std::string& out, double cx, double cy, double r, TimePoint completed, Duration span,
                         TimePoint start) {
  const double f = fraction(completed, start, span);
  // A time outside the window is left out rather than clamped, because a mark moved to the edge
  // would show a wrong date.
  if (f < 0 || f > 1) return;
  const auto [x, y] = onCircle(cx, cy, r, angleOf(f));
  out += "<circle";
  attr(out, "cx", one(x));
  attr(out, "cy", one(y));
  attr(out, "r", "6");
  attr(out, "class", "wal-ring-bb");
  attr(out, "aria-label", "Basebackup " + markDate(completed));
  out += "/>\n";
}

void renderDrillDiamond(std::string& out, double cx, double cy, double r, TimePoint completed, Duration span,
                        TimePoint start) {
  const double f = fraction(completed, start, span);
  if (f < 0 || f > 1) return;
  const auto [x, y] = onCircle(cx, cy, r, angleOf(f));
  char d[160];
  // The corners lie 5 units from the centre, in the order top, right, bottom, left; Z closes the
  // shape. Coordinates inside the view box need under 60 characters.
  std::snprintf(d, sizeof d, "M %.1f %.1f L %.1f %.1f L %.1f %.1f L %.1f %.1f Z", x, y - 5, x + 5, y, x, y + 5, x - 5,
                y);
  out += "<path";
  attr(out, "d", d);
  attr(out, "class", "wal-ring-drill");
  attr(out, "aria-label", "Drill " + markDate(completed));
  out += "/>\n";
}

void renderNeedle(std::string& out, double cx, double cy, double inner, double outer, TimePoint latest, Duration span,
                  TimePoint start, std::string_view locale) {
  // computeWindow normally ends 5 percent after the latest segment, so the needle stands at 1.05 /
  // 1.1, about 0.955 of the circle or 254 degrees, just left of the top. The clamp matters when
  // the latest time lies before the first segment's.
  const double a = angleOf(std::clamp(fraction(latest, start, span), 0.0, 1.0));
  const auto [x1, y1] = onCircle(cx, cy, inner, a);
  const auto [x2, y2] = onCircle(cx, cy, outer, a);
  out += "<line";
  attr(out, "x1", one(x1));
  attr(out, "y1", one(y1));
  attr(out, "x2", one(x2));
  attr(out, "y2", one(y2));
  attr(out, "class", "wal-ring-needle");
  attr(out, "aria-label", textsFor(locale).needle);
  out += "/>\n";
}

void renderCenterText(std::string& out, std::string_view locale, const CoverageResult& c) {
  const ringTexts& tx = textsFor(locale);
  std::string value = "RPO: ";
  // A negative RPO means unknown; 0 is a real value and reads "RPO: 0s".
  value += c.RPOSeconds >= 0 ? formatDuration(std::chrono::seconds(c.RPOSeconds)) : std::string(tx.unknown);
  const std::string label = c.OldestSafePoint ? std::string(tx.oldestPrefix) + walRingDate(locale, *c.OldestSafePoint)
                                              : std::string(tx.noOldest);
  out += "<text";
  attr(out, "x", "140");
  attr(out, "y", "136");
  attr(out, "class", "wal-ring-center-value");
  out += '>';
  esc(out, value);
  out += "</text>\n<text";
  attr(out, "x", "140");
  attr(out, "y", "152");
  attr(out, "class", "wal-ring-center-label");
  out += '>';
  esc(out, label);
  out += "</text>\n";
}

// `kind` becomes part of a class name without escaping, so pass only fixed words; `text` is
// escaped.
void legendItem(std::string& out, std::string_view kind, std::string_view text) {
  out += "<span class=\"wal-ring-legend-item\"><span class=\"wal-ring-legend-dot wal-ring-legend-dot--";
  out += kind;
  out += "\"></span>";
  esc(out, text);
  out += "</span>";
}

}  // namespace

// Returns the start and end of the time the ring shows. It ends at the latest archived segment, or
// at `now` without one, and starts at the first segment, or RetentionDays before the end without
// any. Either way it is at least an hour long, which fraction relies on.
std::pair<TimePoint, TimePoint> computeWindow(const CoverageResult& c, TimePoint now) {
  const TimePoint end = c.LatestArchivedAt.value_or(now);
  const TimePoint start =
      c.Segments.empty() ? end - std::chrono::hours(24) * c.RetentionDays : c.Segments.front().ArchivedAt;
  const Duration span = end - start;
  if (span >= std::chrono::hours(1)) {
    // 5 percent on each side keeps the first segment and the needle from meeting at the top: 10
    // hours of archive get 30 minutes before and after.
    const Duration margin(static_cast<Duration::rep>(static_cast<double>(span.count()) * 0.05));
    return {start - margin, end + margin};
  }
  // Short, zero and negative spans all become one hour around their middle. 20 minutes of archive
  // thus sit between minute 20 and minute 40 of the window.
  const TimePoint middle = start + span / 2;
  return {middle - std::chrono::minutes(30), middle + std::chrono::minutes(30)};
}

// Shows at most the two largest units and cuts off the rest without rounding: 59 s is "59s", 3599
// s "59m", 5400 s "1h30m", 7200 s "2h" and 90000 s "1d1h". A day with only minutes left over, such
// as 86460 s, is "1d". Negative input falls into the first branch and keeps its sign.
std::string formatDuration(Duration d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[48];
  if (secs < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(secs));
  } else if (secs < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(secs / 60));
  } else if (secs < 86400) {
    const long long h = secs / 3600, m = secs % 3600 / 60;
    if (m != 0)
      std::snprintf(buf, sizeof buf, "%lldh%lldm", h, m);
    else
      std::snprintf(buf, sizeof buf, "%lldh", h);
  } else {
    const long long days = secs / 86400, h = secs % 86400 / 3600;
    if (h != 0)
      std::snprintf(buf, sizeof buf, "%lldd%lldh", days, h);
    else
      std::snprintf(buf, sizeof buf, "%lldd", days);
  }
  return buf;
}

// English gets the full date, any other locale day and month without a year, such as "05.03.
// 14:07". Both are in UTC.
std::string walRingDate(std::string_view locale, TimePoint t) {
  if (locale == "en") return markDate(t);
  return platform::base::format_at_offset(t, {}, "%d.%m. %H:%M");
}

// The path of a clockwise arc from `a0` to `a1`, in degrees. Centre 140, 140, radius 114 and
// angles -90 to 0 give "M 140.00 26.00 A 114.00 114.00 0 0 1 254.00 140.00".
std::string svgArcPath(double cx, double cy, double r, double a0, double a1) {
  std::string out;
  appendArcPath(out, cx, cy, r, a0, a1);
  return out;
}

std::string RenderWALRingSVG(const CoverageResult& c, std::string_view locale) {
  return renderWALRingSVGAt(c, locale, wallNow());
}

std::string RenderWALRingHTML(std::string_view databaseID, std::string_view databaseName, const CoverageResult& c,
                              std::string_view locale) {
  return renderWALRingHTMLAt(databaseID, databaseName, c, locale, wallNow());
}

namespace {

// About what one segment's arc takes, so that a ring is built in one
// allocation: a page of 10,080 arcs is over a megabyte.
size_t ringBytes(const CoverageResult& c) { return 2048 + c.Segments.size() * 176; }

void appendWALRingSVG(std::string& out, const CoverageResult& c, std::string_view locale, TimePoint now) {
  const ringTexts& tx = textsFor(locale);
  // One window for all that follows, so that arcs, marks and needle share the same scale and the
  // data attributes state exactly what is drawn.
  const auto [start, end] = computeWindow(c, now);
  const Duration span = end - start;
  out += "<svg";
  attr(out, "xmlns", "http://www.w3.org/2000/svg");
  attr(out, "viewBox", "0 0 280 280");
  attr(out, "width", "280");
  attr(out, "height", "280");
  attr(out, "class", "wal-ring");
  attr(out, "role", "img");
  attr(out, "aria-label", tx.title);
  out += " data-wal-ring";
  attr(out, "data-retention-days", std::to_string(c.RetentionDays));
  attr(out, "data-window-start", platform::text::format_rfc3339(start));
  attr(out, "data-window-end", platform::text::format_rfc3339(end));
  out += ">\n<style>\n";
  // A style element in an inline SVG applies to the whole page, not just to this drawing; the
  // common "wal-ring" prefix keeps the rules to the ring's own elements.
  for (std::string_view rule : kStyleRules) {
    out += rule;
    out += '\n';
  }
  out += "</style>\n";
  // Without an archive no time is drawn, even if `c` carries a base backup or a drill. This exit
  // has to close the svg element itself.
  if (!c.HasArchive) {
    renderEmptyRing(out, kCX, kCY, kRadius, locale);
    out += "</svg>";
    return;
  }
  // The dashed full circle comes first, so it remains visible wherever no arc covers it, such as
  // in the margins of the window.
  out += "<circle";
  attr(out, "cx", "140");
  attr(out, "cy", "140");
  attr(out, "r", "114");
  attr(out, "class", "wal-ring-arc wal-ring-arc--empty");
  out += "/>\n";
  renderArcSegments(out, kCX, kCY, kRadius, start, span, c);
  // SVG paints in document order: the marks have to follow the arcs, or the 20 units wide strokes
  // would hide them. The needle comes after both.
  if (c.Basebackup) renderBasebackupDot(out, kCX, kCY, kRadius, c.Basebackup->CompletedAt, span, start);
  if (c.LastDrill) renderDrillDiamond(out, kCX, kCY, kRadius, c.LastDrill->CompletedAt, span, start);
  if (c.LatestArchivedAt) renderNeedle(out, kCX, kCY, kInner, kOuter, *c.LatestArchivedAt, span, start, locale);
  renderCenterText(out, locale, c);
  out += "</svg>";
}

}  // namespace

std::string renderWALRingSVGAt(const CoverageResult& c, std::string_view locale, TimePoint now) {
  std::string out;
  out.reserve(ringBytes(c));
  appendWALRingSVG(out, c, locale, now);
  return out;
}

std::string renderWALRingHTMLAt(std::string_view databaseID, std::string_view databaseName, const CoverageResult& c,
                                std::string_view locale, TimePoint now) {
  std::string out;
  // 512 leaves room for the wrapper and the legend. Should escaping make the names longer than
  // that, the string simply grows.
  out.reserve(ringBytes(c) + 512 + databaseID.size() + databaseName.size());
  out += "<div";
  attr(out, "class", "wal-ring-widget");
  attr(out, "data-db-id", databaseID);
  attr(out, "data-db-name", databaseName);
  out += ">\n";
  appendWALRingSVG(out, c, locale, now);
  out += '\n';
  // An empty ring gets no legend. Below, the gap, base backup and drill entries appear only if the
  // result contains such a thing.
  if (c.HasArchive && !c.Segments.empty()) {
    const ringTexts& tx = textsFor(locale);
    out += "<div class=\"wal-ring-legend\">";
    legendItem(out, "ok", "Segment");
    if (!c.Gaps.empty()) legendItem(out, "gap", tx.gap);
    if (c.Basebackup) legendItem(out, "bb", "Basebackup");
    if (c.LastDrill) legendItem(out, "drill", "Drill");
    out += "</div>\n";
  }
  out += "</div>";
  return out;
}

}  // namespace pellomar::pitr
