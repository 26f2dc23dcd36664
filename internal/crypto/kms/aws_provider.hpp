// AWS: the key provider that asks the AWS Key Management Service for data
// keys (GenerateDataKey with KeySpec AES_256) and unwraps them (Decrypt),
// over the service's JSON 1.1 API with requests signed by the agent itself
// (SigV4, service "kms"). The wrapped DEK is the service's CiphertextBlob;
// the key id is the one the service reports (the configured one when it
// reports none). Nothing is retried; each call is one HTTP request bounded
// by the caller's context and a 30-second overall timeout.
//
// Thread safety: immutable after construction (SetEndpoint belongs to
// set-up); any number of backups and restores may use one provider.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/crypto/kms/provider.hpp"
#include "internal/platform/base/clock.hpp"

namespace pellomar::platform::aws {
class KmsClient;
}

namespace pellomar::crypto::kms {

class AWS final : public Provider {
 public:
  // Use NewAWS.
  AWS(std::string region, std::string key_id, std::unique_ptr<platform::aws::KmsClient> client);
  ~AWS() override;

  // Replaces the regional endpoint (a custom or private one), used as given.
  void SetEndpoint(std::string url);
  const std::string& endpoint() const;
  const std::string& keyID() const { return key_id_; }

  Result<SecretBytes> DecryptDataKey(const Context& ctx, std::string_view key_id, std::string_view wrapped) override;
  Result<DataKey> GenerateDataKey(const Context& ctx) override;
  std::string Name() const override { return "aws"; }

 private:
  std::string region_;
  std::string key_id_;
  std::unique_ptr<platform::aws::KmsClient> client_;
};

// Region and key id must not be blank; access key and secret key must be
// given (the session token may be empty). `clock` (the signing time)
// defaults to the real clock.
Result<std::unique_ptr<AWS>> NewAWS(std::string_view region, std::string_view key_id, std::string_view access_key,
                                    std::string_view secret_key, std::string_view session_token,
                                    const base::Clock* clock = nullptr);

}  // namespace pellomar::crypto::kms
