/*
 * Checks the embedded front end from three sides: which files it holds, what the web manifest
 * says, and what the PNG icons show. Each test reads through StaticFS() and shares no state with
 * the others. For the pictures, decode() turns a file into Pixels, and the test then samples
 * single points rather than comparing whole images.
 */
#include "web/static.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pellomar::web {
namespace {

TEST(StaticFS, HoldsTheShippedFilesWithoutPrefix) {
  std::vector<std::string> names;
  // The list is compared in order, so a new file needs its place in the expected names as well.
  for (const auto& f : StaticFS().files()) names.emplace_back(f.name);
  // The drawing script beside the icons is a tool, not part of the tree.
  EXPECT_EQ(names,
            (std::vector<std::string>{"app.js", "apple-touch-icon.png", "icon-192.png", "icon-512.png", "icon.svg",
                                      "manifest.json", "pitr.js", "sw.js", "tokens.css", "walring.js"}));
  for (const auto& f : StaticFS().files()) EXPECT_FALSE(f.data.empty()) << f.name;
}

TEST(StaticFS, ManifestNamesTheIconsInOrder) {
  auto text = StaticFS().read("manifest.json");
  ASSERT_TRUE(text.has_value());
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // tests.
  const auto m = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_FALSE(m.is_discarded());
  EXPECT_EQ(m.value("name", ""), "Pellomar Viredevuru");
  EXPECT_EQ(m.value("short_name", ""), "Pellomar");
  EXPECT_EQ(m.value("start_url", ""), "/admin/dashboard");
  EXPECT_EQ(m.value("display", ""), "standalone");
  EXPECT_EQ(m.value("theme_color", ""), "#0b7a4b");
  EXPECT_EQ(m.value("background_color", ""), "#F4F6F8");
  struct Icon {
    std::string src, sizes, type, purpose;
  };
  const std::vector<Icon> want = {
      {"icon.svg", "any", "image/svg+xml", ""},
      {"icon-192.png", "192x192", "image/png", "any"},
      {"icon-192.png", "192x192", "image/png", "maskable"},
      {"icon-512.png", "512x512", "image/png", "any"},
      {"icon-512.png", "512x512", "image/png", "maskable"},
  };
  // Stops the test on a mismatch, because the loop indexes the manifest's icons up to want.size().
  ASSERT_EQ(m["icons"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& icon = m["icons"][i];
    EXPECT_EQ(icon.value("src", ""), want[i].src) << i;
    EXPECT_EQ(icon.value("sizes", ""), want[i].sizes) << i;
    EXPECT_EQ(icon.value("type", ""), want[i].type) << i;
    // A missing key reads as "", which is what icon.svg expects here.
    EXPECT_EQ(icon.value("purpose", ""), want[i].purpose) << i;
    // Every icon the manifest names is in the tree.
    EXPECT_TRUE(StaticFS().exists(want[i].src)) << want[i].src;
  }
}

struct Pixels {
  unsigned width = 0, height = 0;
  png_uint_32 format = 0;
  std::vector<unsigned char> rgba;
  // Rows follow each other, four bytes a pixel: at a width of 192, at(1, 2) starts at byte (2 *
  // 192 + 1) * 4 = 1540. There is no range check, so x and y must lie inside the picture.
  const unsigned char* at(unsigned x, unsigned y) const { return &rgba[(y * width + x) * 4]; }
};

// An empty rgba is the sign of failure, whether the header or the pixel data could not be read.
Pixels decode(std::string_view png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Pixels p;
  if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) return p;
  // Keeps the file's own format before it is overwritten; otherwise the alpha and colour checks
  // would only see the requested RGBA.
  p.format = img.format;
  img.format = PNG_FORMAT_RGBA;
  p.width = img.width;
  p.height = img.height;
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr) == 0) p.rgba.clear();
  return p;
}

// The PNG icons are drawn from icon.svg: a green square with rounded
// corners (transparent outside them) carrying a white shield and tick.
TEST(StaticFS, PngIconsAreRgbaSquaresOfTheSamePicture) {
  const std::vector<std::pair<std::string, unsigned>> icons = {
      {"icon-192.png", 192}, {"icon-512.png", 512}, {"apple-touch-icon.png", 180}};
  for (const auto& [name, size] : icons) {
    SCOPED_TRACE(name);
    auto data = StaticFS().read(name);
    ASSERT_TRUE(data.has_value());
    const Pixels p = decode(*data);
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_EQ(p.width, size);
    EXPECT_EQ(p.height, size);
    EXPECT_TRUE(p.format & PNG_FORMAT_FLAG_ALPHA);
    EXPECT_TRUE(p.format & PNG_FORMAT_FLAG_COLOR);
    // Maps the drawing's 512 units to pixels. Multiplying first matters: 40 units at 192 pixels
    // give 7680 / 512 = 15, while 192 / 512 alone would be 0.
    auto scaled = [&](unsigned units) { return units * size / 512; };
    // Outside the rounded corner: transparent.
    EXPECT_EQ(p.at(0, 0)[3], 0);
    EXPECT_EQ(p.at(size - 1, size - 1)[3], 0);
    // Inside the square, off the drawing: the brand green, opaque.
    const unsigned char* green = p.at(scaled(40), size / 2);
    EXPECT_EQ(green[3], 255);
    // The same green as the manifest's theme_color, with a leeway of two levels a channel.
    EXPECT_NEAR(green[0], 0x0b, 2);
    EXPECT_NEAR(green[1], 0x7a, 2);
    EXPECT_NEAR(green[2], 0x4b, 2);
    // The corner of the tick (238, 306) and the shield's left side (124, 250): white.
    for (const auto& [x, y] : std::vector<std::pair<unsigned, unsigned>>{{238, 300}, {124, 250}}) {
      const unsigned char* white = p.at(scaled(x), scaled(y));
      EXPECT_GT(white[0], 240) << x << "," << y;
      EXPECT_GT(white[1], 240) << x << "," << y;
      EXPECT_GT(white[2], 240) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace pellomar::web
