// The logo: the JPEG frame reader, the PNG conversion, which logos the
// writer keeps and at what size, and how a viewer draws them (pdftoppm).
#include "internal/api/report/logo.hpp"

#include <gtest/gtest.h>

#include "internal/api/report/report_pdf.hpp"
#include "internal/api/report/report_testing.hpp"
#include "internal/authifadapter/branding_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::brandingConfig;
using testing::pdfFile;
using testing::solidJPEG;
using testing::solidPNG;

// Each value is narrowed to one byte, so 0xFF gives the byte FF, and zero bytes are kept, which a
// string built from a plain literal would lose. Numbers and character literals can be mixed in one
// list.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Logo, JpegDimensions) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t width, height;
    int components;
    bool adobe;
    const char* error;  // nullptr = success
  };
  // A frame states its height before its width: 01 2C is 300 and 02 58 is 600. The bytes end
  // before the component count, so cases built on this frame expect 0 components and still
  // succeed.
  const std::string frame = bytes({0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0x2C, 0x02, 0x58});  // 600 x 300, cut
  // The length 0x0E is 14: its own two bytes, the five letters and the seven bytes after them. A
  // reader that adds it to the position after the marker lands exactly on the frame that follows.
  const std::string adobe = bytes({0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  // The inputs pin how the reader moves from marker to marker. In the case skipped by its length,
  // 6 covers the length itself and FF C0 00 00, so a plain search for a frame marker would stop
  // inside the payload. Three bytes count as no JPEG although FF D8 is there, while four bytes
  // with that start get as far as the missing frame.
  const Case cases[] = {
      {"the frame of 200 x 100 with 3 components",
       bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x64, 0x00, 0xC8, 0x03, 0x01}), 200, 100, 3, false,
       nullptr},
      {"encoded grey", solidJPEG(21, 13, {0x40}), 21, 13, 1, false, nullptr},
      {"encoded RGB", solidJPEG(7, 300, {1, 2, 3}), 7, 300, 3, false, nullptr},
      {"encoded CMYK with the Adobe marker", solidJPEG(5, 4, {0, 255, 255, 255}), 5, 4, 4, true, nullptr},
      {"encoded CMYK without it", solidJPEG(5, 4, {0, 255, 255, 255}, false), 5, 4, 4, false, nullptr},
      {"an APP14 segment of another maker",
       bytes({0xFF, 0xD8, 0xFF, 0xEE, 0x00, 0x07, 'X', 'd', 'o', 'b', 'e'}) + frame, 600, 300, 0, false, nullptr},
      {"Adobe segment before a cut frame", bytes({0xFF, 0xD8}) + adobe + frame, 600, 300, 0, true, nullptr},
      {"fill bytes and stand-alone markers before the frame",
       bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0xD9, 0xFF, 0x01, 0x00, 0x12}) + frame, 600, 300, 0, false,
       nullptr},
      {"DHT, JPG and DAC are not frames",
       bytes({0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xC8, 0x00, 0x02, 0xFF, 0xCC, 0x00, 0x02}) + frame, 600, 300, 0,
       false, nullptr},
      {"segment skipped by its length", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xC0, 0x00, 0x00}) + frame,
       600, 300, 0, false, nullptr},
      {"truncated before the frame's size", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x2C}), 0, 0, 0,
       false, "jpeg: no SOF marker found"},
      {"segment length below 2", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}) + frame, 0, 0, 0, false,
       "jpeg: no SOF marker found"},
      {"segment length cut", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00}), 0, 0, 0, false, "jpeg: no SOF marker found"},
      {"only SOI", bytes({0xFF, 0xD8, 0x00, 0x00}), 0, 0, 0, false, "jpeg: no SOF marker found"},
      {"three bytes", bytes({0xFF, 0xD8, 0xFF}), 0, 0, 0, false, "jpeg: not a jpeg (missing SOI)"},
      {"png", solidPNG(2, 2, 0, 0, 0, 255), 0, 0, 0, false, "jpeg: not a jpeg (missing SOI)"},
  };
  // The name goes into each message, since all cases run through the same few assertions.
  for (const auto& c : cases) {
    auto d = jpegDimensions(c.data);
    if (c.error == nullptr) {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
      EXPECT_EQ(d->Width, c.width) << c.name;
      EXPECT_EQ(d->Height, c.height) << c.name;
      EXPECT_EQ(d->Components, c.components) << c.name;
      EXPECT_EQ(d->AdobeAPP14, c.adobe) << c.name;
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), c.error) << c.name;
    }
  }
}

