/*
 * Pins the strict and the lenient parser, the version and variant bits, and name-based UUIDs to
 * known texts. Accepted texts are checked by printing the result again, so parsing and str() are
 * tested together. ConstantSource replaces the random source where exact output or a failure is
 * needed.
 */
#include "internal/platform/id/uuid.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace pellomar::platform::id {
namespace {

TEST(UUID, ParseAcceptsOnlyTheCanonicalForm) {
  auto u = UUID::parse("6BA7B810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->str(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The unhyphenated form (32 characters) and the one with a trailing blank (37) fail on length;
  // the texts with "g" or "+" have the right 36 and fail on a character.
  for (const char* bad : {"", "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                          "6ba7b810+9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8 ",
                          "urn:uuid:6ba7b810-9dad-11d1-80b4-00c0"}) {
    auto r = UUID::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(is(r.error(), ErrInvalidUUID));
  }
}

TEST(UUID, ParseAnyFormTakesTheUsualOutsideTexts) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The refused texts take different branches: "urx:uuid:" gives the full 45 characters but the
  // wrong prefix, a lone opening brace makes 37 and matches no form, and the 32 characters ending
  // in "g" get their hyphens before parse refuses them.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{" + canonical + "}", true},
      {"URN:UUID:" + canonical, true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"", false},
      {"{" + canonical, false},
      {"urn:uuid:" + canonical.substr(1), false},
      {"urx:uuid:" + canonical, false},
      {"6ba7b8109dad11d180b400c04fd430cg", false},
      {"6ba7b810-9dad11d180b400c04fd430c8", false},
  };
  for (const Case& c : cases) {
    auto r = UUID::parse_any_form(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->str(), canonical);
    }
  }
}

TEST(UUID, RandomIsVersion4AndRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = UUID::random();
    ASSERT_TRUE(u.ok());
    const std::string s = u->str();
    // Position 14 is the high half of byte 6 and position 19 the high half of byte 8. The variant
    // fixes only the top two bits to 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_EQ(*UUID::parse(s), *u);
    EXPECT_FALSE(u->is_nil());
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(UUID().is_nil());
  EXPECT_EQ(UUID().str(), "00000000-0000-0000-0000-000000000000");
}

// A source that hands out one byte value over and over, or fails.
class ConstantSource final : public base::RandomSource {
 public:
  // A negative value makes fill fail; of any other, memset uses the low 8 bits.
  explicit ConstantSource(int byte) : byte_(byte) {}
  Status fill(void* out, size_t n) override {
    if (byte_ < 0) return Error("source failed");
    std::memset(out, byte_, n);
    return Status();
  }

 private:
  int byte_;
};

TEST(UUID, RandomSetsVersionAndVariantWhateverTheSourceGives) {
  // 0x00 shows the bits that are forced to one and 0xff those forced to zero; 0x5a turns into 4a
  // in byte 6 and 9a in byte 8.
  struct Case {
    int byte;
    const char* want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    ConstantSource src(c.byte);
    auto u = UUID::random(src);
    ASSERT_TRUE(u.ok()) << c.byte;
    EXPECT_EQ(u->str(), c.want);
  }
  ConstantSource broken(-1);
  auto u = UUID::random(broken);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "uuid: source failed");
}

TEST(UUID, NameBasedFollowsRFC4122Version5) {
  const UUID dns = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const UUID url = *UUID::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  struct Case {
    UUID ns;
    const char* name;
    const char* want;
  } cases[] = {
      {dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {url, "http://example.com/", "0a300ee9-f9e4-5697-a51a-efc7fafaba67"},
      {dns, "pellomar-viredevuru/demo-seed", "7f9b948a-8612-5cb7-9368-afab45dc4587"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UUID::name_based(c.ns, c.name).str(), c.want) << c.name;
  }
  // The namespace takes part: one name in two namespaces gives two UUIDs.
  EXPECT_NE(UUID::name_based(dns, "x"), UUID::name_based(url, "x"));
}

}  // namespace
}  // namespace pellomar::platform::id
