// The agent's single entrance to encryption: which key encrypts new artifacts
// (the pre-shared key, or a key provider with the KMS envelope), the exact
// stored size of an upload, encrypting writers, decrypting readers, and the
// key identity reported to the console.
//
// Configuration is read once at start (ReadKeySettings, buildKMSProvider) into
// plain values; nothing here reads the environment afterwards. No function
// logs, and no error text holds key material: hex decoding faults name a
// position, never a character.
//
// Thread safety: an Encryption is immutable after construction and may be
// used by several backup workers at once (the provider is safe for concurrent
// use); each PreparedEncryption, writer and reader belongs to one upload or
// restore.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/envelope.hpp"
#include "internal/crypto/kms/provider.hpp"
#include "internal/crypto/kms/secret.hpp"
#include "internal/crypto/stream.hpp"
#include "internal/platform/base/env.hpp"

namespace pellomar::crypto {

using platform::base::EnvLookup;

// The stream version of new pre-shared-key artifacts from the value of
// PELLOMAR_ENCRYPT_V3: version 2 only when it is set to an off word ("0",
// "off", "no", "false"; any case, blanks trimmed), version 3 otherwise,
// so that truncation of new artifacts is always detectable.
StreamVersion WriteVersionFromSetting(const std::optional<std::string>& value);

struct KeySettings {
  StreamVersion write_version = StreamVersion::V3;  // PELLOMAR_ENCRYPT_V3
  std::string kms_provider;                         // PELLOMAR_KMS_PROVIDER, trimmed and lower-cased
  kms::SecretBytes master_key;                      // PELLOMAR_KMS_MASTER_KEY (hex text), trimmed
  std::string master_key_file;                      // PELLOMAR_KMS_MASTER_KEY_FILE, trimmed
  std::string region;                               // PELLOMAR_KMS_REGION, trimmed
  std::string key_id;                               // PELLOMAR_KMS_KEY_ID, trimmed
  std::string endpoint;                             // PELLOMAR_KMS_ENDPOINT, trimmed
  std::string access_key;                           // AWS_ACCESS_KEY_ID, as set
  kms::SecretBytes secret_key;                      // AWS_SECRET_ACCESS_KEY, as set
  kms::SecretBytes session_token;                   // AWS_SESSION_TOKEN, as set (may be empty)
};

KeySettings ReadKeySettings(const EnvLookup& env = platform::base::system_environment());

// Hexadecimal text to bytes. Faults name the position only.
Result<kms::SecretBytes> DecodeHex(std::string_view hex);

// The local master key: the variable, else the file (whitespace trimmed),
// 64 hex digits.
Result<kms::SecretBytes> loadKMSMasterKey(const KeySettings& settings);

struct KMSSetup {
  std::shared_ptr<kms::Provider> provider;  // null: the pre-shared key is used
  std::string key_id;                       // kmsKeyID
};

// The provider chosen by PELLOMAR_KMS_PROVIDER. Start-up stops the agent
// with "kms: %v" on an error.
Result<KMSSetup> buildKMSProvider(const KeySettings& settings);

// Lowercase hex SHA-256 of the bytes the hexadecimal pre-shared key decodes
// to (of the whole valid pairs before a fault, if any).
std::string keyHash(std::string_view key_hex);

// The encryption of one upload whose plaintext size is known in advance.
struct PreparedEncryption {
  int64_t storedSize = 0;               // exact bytes the artifact will have
  std::optional<EnvelopeKey> envelope;  // with a provider
  kms::SecretBytes psk;                 // without one
  StreamVersion version = StreamVersion::V3;

  // The encrypting writer; after its close() exactly storedSize bytes have
  // reached `dst`.
  Result<std::unique_ptr<Writer>> writer(Writer& dst) const;
};

class Encryption {
 public:
  // `encryption_key_hex` is EncryptionKey of the agent's options (may be
  // empty when a provider is configured).
  Encryption(KMSSetup kms, std::string_view encryption_key_hex, StreamVersion write_version);

  kms::Provider* kmsProvider() const { return kms_.provider.get(); }
  const std::string& kmsKeyID() const { return kms_.key_id; }
  bool has_key() const { return kms_.provider != nullptr || !psk_hex_.empty(); }

  Result<PreparedEncryption> prepareEncryption(int64_t plaintext_size) const;
  // An encrypting writer without a size computed in advance; with a
  // provider each call makes a new data key.
  Result<std::unique_ptr<Writer>> newEncryptWriter(Writer& dst) const;
  // Reads an envelope or a version 2 or 3 stream (version 1 only when asked
  // for). A later fault arrives as a read error after the plaintext before it.
  Result<std::unique_ptr<Reader>> newDecryptReader(Reader& src, DecryptOptions opts = {}) const;
  // 64 lowercase hex digits naming the key configuration, not the artifact.
  std::string keyIdentityHash() const;

 private:
  KMSSetup kms_;
  kms::SecretBytes psk_hex_;
  StreamVersion write_version_;
};

}  // namespace pellomar::crypto
