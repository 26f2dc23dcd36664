// The organisation's logo as the report writer embeds it: one JPEG, drawn
// by the PDF viewer from its own bytes. A JPEG logo is embedded unchanged;
// a PNG logo is decoded (libpng), laid over white so that transparency
// reads as paper, and encoded as a baseline JPEG (libjpeg-turbo). The
// JPEG frame reader also serves the logo upload check of the branding.
//
// A PNG is decoded into pixels only when its header states at most
// kMaxLogoSide in both directions, since a stored logo may predate the
// upload checks and a few kilobytes can declare gigapixels.
//
// The functions share no state and are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::api {

// The largest width and height of a logo, in pixels.
inline constexpr uint32_t kMaxLogoSide = 4096;

// The most pixels a logo's report form keeps: four times the points the
// report header draws it at (24 high, at most 120 wide), sharp in print.
inline constexpr uint32_t kReportLogoMaxWidth = 480;
inline constexpr uint32_t kReportLogoMaxHeight = 96;

// What a JPEG's frame header says, read without decoding.
struct jpegFrame {
  uint32_t Width = 0;
  uint32_t Height = 0;
  int Components = 0;       // 0 when the header ends before the count
  bool AdobeAPP14 = false;  // an Adobe APP14 segment came before the frame
};

// "jpeg: not a jpeg (missing SOI)", "jpeg: no SOF marker found". A frame
// header may state 0.
Result<jpegFrame> jpegDimensions(std::string_view data);

// A logo ready to embed.
struct jpegLogo {
  std::string JPEG;
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// A JPEG as it stands (with jpegDimensions' size and errors), a PNG through
// pngToJPEG, anything else "logo: unsupported format".
Result<jpegLogo> logoAsJPEG(std::string_view data);

// The decoder's own error, "png: zero dimension", "png: dimensions exceed
// 4096x4096" (before any pixel is held), or "jpeg: ..." from the encoder.
Result<jpegLogo> pngToJPEG(std::string_view data);

// The logo as reports keep it, made once when it is saved: a JPEG as it
// stands (reports embed it without decoding); a PNG decoded over white,
// scaled down by area averaging to fit kReportLogoMaxWidth x
// kReportLogoMaxHeight (never up), and encoded as JPEG. Errors as
// logoAsJPEG's. A 4096x4096 PNG holds about 110 MiB of pixels while it is
// converted, which is why this runs once per logo and not per report.
Result<jpegLogo> reportLogo(std::string_view data);

}  // namespace pellomar::api
