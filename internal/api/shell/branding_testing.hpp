// Test support for the branding: real PNG and JPEG files made with libpng
// and libjpeg, PNG files put together chunk by chunk with zlib (for the
// broken ones no encoder would write), hand-made image headers, and
// multipart bodies as a browser sends them.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>  // before jpeglib.h, which needs FILE
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellomar::api::testing {

// A width x height PNG written by libpng of the given colour type and bit
// depth (palette images get a palette of 2^depth entries), Adam7-interlaced
// when asked, with samples that vary from byte to byte.
inline std::string pngImage(uint32_t width, uint32_t height, int colourType, int bitDepth, bool interlaced = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::vector<png_byte>> rows;
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bitDepth, colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < (1 << bitDepth); ++i) {
      palette.push_back(png_color{static_cast<png_byte>(i), static_cast<png_byte>(255 - i), 0x40});
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  png_write_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<png_byte> row(rowBytes);
    for (size_t x = 0; x < rowBytes; ++x) row[x] = static_cast<png_byte>(x * 7 + y * 13);
    rows.push_back(std::move(row));
  }
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A width x height 8-bit RGB PNG.
inline std::string pngImage(uint32_t width, uint32_t height) { return pngImage(width, height, PNG_COLOR_TYPE_RGB, 8); }

// A width x height baseline (or progressive) JPEG.
inline std::string jpegImage(uint32_t width, uint32_t height, bool progressive = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(width * 3);
  while (c.next_scanline < c.image_height) {
    for (uint32_t x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x * 16);
      row[x * 3 + 1] = static_cast<unsigned char>(c.next_scanline * 16);
      row[x * 3 + 2] = 0x40;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

inline std::string bigEndian32(uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s & 0xff));
  return out;
}

// One PNG chunk: length, type, data and the CRC over type and data, or
// `crc` instead when a test wants a wrong one.
inline std::string pngChunk(std::string_view type, std::string_view data, std::optional<uint32_t> crc = std::nullopt) {
  const std::string typed = std::string(type) + std::string(data);
  const uint32_t sum = crc.value_or(
      static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  return bigEndian32(static_cast<uint32_t>(data.size())) + typed + bigEndian32(sum);
}

// The 13 bytes of an IHDR chunk.
inline std::string ihdrData(uint32_t width, uint32_t height, int bitDepth = 8, int colourType = 2, int interlace = 0) {
  return bigEndian32(width) + bigEndian32(height) +
         std::string{static_cast<char>(bitDepth), static_cast<char>(colourType), 0, 0, static_cast<char>(interlace)};
}

// `raw` as one zlib stream.
inline std::string zlibCompress(std::string_view raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return "";
  }
  out.resize(size);
  return out;
}

inline constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// A PNG of an 8-bit grey image of width x height: the signature, IHDR, the
// zlib stream of `raw` cut into IDAT chunks of at most `idatSize` bytes,
// and IEND. The right amount of image data is height rows of a filter
// byte and width samples.
inline std::string greyPNG(uint32_t width, uint32_t height, std::string_view raw, size_t idatSize = 1 << 20) {
  std::string out(kPNGSignature);
  out += pngChunk("IHDR", ihdrData(width, height, 8, 0));
  const std::string stream = zlibCompress(raw);
  for (size_t at = 0; at < stream.size(); at += idatSize) out += pngChunk("IDAT", stream.substr(at, idatSize));
  return out + pngChunk("IEND", "");
}

// The image data of greyPNG(width, height, ...) at its right size.
inline std::string greyRows(uint32_t width, uint32_t height) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter type None
    for (uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<char>(x * 9 + y));
  }
  return raw;
}

// The PNG signature and an IHDR chunk (with its CRC) declaring width x
// height, padded to `size` bytes (at least 8); nothing else.
inline std::string pngHeader(uint32_t width, uint32_t height, size_t size = 33, std::string_view type = "IHDR") {
  std::string d(kPNGSignature);
  d += pngChunk(type, ihdrData(width, height));
  d.resize(size, '\0');
  return d;
}

struct uploadFile {
  std::string field;
  std::string filename;
  std::string type;
  std::string content;
};

inline constexpr std::string_view kFormBoundary = "----plmTestBoundaryx7Rq";

// A multipart/form-data body of `fields` and `files`, as a browser builds it.
inline std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::vector<uploadFile>& files = {}) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += "--" + std::string(kFormBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
           "\r\n";
  }
  for (const auto& f : files) {
    out += "--" + std::string(kFormBoundary) + "\r\nContent-Disposition: form-data; name=\"" + f.field +
           "\"; filename=\"" + f.filename + "\"\r\nContent-Type: " + f.type + "\r\n\r\n" + f.content + "\r\n";
  }
  return out + "--" + std::string(kFormBoundary) + "--\r\n";
}

inline std::string multipartContentType() { return "multipart/form-data; boundary=" + std::string(kFormBoundary); }

}  // namespace pellomar::api::testing
