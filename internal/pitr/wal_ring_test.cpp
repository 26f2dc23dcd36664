/*
 * Checks the ring's markup, its time window and its duration texts against a fixed clock. Small
 * builders make coverages relative to kNow, and the renderers that take a clock reading are given
 * kNow, so the output does not depend on when the tests run. Whole widgets are compared with
 * golden files, which a run with PELLOMAR_UPDATE_GOLDEN set rewrites first; the other tests state
 * positions, colours, texts and windows as literals, which such a run leaves in force.
 */
#include "internal/pitr/wal_ring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "internal/platform/text/time.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pitr::ring_cases {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// The parse result is dereferenced unchecked, so pass literals that are valid RFC 3339.
TimePoint utc(std::string_view text) { return *platform::text::parse_rfc3339(text); }
const TimePoint kNow = utc("2026-03-05T14:07:00Z");

CoverageSegment segAt(std::string name, TimePoint at) { return {.Name = std::move(name), .ArchivedAt = at}; }

// n segments one minute apart, the last at `last`.
CoverageResult archive(int n, TimePoint last) {
  // With n = 3 the segments S1, S2 and S3 lie 2, 1 and 0 minutes before `last`. LatestArchivedAt
  // and RPOSeconds are worked out once here, so a test that changes the newest segment afterwards
  // has to set them itself.
  CoverageResult c;
  c.Engine = "postgresql";
  c.RetentionDays = 7;
  c.HasArchive = true;
  for (int i = 0; i < n; ++i) c.Segments.push_back(segAt("S" + std::to_string(i + 1), last - minutes(n - 1 - i)));
  c.LatestArchivedAt = last;
  c.RPOSeconds = std::chrono::duration_cast<seconds>(kNow - last).count();
  return c;
}

// Sixty segments in the last hour of a day's window: each would be under
// a degree long, and is drawn at the shortest arc of 2°.
CoverageResult sixtyShort() {
  CoverageResult c = archive(60, kNow - minutes(1));
  // Moving just the first segment stretches the span to 1439 minutes, or 1582.9 with the margins,
  // so the minute between two later segments is about 0.23° of the circle.
  c.Segments[0].ArchivedAt = kNow - hours(24);
  return c;
}

// In update mode the file is written before it is read back, so the comparison then passes by
// construction. A failed ASSERT leaves this helper alone, and the caller goes on to its next case.
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(PELLOMAR_WAL_RING_GOLDEN) + "/" + name;
  if (std::getenv("PELLOMAR_UPDATE_GOLDEN") != nullptr) test::writeFile(path, got);
  const std::string want = test::slurp(path);
  ASSERT_FALSE(want.empty()) << "missing " << path;
  EXPECT_EQ(got, want) << "differs from " << path << "; PELLOMAR_UPDATE_GOLDEN=1 rewrites it after a deliberate change";
}

