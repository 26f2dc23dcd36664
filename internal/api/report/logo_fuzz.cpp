// libFuzzer target for the logo: any bytes, also behind a JPEG or PNG
// signature, must be refused with an Error or give a logo that the frame
// reader reads back at the size reported, within kMaxLogoSide for a
// decoded PNG; and the frame reader must never read past its input.
#include "internal/api/report/logo.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace api = pellomar::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a prefix, so the search need not find the
  // signatures before it reaches the parsers behind them.
  static constexpr std::string_view kPrefixes[] = {"", "\x89PNG\r\n\x1a\n", "\xFF\xD8"};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string in = std::string(kPrefixes[data[0] % 3]) + std::string(rest);

  auto frame = api::jpegDimensions(in);
  if (frame.ok() && (frame->Components < 0 || frame->Components > 255)) __builtin_trap();

  auto logo = api::logoAsJPEG(in);
  if (logo.ok()) {
    auto back = api::jpegDimensions(logo->JPEG);
    if (!back.ok() || back->Width != logo->Width || back->Height != logo->Height) __builtin_trap();
    const bool png = in.size() >= 8 && in.compare(0, 8, kPrefixes[1]) == 0;
    if (png && (logo->Width == 0 || logo->Height == 0 || logo->Width > api::kMaxLogoSide ||
                logo->Height > api::kMaxLogoSide)) {
      __builtin_trap();
    }
  }
  return 0;
}