TEST(Logo, Conversion) {
  const std::string jpeg = solidJPEG(3, 2, {9, 8, 7});
  auto same = logoAsJPEG(jpeg);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->JPEG, jpeg);  // a JPEG is embedded as it came

  // Alpha 128 makes the decoder's output half transparent, so the conversion has to blend and not
  // merely copy the colours.
  auto converted = logoAsJPEG(solidPNG(200, 100, 10, 20, 30, 128));
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(converted->Width, 200u);
  EXPECT_EQ(converted->Height, 100u);
  auto frame = jpegDimensions(converted->JPEG);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->Width, 200u);
  // Three components are left, although the source has an alpha channel: the blend over white uses
  // it up.
  EXPECT_EQ(frame->Components, 3);
  // Baseline: the frame marker right after the JFIF and table segments is SOF0.
  EXPECT_NE(converted->JPEG.find("\xFF\xC0"), std::string::npos);
  // FF C2 would mark a progressive frame. Within the compressed data an FF byte is followed by 00
  // or is part of a restart marker, so pixel data cannot produce a match by chance.
  EXPECT_EQ(converted->JPEG.find("\xFF\xC2"), std::string::npos);

  const struct {
    const char* name;
    std::string data;
    const char* error;
  } refused[] = {
      {"gif", "GIF89a\x01\x00\x01\x00", "logo: unsupported format"},
      {"empty", "", "logo: unsupported format"},
      {"truncated JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}), "jpeg: no SOF marker found"},
      {"PNG wider than the limit", solidPNG(4097, 1, 0, 0, 0, 255), "png: dimensions exceed 4096x4096"},
  };
  for (const auto& c : refused) {
    auto r = logoAsJPEG(c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // A zero-size or cut PNG is refused by the decoder, in its own words.
  std::string zero = solidPNG(2, 2, 0, 0, 0, 255);
  // The width stands at byte 16, after 8 bytes of signature and the length and type of the first
  // chunk, 4 bytes each. The chunk's checksum is left as it was, so the decoder has two reasons to
  // refuse and the test does not pin which one it names.
  zero.replace(16, 4, std::string(4, '\0'));
  EXPECT_FALSE(logoAsJPEG(zero).ok());
  const std::string whole = solidPNG(8, 8, 1, 2, 3, 255);
  // The half that is left still holds the signature, so the input reaches the PNG decoder and is
  // not turned away as an unknown format.
  EXPECT_FALSE(logoAsJPEG(whole.substr(0, whole.size() / 2)).ok());
}

TEST(Logo, ReportFormIsSmallAndKeepsItsProportions) {
  // The expected size follows from the smaller of 480 / width and 96 / height, capped at 1. For
  // 4000 x 100 that is 0.12, which gives 480 x 12. For 10 x 2000 it is 0.048, and the width of
  // 0.48 has to come out as 1, since an image needs at least one pixel each way.
  const struct {
    const char* name;
    std::string data;
    uint32_t width, height;
  } cases[] = {
      {"the largest PNG", solidPNG(4096, 4096, 200, 30, 30, 255), 96, 96},
      {"a wide PNG", solidPNG(4000, 100, 0, 0, 0, 255), 480, 12},
      {"a tall PNG", solidPNG(10, 2000, 0, 0, 0, 255), 1, 96},
      {"a PNG that fits is not enlarged", solidPNG(200, 50, 0, 0, 0, 255), 200, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = reportLogo(c.data);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(made->Width, c.width);
    EXPECT_EQ(made->Height, c.height);
    auto frame = jpegDimensions(made->JPEG);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->Width, c.width);
    EXPECT_EQ(frame->Height, c.height);
  }
  // A JPEG is kept as it came; what logoAsJPEG refuses, this refuses too.
  const std::string jpeg = solidJPEG(3000, 20, {9, 8, 7});
  // At 3000 pixels the JPEG is far wider than kReportLogoMaxWidth, so equal bytes show that the
  // size limit is not applied to it.
  EXPECT_EQ(reportLogo(jpeg)->JPEG, jpeg);
  for (const std::string bad : {std::string("GIF89a\x01\x00\x01\x00"), solidPNG(4097, 1, 0, 0, 0, 255)}) {
    auto r = reportLogo(bad);
    ASSERT_FALSE(r.ok());
    // Compared with what logoAsJPEG says and not with fixed text, so the two functions cannot
    // drift apart in their errors.
    EXPECT_EQ(r.error().message(), logoAsJPEG(bad).error().message());
  }
}

TEST(Logo, WriterTakesTheStoredReportFormOverTheUpload) {
  // The upload is not even looked at once a report form is stored.
  brandingConfig stored{.Logo = "not a logo", .ReportLogo = solidJPEG(20, 10, {1, 2, 3})};
  auditPDF p = newReportPDFSized(TimePoint(), "t", "de", "B", 595, 842, stored, "T", "S", "A");
  EXPECT_EQ(p.logo, *stored.ReportLogo);
  // 20 x 10 pixels at 24 points high give a scale of 2.4 and a width of 48, so the size too was
  // taken from the report form.
  EXPECT_DOUBLE_EQ(p.logoW, 48);
  // Stored as unusable: no logo, and no attempt at the upload.
  brandingConfig unusable{.Logo = solidPNG(20, 10, 0, 0, 0, 255), .ReportLogo = ""};
  // The upload here is a PNG the writer could draw, so an empty logo proves that the stored empty
  // form alone decided.
  EXPECT_TRUE(newReportPDFSized(TimePoint(), "t", "de", "B", 595, 842, unusable, "T", "S", "A").logo.empty());
}

// ReportLogo stays unset, which sends the writer down the path that converts the upload itself.
// The page is 842 points high, and the coordinates expected in the tests below are counted from
// that.
auditPDF withLogo(const std::string& logo) {
  return newReportPDFSized(TimePoint(), "t", "de", "B", 595, 842, brandingConfig{.Logo = logo}, "T", "S", "A");
}

TEST(Logo, WhichLogosTheWriterKeepsAndTheirSize) {
  // The frame is well formed: its length 14 is 8 plus 3 for each of two components. The frame
  // reader accepts it, so it is the writer's own check on the component count that must drop it.
  std::string twoComponents = bytes(
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0E, 0x08, 0x00, 0x02, 0x00, 0x02, 0x02, 1, 0x11, 0, 2, 0x11, 0, 0xFF, 0xD9});
  // The frame reader passes a height of 0 on as a success. The writer has to refuse it before it
  // divides by the height.
  std::string zeroFrame = bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x00, 0x10, 0x03});
  std::string zeroPNG = solidPNG(2, 2, 0, 0, 0, 255);
  zeroPNG.replace(16, 4, std::string(4, '\0'));
  // The sizes are in points, after both scaling steps. The PNG of 1000 x 100 is first reduced to
  // 480 x 48; at 24 points high it would be 240 wide, so the width limit of 120 applies and the
  // height becomes 12.
  const struct {
    const char* name;
    std::string logo;
    double w, h;  // 0: no logo
    std::string colourSpace;
  } cases[] = {
      {"PNG of 200 x 100", solidPNG(200, 100, 0, 0, 0, 255), 48, 24, "/ColorSpace /DeviceRGB /BitsPerComponent"},
      {"PNG of 1000 x 100", solidPNG(1000, 100, 0, 0, 0, 255), 120, 12, "/ColorSpace /DeviceRGB /BitsPerComponent"},
      {"grey JPEG", solidJPEG(10, 10, {0x40}), 24, 24, "/ColorSpace /DeviceGray /BitsPerComponent"},
      {"CMYK JPEG with the Adobe marker", solidJPEG(20, 10, {0, 255, 255, 255}), 48, 24,
       "/ColorSpace /DeviceCMYK /Decode [1 0 1 0 1 0 1 0] /BitsPerComponent"},
      {"CMYK JPEG without it", solidJPEG(20, 10, {0, 255, 255, 255}, false), 48, 24,
       "/ColorSpace /DeviceCMYK /BitsPerComponent"},
      {"GIF", "GIF89a\x01\x00\x01\x00\x00\x00\x00", 0, 0, ""},
      {"JPEG without a frame", bytes({0xFF, 0xD8, 0xFF, 0xD9}), 0, 0, ""},
      {"JPEG of two components", twoComponents, 0, 0, ""},
      {"JPEG frame of width 16 and height 0", zeroFrame, 0, 0, ""},
      {"PNG of zero size", zeroPNG, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auditPDF p = withLogo(c.logo);
    const std::string doc = p.bytes();
    EXPECT_DOUBLE_EQ(p.logoW, c.w);
    EXPECT_DOUBLE_EQ(p.logoH, c.h);
    if (c.w == 0) {
      EXPECT_TRUE(p.logo.empty());
      EXPECT_EQ(doc.find("/Im1"), std::string::npos);
      // One page without an image makes 7 objects, and the cross-reference table counts entry 0 as
      // well. A leftover image object would make it 9.
      EXPECT_NE(doc.find("/Size 8 "), std::string::npos);
      // Without a logo the brand name starts at the left margin, 42, with its baseline 28 below
      // the top of 842.
      EXPECT_NE(p.pages[0].stream.find("BT /F2 9.0 Tf 42.0 814.0 Td"), std::string::npos);
    } else {
      char place[96];
      // The lower edge of a logo stands at 842 - 42 = 800 whatever its height, so a flat logo
      // keeps the same base line as a full one.
      std::snprintf(place, sizeof place, "q %.2f 0 0 %.2f 42.00 800.00 cm /Im1 Do Q\n", c.w, c.h);
      EXPECT_NE(p.pages[0].stream.find(place), std::string::npos);
      char brand[64];
      std::snprintf(brand, sizeof brand, "BT /F2 9.0 Tf %.1f 814.0 Td", 42 + c.w + 8);
      EXPECT_NE(p.pages[0].stream.find(brand), std::string::npos);
      // The expected text runs on to /BitsPerComponent, so it also fails when a /Decode entry is
      // written for an image that must not have one.
      EXPECT_NE(doc.find(c.colourSpace), std::string::npos);
      // The JPEG bytes stand unchanged right before "endstream".
      EXPECT_NE(doc.find(p.logo + "endstream"), std::string::npos);
    }
    const auto run = pdfFile(doc).check();
    EXPECT_TRUE(run.ok) << run.out;
  }
}

