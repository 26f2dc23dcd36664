// Local: the key provider that wraps data keys with a 32-byte master key
// held by the agent itself.
//
// A wrapped DEK is 60 bytes: a random 12-byte nonce, then the AES-256-GCM seal
// of the 32-byte DEK (ciphertext and 16-byte tag) with the master key's id as
// additional authenticated data. The id is "local:" and the first 8 bytes of
// the SHA-256 of the master key in lowercase hex, so two agents given the same
// master key share an id and unwrap each other's DEKs.
//
// Thread safety: all operations take only the read side of the lock and may
// run concurrently; nothing changes the keys while the agent runs.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/crypto/kms/provider.hpp"

namespace pellomar::crypto::kms {

class Local final : public Provider {
 public:
  // Use NewLocal.
  struct masterKey {
    std::string id;
    SecretBytes key;
  };
  explicit Local(masterKey current);

  std::string CurrentKeyID() const;

  Result<SecretBytes> DecryptDataKey(const Context& ctx, std::string_view key_id, std::string_view wrapped) override;
  Result<DataKey> GenerateDataKey(const Context& ctx) override;
  std::string Name() const override { return "local"; }

 private:
  mutable std::shared_mutex mu_;
  masterKey current_;
  std::map<std::string, masterKey, std::less<>> retired_;
};

// The master key must be 32 bytes.
Result<std::unique_ptr<Local>> NewLocal(std::string_view master_key);

// The id of a master key: "local:" + 16 hex digits (22 characters).
std::string LocalKeyID(std::string_view master_key);

}  // namespace pellomar::crypto::kms
