/*
 * Encrypts and authenticates byte ranges with AES-256-GCM through OpenSSL. New checks the key
 * length and copies the key into the object; ctx builds the context of a direction when seal or
 * open first needs it and keeps it for later calls. Each operation then loads its nonce, feeds the
 * additional data, then the payload, and finishes with the tag. Moves hand over the contexts and
 * wipe the source's key.
 */
#include "internal/platform/crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::platform::crypto {

Error openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Clearing after the read drops the rest of the queue, so leftovers of this failure are not
  // reported as the cause of a later one.
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(buf));
}

Result<Gcm> Gcm::New(std::string_view key) {
  if (key.size() != kGcmKeySize) {
    return errorf("invalid key length: expected %d bytes, got %d", kGcmKeySize, key.size());
  }
  Gcm g;
  std::memcpy(g.key_, key.data(), kGcmKeySize);
  return g;
}

Gcm::Gcm(Gcm&& o) noexcept : seal_(std::exchange(o.seal_, nullptr)), open_(std::exchange(o.open_, nullptr)) {
  std::memcpy(key_, o.key_, kGcmKeySize);
  wipe(o.key_, kGcmKeySize);
}

Gcm& Gcm::operator=(Gcm&& o) noexcept {
  // Without this check a self-assignment would keep pointers to freed contexts and wipe its own
  // key.
  if (this != &o) {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    seal_ = std::exchange(o.seal_, nullptr);
    open_ = std::exchange(o.open_, nullptr);
    std::memcpy(key_, o.key_, kGcmKeySize);
    wipe(o.key_, kGcmKeySize);
  }
  return *this;
}

Gcm::~Gcm() {
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  wipe(key_, kGcmKeySize);
}

Result<EVP_CIPHER_CTX*> Gcm::ctx(bool seal) {
  // A reference to the member, so the assignment at the end caches the context; after a failure
  // the member stays null and the next call tries again.
  EVP_CIPHER_CTX*& c = seal ? seal_ : open_;
  if (c != nullptr) return c;
  const int enc = seal ? 1 : 0;
  EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
  // The cipher must be chosen before its nonce length can be set. The key goes in without a nonce,
  // which seal and open supply.
  if (fresh == nullptr || EVP_CipherInit_ex(fresh, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(fresh, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(fresh, nullptr, nullptr, key_, nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(fresh);
    return openssl_error("cannot set up AES-256-GCM");
  }
  c = fresh;
  return c;
}

Status Gcm::seal(const unsigned char* nonce, const unsigned char* in, size_t n, unsigned char* out,
                 std::string_view aad) {
  PLM_ASSIGN_OR_RETURN(EVP_CIPHER_CTX * c, ctx(true));
  int len = 0;
  int fin = 0;
  // The null cipher and key keep those already loaded. GCM output is as long as its input: with n
  // = 16 the ciphertext fills bytes 0 to 15 and the tag, available only after the final call,
  // bytes 16 to 31.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)) != 1) ||
      EVP_CipherFinal_ex(c, out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + n) != 1) {
    return openssl_error("AES-GCM seal failed");
  }
  return Status();
}

Status Gcm::open(const unsigned char* nonce, unsigned char* data, size_t n, const unsigned char* tag, size_t tag_len,
                 std::string_view aad) {
  // Refused before `data` is touched, so the caller's ciphertext stays as it was.
  if (tag_len != kGcmTagSize) return Error(ErrAuthFailed);
  PLM_ASSIGN_OR_RETURN(EVP_CIPHER_CTX * c, ctx(false));
  unsigned char t[kGcmTagSize];
  std::memcpy(t, tag, kGcmTagSize);
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_CipherUpdate(c, data, &len, data, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), t) != 1 ||
      EVP_CipherFinal_ex(c, data + n, &fin) != 1) {
    openssl_error("");  // drop whatever the failure queued
    // The update may already have written plaintext over the ciphertext, while the tag is checked
    // only by the final call.
    wipe(data, n);
    return Error(ErrAuthFailed);
  }
  return Status();
}

}  // namespace pellomar::platform::crypto
