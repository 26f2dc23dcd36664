// QR codes of enrolment URLs as PNG images, for the authenticator-app setup
// pages. QRDataURI gives the "data:image/png;base64,..." form that an <img>
// element takes directly (the content-security policy allows data: images).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::auth {

// A square PNG of `pixels` x `pixels` (black modules on white, with the
// standard four-module quiet zone), error correction level M.
Result<std::string> QRCodePNG(std::string_view text, int pixels);
// data: URI of QRCodePNG(text, 200).
Result<std::string> QRDataURI(std::string_view text);

}  // namespace pellomar::auth
