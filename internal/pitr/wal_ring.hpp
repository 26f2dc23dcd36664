// The WAL continuity ring: a CoverageResult drawn as a clock-like SVG ring.
// Time runs clockwise from twelve o'clock across a window spanning the
// archive; each segment is an arc, green when the next follows without a
// gap and red when a gap follows; a dot marks the newest base backup, a
// diamond the last drill, a needle the newest archived segment, and the
// centre shows the RPO and the oldest safe restore point. Without an
// archive the ring is dashed and empty.
//
// The output is finished markup that pages insert unescaped, so every text
// and attribute value written here goes through one escaper, fixed texts
// included. The locale "en" selects English; anything else German.
//
// Pure functions; only a coverage without a newest archive time reads the
// clock. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/pitr/coverage.hpp"

namespace pellomar::pitr {

// The SVG image alone.
std::string RenderWALRingSVG(const CoverageResult& c, std::string_view locale = "de");
// The SVG in its widget element with a legend; the ring script reads the
// database id from the widget.
std::string RenderWALRingHTML(std::string_view databaseID, std::string_view databaseName, const CoverageResult& c,
                              std::string_view locale = "de");

// The same with the clock's reading given, for a coverage without a newest
// archive time.
std::string renderWALRingSVGAt(const CoverageResult& c, std::string_view locale, TimePoint now);
std::string renderWALRingHTMLAt(std::string_view databaseID, std::string_view databaseName, const CoverageResult& c,
                                std::string_view locale, TimePoint now);

// Window start and end: the archive's first segment to its newest time
// widened by 5 % on each side, or an hour around the middle of a shorter
// span; without segments the retention days back from the newest time (or
// now).
std::pair<TimePoint, TimePoint> computeWindow(const CoverageResult& c, TimePoint now);

// Compact durations: "59s", "1m", "1h2m", "2h", "1d1h", "3d"; parts
// truncated towards zero.
std::string formatDuration(Duration d);

// The oldest safe point's text, UTC: "2026-03-05 14:07" for "en", else
// "05.03. 14:07".
std::string walRingDate(std::string_view locale, TimePoint t);

// "M x y A r r 0 large 1 x y" along the ring's circle from angle a0 to a1
// (degrees from the positive x axis, clockwise on screen).
std::string svgArcPath(double cx, double cy, double r, double a0, double a1);

}  // namespace pellomar::pitr
