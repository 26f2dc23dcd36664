// The branding row and the logo checks.
#include "internal/api/shell/branding.hpp"

#include <gtest/gtest.h>

#include "internal/api/shell/branding_testing.hpp"

namespace pellomar::api {
namespace {

using testing::greyPNG;
using testing::greyRows;
using testing::ihdrData;
using testing::jpegImage;
using testing::kPNGSignature;
using testing::pngChunk;
using testing::pngHeader;
using testing::pngImage;
using testing::zlibCompress;

// Takes ints so that values above 0x7F such as 0xFF can be listed without a narrowing error.
// Embedded zero bytes are kept, which a plain string literal would lose when converted to
// std::string.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// SOI, a JFIF APP0 segment and a DHT segment: markers, but no frame header.
std::string jpegWithoutFrame() {
  std::string d = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  // The explicit 14 keeps the zero bytes inside the literal. With the two length bytes it makes up
  // the 0x10 = 16 declared in the segment header above.
  d += std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  // FF C4 lies in the marker range of the frame headers, FF C0 to FF CF, but is a Huffman table,
  // so a search for the frame must not take it for one. Its length 4 covers the two length bytes
  // and two zeros.
  d += bytes({0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00});
  return d;
}

// `png` with byte `at` of chunk `type` changed: at 0 the first data byte,
// at -1 the last CRC byte.
std::string corruptChunk(std::string png, std::string_view type, int at) {
  // Finds the first occurrence of the type, which must be present. With several IDAT chunks only
  // the first is changed.
  const size_t pos = png.find(type);
  // Reads just the low two bytes of the four-byte big-endian length, so the chunk must hold fewer
  // than 65536 data bytes.
  const size_t length = static_cast<unsigned char>(png[pos - 2]) << 8 | static_cast<unsigned char>(png[pos - 1]);
  // A negative `at` counts back from the end of the CRC; added to a size_t it wraps round to the
  // right index. For IHDR at offset 12 with 13 data bytes, -1 gives 12 + 4 + 13 + 4 - 1 = 32, the
  // last byte of the 33 that signature and IHDR take up.
  const size_t i = at >= 0 ? pos + 4 + at : pos + 4 + length + 4 + at;
  // XOR with a nonzero mask changes the byte whatever it was, so the stored CRC can no longer
  // match.
  png[i] = static_cast<char>(png[i] ^ 0x55);
  return png;
}

// A frame header declaring width x height after SOI: enough for the size
// check, which decodes nothing.
std::string jpegFrame(uint32_t width, uint32_t height) {
  // The segment length 0x11 = 17 is 2 length bytes, 1 of precision, 2 each of height and width, 1
  // component count and 3 x 3 component bytes. Height comes before width, and each has 16 bits, so
  // 65535 is the largest size that can be declared; 4096 becomes 0x10, 0x00.
  return bytes({0xFF,
                0xD8,
                0xFF,
                0xC0,
                0x00,
                0x11,
                0x08,
                static_cast<int>(height >> 8),
                static_cast<int>(height & 0xff),
                static_cast<int>(width >> 8),
                static_cast<int>(width & 0xff),
                3,
                1,
                0x22,
                0,
                2,
                0x11,
                1,
                3,
                0x11,
                1});
}

// Runs a table of images through validateLogo and compares the whole error message, so a case also
// fails when the right image is refused for the wrong reason. The broken inputs are mostly good
// images with one thing changed, which keeps other checks from answering first.
TEST(Branding, ValidateLogo) {
  const std::string png = pngImage(16, 8);
  const std::string jpeg = jpegImage(16, 8);
  const std::string grey = greyPNG(5, 3, greyRows(5, 3));
  // 3 rows of a filter byte and 5 samples, 18 bytes in all. Dropping or adding a single byte, or
  // declaring a height of 4 (24 bytes), must each be noticed.
  const std::string rows = greyRows(5, 3);
  // A 4 x 4 grey image whose IDAT, well formed and summed, holds only the
  // start of its zlib stream.
  const std::string cutStream = std::string(kPNGSignature) + pngChunk("IHDR", ihdrData(4, 4, 8, 0)) +
                                pngChunk("IDAT", zlibCompress(greyRows(4, 4)).substr(0, 6)) + pngChunk("IEND", "");
  // The chunk's CRC is right and the data starts with a valid two-byte zlib header, so the failure
  // has to come from inflating what follows.
  const std::string notDeflate = std::string(kPNGSignature) + pngChunk("IHDR", ihdrData(4, 4, 8, 0)) +
                                 pngChunk("IDAT", "\x78\x9c garbage that is no deflate") + pngChunk("IEND", "");
  struct Case {
    const char* name;
    std::string data;
    const char* want;  // "" = accepted
  };
  // Some rows also pin the order of the checks: a header-only PNG 4097 wide reports its
  // dimensions, not the missing IDAT. A signature and a complete IHDR take 8 + 4 + 4 + 13 + 4 = 33
  // bytes, so 32 bytes count as truncated while 33 lack only the IDAT. Seven signature bytes are
  // not recognised as PNG at all; eight are, and then count as truncated.
  const Case cases[] = {
      {"png", png, ""},
      {"grey png of 1 bit, rows ending inside a byte", pngImage(13, 5, PNG_COLOR_TYPE_GRAY, 1), ""},
      {"grey png of 16 bits", pngImage(3, 3, PNG_COLOR_TYPE_GRAY, 16), ""},
      {"palette png of 4 bits", pngImage(7, 3, PNG_COLOR_TYPE_PALETTE, 4), ""},
      {"palette png of 8 bits", pngImage(5, 2, PNG_COLOR_TYPE_PALETTE, 8), ""},
      {"grey and alpha png", pngImage(6, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8), ""},
      {"rgba png of 16 bits", pngImage(4, 3, PNG_COLOR_TYPE_RGBA, 16), ""},
      {"interlaced rgba png", pngImage(9, 7, PNG_COLOR_TYPE_RGBA, 8, true), ""},
      {"interlaced png with empty passes", pngImage(3, 2, PNG_COLOR_TYPE_GRAY, 1, true), ""},
      {"interlaced png of one pixel", pngImage(1, 1, PNG_COLOR_TYPE_RGB, 16, true), ""},
      {"interlaced png of 4096 x 1", pngImage(4096, 1, PNG_COLOR_TYPE_PALETTE, 2, true), ""},
      {"grey png put together by hand", grey, ""},
      {"image data spread over many IDAT chunks", greyPNG(5, 3, rows, 3), ""},
      {"bad CRC in IHDR", corruptChunk(png, "IHDR", -1), "png: bad CRC in \"IHDR\" chunk"},
      {"bad CRC in IDAT", corruptChunk(png, "IDAT", -1), "png: bad CRC in \"IDAT\" chunk"},
      {"IDAT data changed under its CRC", corruptChunk(grey, "IDAT", 3), "png: bad CRC in \"IDAT\" chunk"},
      {"cut inside IDAT", png.substr(0, png.find("IDAT") + 10), "png: truncated"},
      {"cut inside a chunk header", grey.substr(0, grey.size() - 5), "png: truncated"},
      {"zlib stream cut short", cutStream, "png: image data truncated"},
      {"IDAT that is no zlib stream", notDeflate, "png: corrupt image data"},
      {"one byte of image data too few", greyPNG(5, 3, rows.substr(1)), "png: less image data than declared"},
      {"one byte of image data too many", greyPNG(5, 3, rows + '\0'), "png: more image data than declared"},
      {"a megabyte of image data for 15 bytes", greyPNG(5, 3, std::string(1 << 20, '\0')),
       "png: more image data than declared"},
      {"image data of a smaller image", greyPNG(5, 4, rows), "png: less image data than declared"},
      {"IHDR of 12 bytes",
       std::string(kPNGSignature) + pngChunk("IHDR", ihdrData(5, 3, 8, 0).substr(0, 12)) + pngChunk("IEND", ""),
       "png: bad IHDR chunk length"},
      {"rgb of 4 bits", std::string(kPNGSignature) + pngChunk("IHDR", ihdrData(5, 3, 4, 2)),
       "png: bit depth 4 invalid for colour type 2"},
      {"unknown colour type", std::string(kPNGSignature) + pngChunk("IHDR", ihdrData(5, 3, 8, 5)),
       "png: bit depth 8 invalid for colour type 5"},
      {"unknown interlace method", std::string(kPNGSignature) + pngChunk("IHDR", ihdrData(5, 3, 8, 0, 2)),
       "png: unknown compression, filter or interlace method"},
      {"33-byte png header", pngHeader(1, 1), "png: missing IDAT chunk"},
      {"32-byte png header", pngHeader(1, 1, 32), "png: truncated"},
      {"header-only png of 4096 x 4096", pngHeader(4096, 4096), "png: missing IDAT chunk"},
      {"header-only png of 4096 x 4096 with IEND", pngHeader(4096, 4096) + pngChunk("IEND", ""),
       "png: missing IDAT chunk"},
      {"jpeg", jpeg, ""},
      {"progressive jpeg", jpegImage(3, 5, true), ""},
      {"jpeg frame of 4096 x 4096", jpegFrame(4096, 4096), ""},
      {"jpeg wider than 4096", jpegImage(4097, 2), "jpeg: dimensions exceed 4096x4096"},
      {"jpeg frame of 5000 x 5000", jpegFrame(5000, 5000), "jpeg: dimensions exceed 4096x4096"},
      {"jpeg frame taller than 4096", jpegFrame(1, 65535), "jpeg: dimensions exceed 4096x4096"},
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
      // ASSERT leaves the test at once, so error() is not read from a successful status; the cases
      // after it are then not run.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // Called directly, because validateLogo accepts this JPEG and so never reports a missing PNG
  // signature for it.
  EXPECT_EQ(validatePNG(jpeg).error().message(), "png: missing signature");
}

TEST(Branding, LogoContentType) {
  EXPECT_EQ(logoContentType(jpegImage(2, 2)), "image/jpeg");
  EXPECT_EQ(logoContentType(bytes({0xFF, 0xD8})), "image/jpeg");  // the prefix alone decides
  EXPECT_EQ(logoContentType(pngImage(2, 2)), "image/png");
  // Seven of the eight signature bytes are not enough; an unrecognised type is reported as an
  // empty string.
  EXPECT_EQ(logoContentType("\x89PNG\r\n\x1a"), "");
  EXPECT_EQ(logoContentType("GIF89a"), "");
  EXPECT_EQ(logoContentType(""), "");
}

// Delivers `size` bytes of filler in pieces of at most 50000, so that readLogo has to keep reading
// until the end. The input then finishes either normally, with a read of 0 bytes, or with an
// error.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(size_t size, bool fail_at_end) : left_(size), fail_(fail_at_end) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) return fail_ ? Result<size_t>(Error("upload interrupted")) : Result<size_t>(size_t{0});
    // The braced min needs one common type, hence size_t{50000}. Capping at left_ also keeps the
    // subtraction below from wrapping.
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
  // The limit is inclusive: exactly kMaxLogoBytes pass and one byte more is refused. The filler is
  // no image, so readLogo checks the size but not the format.
  ChunkedReader exact(kMaxLogoBytes, false);
  auto ok = readLogo(exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kMaxLogoBytes);

  ChunkedReader over(kMaxLogoBytes + 1, false);
  auto big = readLogo(over);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "logo too large");

