// Test support for stores that seal values with a secret box: a key of one
// repeated byte, so two tests can tell their keys apart.
#pragma once

#include <cstdint>

#include "internal/auth/secretbox.hpp"

namespace pellomar::authifadapter::testing {

inline auth::Key32 testKey(uint8_t fill) {
  auth::Key32 k;
  k.fill(fill);
  return k;
}

}  // namespace pellomar::authifadapter::testing