// The search resumes one character after a hit, so overlapping occurrences count too.
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(WALRing, GoldenFiles) {
  CoverageResult empty;
  empty.Engine = "postgresql";
  empty.RetentionDays = 7;

  // One segment: a one-hour window centred on it, so it sits at six
  // o'clock with the shortest arc (120°) and the needle points there.
  CoverageResult one = archive(1, kNow - minutes(2));

  CoverageResult sixty = sixtyShort();

  // Twenty hours of archive with a gap after the third segment; the base
  // backup lies before the window, the drill inside it, the oldest safe
  // point is shown.
  CoverageResult gap = archive(3, kNow - hours(18));
  // archive() set the newest time and an RPO of 64800 seconds for S3; both are replaced now that
  // S9 is the newest. The 3720 seconds give a text of two units, "1h2m".
  gap.Segments.push_back(segAt("S9", kNow - hours(1)));
  gap.LatestArchivedAt = kNow - hours(1);
  gap.RPOSeconds = 3720;
  gap.Gaps.push_back({"S3", "S9", "0/03FFFFFF -> 0/09000000"});
  // The archive spans 17 hours 2 minutes, so its margin is 51 minutes and the window opens 18
  // hours 53 minutes before kNow. A backup 30 hours back falls outside it, a drill 6 hours back
  // inside.
  gap.Basebackup = CoverageBasebackup{kNow - hours(30), 0x1000010};
  gap.LastDrill = CoverageDrill{kNow - hours(6)};
  gap.OldestSafePoint = kNow - hours(19) - minutes(3);

  // A newest archive time before the first segment (as a clock step can
  // leave it): the needle is clamped to twelve o'clock.
  CoverageResult clamped = archive(2, kNow - hours(3));
  clamped.LatestArchivedAt = kNow - hours(5);

  // Built on the gap case, which also has a backup, a drill and an oldest restore point. The
  // markup characters enter by three inputs: the segment name here, and the database id and name
  // in the table below.
  CoverageResult hostile = gap;
  hostile.Segments[0].Name = "<script>\"'&";

  struct Case {
    std::string file, locale;
    const CoverageResult* c;
    std::string id, name;
  };
  const Case cases[] = {
      {"empty.de.html", "de", &empty, "0f9d7c1e-5b3a-4c2d-9e8f-7a6b5c4d3e2f", "shop"},
      {"empty.en.html", "en", &empty, "0f9d7c1e-5b3a-4c2d-9e8f-7a6b5c4d3e2f", "shop"},
      {"one_segment.de.html", "de", &one, "db-1", "shop"},
      {"sixty_segments.de.html", "de", &sixty, "db-1", "shop"},
      {"gap_bb_drill.de.html", "de", &gap, "db-1", "shop"},
      {"gap_bb_drill.en.html", "en", &gap, "db-1", "shop"},
      {"needle_clamped.de.html", "de", &clamped, "db-1", "shop"},
      {"hostile.de.html", "de", &hostile, "<script>\"'&", "<script>\"'&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string html = renderWALRingHTMLAt(c.id, c.name, *c.c, c.locale, kNow);
    expectGolden(c.file, html);
    // This check does not depend on the golden files, so rewriting them cannot accept a raw script
    // tag.
    EXPECT_EQ(html.find("<script"), std::string::npos);
  }
}

// What the golden files show, stated so that a rewrite of them cannot hide
// a broken ring.
TEST(WALRing, Marks) {
  const CoverageResult one = archive(1, kNow - minutes(2));
  const std::string svg = renderWALRingSVGAt(one, "de", kNow);
  // Six o'clock on the ring is (140, 254); 120° clockwise from there ends
  // at 210°.
  EXPECT_THAT(svg, HasSubstr(R"(d="M 140.00 254.00 A 114.00 114.00 0 0 1 41.27 83.00")"));
  // The needle crosses the ring by ten units on either side of radius 114: 140 + 104 = 244 and 140
  // + 124 = 264.
  EXPECT_THAT(svg, HasSubstr(R"(<line x1="140.0" y1="244.0" x2="140.0" y2="264.0" class="wal-ring-needle")"));
  EXPECT_THAT(svg, HasSubstr(R"(data-window-start="2026-03-05T13:35:00Z" data-window-end="2026-03-05T14:35:00Z")"));
  // archive() computed 120 seconds for this coverage, and no oldest restore point is set, hence
  // the dash below.
  EXPECT_THAT(svg, HasSubstr(">RPO: 2m</text>"));
  EXPECT_THAT(svg, HasSubstr(">ältester Punkt: —</text>"));
  EXPECT_EQ(svg.back(), '>');
  EXPECT_EQ(svg.substr(svg.size() - 7), "\n</svg>");

  const std::string sixty = renderWALRingSVGAt(sixtyShort(), "de", kNow);
  EXPECT_EQ(count(sixty, "wal-ring-arc--ok"), 60 + 1);  // the style rule names the class once
  // The pattern requires the large flag 0, so it measures arcs of up to 180°, where a longer arc
  // also has a longer chord.
  std::regex arc(R"re(<path d="M ([\d.-]+) ([\d.-]+) A 114\.00 114\.00 0 0 1 ([\d.-]+) ([\d.-]+)")re");
  for (auto it = std::sregex_iterator(sixty.begin(), sixty.end(), arc); it != std::sregex_iterator(); ++it) {
    // Coordinates are printed with two decimals, so each may be off by 0.005; the bound of 3.95
    // leaves room for that.
    const double dx = std::stod((*it)[3]) - std::stod((*it)[1]), dy = std::stod((*it)[4]) - std::stod((*it)[2]);
    // The chord of a 2° arc on radius 114 is 3.98.
    EXPECT_GE(std::hypot(dx, dy), 3.95) << (*it)[0];
  }

  CoverageResult gap = archive(5, kNow);
  gap.Gaps.push_back({"S3", "S4", "x"});
  const std::string html = renderWALRingHTMLAt("db", "n", gap, "en", kNow);
  // Requiring data-segment-time after the class leaves out the style rule and the legend, so the
  // tones are those of the arcs, in the order drawn.
  std::regex cls(R"re(class="wal-ring-arc (wal-ring-arc--(?:ok|gap))" data-segment-time)re");
  std::vector<std::string> tones;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), cls); it != std::sregex_iterator(); ++it) {
    tones.push_back((*it)[1]);
  }
  // The gap from S3 to S4 colours the arc of S3, the segment before it. S4 stays green, and so
  // does S5, which has no follower.
  EXPECT_EQ(tones, (std::vector<std::string>{"wal-ring-arc--ok", "wal-ring-arc--ok", "wal-ring-arc--gap",
                                             "wal-ring-arc--ok", "wal-ring-arc--ok"}));
  EXPECT_THAT(html, HasSubstr("wal-ring-legend-dot--gap\"></span>Gap</span>"));

  // A base backup before the window: no dot, yet its legend entry.
  gap.Basebackup = CoverageBasebackup{kNow - hours(100), 1};
  const std::string early = renderWALRingHTMLAt("db", "n", gap, "de", kNow);
  EXPECT_THAT(early, Not(HasSubstr("class=\"wal-ring-bb\"")));
  EXPECT_THAT(early, HasSubstr("wal-ring-legend-dot--bb\"></span>Basebackup</span>"));
}