TEST(Logo, ViewersDrawEachKindInItsColours) {
  // The ranges leave room for JPEG loss and the viewer's colour conversion: grey 0x40 is 64,
  // accepted from 54 to 74. The transparent PNG is red under an alpha of 0, so any red that shows
  // means its hidden colour leaked through.
  const struct {
    const char* name;
    std::string logo;
    int lo[3], hi[3];  // each channel of the logo's centre pixel within [lo, hi]
  } cases[] = {
      {"grey JPEG", solidJPEG(24, 24, {0x40}), {54, 54, 54}, {74, 74, 74}},
      // Adobe files store CMYK inverted: these samples are full cyan, and
      // read as stored they would be black.
      {"CMYK JPEG with the Adobe marker", solidJPEG(24, 24, {0, 255, 255, 255}), {0, 120, 180}, {60, 255, 255}},
      {"CMYK JPEG without the marker, read as stored",
       solidJPEG(24, 24, {0, 255, 255, 255}, false),
       {0, 0, 0},
       {50, 50, 50}},
      {"transparent PNG", solidPNG(24, 24, 255, 0, 0, 0), {245, 245, 245}, {255, 255, 255}},
      {"opaque PNG", solidPNG(24, 24, 200, 30, 30, 255), {185, 15, 15}, {215, 45, 45}},
      // Scaled down to its report form: the mean of a plain colour is it.
      {"large opaque PNG", solidPNG(4096, 4096, 200, 30, 30, 255), {185, 15, 15}, {215, 45, 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auditPDF p = withLogo(c.logo);
    // Checked before the pixel is read, because blank paper would satisfy the range of the
    // transparent PNG.
    ASSERT_FALSE(p.logo.empty());
    // The 24 x 24 point logo stands from 18 to 42 points below the top.
    const auto px = pdfFile(p.bytes()).pixel(54, 30);
    SCOPED_TRACE(::testing::Message() << px[0] << " " << px[1] << " " << px[2]);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_GE(px[ch], c.lo[ch]) << "channel " << ch;
      EXPECT_LE(px[ch], c.hi[ch]) << "channel " << ch;
    }
  }
}

}  // namespace
}  // namespace pellomar::api
