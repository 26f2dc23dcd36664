// Key providers for envelope encryption.
//
// A provider makes a fresh 32-byte data key (DEK) for each artifact, together
// with its wrapped form and the id of the key that wrapped it, and later turns
// a wrapped DEK back into the DEK. The envelope format stores Name(), the key
// id and the wrapped DEK in front of every artifact, so Name() must never
// change for a provider kind.
//
// Thread safety: every provider may be used by several backup workers and
// restores at once; implementations keep no mutable per-call state or guard it.
#pragma once

#include <string>
#include <string_view>

#include "internal/crypto/kms/secret.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::crypto::kms {

// Single error values of this package, recognisable inside wrapped errors.
inline constexpr Sentinel ErrMasterKeyNotFound{"kms: master key not found"};
inline constexpr Sentinel ErrUnwrapAuthFailed{"kms: unwrap authentication failed"};

struct DataKey {
  SecretBytes dek;      // the plaintext data key
  std::string wrapped;  // the provider's wrapped form of dek
  std::string key_id;   // the key that wrapped it
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<SecretBytes> DecryptDataKey(const Context& ctx, std::string_view key_id, std::string_view wrapped) = 0;
  virtual Result<DataKey> GenerateDataKey(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
};

}  // namespace pellomar::crypto::kms
