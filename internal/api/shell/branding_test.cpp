// The branding row and the logo checks.
#include "internal/api/shell/branding.hpp"

#include <gtest/gtest.h>

#include "internal/api/shell/branding_testing.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::api {
namespace {

using testing::jpegImage;
using testing::pngHeader;
using testing::pngImage;

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// SOI, a JFIF APP0 segment and a DHT segment: markers, but no frame header.
std::string jpegWithoutFrame() {
  std::string d = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  d += std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  d += bytes({0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00});
  return d;
}

TEST(Branding, ValidateLogo) {
  const std::string png = pngImage(16, 8);
  const std::string jpeg = jpegImage(16, 8);
  struct Case {
    const char* name;
    std::string data;
    const char* want;  // "" = accepted
  };
  const Case cases[] = {
      {"png", png, ""},
      {"jpeg", jpeg, ""},
      {"progressive jpeg", jpegImage(3, 5, true), ""},
      {"33-byte png header", pngHeader(1, 1), ""},
      {"32-byte png header", pngHeader(1, 1, 32), "png: truncated"},
      {"png of 4096 x 4096", pngHeader(4096, 4096), ""},
      {"png wider than 4096", pngHeader(4097, 1), "png: dimensions exceed 4096x4096"},
      {"png of 100000 x 100000", pngHeader(100000, 100000), "png: dimensions exceed 4096x4096"},
      {"png of zero width", pngHeader(0, 10), "png: zero dimension"},
      {"png of zero height", pngHeader(10, 0), "png: zero dimension"},
      {"png without IHDR", pngHeader(1, 1, 33, "IDAT"), "png: missing IHDR chunk"},
      {"png signature alone", png.substr(0, 8), "png: truncated"},
      {"jpeg frame of 0 x 0", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0, 0, 0, 0, 1}), ""},
      {"jpeg without frame header", jpegWithoutFrame(), "jpeg: no SOF marker found"},
      {"jpeg cut before the frame", jpeg.substr(0, 20), "jpeg: no SOF marker found"},
      {"FF D8 FF", bytes({0xFF, 0xD8, 0xFF}), "jpeg: not a jpeg (missing SOI)"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "logo must be JPEG or PNG"},
      {"gif", "GIF89a\x01\x00\x01\x00", "logo must be JPEG or PNG"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 ", "logo must be JPEG or PNG"},
      {"empty", "", "logo must be JPEG or PNG"},
      {"one byte", "\xFF", "logo must be JPEG or PNG"},
      {"seven bytes of png signature", png.substr(0, 7), "logo must be JPEG or PNG"},
  };
  for (const auto& c : cases) {
    Status st = validateLogo(c.data);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(validatePNG(jpeg).error().message(), "png: missing signature");
}

TEST(Branding, JpegDimensions) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t width, height;
    const char* error;  // nullptr = success
  };
  const std::string frame = bytes({0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0x2C, 0x02, 0x58});  // 600 x 300
  const Case cases[] = {
      {"encoded", jpegImage(21, 13), 21, 13, nullptr},
      {"progressive", jpegImage(7, 300, true), 7, 300, nullptr},
      {"fill bytes and stand-alone markers before the frame",
       bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0x01, 0x00, 0x12}) + frame, 600, 300, nullptr},
      {"DHT, JPG and DAC are not frames",
       bytes({0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xC8, 0x00, 0x02, 0xFF, 0xCC, 0x00, 0x02}) + frame, 600, 300,
       nullptr},
      {"segment skipped by its length", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xC0, 0x00, 0x00}) + frame,
       600, 300, nullptr},
      {"frame header too short", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x2C}), 0, 0,
       "jpeg: no SOF marker found"},
      {"segment length below 2", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}) + frame, 0, 0,
       "jpeg: no SOF marker found"},
      {"segment length cut", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00}), 0, 0, "jpeg: no SOF marker found"},
      {"only SOI", bytes({0xFF, 0xD8, 0x00, 0x00}), 0, 0, "jpeg: no SOF marker found"},
      {"three bytes", bytes({0xFF, 0xD8, 0xFF}), 0, 0, "jpeg: not a jpeg (missing SOI)"},
      {"png", pngImage(2, 2), 0, 0, "jpeg: not a jpeg (missing SOI)"},
  };
  for (const auto& c : cases) {
    auto d = jpegDimensions(c.data);
    if (c.error == nullptr) {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
      EXPECT_EQ(d->Width, c.width) << c.name;
      EXPECT_EQ(d->Height, c.height) << c.name;
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), c.error) << c.name;
    }
  }
}

