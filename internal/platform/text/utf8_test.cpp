/*
 * Checks UTF-8 decoding, counting, cutting, trimming and case folding, with much of the weight on
 * broken input. The multi-byte texts are written as byte escapes or built from code points by
 * runes(), so the expectations do not depend on the encoding of the source. Most tests walk a
 * table, and the last one runs fold_rune over the whole code space.
 */
#include "internal/platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace pellomar::platform::text {
namespace {

TEST(Utf8, Validity) {
  // The literals are split after an escape because a hex escape takes in all hex digits that
  // follow: "\x9f" directly before an "e" would be read as one escape.
  const std::string_view valid[] = {
      "",
      "abc",
      "Gr\xc3\xb6\xc3\x9f"
      "e",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd",      // U+FFFD itself
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      std::string_view("\x00", 1),
  };
  for (auto s : valid) EXPECT_TRUE(valid_utf8(s)) << s;
  // Each group breaks another rule of the decoder: a wrong lead byte, a second byte outside the
  // range its lead allows, or a sequence that ends early.
  const std::string_view invalid[] = {
      "\x80",              // stray continuation
      "\xff",              // never valid
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xe2\x82",  // cut short
      "a\xe2\x82"
      "b",
  };
  // PrintToString escapes the bytes, which would garble the log if printed raw.
  for (auto s : invalid) EXPECT_FALSE(valid_utf8(s)) << testing::PrintToString(s);
}

TEST(Utf8, LengthCountsInvalidBytesSingly) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("Gr\xc3\xb6\xc3\x9f"
                        "e"),
            5u);
  EXPECT_EQ(utf8_length("\xe2\x82\xac\xe2\x82\xac"), 2u);
  // A sequence cut short is not one error but one per byte.
  EXPECT_EQ(utf8_length("\xe2\x82"), 2u);
  EXPECT_EQ(utf8_length("a\xff"
                        "b"),
            3u);
  // 0xED refuses 0xA0 as its second byte, then 0xA0 and 0x80 are stray continuations, which makes
  // three.
  EXPECT_EQ(utf8_length("\xed\xa0\x80"), 3u);
}

TEST(Utf8, DecodeRune) {
  EXPECT_EQ(decode_rune("\xe2\x82\xac").value, U'\u20AC');
  EXPECT_EQ(decode_rune("\xe2\x82\xac").size, 3u);
  EXPECT_EQ(decode_rune("\xe2\x82").value, kRuneError);
  EXPECT_EQ(decode_rune("\xe2\x82").size, 1u);
  EXPECT_EQ(decode_rune("").size, 0u);
  EXPECT_EQ(decode_last_rune("a\xe2\x82\xac").value, U'\u20AC');
  EXPECT_EQ(decode_last_rune("a\xe2\x82\xac").size, 3u);
  // The sequence before the last byte is complete, so that byte is left over and stands alone.
  EXPECT_EQ(decode_last_rune("\xe2\x82\xac\xac").size, 1u);
  EXPECT_EQ(decode_last_rune("\xe2\x82\xac\xac").value, kRuneError);
  std::string out;
  append_rune(out, U'\u00e4');
  append_rune(out, U'\U0001F600');
  // A surrogate cannot be encoded and is written as U+FFFD, the last three bytes expected below.
  append_rune(out, 0xD800);
  EXPECT_EQ(out, "\xc3\xa4\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Utf8, Truncate) {
  struct Case {
    std::string_view in;
    // Used as a byte limit for one function and as a code point limit for the other.
    size_t n;
    std::string_view bytes, runes;
  };
  // With n = 3 the first text keeps just "Gr" by bytes, as the next character takes bytes 3 and 4,
  // but three whole characters by code points. An invalid byte counts as one in both, so those
  // results agree.
  const Case cases[] = {
      {"Gr\xc3\xb6\xc3\x9f"
       "e",
       3, "Gr", "Gr\xc3\xb6"},
      {"Gr\xc3\xb6\xc3\x9f"
       "e",
       4, "Gr\xc3\xb6", "Gr\xc3\xb6\xc3\x9f"},
      {"\xe2\x82\xacuro", 2, "", "\xe2\x82\xacu"},
      {"\xe2\x82\xacuro", 3, "\xe2\x82\xac", "\xe2\x82\xacur"},
      {"a\xff\xfe"
       "b",
       2, "a\xff", "a\xff"},
      {"ab", 5, "ab", "ab"},
      {"ab", 0, "", ""},
      {"\xf0\x9f\x98\x80", 3, "", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_truncate_bytes(c.in, c.n), c.bytes) << c.in << " " << c.n;
    EXPECT_EQ(utf8_truncate_runes(c.in, c.n), c.runes) << c.in << " " << c.n;
  }
}

TEST(Utf8, TrimSpace) {
  struct Case {
    std::string_view in, want, ascii;  // trim_space, trim_ascii_space
  };
  // The third column differs from the second where the white space lies outside ASCII:
  // trim_ascii_space keeps U+00A0 and U+3000, bytes and all. Broken bytes and NUL stop both
  // functions.
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"  x  ", "x", "x"},
      {"a  b", "a  b", "a  b"},
      {"\t\n\v\f\r x y \r\n", "x y", "x y"},
      {"\xc2\xa0x\xc2\x85", "x", "\xc2\xa0x\xc2\x85"},                  // U+00A0, U+0085
      {"\xe3\x80\x80x\xe2\x80\xa8", "x", "\xe3\x80\x80x\xe2\x80\xa8"},  // U+3000, U+2028
      {"\xe2\x80\x80\xe2\x80\x8ax\xe1\x9a\x80", "x",
       "\xe2\x80\x80\xe2\x80\x8ax\xe1\x9a\x80"},            // U+2000, U+200A, U+1680
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is not white space
      {"\xa0x", "\xa0x", "\xa0x"},                          // a lone 0xA0 byte is not U+00A0
      {"x\xc2", "x\xc2", "x\xc2"},
      {" \xff ", "\xff", "\xff"},
      {"  Op@Example.ORG \r\n", "Op@Example.ORG", "Op@Example.ORG"},
      {std::string_view("\0 x", 3), std::string_view("\0 x", 3), std::string_view("\0 x", 3)},  // NUL is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, SplitAsciiSpace) {
  using words = std::vector<std::string_view>;
  EXPECT_EQ(split_ascii_space(""), words{});
  EXPECT_EQ(split_ascii_space(" \t\r\n"), words{});
  EXPECT_EQ(split_ascii_space("openid"), words{"openid"});
  // Runs of blanks produce no empty words, neither inside the text nor at its ends.
  EXPECT_EQ(split_ascii_space("  mysqldump  Ver 8.0.36\tfor\n"), (words{"mysqldump", "Ver", "8.0.36", "for"}));
  EXPECT_EQ(split_ascii_space("a\xc2\xa0"
                              "b c"),
            (words{"a\xc2\xa0"
                   "b",
                   "c"}))
      << "only ASCII white space splits";
}

