// Key providers: they wrap and unwrap the 32-byte data keys of the at-rest
// stream (envelope.hpp) under a master key that never enters the console's
// database.
//
//   local  a master-key file below the console's key directory; the file of
//          an older version N is the same path with ".vN" appended. Files
//          hold 64 hex digits, standard base64 of 32 bytes, or exactly 32
//          raw bytes (surrounding white space trimmed); anything else, an
//          empty file included, is refused rather than stretched into a
//          guessable key. Paths are opened without following symbolic links
//          below the key directory. A wrapped key is a 12-byte nonce and the
//          AES-256-GCM seal of the data key: 60 bytes.
//   vault  a key of the Transit engine: POST <endpoint>/v1/transit/
//          {encrypt|decrypt}/<key>, with X-Vault-Token from VAULT_TOKEN.
//   aws    TrentService.Encrypt / .Decrypt of AWS KMS, signed here (SigV4,
//          service "kms") with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
//          AWS_SESSION_TOKEN.
// The network providers read the environment at each call, send through the
// caller's outbound guard, give up after 15 s, read at most 1 MiB of an
// answer and require status 200; failures to reach the service carry
// ErrUnreachable. Their endpoints must be https unless the host is a
// loopback address, so data keys and tokens never cross a network in the
// clear.
//
// Providers hold only settings and may be called from several threads at
// once. Rotation takes no lock; its caller serialises it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/kms/secret.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"

namespace pellomar::kms {

using crypto::kms::SecretBytes;
namespace http = platform::http;

inline constexpr Sentinel ErrUnreachable{"kms: KMS nicht erreichbar", platform::base::Code::Unavailable};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // `keyVersion` is the artifact's key_version.
  virtual Result<SecretBytes> Unwrap(const Context& ctx, int64_t keyVersion, std::string_view wrapped) = 0;
  virtual Result<std::string> Wrap(const Context& ctx, std::string_view dataKey) = 0;
};

// The provider settings of the console (KMS_PROVIDER, KMS_ENDPOINT,
// KMS_KEY_ID) or of the stored configuration.
struct Config {
  std::string Provider;  // "off", "local", "vault", "aws" or empty
  std::string Endpoint;
  std::string KeyID;
  int64_t KeyVersion = 0;
  http::OutboundGuard Transport;  // empty: none
  bool Enabled() const { return !Provider.empty() && Provider != "off"; }
};

// The path of `keyID` relative to `keyDir` when it names a file below it
// (absolute, or relative to the directory; no ".." segment); otherwise
// "key_id muss unterhalb von <keyDir> liegen".
Result<std::string> KeyPathBelow(std::string_view keyDir, std::string_view keyID);

// A master key named anew must lie in `newDir`, a directory of its own below
// `keyDir`, apart from the console's own keys (which share `keyDir` when no
// key directory is configured); key ids stored before stay read below
// `keyDir`. A relative `keyID` names a file below `newDir`. Returns the id
// to store, which `keyDir`'s readers resolve to that file: `keyID` itself
// when both directories are one, else the file's absolute path. A file
// elsewhere: "key_id muss unterhalb von <newDir> liegen".
Result<std::string> NewKeyIDBelow(std::string_view keyDir, std::string_view newDir, std::string_view keyID);

// A key id that names one of the console's own key files (its secret box,
// form-token, audit-anchor and upgrade-signing keys): a rotation would
// replace that key with a random one and lose all it protects.
inline constexpr Sentinel ErrConsoleKeyFile{"key_id darf keine Schluesseldatei der Konsole sein",
                                            platform::base::Code::InvalidArgument};

// ErrConsoleKeyFile when `keyID` (below `keyDir`, see KeyPathBelow) is one
// of `consoleKeys`. Both sides are compared with symbolic links, "." and
// ".." resolved, and, where both files exist, by device and inode, so that
// neither another spelling nor a second link to the same file passes.
// Empty entries of `consoleKeys` are skipped.
Status RefuseConsoleKeyFile(std::string_view keyDir, std::string_view keyID,
                            const std::vector<std::string>& consoleKeys);

class LocalFileProvider final : public KeyProvider {
 public:
  // `path` relative to `keyDir` (see KeyPathBelow).
  LocalFileProvider(std::string keyDir, std::string path, int64_t version)
      : keyDir_(std::move(keyDir)), path_(std::move(path)), version_(version) {}

