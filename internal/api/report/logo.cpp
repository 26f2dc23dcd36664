// The logo as one JPEG: the frame reader, PNG decoding and JPEG encoding.
#include "internal/api/report/logo.hpp"

#include <png.h>
#include <stdio.h>  // before jpeglib.h, which needs FILE and size_t
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "internal/platform/base/format.hpp"

namespace pellomar::api {

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

uint32_t be16(std::string_view d, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[i])) << 8 | static_cast<unsigned char>(d[i + 1]);
}

bool isJPEGPrefix(std::string_view d) {
  return d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8;
}

// libjpeg reports errors through a callback that must not return; it jumps
// back to the encoder with the library's message.
struct jpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJPEGError(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErrors*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Encodes width x height RGB rows as a baseline JPEG of quality 92. Holds
// no object with a destructor between setjmp and the library's calls, so
// a jump back skips nothing.
bool encodeJPEG(const unsigned char* rgb, uint32_t width, uint32_t height, std::string* out, std::string* error) {
  jpeg_compress_struct c{};
  jpegErrors err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJPEGError;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    *error = err.message;
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(width) * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  out->assign(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return true;
}

}  // namespace

Result<jpegFrame> jpegDimensions(std::string_view d) {
  if (d.size() < 4 || !isJPEGPrefix(d)) return Error("jpeg: not a jpeg (missing SOI)");
  bool adobe = false;
  size_t i = 2;
  for (;;) {
    while (i < d.size() && static_cast<unsigned char>(d[i]) != 0xFF) ++i;
    while (i < d.size() && static_cast<unsigned char>(d[i]) == 0xFF) ++i;
    if (i >= d.size()) break;
    const unsigned code = static_cast<unsigned char>(d[i]);
    // Markers without a segment: TEM, RST0..RST7, SOI, EOI.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD9)) {
      ++i;
      continue;
    }
    if (d.size() - i < 3) break;
    const uint32_t length = be16(d, i + 1);
    if (length < 2) break;
    // SOF0..SOF15, except DHT (C4), JPG (C8) and DAC (CC).
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (d.size() - i < 8) break;
      jpegFrame f{be16(d, i + 6), be16(d, i + 4), 0, adobe};
      if (d.size() - i > 8) f.Components = static_cast<unsigned char>(d[i + 8]);
      return f;
    }
    // Files with this segment store CMYK inverted; whoever embeds them
    // must say so.
    if (code == 0xEE && length >= 7 && d.size() - i >= 8 && d.substr(i + 3, 5) == "Adobe") adobe = true;
    i += 1 + length;
  }
  return Error("jpeg: no SOF marker found");
}

Result<jpegLogo> logoAsJPEG(std::string_view data) {
  if (isJPEGPrefix(data)) {
    auto f = jpegDimensions(data);
    if (!f.ok()) return std::move(f).error();
    return jpegLogo{std::string(data), f->Width, f->Height};
  }
  if (data.size() >= 8 && data.substr(0, 8) == kPNGSignature) return pngToJPEG(data);
  return Error("logo: unsupported format");
}

namespace {

// A PNG's pixels laid over white paper, as RGB rows.
struct rgbImage {
  std::vector<unsigned char> rgb;
  uint32_t width = 0;
  uint32_t height = 0;
};

Result<rgbImage> decodePNG(std::string_view data) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return Error(std::string(img.message));
  const uint32_t width = img.width, height = img.height;
  if (width == 0 || height == 0) {
    png_image_free(&img);
    return Error("png: zero dimension");
  }
  if (width > kMaxLogoSide || height > kMaxLogoSide) {
    png_image_free(&img);
    return Error(strf("png: dimensions exceed %dx%d", kMaxLogoSide, kMaxLogoSide));
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    const std::string message = img.message;
    png_image_free(&img);
    return Error(message);
  }
  // Over white paper: each channel blended with white by its alpha.
  const size_t pixels = static_cast<size_t>(width) * height;
  rgbImage out{std::vector<unsigned char>(pixels * 3), width, height};
  for (size_t p = 0; p < pixels; ++p) {
    const unsigned a = rgba[p * 4 + 3];
    for (int ch = 0; ch < 3; ++ch) {
      out.rgb[p * 3 + ch] = static_cast<unsigned char>((rgba[p * 4 + ch] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return out;
}

// `in` scaled to width x height (each no larger than in's), each target
// pixel the mean of the source pixels it covers.
rgbImage shrink(const rgbImage& in, uint32_t width, uint32_t height) {
  rgbImage out{std::vector<unsigned char>(static_cast<size_t>(width) * height * 3), width, height};
  for (uint32_t ty = 0; ty < height; ++ty) {
    const uint64_t y0 = static_cast<uint64_t>(ty) * in.height / height;
    const uint64_t y1 = std::max<uint64_t>(y0 + 1, static_cast<uint64_t>(ty + 1) * in.height / height);
    for (uint32_t tx = 0; tx < width; ++tx) {
      const uint64_t x0 = static_cast<uint64_t>(tx) * in.width / width;
      const uint64_t x1 = std::max<uint64_t>(x0 + 1, static_cast<uint64_t>(tx + 1) * in.width / width);
      uint64_t sum[3] = {0, 0, 0};
      for (uint64_t y = y0; y < y1; ++y) {
        const unsigned char* row = in.rgb.data() + (y * in.width + x0) * 3;
        for (uint64_t x = x0; x < x1; ++x, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const uint64_t n = (y1 - y0) * (x1 - x0);
      unsigned char* px = out.rgb.data() + (static_cast<size_t>(ty) * width + tx) * 3;
      for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<unsigned char>((sum[ch] + n / 2) / n);
    }
  }
  return out;
}

Result<jpegLogo> encodeLogo(const rgbImage& img) {
  jpegLogo out{"", img.width, img.height};
  std::string error;
  if (!encodeJPEG(img.rgb.data(), img.width, img.height, &out.JPEG, &error)) return Error("jpeg: " + error);
  return out;
}

}  // namespace

Result<jpegLogo> pngToJPEG(std::string_view data) {
  auto img = decodePNG(data);
  if (!img.ok()) return std::move(img).error();
  return encodeLogo(*img);
}

Result<jpegLogo> reportLogo(std::string_view data) {
  if (isJPEGPrefix(data)) return logoAsJPEG(data);
  if (data.size() < 8 || data.substr(0, 8) != kPNGSignature) return Error("logo: unsupported format");
  auto img = decodePNG(data);
  if (!img.ok()) return std::move(img).error();
  const double scale = std::min({1.0, static_cast<double>(kReportLogoMaxWidth) / img->width,
                                 static_cast<double>(kReportLogoMaxHeight) / img->height});
  if (scale >= 1.0) return encodeLogo(*img);
  const auto side = [&](uint32_t n) { return std::max<uint32_t>(1, static_cast<uint32_t>(n * scale + 0.5)); };
  return encodeLogo(shrink(*img, side(img->width), side(img->height)));
}

}  // namespace pellomar::api
