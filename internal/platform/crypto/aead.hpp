// AES-256-GCM, the one authenticated cipher of the code base: the agent's
// backup stream, the console's at-rest stream and the wrapping of data keys
// all seal through it.
//
// A Gcm is keyed once; each seal or open sets only the 12-byte nonce, so a
// stream of chunks pays the key schedule once. Seals write the 16-byte tag
// after the ciphertext. An open that fails authentication wipes what it
// decrypted and returns ErrAuthFailed; its bytes are plaintext only when it
// succeeds. The key schedule is cleansed when the object goes away.
//
// A Gcm is used by one thread at a time; separate objects are independent.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/base/error.hpp"

struct evp_cipher_ctx_st;

namespace pellomar::platform::crypto {

inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

inline constexpr Sentinel ErrAuthFailed{"message authentication failed"};

class Gcm {
 public:
  // `key` must be 32 bytes. Errors carry OpenSSL's own text.
  static Result<Gcm> New(std::string_view key);

  Gcm(Gcm&& o) noexcept;
  Gcm& operator=(Gcm&& o) noexcept;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  ~Gcm();

  // Seals `n` bytes at `in` into `out` (which may equal `in`; room for
  // n + 16 bytes), the tag after the ciphertext.
  Status seal(const unsigned char* nonce, const unsigned char* in, size_t n, unsigned char* out,
              std::string_view aad = {});
  // Opens `n` bytes of ciphertext at `data` in place under the tag of
  // `tag_len` bytes (which must be 16 to succeed).
  Status open(const unsigned char* nonce, unsigned char* data, size_t n, const unsigned char* tag, size_t tag_len,
              std::string_view aad = {});

 private:
  Gcm() = default;
  // The context of one direction, keyed on first use.
  Result<evp_cipher_ctx_st*> ctx(bool seal);

  unsigned char key_[kGcmKeySize] = {};
  evp_cipher_ctx_st* seal_ = nullptr;
  evp_cipher_ctx_st* open_ = nullptr;
};

// The oldest queued OpenSSL error of this thread (the queue is then
// cleared), or `fallback` when none is queued.
Error openssl_error(std::string_view fallback);

}  // namespace pellomar::platform::crypto
