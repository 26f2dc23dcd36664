// Test support for the report writer: logos of every kind the writer
// meets (JPEG in grey, RGB and CMYK with and without the Adobe marker, PNG
// with transparency) made with libjpeg and libpng, and the PDF tools that
// judge a document from outside: qpdf's structural check, pdftotext's text
// and a pixel of pdftoppm's rendering at 72 dpi (one pixel per point).
#pragma once

#include <png.h>
#include <stdio.h>  // before jpeglib.h, which needs FILE
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::api::testing {

// A width x height JPEG of one colour: `samples` holds one value per
// component (1 grey, 3 RGB, 4 CMYK as stored). CMYK files carry the Adobe
// marker unless `adobe` is false.
inline std::string solidJPEG(uint32_t width, uint32_t height, std::vector<unsigned char> samples, bool adobe = true) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  const int n = static_cast<int>(samples.size());
  c.image_width = width;
  c.image_height = height;
  c.input_components = n;
  c.in_color_space = n == 1 ? JCS_GRAYSCALE : n == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  if (n == 4) c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(width * n);
  for (size_t i = 0; i < row.size(); ++i) row[i] = samples[i % n];
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// A width x height RGBA PNG of one colour with alpha `a`.
inline std::string solidPNG(uint32_t width, uint32_t height, unsigned char r, unsigned char g, unsigned char b,
                            unsigned char a) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

struct toolRun {
  bool ok = false;
  std::string out;  // standard output and error together
};

// Runs argv to its end.
inline toolRun runTool(std::vector<std::string> argv) {
  platform::proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stderr_mode = platform::proc::Stdio::Stdout;
  platform::io::StringWriter out;
  const auto r = platform::proc::run_streaming(Context::background(), cmd, out);
  return {r.status.ok(), out.str()};
}

// A document on disk for the tools.
class pdfFile {
 public:
  explicit pdfFile(std::string_view doc) : dir_("plm-pdf") { test::writeFile(path(), doc); }
  std::string path() const { return dir_ / "doc.pdf"; }

  // qpdf --check: exit 0 with neither warnings nor errors.
  toolRun check() const { return runTool({"qpdf", "--check", path()}); }
  // The text of every page, in reading order.
  std::string text() const { return runTool({"pdftotext", "-enc", "UTF-8", path(), "-"}).out; }
  // The colour of the pixel at (x, y) points from the top left of `page`,
  // rendered at 72 dpi; {-1, -1, -1} when the rendering fails.
  std::array<int, 3> pixel(int x, int y, int page = 1) const {
    const std::string prefix = dir_ / "page";
    const std::string p = std::to_string(page);
    if (!runTool({"pdftoppm", "-r", "72", "-f", p, "-l", p, "-singlefile", path(), prefix}).ok) return {-1, -1, -1};
    const std::string ppm = test::slurp(prefix + ".ppm");
    // P6, width, height, maximum value, one white-space byte, then pixels.
    size_t at = 0;
    int fields[3] = {0, 0, 0};
    if (ppm.compare(0, 2, "P6") != 0) return {-1, -1, -1};
    at = 2;
    for (int& f : fields) {
      while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
      while (at < ppm.size() && std::isdigit(static_cast<unsigned char>(ppm[at]))) f = f * 10 + (ppm[at++] - '0');
    }
    ++at;
    const size_t i = at + (static_cast<size_t>(y) * fields[0] + x) * 3;
    if (x >= fields[0] || y >= fields[1] || i + 2 >= ppm.size()) return {-1, -1, -1};
    return {static_cast<unsigned char>(ppm[i]), static_cast<unsigned char>(ppm[i + 1]),
            static_cast<unsigned char>(ppm[i + 2])};
  }

 private:
  test::TempDir dir_;
};

}  // namespace pellomar::api::testing
