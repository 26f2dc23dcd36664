/*
 * Takes one code off the calling thread's OpenSSL queue and drops the rest, so later failures
 * cannot report stale text.
 */
#include "internal/crypto/kms/openssl_error.hpp"

#include <openssl/err.h>

#include <string>

namespace pellomar::crypto::kms {

Error openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(buf));
}

}  // namespace pellomar::crypto::kms
