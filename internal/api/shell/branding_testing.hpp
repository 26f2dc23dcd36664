// Test support for the branding: real PNG and JPEG files made with libpng
// and libjpeg, hand-made image headers, and multipart bodies as a browser
// sends them.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>  // before jpeglib.h, which needs FILE

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellomar::api::testing {

// A width x height RGB PNG with a colour gradient.
inline std::string pngImage(uint32_t width, uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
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
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      row[x * 3] = static_cast<png_byte>(x * 16);
      row[x * 3 + 1] = static_cast<png_byte>(y * 16);
      row[x * 3 + 2] = 0x80;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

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

// The PNG signature and an IHDR chunk declaring width x height, padded to
// `size` bytes (at least 8).
inline std::string pngHeader(uint32_t width, uint32_t height, size_t size = 33, std::string_view type = "IHDR") {
  std::string d("\x89PNG\r\n\x1a\n", 8);
  d += std::string("\0\0\0\x0d", 4);
  d += type;
  for (uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<char>(v >> s & 0xff));
  }
  d += std::string("\x08\x02\0\0\0", 5);
  d += std::string("\0\0\0\0", 4);  // CRC, not checked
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
