// Display formatting: the de/en forms and the boundaries where a unit, a
// rounding or a range changes.
#include "web/format.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <ctime>

#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::web {
namespace {

using base::kHour;
using base::kMinute;
using base::kSecond;

// Runs each duration through both directions, with values just below, at and above each change of
// unit, so a shifted limit or a rounding up shows at once.
TEST(HumanDuration, PastAndFutureForms) {
  struct Case {
    std::string_view locale;
    Duration d;
    std::string past, future;
  };
  // The remainder is cut off, never rounded: 47 h 59 min is still 1 day. Duration::max() checks
  // that the largest value survives the arithmetic, as 2^63 nanoseconds come to 106751 full days.
  // Negative durations share the text for less than a minute.
  const Case cases[] = {
      {"de", Duration(0), "gerade eben", "in wenigen Sekunden"},
      {"de", -5 * kMinute, "gerade eben", "in wenigen Sekunden"},
      {"de", 59 * kSecond, "gerade eben", "in wenigen Sekunden"},
      {"de", 60 * kSecond, "vor 1 Minute", "in ca. 1 Minute"},
      {"de", 90 * kSecond, "vor 1 Minute", "in ca. 1 Minute"},
      {"de", 119 * kSecond, "vor 1 Minute", "in ca. 1 Minute"},
      {"de", 120 * kSecond, "vor 2 Minuten", "in ca. 2 Minuten"},
      {"de", 3599 * kSecond, "vor 59 Minuten", "in ca. 59 Minuten"},
      {"de", 3600 * kSecond, "vor 1 Stunde", "in ca. 1 Stunde"},
      {"de", 86399 * kSecond, "vor 23 Stunden", "in ca. 23 Stunden"},
      {"de", 86400 * kSecond, "vor 1 Tag", "in ca. 1 Tag"},
      {"de", 47 * kHour + 59 * kMinute, "vor 1 Tag", "in ca. 1 Tag"},
      {"de", 48 * kHour, "vor 2 Tagen", "in ca. 2 Tagen"},
      {"de", Duration::max(), "vor 106751 Tagen", "in ca. 106751 Tagen"},
      {"en", 30 * kSecond, "just now", "in a few seconds"},
      {"en", 60 * kSecond, "1 minute ago", "in about 1 minute"},
      {"en", 120 * kSecond, "2 minutes ago", "in about 2 minutes"},
      {"en", kHour, "1 hour ago", "in about 1 hour"},
      {"en", 5 * kHour, "5 hours ago", "in about 5 hours"},
      {"en", 24 * kHour, "1 day ago", "in about 1 day"},
      {"en", 72 * kHour, "3 days ago", "in about 3 days"},
      // Only exactly "en" is English.
      {"EN", 120 * kSecond, "vor 2 Minuten", "in ca. 2 Minuten"},
      {"en-US", 120 * kSecond, "vor 2 Minuten", "in ca. 2 Minuten"},
      {"", 120 * kSecond, "vor 2 Minuten", "in ca. 2 Minuten"},
  };
  for (const auto& c : cases) {
    // The streamed locale and count name the failing row, since all rows share this one line.
    EXPECT_EQ(humanDurationLoc(c.locale, c.d), c.past) << c.locale << " " << c.d.count();
    EXPECT_EQ(humanDurationFutureLoc(c.locale, c.d), c.future) << c.locale << " " << c.d.count();
  }
}

TEST(Bytes, UnsignedUpToPiB) {
  struct Case {
    std::string_view locale;
    uint64_t n;
    std::string want;
  };
  // Covers both sides of the first unit step, the locale's mark, and the top of the range: 2^64 /
  // 2^50 is 16384, so the largest count stays in PiB instead of running past the unit table.
  const Case cases[] = {
      {"de", 0, "0 B"},
      {"de", 1023, "1023 B"},
      {"de", 1024, "1,0 KiB"},
      {"en", 1024, "1.0 KiB"},
      {"de", 1280, "1,2 KiB"},  // 1.25 exactly: the tie goes to the even digit
      {"de", 1536, "1,5 KiB"},
      {"de", 1331, "1,3 KiB"},
      {"de", 1048575, "1024,0 KiB"},  // the unit is chosen before rounding
      {"de", 1048576, "1,0 MiB"},
      {"en", 5ull << 30, "5.0 GiB"},
      {"de", 1ull << 50, "1,0 PiB"},
      {"de", 1ull << 60, "1024,0 PiB"},
      {"en", UINT64_MAX, "16384.0 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.locale, c.n), c.want) << c.n;
}

TEST(Bytes, SignedUpToTiB) {
  struct Case {
    std::string_view locale;
    int64_t n;
    std::string want;
  };
  // Zero and every negative count give "0 B", down to INT64_MIN. From 2^50 on the unit stays TiB,
  // where FormatBytes would move on to PiB.
  const Case cases[] = {
      {"de", -5, "0 B"},
      {"de", 0, "0 B"},
      {"de", INT64_MIN, "0 B"},
      {"de", 1023, "1023 B"},
      {"de", 1024, "1,0 KiB"},
      {"en", 1536, "1.5 KiB"},
      {"de", 1048575, "1024,0 KiB"},
      {"de", int64_t{1} << 40, "1,0 TiB"},
      {"de", int64_t{1} << 50, "1024,0 TiB"},
      {"en", int64_t{2} << 50, "2048.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytesLoc(c.locale, c.n), c.want) << c.n;
  // Between 1 KiB and 1024 TiB both formatters agree.
  for (int64_t n : {int64_t{1024}, int64_t{99999}, int64_t{1} << 35, (int64_t{1} << 50) - 1}) {
    EXPECT_EQ(formatBytesLoc("de", n), FormatBytes("de", static_cast<uint64_t>(n))) << n;
  }
}

// These labels take no locale, so the point must stay a point, and unlike formatBytesLoc they
// print a negative count as it is.
TEST(Bytes, AlertLabelsKeepTheirPointAndStopAtTB) {
  // One byte short of 2^20 is still counted in KB and rounds up to "1024.0 KB". 3 * 2^39 is one
  // and a half times 2^40, hence "1.5 TB".
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {(int64_t{1} << 20) - 1, "1024.0 KB"},
      {int64_t{25} << 30, "25.0 GB"},
      {int64_t{3} << 39, "1.5 TB"},
      {int64_t{2} << 50, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(Decimals, LocaleMarkAndRounding) {
  struct Case {
    const char* locale;
    double v;
    int decimals;
    std::string want;
  };
  // Exact ties go to the even digit: 0.125 to 0,12 but 0.375 to 0.38, and 2.5 to 2. A request for
  // -3 decimals is clamped to 0 and one for 9 to 6. -0.04 loses its sign because it rounds to
  // zero, while -1.25 keeps it.
  const Case cases[] = {
      {"de", 17.7, 1, "17,7"},     {"en", 17.7, 1, "17.7"},
      {"de", 0.52, 2, "0,52"},     {"de", 0.125, 2, "0,12"},
      {"en", 0.375, 2, "0.38"},    {"de", 3, 0, "3"},
      {"de", 2.5, 0, "2"},         {"EN", 1.5, 1, "1,5"},
      {"de", -0.04, 1, "0,0"},     {"de", -1.25, 1, "-1,2"},
      {"de", 1.5, -3, "2"},        {"de", 1.0 / 3, 9, "0,333333"},
      {"en", 1.0 / 0.0, 1, "0.0"}, {"de", 1e20, 1, "100000000000000000000,0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDecimal(c.locale, c.v, c.decimals), c.want) << c.locale << " " << c.v;
  // The byte formatters round the same way.
  EXPECT_EQ(FormatBytes("de", 1280), FormatDecimal("de", 1.25, 1) + " KiB");
}

// Only a mark with a digit on both sides changes. The comma after "s" in the English row, the
// point in ".5" and the one ending "5." lack a digit on one side and must stay.
TEST(Decimals, MarksBetweenDigitsFollowTheLocale) {
  const struct {
    const char *locale, *in, *want;
  } cases[] = {
      {"de", "RPO 30.0h (Soll: 24h, überschritten); RTO 1.5min", "RPO 30,0h (Soll: 24h, überschritten); RTO 1,5min"},
      {"en", "RTO 12,3 s, then 1.5 MiB", "RTO 12.3 s, then 1.5 MiB"},
      {"de", "1.2.3 and .5 and 5.", "1,2,3 and .5 and 5."},
      {"de", "", ""}};
  for (const auto& c : cases) EXPECT_EQ(LocalizeDecimalMarks(c.locale, c.in), c.want) << c.in;
}

TEST(Durations, IntervalShortAndUptime) {
  // Zero and negative intervals give no text. 5400 is not a full number of hours and so stays in
  // minutes; 90 is not a full number of minutes and stays in seconds.
  const std::pair<int64_t, std::string> interval[] = {
      {0, ""}, {-60, ""}, {60, "1m"}, {3600, "1h"}, {5400, "90m"}, {90, "90s"}, {7200, "2h"}, {1, "1s"},
  };
  for (const auto& [s, want] : interval) EXPECT_EQ(formatIntervalShort(s), want) << s;
  // Each pair around 60, 3600 and 86400 checks where the form changes; seconds vanish from one
  // hour on. INT64_MIN shows that negative values are printed directly and not negated first,
  // which would overflow.
  const std::pair<int64_t, std::string> uptime[] = {
      {0, "0s"},           {59, "59s"},
      {-5, "-5s"},         {60, "1m 0s"},
      {3599, "59m 59s"},   {3600, "1h 0m"},
      {86399, "23h 59m"},  {86400, "1d 0h 0m"},
      {90061, "1d 1h 1m"}, {INT64_MIN, "-9223372036854775808s"},
  };
  for (const auto& [s, want] : uptime) EXPECT_EQ(formatDuration(s), want) << s;
}

TEST(Ratios, OneDecimalHalvesAwayFromZero) {
  // Exact comparison of doubles works here because the last step divides a whole number by 10: 333
  // / 10 gives the same double as the literal 33.3.
  EXPECT_EQ(barHeight(1, 3), 33.3);
  EXPECT_EQ(barHeight(2, 3), 66.7);
  EXPECT_EQ(barHeight(1, 16), 6.3);  // 6.25
  EXPECT_EQ(barHeight(5, 4), 125);   // not clamped
  EXPECT_EQ(barHeight(3, 0), 0);
  EXPECT_EQ(barHeight(3, -1), 0);
  // Away from zero applies to negatives too: -6.25 becomes -6.3, not -6.2.
  EXPECT_EQ(barHeight(-1, 16), -6.3);
  EXPECT_EQ(dbBarHeight(1, 16), 6.3);
  EXPECT_EQ(diskPct(0, 0), 0);
  EXPECT_EQ(diskPct(1, 3), 33.3);
  EXPECT_EQ(diskPct(UINT64_MAX, UINT64_MAX), 100);
  // Near 2^64 a double cannot tell neighbouring integers apart: the two arguments become 2^63 and
  // 2^64, so the ratio is exactly one half.
  EXPECT_EQ(diskPct(UINT64_MAX / 2, UINT64_MAX), 50);
  EXPECT_EQ(pct(1, 3), 33.3);
  EXPECT_EQ(pct(1, 16), 6.3);
  EXPECT_EQ(pct(7, 0), 0);
  // A negative whole is treated like zero, so the result is never a percentage with its sign
  // turned round.
  EXPECT_EQ(pct(7, -2), 0);
}

TEST(Tones, PitrJobStatus) {
  // Covers each status named in pitrJobTone, then three that are not: "cancelled", empty text, and
  // "Failed", which shows that case matters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pending", "info"},
      {"claimed", "info"},
      {"running", "info"},
      {"success", "success"},
      {"dry_run_complete", "success"},
      {"failed", "danger"},
      {"cancelled", "neutral"},
      {"timed_out", "danger"},
      {"", "neutral"},
      {"Failed", "neutral"},
  };
  for (const auto& [status, tone] : cases) EXPECT_EQ(pitrJobTone(status), tone) << status;
}

TEST(Dates, ChartDate) {
  // The refused rows each fail a different check: the length ("2026-3-07"), the hyphens
  // ("07.03.2026", also 10 characters), the digits ("2026-+3-07", which has the right shape), the
  // month, or the day of that month. All of them must come back unchanged.
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"de", "2026-03-07", "07.03."},
      {"en", "2026-03-07", "03/07"},
      {"EN", "2026-03-07", "07.03."},
      {"de", "2024-02-29", "29.02."},
      {"de", "2023-02-29", "2023-02-29"},  // no such day
      {"de", "2026-13-01", "2026-13-01"},
      {"de", "2026-00-10", "2026-00-10"},
      {"de", "2026-04-31", "2026-04-31"},
      {"de", "2026-3-07", "2026-3-07"},
      {"en", "07.03.2026", "07.03.2026"},
      {"en", "", ""},
      {"en", "2026-03-07T00:00:00Z", "2026-03-07T00:00:00Z"},
      {"en", "2026-+3-07", "2026-+3-07"},
  };
  for (const auto& [loc, in, want] : cases) EXPECT_EQ(FormatChartDate(loc, in), want) << loc << " " << in;
}

TEST(Dates, DateTimeInItsZoneAndInUTC) {
  // The 59 seconds are there to show that they are cut off: the minute stays 14:05 and does not
  // round up to 14:06.
  auto t = platform::text::parse_rfc3339("2026-03-07T14:05:59+01:00");
  ASSERT_TRUE(t.ok());
  // The offset in the parsed text is not kept in the TimePoint, so it has to be passed again to
  // get the original wall time back.
  const Duration plus_one = kHour;
  EXPECT_EQ(FormatDateTime("de", *t, plus_one), "07.03.2026 14:05");
  EXPECT_EQ(FormatDateTime("en", *t, plus_one), "2026-03-07 14:05");
  EXPECT_EQ(FormatDateTimeUTC("de", *t), "07.03.2026 13:05 UTC");
  EXPECT_EQ(FormatDateTimeUTC("en", *t), "2026-03-07 13:05 UTC");
  // Crossing midnight and a year backwards in UTC.
  auto ny = platform::text::parse_rfc3339("2026-01-01T00:30:00+01:00");
  ASSERT_TRUE(ny.ok());
  // Half past midnight at +01:00 is 23:30 UTC on the day before, which here changes the day, the
  // month and the year together.
  EXPECT_EQ(FormatDateTimeUTC("en", *ny), "2025-12-31 23:30 UTC");
  // The zero time is "not set".
  EXPECT_EQ(FormatDateTime("de", base::kZeroTime), "");
  EXPECT_EQ(FormatDateTime("de", base::kZeroTime, plus_one), "");
  EXPECT_EQ(FormatDateTimeUTC("en", base::kZeroTime), "");
  // Just before the epoch is the last second of 1969, not the epoch.
  EXPECT_EQ(FormatDateTimeUTC("en", base::kZeroTime - Duration(1)), "1969-12-31 23:59 UTC");
}

TEST(Dates, DateTimeWithoutZoneUsesTheProcessZone) {
  // The process zone is the one the environment names (a POSIX rule, so no
  // zone database is needed).
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = old ? old : "";
  // The rule reads: one hour ahead of UTC as CET, two as CEST, from the last Sunday in March to
  // the last Sunday in October at 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library read TZ again; the same call follows the restoring below.
  tzset();
  auto summer = platform::text::parse_rfc3339("2026-07-01T10:00:00Z");
  ASSERT_TRUE(summer.ok());
  // A summer and a winter date together show that the offset is chosen for the date being
  // formatted: 10:00 UTC is 12:00 in July and 11:00 in January.
  EXPECT_EQ(FormatDateTime("de", *summer), "01.07.2026 12:00");
  auto winter = platform::text::parse_rfc3339("2026-01-15T10:00:00Z");
  ASSERT_TRUE(winter.ok());
  EXPECT_EQ(FormatDateTime("en", *winter), "2026-01-15 11:00");
  // An unset TZ differs from an empty one, so the original pointer, tested but not read here,
  // decides between restoring and removing.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Gives "" for a wrong prefix or undecodable base64; the size assertions in the callers then stop
// the test before any fixed offset is read.
std::string decodedPNG(const std::string& uri) {
  const std::string_view prefix = "data:image/png;base64,";
  if (uri.compare(0, prefix.size(), prefix) != 0) return "";
  auto png = platform::text::base64_decode(std::string_view(uri).substr(prefix.size()));
  return png.ok() ? *png : "";
}

// Reads four bytes, highest first, as PNG stores its integers; at + 3 must lie inside s. The step
// through unsigned char keeps bytes from 0x80 up from being sign-extended: 00 00 00 C8 gives 200.
uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST(QR, DataURIOfA200PixelPNG) {
  const std::string uri = QRDataURI("otpauth://totp/Pellomar:ops@example.org?secret=JBFHX9CSUMMI2IFV&issuer=Pellomar");
  const std::string png = decodedPNG(uri);
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), so the reads below stay inside the image.
  ASSERT_GT(png.size(), 33u) << uri.substr(0, 60);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The IHDR data begins at byte 16 with the width, and the height follows at 20.
  EXPECT_EQ(be32(png, 16), 200u);
  EXPECT_EQ(be32(png, 20), 200u);
  EXPECT_NE(uri, kQRFallbackDataURI);
  // Padded base64 comes in groups of four characters, so a remainder would mean missing padding or
  // a cut-off text.
  EXPECT_EQ((uri.size() - std::string_view("data:image/png;base64,").size()) % 4, 0u);
}

TEST(QR, TextTooLongForACodeGivesTheOnePixelImage) {
  // Even the largest QR code holds only 2331 bytes at level M, so 8000 letters cannot be encoded.
  const std::string uri = QRDataURI(std::string(8000, 'x'));
  EXPECT_EQ(uri, kQRFallbackDataURI);
  const std::string png = decodedPNG(uri);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(be32(png, 16), 1u);
  EXPECT_EQ(be32(png, 20), 1u);
  // The whole image decodes, checksums included.
  png_image img{};
  // libpng's simplified API expects a zeroed structure with the version set before the first call.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0) << img.message;
  // Grey without alpha takes one byte per pixel, so the single pixel fits easily into the buffer
  // below.
  img.format = PNG_FORMAT_GRAY;
  unsigned char pixel[4] = {};
  // The header was read by the call above; this one decompresses the pixel data, so damage there
  // fails here. A row stride of 0 lets libpng use the image's own width.
  ASSERT_NE(png_image_finish_read(&img, nullptr, pixel, 0, nullptr), 0) << img.message;
  EXPECT_EQ(pixel[0], 255);
}

}  // namespace
}  // namespace pellomar::web
