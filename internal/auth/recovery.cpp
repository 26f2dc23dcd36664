/*
 * Cuts random bytes into 5-bit indexes to spell recovery codes, and hashes a code's text for
 * storage.
 */
#include "internal/auth/recovery.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::auth {

namespace {
// Exactly 32 symbols, so each 5-bit index is valid and equally likely; I, O, 0 and 1 are left out.
constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
}

Result<std::vector<std::string>> GenerateRecoveryCodes(int count, platform::base::RandomSource& random) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int n = 0; n < count; ++n) {
    unsigned char b[10];
    if (Status st = random.fill(b, sizeof b); !st.ok()) {
      return errorf("generate recovery code: %w", st.error());
    }
    std::string code;
    code.reserve(19);
    // 80 bits, most significant bit of the first byte first, in 16 groups of 5.
    for (int i = 0; i < 16; ++i) {
      if (i > 0 && i % 4 == 0) code.push_back('-');
      int idx = 0;
      for (int bit = 0; bit < 5; ++bit) {
        const int pos = i * 5 + bit;
        // Symbol 1 covers bits 5 to 9: the low three of b[0], then the top two of b[1].
        idx = idx << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
      }
      code.push_back(kAlphabet[idx]);
    }
    out.push_back(std::move(code));
  }
  return out;
}

std::string HashRecoveryCode(std::string_view code) { return platform::crypto::sha256_hex(code); }

}  // namespace pellomar::auth