TEST(WALRing, EmptyRingAndLocales) {
  CoverageResult empty;
  empty.RetentionDays = 3;
  struct Case {
    std::string locale, second, title;
  };
  // The match is exact: neither "EN" nor the regional "en-US" selects English.
  const Case cases[] = {
      {"de", "Kreis wird mit PITR scharf", "WAL-Kontinuitaetsring"},
      {"en", "Ring becomes active with PITR", "WAL continuity ring"},
      {"EN", "Kreis wird mit PITR scharf", "WAL-Kontinuitaetsring"},
      {"en-US", "Kreis wird mit PITR scharf", "WAL-Kontinuitaetsring"},
      {"", "Kreis wird mit PITR scharf", "WAL-Kontinuitaetsring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string html = renderWALRingHTMLAt("db", "n", empty, c.locale, kNow);
    EXPECT_THAT(html, HasSubstr(">Logical only</text>"));
    EXPECT_THAT(html, HasSubstr(">" + c.second + "</text>"));
    EXPECT_THAT(html, HasSubstr("aria-label=\"" + c.title + "\""));
    EXPECT_THAT(html, Not(HasSubstr("wal-ring-legend")));
    EXPECT_THAT(html, Not(HasSubstr("<path")));
    // Three days back from now, widened by 5 % (3.6 hours) on each side.
    EXPECT_THAT(html, HasSubstr(R"(data-retention-days="3" data-window-start="2026-03-02T10:31:00Z" )"
                                R"(data-window-end="2026-03-05T17:43:00Z")"));
  }
  // The English centre texts.
  CoverageResult c = archive(2, kNow);
  c.RPOSeconds = -1;
  // The 59 seconds are cut off, not rounded up to 08:10.
  c.OldestSafePoint = utc("2026-03-01T08:09:59Z");
  EXPECT_THAT(renderWALRingSVGAt(c, "en", kNow), HasSubstr(">RPO: unknown</text>"));
  EXPECT_THAT(renderWALRingSVGAt(c, "en", kNow), HasSubstr(">oldest: 2026-03-01 08:09</text>"));
  EXPECT_THAT(renderWALRingSVGAt(c, "de", kNow), HasSubstr(">RPO: unbekannt</text>"));
  EXPECT_THAT(renderWALRingSVGAt(c, "de", kNow), HasSubstr(">ältester: 01.03. 08:09</text>"));
}

TEST(WALRing, FormatDuration) {
  // A second unit appears where it is not zero: 3720 gives "1h2m" but 7200 gives "2h". From a
  // minute upwards seconds are dropped, so 3599 is "59m", and a negative duration keeps its sign.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},      {59, "59s"},  {60, "1m"},      {3599, "59m"},     {3600, "1h"},
      {3720, "1h2m"}, {7200, "2h"}, {90000, "1d1h"}, {86400 * 3, "3d"}, {-1, "-1s"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(formatDuration(seconds(secs)), want) << secs;
}

TEST(WALRing, ComputeWindow) {
  struct Case {
    std::string what;
    CoverageResult c;
    std::string start, end;
  };
  CoverageResult one = archive(1, utc("2026-03-05T12:00:00Z"));
  CoverageResult half = archive(31, utc("2026-03-05T12:00:00Z"));  // 30 minutes of archive
  CoverageResult day = archive(2, utc("2026-03-05T12:00:00Z"));
  // The archive now spans 24 hours, and 5 % of that is 72 minutes, so noon on either day becomes
  // 10:48 at the start and 13:12 at the end.
  day.Segments[0].ArchivedAt = utc("2026-03-04T12:00:00Z");
  CoverageResult none;
  none.RetentionDays = 7;
  CoverageResult noLatest = archive(1, utc("2026-03-05T12:00:00Z"));
  // From 12:00 to kNow are 127 minutes, and 5 % of that is 6 minutes 21 seconds; this is where the
  // odd seconds of the last case come from.
  noLatest.LatestArchivedAt.reset();
  const Case cases[] = {
      {"one segment: an hour centred on it", one, "2026-03-05T11:30:00Z", "2026-03-05T12:30:00Z"},
      {"under an hour: an hour around the middle", half, "2026-03-05T11:15:00Z", "2026-03-05T12:15:00Z"},
      {"a day: 5 % margins", day, "2026-03-04T10:48:00Z", "2026-03-05T13:12:00Z"},
      {"empty ring: the retention back from now", none, "2026-02-26T05:43:00Z", "2026-03-05T22:31:00Z"},
      {"without a newest time the window ends now", noLatest, "2026-03-05T11:53:39Z", "2026-03-05T14:13:21Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [start, end] = computeWindow(c.c, kNow);
    EXPECT_EQ(platform::text::format_rfc3339(start), c.start);
    EXPECT_EQ(platform::text::format_rfc3339(end), c.end);
  }
}

TEST(WALRing, ArcPathFlags) {
  // The angle -90° is twelve o'clock, the point (140, 26). The large flag follows the sweep: 90°
  // gives 0, 270° gives 1, and exactly 180° still gives 0.
  EXPECT_EQ(svgArcPath(140, 140, 114, -90, 0), "M 140.00 26.00 A 114.00 114.00 0 0 1 254.00 140.00");
  EXPECT_EQ(svgArcPath(140, 140, 114, -90, 180), "M 140.00 26.00 A 114.00 114.00 0 1 1 26.00 140.00");
  EXPECT_EQ(svgArcPath(140, 140, 114, -90, 90), "M 140.00 26.00 A 114.00 114.00 0 0 1 140.00 254.00");
}

}  // namespace
}  // namespace pellomar::pitr::ring_cases
