/*
 * Computes and checks time-based one-time codes. TOTPStep turns a time into a step number,
 * TOTPForStep turns secret and step into six digits, and VerifyTOTPStep recomputes the codes
 * around the current step and compares them. No state is kept between calls, so refusing a used
 * code depends on the caller passing the last accepted step back in.
 */
#include "internal/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::auth {

namespace {

using platform::text::trim_space;

// C++ division rounds toward zero: -1 / 30 is 0 with remainder -1, and the correction makes it -1.
// Without it step 0 would stretch to both sides of the epoch.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<std::string> GenerateTOTPSecret(platform::base::RandomSource& random) {
  auto b = platform::crypto::random_bytes(20, random);
  if (!b.ok()) return errorf("generate totp secret: %w", b.error());
  return platform::text::base32_encode(*b, false);
}

int64_t TOTPStep(TimePoint t) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return floor_div(secs, kTOTPPeriodSeconds);
}

Result<std::string> TOTPForStep(std::string_view secret, int64_t step) {
  auto key = platform::text::base32_decode(platform::text::ascii_upper(trim_space(secret)), false);
  if (!key.ok()) return errorf("decode totp secret: %w", key.error());
  unsigned char counter[8];
  auto c = static_cast<uint64_t>(step);
  // The counter goes into the HMAC as eight bytes, highest first: step 1 is seven zero bytes and
  // then 1. The unsigned copy gives negative steps a defined bit pattern.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(c & 0xff);
    c >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), counter, sizeof counter, mac, &mac_len) == nullptr ||
      mac_len != 20) {
    return errorf("hmac: %w", Error("HMAC-SHA-1 failed"));
  }
  // The low four bits of the last byte choose an offset from 0 to 15, so the four bytes read end
  // at index 18 at most, inside the 20 checked above.
  const int off = mac[19] & 0x0f;
  // The 0x7f mask drops the top bit, leaving a 31-bit number that reads the same signed or
  // unsigned.
  const uint32_t value = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                         (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  // Leading zeros are kept: 81804 becomes "081804".
  return strf("%06d", value % 1000000);
}

Result<std::string> TOTPAt(std::string_view secret, TimePoint t) { return TOTPForStep(secret, TOTPStep(t)); }

std::optional<int64_t> VerifyTOTPStep(std::string_view secret, std::string_view code, TimePoint t, int skew,
                                      std::optional<int64_t> last_used) {
  code = trim_space(code);
  if (trim_space(secret).empty() || code.size() != 6) return std::nullopt;
  const int64_t now = TOTPStep(t);
  std::optional<int64_t> found;
  // With a skew of 1 and step 100 this tries 99, 100 and 101. Going upward lets a later match
  // replace an earlier one.
  for (int i = -skew; i <= skew; ++i) {
    const int64_t step = now + i;
    auto want = TOTPForStep(secret, step);
    if (!want.ok()) return std::nullopt;
    // Every candidate is computed and compared, so the time taken does not
    // tell which step matched.
    if (platform::crypto::constant_time_equal(*want, code) && (!last_used || step > *last_used)) found = step;
  }
  return found;
}

bool VerifyTOTP(std::string_view secret, std::string_view code, TimePoint t, int skew) {
  // Without a last step the same code passes again for as long as it is in the window.
  return VerifyTOTPStep(secret, code, t, skew, std::nullopt).has_value();
}

std::string OTPAuthURL(std::string_view secret, std::string_view issuer, std::string_view account) {
  namespace http = platform::http;
  // The label is escaped as a path and the values as a query, so a space becomes %20 in the one
  // and + in the other.
  std::string label(issuer);
  label += ':';
  label += account;
  std::string url = "otpauth://totp/" + http::path_escape(label) + "?";
  url += "algorithm=SHA1&digits=6&issuer=" + http::query_escape(issuer) +
         "&period=30&secret=" + http::query_escape(secret);
  return url;
}

}  // namespace pellomar::auth
