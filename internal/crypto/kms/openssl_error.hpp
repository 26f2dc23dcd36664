// Turns OpenSSL's thread-local error queue into an Error, so that the cipher
// and random-source failures of this directory and its parent carry the
// library's own text as their cause.
#pragma once

#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::crypto::kms {

// The oldest queued OpenSSL error (the queue is then cleared), or `fallback`
// when the queue is empty.
Error openssl_error(std::string_view fallback);

}  // namespace pellomar::crypto::kms
