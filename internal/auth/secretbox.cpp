/*
 * Seals text with AES-256-GCM and opens it again. Seal and Open use the same byte layout and feed
 * the cipher the same additional data from aad_for ahead of the text, so the tag covers prefix,
 * context and ciphertext together. A change to the layout, the prefix or that data on one side
 * only makes stored values unreadable. Each call creates its own cipher context; the key is all
 * that the calls share.
 */
#include "internal/auth/secretbox.hpp"

#include <openssl/evp.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::auth {

namespace text = platform::text;

namespace {

constexpr std::string_view kPrefix = "sb1:";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// For the context "c" this gives "sb1:c", which binds the format marker as well as the place of
// use.
std::string aad_for(std::string_view context) {
  std::string a(kPrefix);
  a += context;
  return a;
}

}  // namespace

Result<std::shared_ptr<const SecretBox>> SecretBox::FromKeyFile(const std::string& path) {
  PLM_ASSIGN_OR_RETURN(Key32 k, LoadOrCreateKey(path));
  return std::shared_ptr<const SecretBox>(std::make_shared<SecretBox>(k));
}

// substr clamps to the length of the text, so input shorter than the prefix just compares unequal.
bool SecretBox::LooksSealed(std::string_view t) { return t.substr(0, kPrefix.size()) == kPrefix; }

Result<std::string> SecretBox::Seal(std::string_view plaintext, std::string_view context) const {
  // One buffer takes all three parts: a 32-byte plaintext needs 12 + 32 + 16 = 60 bytes, which
  // become 80 base64 characters, 84 with the prefix.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one and
  // a failing source ends the call.
  PLM_TRY(platform::crypto::system_random().fill(buf, kNonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const std::string aad = aad_for(context);
  int len = 0;
  int total = 0;
  // The order is fixed: cipher, nonce length, key with nonce, then additional data (null output),
  // then the text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), buf) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf + kNonce, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return Error("secret box: encryption failed");
  }
  total = len;
  // GCM adds no padding, so this writes no bytes, but the tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), buf + kNonce + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, buf + kNonce + plaintext.size()) != 1) {
    return Error("secret box: encryption failed");
  }
  return std::string(kPrefix) + text::base64_encode(out, text::kRawUrlEncoding);
}

Result<std::string> SecretBox::Open(std::string_view sealed, std::string_view context) const {
  if (!LooksSealed(sealed)) return ErrSealedValue;
  auto raw = text::base64_decode(sealed.substr(kPrefix.size()), text::kRawUrlEncoding);
  // Without the lower bound of 28 bytes the subtraction for ct_len would wrap around. Exactly 28
  // is a sealed empty text.
  if (!raw.ok() || raw->size() < kNonce + kTag) return ErrSealedValue;
  const auto* buf = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t ct_len = raw->size() - kNonce - kTag;
  std::string plain(ct_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const std::string aad = aad_for(context);
  int len = 0;
  unsigned char tag[kTag];
  std::copy(buf + kNonce + ct_len, buf + kNonce + ct_len + kTag, tag);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), buf) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, buf + kNonce,
                        static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) {
    return ErrSealedValue;
  }
  int fin = 0;
  // The tag is compared here. Until this succeeds plain holds unverified bytes, so it is returned
  // only afterwards.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    return ErrSealedValue;
  }
  return plain;
}

}  // namespace pellomar::auth