TEST(Utf8, AsciiCase) {
  EXPECT_EQ(ascii_lower("\xc3\x84"
                        "BC Yes OFF"),
            "\xc3\x84"
            "bc yes off");
  EXPECT_EQ(ascii_upper("jbswy3dp \xc3\xa4"), "JBSWY3DP \xc3\xa4");
  // Only ASCII letters change.
  EXPECT_EQ(ascii_lower(trim_ascii_space("  Op@Example.ORG \r\n")), "op@example.org");
  // The no-break spaces survive the ASCII trim and the capital A with diaeresis keeps its case;
  // just the X changes.
  EXPECT_EQ(ascii_lower(trim_ascii_space("\xc2\xa0\xc3\x84X\xc2\xa0")), "\xc2\xa0\xc3\x84x\xc2\xa0");
}

// Text of the given code points.
std::string runes(std::initializer_list<char32_t> cps) {
  // append_rune replaces surrogates and values above U+10FFFF, so broken bytes have to be given as
  // literals instead.
  std::string out;
  for (char32_t c : cps) append_rune(out, c);
  return out;
}

TEST(Utf8, FoldCase) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The expected texts may differ from the input in byte length: the Kelvin sign takes 3 bytes and
  // folds to the single byte "k". Invalid bytes must be copied as they are, since passing them on
  // as decoded would write U+FFFD in their place. Folding is not plain lower case: the Cherokee
  // small letters go to the capitals.
  const Case cases[] = {
      {"ASCII", "Op@Example.ORG", "op@example.org"},
      {"Latin-1", runes({0xC4, 0xD6, 0xDC, 0xC9, 'X'}), runes({0xE4, 0xF6, 0xFC, 0xE9, 'x'})},
      {"sharp s stays, capital sharp s folds to it", runes({0xDF, 0x1E9E}), runes({0xDF, 0xDF})},
      {"Latin Extended-A, every other code point", runes({0x100, 0x101, 0x178, 0x17F}),
       runes({0x101, 0x101, 0xFF, 's'})},
      {"Greek sigmas all fold alike", runes({0x3A3, 0x3C3, 0x3C2}), runes({0x3C3, 0x3C3, 0x3C3})},
      {"Greek with a combining iota", runes({0x1F88, 0x345}), runes({0x1F80, 0x3B9})},
      {"Cyrillic", runes({0x416, 0x401, 0x436}), runes({0x436, 0x451, 0x436})},
      {"Kelvin and Angstrom signs", runes({0x212A, 0x212B}), runes({'k', 0xE5})},
      {"dotted capital I has no simple folding", runes({0x130}), runes({0x130})},
      {"Cherokee folds to its capitals", runes({0xAB70, 0x13F8}), runes({0x13A0, 0x13F0})},
      {"four-byte Deseret", runes({0x10400}), runes({0x10428})},
      {"fullwidth", runes({0xFF21}), runes({0xFF41})},
      {"no letter case", runes({0x4E2D, 0x6587, '1', '@'}), runes({0x4E2D, 0x6587, '1', '@'})},
      {"invalid bytes are kept", "A\xff\xc3(B\xed\xa0\x80", "a\xff\xc3(b\xed\xa0\x80"},
      {"a real U+FFFD stays", runes({0xFFFD, 'Q'}), runes({0xFFFD, 'q'})},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_case(c.in), c.want) << c.name;
}

TEST(Utf8, FoldCaseIsStableAndAgreesWithASCII) {
  // Surrogates are skipped, being no characters of their own.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const char32_t f = fold_rune(c);
    // ASSERT ends the loop at the first mismatch, which avoids up to a million failure reports.
    ASSERT_EQ(fold_rune(f), f) << std::hex << static_cast<uint32_t>(c);  // folding twice changes nothing
    if (c < 0x80) {
      // Below 0x80 a code point is a single byte, so ascii_lower on a one-character string gives
      // the reference value.
      ASSERT_EQ(f, static_cast<char32_t>(ascii_lower(std::string(1, static_cast<char>(c)))[0]))
          << static_cast<uint32_t>(c);
    }
  }
}

}  // namespace
}  // namespace pellomar::platform::text
