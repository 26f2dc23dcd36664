#include "internal/platform/text/encoding.hpp"

#include <gtest/gtest.h>

namespace pellomar::platform::text {
namespace {

struct Vector {
  std::string_view plain, b64, b32;
};

// RFC 4648, section 10.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

std::string strip_padding(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.plain, kStdEncoding), v.b64);
    EXPECT_EQ(base64_encode(v.plain, kUrlEncoding), v.b64);
    EXPECT_EQ(base64_encode(v.plain, kRawStdEncoding), strip_padding(v.b64));
    EXPECT_EQ(base64_encode(v.plain, kRawUrlEncoding), strip_padding(v.b64));
    for (auto enc : {kStdEncoding, kUrlEncoding}) {
      auto d = base64_decode(v.b64, enc);
      ASSERT_TRUE(d.ok()) << v.b64;
      EXPECT_EQ(*d, v.plain);
    }
    for (auto enc : {kRawStdEncoding, kRawUrlEncoding}) {
      auto d = base64_decode(strip_padding(v.b64), enc);
      ASSERT_TRUE(d.ok()) << v.b64;
      EXPECT_EQ(*d, v.plain);
    }
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes, kStdEncoding), "+/+/");
  EXPECT_EQ(base64_encode(bytes, kUrlEncoding), "-_-_");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2), kUrlEncoding), "-_8=");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2), kRawUrlEncoding), "-_8");
  EXPECT_EQ(*base64_decode("+/+/", kStdEncoding), bytes);
  EXPECT_EQ(*base64_decode("-_-_", kUrlEncoding), bytes);
}

TEST(Base64, PageCursor) {
  // Paged lists hand out the next offset as padded base64url of its decimal text.
  EXPECT_EQ(base64_encode("50", kUrlEncoding), "NTA=");
  EXPECT_EQ(base64_encode("100", kUrlEncoding), "MTAw");
  EXPECT_EQ(*base64_decode("NTA=", kUrlEncoding), "50");
  EXPECT_FALSE(base64_decode("NTA", kUrlEncoding).ok()) << "padding is required";
}

TEST(Base64, StrictRejects) {
  struct Case {
    std::string_view in;
    Base64Encoding enc;
    const char* want;
  };
  const Case cases[] = {
      {"NTA", kUrlEncoding, "illegal base64 data at input byte 3"},
      {"Zg", kStdEncoding, "illegal base64 data at input byte 2"},
      {"Zg=", kStdEncoding, "illegal base64 data at input byte 3"},
      {"Zg===", kStdEncoding, "illegal base64 data at input byte 4"},
      {"Z===", kStdEncoding, "illegal base64 data at input byte 1"},
      {"====", kStdEncoding, "illegal base64 data at input byte 0"},
      {"Zg==Zg==", kStdEncoding, "illegal base64 data at input byte 4"},
      {"Zm9=v", kStdEncoding, "illegal base64 data at input byte 4"},
      {"+/+/", kUrlEncoding, "illegal base64 data at input byte 0"},
      {"ab/c", kUrlEncoding, "illegal base64 data at input byte 2"},
      {"-_-_", kStdEncoding, "illegal base64 data at input byte 0"},
      {"NTA=", kRawUrlEncoding, "illegal base64 data at input byte 3"},
      {"Z", kRawStdEncoding, "illegal base64 data at input byte 1"},
      {"Zm9vY", kRawStdEncoding, "illegal base64 data at input byte 5"},
      {"Zm9v\n", kStdEncoding, "illegal base64 data at input byte 4"},
      {"Zm 9v", kStdEncoding, "illegal base64 data at input byte 2"},
      {std::string_view("Zm\0v", 4), kStdEncoding, "illegal base64 data at input byte 2"},
      {"Zm9v\xc3\xa4", kStdEncoding, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.in, c.enc);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want) << c.in;
    EXPECT_TRUE(is(d.error(), ErrCorruptInput));
  }
}

TEST(Base64, NewlinesOnlyWhenAsked) {
  Base64Encoding wrapped = kStdEncoding;
  wrapped.ignore_newlines = true;
  EXPECT_EQ(*base64_decode("Zm9v\r\nYmFy\n", wrapped), "foobar");
  EXPECT_EQ(*base64_decode("Zm\n8=\n", wrapped), "fo");
  EXPECT_EQ(*base64_decode("Zm8\n=", wrapped), "fo");
  EXPECT_FALSE(base64_decode("Zm9v YmFy", wrapped).ok());
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    for (auto enc : {kStdEncoding, kRawStdEncoding, kUrlEncoding, kRawUrlEncoding}) {
      auto back = base64_decode(base64_encode(part, enc), enc);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, part);
    }
  }
}

TEST(Base32, Rfc4648Vectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base32_encode(v.plain, true), v.b32);
    EXPECT_EQ(base32_encode(v.plain, false), strip_padding(v.b32));
    EXPECT_EQ(*base32_decode(v.b32, true), v.plain);
    EXPECT_EQ(*base32_decode(strip_padding(v.b32), false), v.plain);
  }
}

TEST(Base32, TotpSecret) {
  std::string secret;
  for (int i = 0; i < 20; ++i) secret.push_back(static_cast<char>(i * 13 + 7));
  const std::string text = base32_encode(secret, false);
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(*base32_decode(text, false), secret);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*base32_decode(lower, false), secret) << "decoding ignores case";
  EXPECT_EQ(*base32_decode("JBSWY3DPEHPK3PXP", false), "Hello!\xde\xad\xbe\xef");
}

TEST(Base32, Rejects) {
  struct Case {
    std::string_view in;
    bool padded;
    const char* want;
  };
  const Case cases[] = {
      {"MY======", false, "illegal base32 data at input byte 2"},  // padding refused
      {"MY", true, "illegal base32 data at input byte 2"},         // padding required
      {"MY=====", true, "illegal base32 data at input byte 7"},
      {"MY=======", true, "illegal base32 data at input byte 8"},
      {"M", false, "illegal base32 data at input byte 1"},
      {"MZX", false, "illegal base32 data at input byte 3"},
      {"MZXW6Y", false, "illegal base32 data at input byte 6"},
      {"M=======", true, "illegal base32 data at input byte 1"},
      {"MY1", false, "illegal base32 data at input byte 2"},
      {"MY0", false, "illegal base32 data at input byte 2"},
      {"MY8", false, "illegal base32 data at input byte 2"},
      {"JBSW Y3DP", false, "illegal base32 data at input byte 4"},
      {"JBSWY3DP\n", false, "illegal base32 data at input byte 8"},
  };
  for (const auto& c : cases) {
    auto d = base32_decode(c.in, c.padded);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want) << c.in;
  }
}

TEST(Hex, DigitValue) {
  struct Case {
    char c;
    int want;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},    {'G', -1}, {'/', -1},
      {':', -1}, {'`', -1}, {'@', -1}, {' ', -1}, {'x', -1}, {'\0', -1}, {'\xff', -1}, {'-', -1}, {'\x80', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.want) << testing::PrintToString(c.c);
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(*hex_decode("00ff10ab"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(*hex_decode("00FF10AB"), std::string("\x00\xff\x10\xab", 4));
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},    {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g1", "encoding/hex: invalid byte: U+0067 'g'"}, {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF"},
  };
  for (const auto& c : cases) {
    auto d = hex_decode(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pellomar::platform::text
