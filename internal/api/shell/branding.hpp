// The installation's branding: one row of the table `branding` (id 1),
// installation-wide rather than per tenant, with the organisation name, the
// logo, an instance label, an environment marker, an accent colour, a
// support contact and the sign-in page's notice.
//
// The branding form is the only writer (saveBranding, one upsert that
// always writes every column). Readers take the row afresh on every use
// and never cache it: the page chrome, the sign-in page, the about page and
// the PDF reports. A reader whose read fails carries on without branding.
//
// The logo checks look at the first bytes only and decode nothing: a JPEG
// must have a frame header, a PNG a plausible IHDR whose width and height
// are neither 0 nor above kMaxLogoSide. Whoever decodes a PNG logo into
// pixels (the PDF report writer) must refuse sizes above kMaxLogoSide as
// well, since a stored logo may predate the check.
//
// All functions are safe to call from several threads; they share only the
// connection pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/io.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::api {

// The branding as the console holds it; an empty text means not set.
struct brandingConfig {
  std::string OrgName;
  std::string Logo;  // the file exactly as uploaded (JPEG or PNG); empty = none
  std::string InstanceLabel;
  std::string Environment;  // a key of brandingEnvironments()
  std::string AccentColor;  // a key of accentColors()
  std::string SupportContact;
  std::string LoginNotice;
  friend bool operator==(const brandingConfig&, const brandingConfig&) = default;
};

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
// The largest width and height of a PNG logo, in pixels.
inline constexpr uint32_t kMaxLogoSide = 4096;

// Row 1; no row gives the empty branding and no error. A database error
// gives the error (and no branding).
Result<brandingConfig> getBranding(const Context& ctx, platform::pg::Pool& pool);
// Inserts or replaces row 1 with every field (an empty logo as NULL) and
// updated_at = NOW(), in one statement. It checks nothing.
Status saveBranding(const Context& ctx, platform::pg::Pool& pool, const brandingConfig& b);

// What the page chrome and the about page show of the branding, read
// without the logo's bytes.
struct brandingSummary {
  bool HasLogo = false;
  std::string OrgName;
  std::string InstanceLabel;
  std::string Environment;
  std::string AccentColor;
  std::string SupportContact;
};
Result<brandingSummary> getBrandingSummary(const Context& ctx, platform::pg::Pool& pool);
// The sign-in page's notice alone.
Result<std::string> getLoginNotice(const Context& ctx, platform::pg::Pool& pool);

// An uploaded logo to its end, reading at most kMaxLogoBytes + 1 bytes:
// "logo too large" when the file is larger than kMaxLogoBytes; a read
// error as it comes.
Result<std::string> readLogo(Reader& r);
// OK for an acceptable JPEG or PNG; otherwise "logo must be JPEG or PNG"
// or the error of the format's check.
Status validateLogo(std::string_view data);
// The PNG header check: "png: missing signature", "png: truncated",
// "png: missing IHDR chunk", "png: zero dimension", and "png: dimensions
// exceed 4096x4096".
Status validatePNG(std::string_view data);

struct imageSize {
  uint32_t Width = 0;
  uint32_t Height = 0;
};
// A JPEG's size from its frame header, without decoding: "jpeg: not a
// jpeg (missing SOI)", "jpeg: no SOF marker found". A frame header may
// state 0.
Result<imageSize> jpegDimensions(std::string_view data);

// "image/jpeg" or "image/png" by the first bytes; empty for anything else.
std::string_view logoContentType(std::string_view data);

}  // namespace pellomar::api
