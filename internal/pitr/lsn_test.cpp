/*
 * Checks the LSN and WAL name parsers against exact values and exact error texts, and the chain
 * walk against lists of segments. The walk's records are built from real file names through
 * ParseWALName, so their ranges and timelines come from the same code that the second test pins
 * down. Every test runs a table of cases in which an expected error and an expected value exclude
 * each other.
 */
#include "internal/pitr/lsn.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pellomar::pitr {
namespace {

TEST(ParseLSN, AcceptsAndRefuses) {
  struct Case {
    std::string_view in;
    // Set when the text is accepted; otherwise `err` holds the whole message. An outer blank is
    // trimmed before parsing, yet the message quotes the input untrimmed, while a blank next to
    // the slash reaches the digit parser and is refused there.
    std::optional<uint64_t> want;
    std::string_view err;  // when refused
  };
  const Case cases[] = {
      {"16/B374D848", 0x16B374D848, ""},
      {"0/1000000", 0x1000000, ""},
      {"  0/3fffffff\n", 0x3FFFFFFF, ""},
      {"FFFFFFFF/FFFFFFFF", UINT64_MAX, ""},
      {"00000000/00000001", 1, ""},
      {"16/", std::nullopt, R"(invalid LSN "16/")"},
      {"/1", std::nullopt, R"(invalid LSN "/1")"},
      {"1/2/3", std::nullopt, R"(invalid LSN "1/2/3")"},
      {"123", std::nullopt, R"(invalid LSN "123")"},
      {" 12 \n", std::nullopt, R"(invalid LSN " 12 \n")"},
      {"1 /2", std::nullopt, R"(parse LSN high bits "1 ": strconv.ParseUint: parsing "1 ": invalid syntax)"},
      {"1/ 2", std::nullopt, R"(parse LSN low bits " 2": strconv.ParseUint: parsing " 2": invalid syntax)"},
      {"0x1/2", std::nullopt, R"(parse LSN high bits "0x1": strconv.ParseUint: parsing "0x1": invalid syntax)"},
      {"-1/2", std::nullopt, R"(parse LSN high bits "-1": strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"1/100000000", std::nullopt,
       R"(parse LSN low bits "100000000": strconv.ParseUint: parsing "100000000": value out of range)"},
      {"000000001/0", 1ull << 32, ""},  // leading zeros are no extra bits
  };
  for (const Case& c : cases) {
    auto got = ParseLSN(c.in);
    if (c.want) {
      // Stops here on a refusal, since the next line reads the value.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(FormatLSN, PadsOnlyTheLowerPartAndRoundTrips) {
  EXPECT_EQ(formatLSN(0), "0/00000000");
  EXPECT_EQ(formatLSN(0x1000000), "0/01000000");
  EXPECT_EQ(formatLSN(0x16B374D848), "16/B374D848");
  EXPECT_EQ(formatLSN(UINT64_MAX), "FFFFFFFF/FFFFFFFF");
  // The lower part ff is padded to eight digits and the upper part a1 only changes case.
  EXPECT_EQ(formatLSN(*ParseLSN("a1/ff")), "A1/000000FF");
}

TEST(ParseWALName, NamesAndRanges) {
  struct Case {
    std::string_view name;
    uint32_t timeline;
    uint64_t segment;
    // `start` and `end` are compared as formatted text: segment 3 of log 0 starts at 3 << 24,
    // written 0/03000000, and ends 0xFFFFFF higher. A refused name has only `err`; its zeros are
    // not compared.
    std::string_view start, end, err;
  };
  const Case cases[] = {
      {"000000010000000000000003", 1, 3, "0/03000000", "0/03FFFFFF", ""},
      {"00000002000000A1000000FF", 2, 0xFF, "A1/FF000000", "A1/FFFFFFFF", ""},
      {"00000002000000a1000000ff", 2, 0xFF, "A1/FF000000", "A1/FFFFFFFF", ""},
      // A segment field above FF spills into the log bits.
      {"000000010000000000000100", 1, 0x100, "1/00000000", "1/00FFFFFF", ""},
      {"00000001000000000000003", 0, 0, "", "", "invalid WAL segment name length: 00000001000000000000003"},
      {"0000000100000000000000031", 0, 0, "", "", "invalid WAL segment name length: 0000000100000000000000031"},
      {"000000010000000000000003.00000028.backup", 0, 0, "", "",
       "invalid WAL segment name length: 000000010000000000000003.00000028.backup"},
      {"0000000G0000000000000003", 0, 0, "", "",
       R"(parse timeline 0000000G: strconv.ParseUint: parsing "0000000G": invalid syntax)"},
      {"00000001000000X000000003", 0, 0, "", "",
       R"(parse log 000000X0: strconv.ParseUint: parsing "000000X0": invalid syntax)"},
      {"0000000100000000.0000003", 0, 0, "", "",
       R"(parse segment .0000003: strconv.ParseUint: parsing ".0000003": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = ParseWALName(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Name, c.name);
      EXPECT_EQ(got->Timeline, c.timeline) << c.name;
      EXPECT_EQ(got->Segment, c.segment) << c.name;
      EXPECT_EQ(got->LSNStartHex(), c.start) << c.name;
      EXPECT_EQ(got->LSNEndHex(), c.end) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// `name` must be a valid one, because its parsed fields are read right after the check. Only what
// the chain walk uses is filled in.
WALSegmentRecord seg(std::string_view name) {
  auto info = ParseWALName(name);
  EXPECT_TRUE(info.ok()) << name;
  WALSegmentRecord r;
  r.SegmentName = std::string(name);
  r.Timeline = info->Timeline;
  r.LSNStart = info->LSNStart;
  r.LSNEnd = info->LSNEnd;
  return r;
}

TEST(ValidateContiguousWALCoverage, ChainWalk) {
  // Timeline 1, segments 3 to 6; the names starting with t2 cover the same ranges from 4 onwards,
  // as after a promotion at the end of segment 3.
  const auto s3 = seg("000000010000000000000003"), s4 = seg("000000010000000000000004"),
             s5 = seg("000000010000000000000005"), s6 = seg("000000010000000000000006");
  const auto t2s4 = seg("000000020000000000000004"), t2s5 = seg("000000020000000000000005"),
             t2s6 = seg("000000020000000000000006");
  // Lies inside segment 3, as the end of a base backup usually does. Segment 3 starts below it and
  // still extends the chain, because its end at 0x03FFFFFF is above.
  const uint64_t from = 0x03000028;
  struct Case {
    std::string_view what;
    std::vector<WALSegmentRecord> segs;
    uint64_t from, target;
    std::string_view err;  // empty: covered
  };
  // Traced for the old timeline that must not fill a gap: s3 moves the reach to 0/03FFFFFF, t2s4
  // to 0/04FFFFFF on timeline 2. s4 ends no higher and is skipped, s5 is skipped for its lower
  // timeline, and t2s6 starts above 0/05000000, hence the gap. With s5 as the last segment no gap
  // is met at all, so the message is that coverage ends. Several lists are unsorted or hold
  // duplicates, which the walk has to sort out itself.
  const Case cases[] = {
      {"zero from comes first", {}, 0, 0, "basebackup LSN is missing"},
      {"from at the target needs nothing", {}, 0x05000000, 0x05000000, ""},
      {"empty list", {}, from, 0x05FFFFFF, "WAL coverage ends at 0/03000028 before target 0/05FFFFFF"},
      {"gap",
       {s5, s3},
       from,
       0x05FFFFFF,
       "WAL gap after 0/03FFFFFF before segment 000000010000000000000005 starts at 0/05000000"},
      {"gap filled", {s5, s3, s4}, from, 0x05FFFFFF, ""},
      {"overlap and duplicates", {s3, s4, s4, s3, s5}, from, 0x05FFFFFF, ""},
      {"ends early", {s3, s4}, from, 0x05000010, "WAL coverage ends at 0/04FFFFFF before target 0/05000010"},
      {"the same range on two timelines counts once", {s3, s4, t2s4, s5, t2s5}, from, 0x05FFFFFF, ""},
      {"a promotion continues the chain on the new timeline", {s3, t2s4, t2s5, t2s6}, from, 0x06FFFFFF, ""},
      // Timeline 2 lacks segment 5; the abandoned timeline 1 must not hide
      // the gap.
      {"the old timeline does not fill a gap of the new one",
       {s3, t2s4, s4, s5, t2s6, s6},
       from,
       0x06FFFFFF,
       "WAL gap after 0/04FFFFFF before segment 000000020000000000000006 starts at 0/06000000"},
      {"the old timeline does not lengthen the new one",
       {s3, t2s4, s5},
       from,
       0x05FFFFFF,
       "WAL coverage ends at 0/04FFFFFF before target 0/05FFFFFF"},
  };
  for (const Case& c : cases) {
    // The walk must leave the caller's order alone; the names are compared position by position at
    // the end.
    std::vector<WALSegmentRecord> before = c.segs;
    Status st = ValidateContiguousWALCoverage(c.segs, c.from, c.target);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    }
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(c.segs[i].SegmentName, before[i].SegmentName) << c.what;
  }
}

}  // namespace
}  // namespace pellomar::pitr
