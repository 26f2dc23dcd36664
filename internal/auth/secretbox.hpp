// SecretBox: values the console must store encrypted and read back (TOTP
// secrets, and later identity-provider secrets, webhook URLs, storage
// credentials), sealed with AES-256-GCM under one installation-wide key.
//
// A sealed value is text: "sb1:" and the unpadded base64url of a 12-byte
// random nonce, the ciphertext and the 16-byte tag. Every value is bound to
// a context text (for instance "users.mfa_secret:<user id>") that goes into
// the authenticated data, so a sealed value copied into another row or
// column does not open there.
//
// Open() fails with ErrSealedValue for anything that is not a value sealed
// under this key and context; it never returns partial plaintext.
// Immutable after construction; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/keyfile.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::auth {

inline constexpr Sentinel ErrSealedValue{"secret box: value cannot be opened", Code::Internal};
inline constexpr std::string_view kSecretBoxKeyFile = "secretbox.key";

class SecretBox {
 public:
  explicit SecretBox(const Key32& key) : key_(key) {}
  // The box over the key file `path` (created on first use).
  static Result<std::shared_ptr<const SecretBox>> FromKeyFile(const std::string& path);

  Result<std::string> Seal(std::string_view plaintext, std::string_view context) const;
  Result<std::string> Open(std::string_view sealed, std::string_view context) const;

  // True for text that has the sealed form's prefix.
  static bool LooksSealed(std::string_view text);

 private:
  Key32 key_;
};

}  // namespace pellomar::auth
