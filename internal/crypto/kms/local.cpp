#include "internal/crypto/kms/local.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "internal/crypto/kms/openssl_error.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::crypto::kms {
namespace {

constexpr size_t kMasterKeySize = 32;
constexpr size_t kDEKSize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Prepares `ctx` for AES-256-GCM under `key`; direction 1 seals, 0 opens.
Status init_gcm(CipherCtx& ctx, const SecretBytes& key, const unsigned char* nonce, int direction) {
  if (ctx.p == nullptr || EVP_CipherInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, direction) != 1) {
    return errorf("kms/local: cipher: %w", openssl_error("cannot create AES-256 cipher"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.p, nullptr, nullptr, key.data(), nonce, direction) != 1) {
    return errorf("kms/local: gcm: %w", openssl_error("cannot set up GCM"));
  }
  return Status();
}

Result<std::string> wrapDEK(std::string_view id, const SecretBytes& key, const SecretBytes& dek) {
  unsigned char nonce[kNonceSize];
  if (Status st = platform::crypto::system_random().fill(nonce, sizeof nonce); !st.ok()) {
    return errorf("kms/local: nonce: %w", st.error());
  }
  CipherCtx ctx;
  PLM_TRY(init_gcm(ctx, key, nonce, 1));
  std::string out(kNonceSize + dek.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonceSize, o);
  int n = 0;
  int fin = 0;
  if (EVP_CipherUpdate(ctx.p, nullptr, &n, reinterpret_cast<const unsigned char*>(id.data()),
                       static_cast<int>(id.size())) != 1 ||
      EVP_CipherUpdate(ctx.p, o + kNonceSize, &n, dek.data(), static_cast<int>(dek.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.p, o + kNonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + kNonceSize + dek.size()) != 1) {
    return errorf("kms/local: gcm: %w", openssl_error("seal failed"));
  }
  return out;
}

Result<SecretBytes> unwrapDEK(std::string_view id, const SecretBytes& key, std::string_view wrapped) {
  if (wrapped.size() < kNonceSize + kTagSize) {
    return errorf("kms/local: wrapped DEK too short (%d bytes)", wrapped.size());
  }
  const auto* w = reinterpret_cast<const unsigned char*>(wrapped.data());
  CipherCtx ctx;
  PLM_TRY(init_gcm(ctx, key, w, 0));
  const size_t ct_len = wrapped.size() - kNonceSize - kTagSize;
  SecretBytes plain(ct_len);
  unsigned char tag[kTagSize];
  std::copy(w + kNonceSize + ct_len, w + wrapped.size(), tag);
  int n = 0;
  int fin = 0;
  bool ok = EVP_CipherUpdate(ctx.p, nullptr, &n, reinterpret_cast<const unsigned char*>(id.data()),
                             static_cast<int>(id.size())) == 1 &&
            EVP_CipherUpdate(ctx.p, plain.data(), &n, w + kNonceSize, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_CipherFinal_ex(ctx.p, plain.data() + n, &fin) == 1;
  if (!ok) {
    return errorf("%w: %v", Error(ErrUnwrapAuthFailed), openssl_error("message authentication failed"));
  }
  if (plain.size() != kDEKSize) {
    return errorf("kms/local: unwrapped DEK has invalid length %d", plain.size());
  }
  return plain;
}

}  // namespace

std::string LocalKeyID(std::string_view master_key) {
  platform::crypto::Digest digest = platform::crypto::sha256(master_key);
  std::string id = "local:" + platform::text::hex_encode(platform::crypto::digest_bytes(digest).substr(0, 8));
  wipe(digest.data(), digest.size());
  return id;
}

Local::Local(masterKey current) : current_(std::move(current)) {
  retired_.emplace(current_.id, masterKey{current_.id, current_.key.clone()});
}

Result<std::unique_ptr<Local>> NewLocal(std::string_view master_key) {
  if (master_key.size() != kMasterKeySize) {
    return errorf("kms/local: master key must be 32 bytes, got %d", master_key.size());
  }
  return std::make_unique<Local>(Local::masterKey{LocalKeyID(master_key), SecretBytes::copy_of(master_key)});
}

std::string Local::CurrentKeyID() const {
  std::shared_lock lock(mu_);
  return current_.id;
}

Result<DataKey> Local::GenerateDataKey(const Context&) {
  SecretBytes dek(kDEKSize);
  if (Status st = platform::crypto::system_random().fill(dek.data(), dek.size()); !st.ok()) {
    return errorf("kms/local: generate DEK: %w", st.error());
  }
  std::string id;
  SecretBytes key;
  {
    std::shared_lock lock(mu_);
    id = current_.id;
    key = current_.key.clone();
  }
  PLM_ASSIGN_OR_RETURN(std::string wrapped, wrapDEK(id, key, dek));
  return DataKey{std::move(dek), std::move(wrapped), std::move(id)};
}

Result<SecretBytes> Local::DecryptDataKey(const Context&, std::string_view key_id, std::string_view wrapped) {
  std::shared_lock lock(mu_);
  const masterKey* mk = nullptr;
  if (auto it = retired_.find(key_id); it != retired_.end()) {
    mk = &it->second;
  } else if (key_id == current_.id) {
    mk = &current_;
  }
  if (mk == nullptr) return errorf("%w: %s", Error(ErrMasterKeyNotFound), key_id);
  return unwrapDEK(mk->id, mk->key, wrapped);
}

}  // namespace pellomar::crypto::kms
