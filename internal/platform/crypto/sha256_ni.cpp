#include "internal/platform/crypto/sha256_ni.hpp"

namespace pellomar::platform::crypto::sha_ni {

#if defined(__x86_64__)

bool available() {
  static const bool yes = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return yes;
}

PLM_SHA_NI_TARGET Digest sha256(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t whole = data.size() & ~size_t{63};
  State s = start();
  for (size_t i = 0; i < whole; i += 64) block(s, p + i);
  return finish(s, p + whole, data.size() - whole, data.size());
}

#else

bool available() { return false; }

#endif

}  // namespace pellomar::platform::crypto::sha_ni
