/*
 * Wraps random 32-byte data keys with GCM under a master key held in memory. NewLocal checks the
 * key's length and derives its id; GenerateDataKey wraps under the current key, and DecryptDataKey
 * looks the key up by id and unwraps. The mutex guards the current key and the map of keys by id.
 */
#include "internal/crypto/kms/local.hpp"

#include <mutex>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/aead.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::crypto::kms {
namespace {

constexpr size_t kMasterKeySize = 32;
constexpr size_t kDEKSize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The result is nonce, ciphertext and tag in a row: 12 + 32 + 16 = 60 bytes for a 32-byte key. The
// id is given to seal as well, and unwrapDEK must pass the same one or authentication fails.
Result<std::string> wrapDEK(std::string_view id, const SecretBytes& key, const SecretBytes& dek) {
  unsigned char nonce[kNonceSize];
  // Each wrap needs a fresh nonce, since GCM loses its protection when one repeats under the same
  // key.
  if (Status st = platform::crypto::system_random().fill(nonce, sizeof nonce); !st.ok()) {
    return errorf("kms/local: nonce: %w", st.error());
  }
  auto gcm = platform::crypto::Gcm::New(key.view());
  if (!gcm.ok()) return errorf("kms/local: cipher: %w", gcm.error());
  std::string out(kNonceSize + dek.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonceSize, o);
  if (Status st = gcm->seal(nonce, dek.data(), dek.size(), o + kNonceSize, id); !st.ok()) {
    return errorf("kms/local: gcm: %w", st.error());
  }
  return out;
}

Result<SecretBytes> unwrapDEK(std::string_view id, const SecretBytes& key, std::string_view wrapped) {
  // Keeps the unsigned subtraction for ct_len from wrapping around. Exactly 28 bytes passes with
  // ct_len 0 and is left to the length check at the end.
  if (wrapped.size() < kNonceSize + kTagSize) {
    return errorf("kms/local: wrapped DEK too short (%d bytes)", wrapped.size());
  }
  const auto* w = reinterpret_cast<const unsigned char*>(wrapped.data());
  auto gcm = platform::crypto::Gcm::New(key.view());
  if (!gcm.ok()) return errorf("kms/local: cipher: %w", gcm.error());
  const size_t ct_len = wrapped.size() - kNonceSize - kTagSize;
  // The ciphertext is copied into SecretBytes and decrypted in place, so the plaintext never sits
  // in an ordinary string.
  SecretBytes plain = SecretBytes::copy_of(wrapped.substr(kNonceSize, ct_len));
  if (Status st = gcm->open(w, plain.data(), ct_len, w + kNonceSize + ct_len, kTagSize, id); !st.ok()) {
    return errorf("%w: %v", Error(ErrUnwrapAuthFailed), st.error());
  }
  if (plain.size() != kDEKSize) {
    return errorf("kms/local: unwrapped DEK has invalid length %d", plain.size());
  }
  return plain;
}

}  // namespace

std::string LocalKeyID(std::string_view master_key) {
  platform::crypto::Digest digest = platform::crypto::sha256(master_key);
  // Eight digest bytes become 16 hex digits, so an id has 22 characters. The same master key gives
  // the same id after a restart, which lets older artifacts find their key.
  std::string id = "local:" + platform::text::hex_encode(platform::crypto::digest_bytes(digest).substr(0, 8));
  wipe(digest.data(), digest.size());
  return id;
}

Local::Local(masterKey current) : current_(std::move(current)) {
  // Reads current_ because the parameter has already been moved from. Entering the current key
  // here lets DecryptDataKey find it by id in the map.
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
    // Id and key are copied under one lock so that they belong together; the wrapping then runs
    // without holding it.
    std::shared_lock lock(mu_);
    id = current_.id;
    key = current_.key.clone();
  }
  PLM_ASSIGN_OR_RETURN(std::string wrapped, wrapDEK(id, key, dek));
  return DataKey{std::move(dek), std::move(wrapped), std::move(id)};
}

Result<SecretBytes> Local::DecryptDataKey(const Context&, std::string_view key_id, std::string_view wrapped) {
  // Held until the unwrap is done, because mk points into the guarded members.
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
