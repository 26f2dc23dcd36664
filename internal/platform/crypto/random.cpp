/*
 * Supplies random bytes from OpenSSL or from a seeded generator, both behind RandomSource.
 * random_bytes sizes a string and has the chosen source fill it; random_hex draws through
 * random_bytes and encodes the result. A source's failure is passed back in place of a value.
 */
#include "internal/platform/crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::crypto {

namespace {

class SystemRandom final : public RandomSource {
 public:
  Status fill(void* out, size_t n) override {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      // RAND_bytes takes an int length, so larger requests are split into steps of at most
      // INT_MAX.
      const int step = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
      if (RAND_bytes(p, step) != 1) {
        const unsigned long code = ERR_get_error();
        if (code == 0) return Error("random source failed");
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        return base::errorf("random source failed: %s", buf);
      }
      p += step;
      n -= static_cast<size_t>(step);
    }
    return Status();
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

Status DeterministicRandom::fill(void* out, size_t n) {
  // SplitMix64: tiny, fast and well mixed; reproducibility is all it is for.
  std::lock_guard<std::mutex> lock(mu_);
  auto* p = static_cast<unsigned char*>(out);
  // Each started group of 8 bytes uses up one state step, so drawing 3 bytes and then 5 differs
  // from drawing 8 at once.
  for (size_t i = 0; i < n; i += 8) {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Low byte first by shifting, whatever the host's byte order: seed 0 first yields
    // 0xe220a8397b1dcdaf, written as af cd 1d 7b and so on.
    for (size_t j = 0; j < 8 && i + j < n; ++j) p[i + j] = static_cast<unsigned char>(z >> (8 * j));
  }
  return Status();
}

Result<std::string> random_bytes(size_t n, RandomSource& source) {
  std::string out(n, '\0');
  if (n > 0) PLM_TRY(source.fill(out.data(), n));
  return out;
}

Result<std::string> random_hex(size_t n, RandomSource& source) {
  PLM_ASSIGN_OR_RETURN(std::string raw, random_bytes(n, source));
  std::string hex = text::hex_encode(raw);
  // The raw bytes are as secret as the hex, so they are erased once encoded.
  wipe(raw);
  return hex;
}

}  // namespace pellomar::platform::crypto
