/*
 * Encodes text as a QR symbol with libqrencode, samples it onto a square grey-scale pixel grid and
 * writes that grid as a PNG into a string through libpng callbacks. QRDataURI wraps the 200-pixel
 * image in base64. Failures come back as an Error, including those libpng reports by jumping.
 */
#include "internal/auth/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "internal/platform/text/encoding.hpp"

namespace pellomar::auth {

namespace {

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void png_append(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}
void png_noop_flush(png_structp) {}

}  // namespace

Result<std::string> QRCodePNG(std::string_view text, int pixels) {
  if (pixels < 21 || pixels > 2000) return Error("qr: image size out of range");
  const std::string s(text);
  // Version 0 lets the library pick the smallest symbol that holds the text.
  std::unique_ptr<QRcode, QRFree> q(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M));
  if (!q) return Error("qr: text cannot be encoded");
  const int quiet = 4;
  const int modules = q->width + 2 * quiet;
  if (modules > pixels) return Error("qr: image too small for the code");

  // One byte per pixel, grey scale: 0 black, 255 white. Each pixel shows the
  // module its centre falls into, so the code fills the image exactly.
  std::vector<unsigned char> rows(static_cast<size_t>(pixels) * static_cast<size_t>(pixels), 255);
  for (int y = 0; y < pixels; ++y) {
    // Integer form of the pixel centre scaled to modules. With 29 modules on 200 pixels, row 27
    // gives 55*29/400 = 3, still quiet zone, and row 28 gives 57*29/400 = 4, which is symbol row
    // 0.
    const int my = (2 * y + 1) * modules / (2 * pixels) - quiet;
    for (int x = 0; x < pixels; ++x) {
      const int mx = (2 * x + 1) * modules / (2 * pixels) - quiet;
      if (mx < 0 || my < 0 || mx >= q->width || my >= q->width) continue;
      // Only the lowest bit of a module byte tells dark from light; the others are flags.
      if (q->data[my * q->width + mx] & 1) rows[static_cast<size_t>(y) * pixels + x] = 0;
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Error("qr: png writer unavailable");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error("qr: png writer unavailable");
  }
  // libpng errors in the calls below land here. `out` and `rows` are built before this point, so
  // the return still destroys them properly.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error("qr: png encoding failed");
  }
  png_set_write_fn(png, &out, png_append, png_noop_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels), static_cast<png_uint_32>(pixels), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pixels; ++y) png_write_row(png, rows.data() + static_cast<size_t>(y) * pixels);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<std::string> QRDataURI(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(std::string png, QRCodePNG(text, 200));
  return "data:image/png;base64," + platform::text::base64_encode(png);
}

}  // namespace pellomar::auth
