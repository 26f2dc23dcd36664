// Random bytes for secrets, identifiers and nonces, behind base's
// RandomSource so that tests can make them reproducible.
//
// system_random() is OpenSSL's generator, seeded by the operating system;
// it is safe from any thread. DeterministicRandom gives the same bytes for
// the same seed on every run and platform; it is for tests only, never for
// a secret, and safe from several threads (calls are serialised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/random.hpp"

namespace pellomar::platform::crypto {

using base::RandomSource;

RandomSource& system_random();

class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed) : state_(seed) {}
  Status fill(void* out, size_t n) override;

 private:
  std::mutex mu_;
  uint64_t state_;
};

// `n` random bytes.
Result<std::string> random_bytes(size_t n, RandomSource& source = system_random());
// 2n lowercase hex digits of n random bytes.
Result<std::string> random_hex(size_t n, RandomSource& source = system_random());

}  // namespace pellomar::platform::crypto