  // An empty upload reads as an empty string without an error; it is validateLogo that refuses
  // empty data.
  ChunkedReader none(0, false);
  EXPECT_EQ(*readLogo(none), "");

  // The error arrives after 1000 good bytes. It must come through unchanged rather than let the
  // partial data pass as a complete logo.
  ChunkedReader broken(1000, true);
  auto err = readLogo(broken);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "upload interrupted");
}

// Vectors compare element by element, so the order of the keys is fixed as well as their set, with
// the empty key first.
TEST(Branding, ValueSets) {
  std::vector<std::string_view> envs, accents;
  for (const auto& c : brandingEnvironments()) envs.push_back(c.Key);
  for (const auto& c : accentColors()) accents.push_back(c.Key);
  EXPECT_EQ(envs, (std::vector<std::string_view>{"", "produktion", "staging", "test", "demo"}));
  EXPECT_EQ(accents, (std::vector<std::string_view>{"", "green", "blue", "teal", "violet", "amber", "rose"}));
  // The empty key is a valid choice in both sets. Matching is case-sensitive, and a colour is
  // accepted by its key, not as a hex value.
  EXPECT_TRUE(isBrandingEnvironment(""));
  EXPECT_FALSE(isBrandingEnvironment("Produktion"));
  EXPECT_TRUE(isAccentColor(""));
  EXPECT_FALSE(isAccentColor("Blue"));
  EXPECT_FALSE(isAccentColor("#0860a8"));
}

}  // namespace
}  // namespace pellomar::api