  Result<SecretBytes> Unwrap(const Context& ctx, int64_t keyVersion, std::string_view wrapped) override;
  Result<std::string> Wrap(const Context& ctx, std::string_view dataKey) override;

  int64_t currentVersion() const { return version_ > 0 ? version_ : 1; }
  // The key file of a version, relative to the key directory.
  std::string keyFile(int64_t version) const;
  Result<SecretBytes> loadKeyVersion(int64_t version) const;

 private:
  std::string keyDir_;
  std::string path_;
  int64_t version_;
};

// Shared by the two network providers.
struct NetOptions {
  http::OutboundGuard Transport;
  platform::base::EnvLookup Env = platform::base::system_environment();
  const platform::base::Clock* Clock = nullptr;  // null: the real clock
  std::string CAFile;                            // empty: the system's trust store
};

class VaultTransitProvider final : public KeyProvider {
 public:
  VaultTransitProvider(std::string endpoint, std::string keyName, NetOptions opts = {});
  ~VaultTransitProvider() override;

  Result<SecretBytes> Unwrap(const Context& ctx, int64_t keyVersion, std::string_view wrapped) override;
  Result<std::string> Wrap(const Context& ctx, std::string_view dataKey) override;

  // The URL of one operation ("encrypt" or "decrypt").
  std::string url(std::string_view op) const;

 private:
  // One Transit call; the answer's data member.
  Result<std::string> transit(const Context& ctx, std::string_view op, std::string_view field, std::string body);

  std::string endpoint_;
  std::string keyName_;
  NetOptions opts_;
  std::unique_ptr<http::Client> client_;
};

class AWSKMSProvider final : public KeyProvider {
 public:
  AWSKMSProvider(std::string endpoint, std::string keyID, NetOptions opts = {});
  ~AWSKMSProvider() override;

  Result<SecretBytes> Unwrap(const Context& ctx, int64_t keyVersion, std::string_view wrapped) override;
  Result<std::string> Wrap(const Context& ctx, std::string_view dataKey) override;

  // The endpoint URL: an http(s) URL as given without trailing "/", else
  // the public endpoint of the region named (us-east-1 when empty).
  Result<std::string> baseURL() const;
  // The signing region: AWS_REGION, AWS_DEFAULT_REGION, a region endpoint,
  // else us-east-1.
  std::string region() const;
  // The signed request of one call (for tests of the signature).
  Result<http::ClientRequest> request(std::string_view target, std::string body) const;

 private:
  Result<std::string> call(const Context& ctx, std::string_view target, std::string body, const char* field);

  std::string endpoint_;
  std::string keyID_;
  NetOptions opts_;
  std::unique_ptr<http::Client> client_;
};

// No provider (and no error) for "" and "off". `keyDir` is the directory
// local key files must lie below.
Result<std::unique_ptr<KeyProvider>> NewProvider(std::string_view provider, std::string_view endpoint,
                                                 std::string_view keyID, int64_t keyVersion, NetOptions opts,
                                                 std::string_view keyDir);

// A provider that opens what any of `candidates` opens, tried in order:
// for an artifact whose sealer is not known, only that one of them can
// unwrap its key (a wrong one fails its check). It wraps with the first.
// The error of the first candidate when none opens; null candidates are
// left out, and with none left every call fails with "kms: no provider".
std::unique_ptr<KeyProvider> FirstThatOpens(std::vector<std::unique_ptr<KeyProvider>> candidates);

// The 32-byte key of a master-key file (path relative to `keyDir`).
Result<SecretBytes> readMasterKeyFile(std::string_view keyDir, std::string_view path);
// 64 lowercase hex digits and a newline, mode 0600, replacing `path`
// through a temporary file, fsync and rename.
Status writeMasterKeyFile(std::string_view keyDir, std::string_view path, std::string_view key);

// Archives the key of `path` as the key file of `currentVersion` (1 when 0
// or less), created exclusively, then puts a new random key at `path`;
// returns the new version. `path` is relative to `keyDir` or absolute
// below it.
Result<int64_t> RotateLocalMasterKey(std::string_view keyDir, std::string_view path, int64_t currentVersion);
// Takes a rotation back: moves the archive of `archivedVersion` over
// `path`, for a caller that could not record the new version.
Status UndoLocalRotation(std::string_view keyDir, std::string_view path, int64_t archivedVersion);

}  // namespace pellomar::kms