TEST(Branding, LogoContentType) {
  EXPECT_EQ(logoContentType(jpegImage(2, 2)), "image/jpeg");
  EXPECT_EQ(logoContentType(bytes({0xFF, 0xD8})), "image/jpeg");  // the prefix alone decides
  EXPECT_EQ(logoContentType(pngImage(2, 2)), "image/png");
  EXPECT_EQ(logoContentType("\x89PNG\r\n\x1a"), "");
  EXPECT_EQ(logoContentType("GIF89a"), "");
  EXPECT_EQ(logoContentType(""), "");
}

class ChunkedReader final : public Reader {
 public:
  ChunkedReader(size_t size, bool fail_at_end) : left_(size), fail_(fail_at_end) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) return fail_ ? Result<size_t>(Error("upload interrupted")) : Result<size_t>(size_t{0});
    const size_t k = std::min({n, left_, size_t{50000}});
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
  bool fail_;
};

TEST(Branding, ReadLogo) {
  ChunkedReader exact(kMaxLogoBytes, false);
  auto ok = readLogo(exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kMaxLogoBytes);

  ChunkedReader over(kMaxLogoBytes + 1, false);
  auto big = readLogo(over);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "logo too large");

  ChunkedReader none(0, false);
  EXPECT_EQ(*readLogo(none), "");

  ChunkedReader broken(1000, true);
  auto err = readLogo(broken);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "upload interrupted");
}

TEST(Branding, ValueSets) {
  std::vector<std::string_view> envs, accents;
  for (const auto& c : brandingEnvironments()) envs.push_back(c.Key);
  for (const auto& c : accentColors()) accents.push_back(c.Key);
  EXPECT_EQ(envs, (std::vector<std::string_view>{"", "produktion", "staging", "test", "demo"}));
  EXPECT_EQ(accents, (std::vector<std::string_view>{"", "green", "blue", "teal", "violet", "amber", "rose"}));
  EXPECT_TRUE(isBrandingEnvironment(""));
  EXPECT_FALSE(isBrandingEnvironment("Produktion"));
  EXPECT_TRUE(isAccentColor(""));
  EXPECT_FALSE(isAccentColor("Blue"));
  EXPECT_FALSE(isAccentColor("#0860a8"));
}

class BrandingRow : public authifadapter::testing::IdentityDB {};

TEST_F(BrandingRow, SaveAndRead) {
  // The migrations leave row 1 with every default.
  auto fresh = getBranding(ctx(), pool());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(*fresh, brandingConfig{});

  brandingConfig b{"ACME Ümlaut GmbH",  pngImage(4, 4),     "eu-1", "produktion", "teal",
                   "help@acme.example", "Nur für\nPersonal"};
  ASSERT_TRUE(saveBranding(ctx(), pool(), b).ok());
  EXPECT_EQ(*getBranding(ctx(), pool()), b);
  auto summary = getBrandingSummary(ctx(), pool());
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->HasLogo);
  EXPECT_EQ(summary->OrgName, b.OrgName);
  EXPECT_EQ(summary->InstanceLabel, "eu-1");
  EXPECT_EQ(summary->Environment, "produktion");
  EXPECT_EQ(summary->AccentColor, "teal");
  EXPECT_EQ(*getLoginNotice(ctx(), pool()), "Nur für\nPersonal");
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT updated_at IS NOT NULL FROM branding WHERE id = 1"));

  // No logo is stored as NULL and reads back empty.
  b.Logo.clear();
  ASSERT_TRUE(saveBranding(ctx(), pool(), b).ok());
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT logo IS NULL FROM branding WHERE id = 1"));
  EXPECT_EQ(getBranding(ctx(), pool())->Logo, "");
  EXPECT_FALSE(getBrandingSummary(ctx(), pool())->HasLogo);

  // Without row 1 the branding is empty, and the next save makes it again.
  ASSERT_TRUE(pool().exec(ctx(), "DELETE FROM branding").ok());
  EXPECT_EQ(*getBranding(ctx(), pool()), brandingConfig{});
  EXPECT_FALSE(getBrandingSummary(ctx(), pool())->HasLogo);
  EXPECT_EQ(*getLoginNotice(ctx(), pool()), "");
  b.Logo = jpegImage(3, 3);
  ASSERT_TRUE(saveBranding(ctx(), pool(), b).ok());
  EXPECT_EQ(*getBranding(ctx(), pool()), b);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM branding"), 1);

  // A database that cannot be reached is an error, not an empty branding.
  platform::pg::Pool closed;
  EXPECT_FALSE(getBranding(ctx(), closed).ok());
  EXPECT_FALSE(getBrandingSummary(ctx(), closed).ok());
  EXPECT_FALSE(getLoginNotice(ctx(), closed).ok());
  EXPECT_FALSE(saveBranding(ctx(), closed, b).ok());
}

}  // namespace
}  // namespace pellomar::api
