/*
 * Wraps OpenSSL's random, digest and comparison calls for the setup code. newUUID draws its 16
 * bytes through randomBytes and passes on its error, and binary results become text through the
 * platform's hex encoder. No state is kept between calls.
 */
#include "internal/setup/secure_random.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::setup {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errorf("secure random source: %s", buf);
  }
  return out;
}

Result<std::string> newUUID() {
  PLM_ASSIGN_OR_RETURN(std::string b, randomBytes(16));
  // Only the high four bits are replaced: a random 0xab becomes 0x0b, then 0x4b, so the thirteenth
  // hex digit is 4.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = platform::text::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null data pointer, so it is answered before CRYPTO_memcmp sees it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellomar::setup
