// RandomSource: where secrets, identifiers and nonces get their bytes, so
// that code which makes them can be given a reproducible source in tests.
//
// The real source (OpenSSL's generator) and a deterministic one live in
// platform/crypto; base only names the interface, so that any layer can
// take a source without depending on OpenSSL.
#pragma once

#include <cstddef>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out[0, n) with random bytes, or fails and leaves them unspecified.
  virtual Status fill(void* out, size_t n) = 0;
};

}  // namespace pellomar::platform::base
