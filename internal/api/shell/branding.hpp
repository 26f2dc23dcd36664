// The installation's branding: the value sets of its settings and the
// checks an uploaded logo must pass. The row itself (organisation name,
// logo, instance label, environment marker, accent colour, support contact
// and the sign-in page's notice) is kept by the BrandingStore; the branding
// form is its only writer. The page chrome, the sign-in page and the about
// page show it from memory (brandingCache); the form and the logo route
// read the row.
//
// The logo checks: a JPEG must have a frame header whose width and height
// do not exceed kMaxLogoSide (its pixels are not decoded); a PNG must have
// an IHDR whose width and height are neither 0 nor above kMaxLogoSide,
// every chunk whole with a matching CRC, and image data that inflates to
// exactly the size its header declares (counted, never held). Whoever
// decodes a logo into pixels (the PDF report writer, whose frame reader
// jpegDimensions this check uses) refuses sizes above kMaxLogoSide as
// well, since a stored logo may predate the checks.
//
// The functions share no state and are safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/report/logo.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::api {

using authifadapter::brandingConfig;
using authifadapter::brandingSummary;

// One allowed value of a branding setting and its label in the form.
struct brandingChoice {
  std::string_view Key;
  std::string_view Label;
};

// The environments in the form's order, the empty key first.
const std::vector<brandingChoice>& brandingEnvironments();
// The accent colours in the form's order, the empty key first.
const std::vector<brandingChoice>& accentColors();
// Exact, case-sensitive membership; the empty key is a member of both.
bool isBrandingEnvironment(std::string_view key);
bool isAccentColor(std::string_view key);

// The largest logo accepted, in bytes (2 MiB).
inline constexpr size_t kMaxLogoBytes = 2097152;
// The largest branding form request: file parts beyond the form's memory
// budget are spooled, and the whole request may not exceed this, so a logo
// upload cannot fill memory or disk.
inline constexpr uint64_t kBrandingFormBodyLimit = 4 << 20;

// An uploaded logo to its end, reading at most kMaxLogoBytes + 1 bytes:
// "logo too large" when the file is larger than kMaxLogoBytes; a read
// error as it comes.
Result<std::string> readLogo(Reader& r);
// OK for an acceptable JPEG or PNG; otherwise "logo must be JPEG or PNG"
// or the error of the format's check; for a JPEG the errors of
// jpegDimensions and "jpeg: dimensions exceed 4096x4096".
Status validateLogo(std::string_view data);
// The PNG check, in this order: "png: missing signature", "png: truncated"
// (also for any chunk that runs past the end), "png: missing IHDR chunk",
// "png: zero dimension", "png: dimensions exceed 4096x4096", "png: bad
// IHDR chunk length"; then chunk by chunk up to IEND: "png: bad CRC in
// "TYPE" chunk", for IHDR "png: bit depth D invalid for colour type C" and
// "png: unknown compression, filter or interlace method", for the image
// data "png: more image data than declared" and "png: corrupt image data";
// at the end "png: missing IDAT chunk", "png: image data truncated" (the
// zlib stream does not end) and "png: less image data than declared".
// The image data is inflated into a small buffer and stops one byte past
// the declared size, so a tiny file cannot make it work through gigabytes.
Status validatePNG(std::string_view data);

// "image/jpeg" or "image/png" by the first bytes; empty for anything else.
std::string_view logoContentType(std::string_view data);

}  // namespace pellomar::api
