/*
 * Obtains data keys from the AWS Key Management Service and has them unwrapped there. NewAWS
 * checks the settings in a fixed order and builds the client, without sending anything. After that
 * each GenerateDataKey or DecryptDataKey is one client call, whose plaintext result moves into
 * SecretBytes while the string it arrived in is wiped.
 */
#include "internal/crypto/kms/aws_provider.hpp"

#include "internal/platform/aws/kms.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::crypto::kms {
namespace {

using platform::text::trim_space;

}  // namespace

AWS::AWS(std::string region, std::string key_id, std::unique_ptr<platform::aws::KmsClient> client)
    : region_(std::move(region)), key_id_(std::move(key_id)), client_(std::move(client)) {}

AWS::~AWS() = default;

void AWS::SetEndpoint(std::string url) { client_->set_endpoint(std::move(url)); }

const std::string& AWS::endpoint() const { return client_->endpoint(); }

Result<DataKey> AWS::GenerateDataKey(const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(platform::aws::GeneratedDataKey got, client_->generate_data_key(ctx, key_id_, "AES_256"));
  DataKey out;
  out.dek = SecretBytes::copy_of(got.plaintext);
  // The wipe has to follow the copy. Without it the key would stay behind in this string's memory
  // after it is freed.
  wipe(got.plaintext);
  out.wrapped = std::move(got.ciphertext_blob);
  // Unwrapping needs a key id later, so the result must not leave here with an empty one.
  out.key_id = got.key_id.empty() ? key_id_ : std::move(got.key_id);
  return out;
}

// Uses the id passed in, not key_id_, so a data key wrapped under a previously configured key is
// still requested under its own id.
Result<SecretBytes> AWS::DecryptDataKey(const Context& ctx, std::string_view key_id, std::string_view wrapped) {
  PLM_ASSIGN_OR_RETURN(std::string plain, client_->decrypt(ctx, key_id, wrapped));
  SecretBytes dek = SecretBytes::copy_of(plain);
  wipe(plain);
  return dek;
}

Result<std::unique_ptr<AWS>> NewAWS(std::string_view region, std::string_view key_id, std::string_view access_key,
                                    std::string_view secret_key, std::string_view session_token,
                                    const base::Clock* clock) {
  if (trim_space(region).empty()) return Error("kms/aws: region is required");
  if (trim_space(key_id).empty()) return Error("kms/aws: keyID is required");
  if (access_key.empty() || secret_key.empty()) return Error("kms/aws: access key and secret key are required");
  platform::aws::KmsOptions o;
  o.region = std::string(region);
  o.creds = {std::string(access_key), std::string(secret_key), std::string(session_token)};
  o.timeout = base::seconds(30);
  o.clock = clock;
  auto client = std::make_unique<platform::aws::KmsClient>(std::move(o));
  return std::make_unique<AWS>(std::string(region), std::string(key_id), std::move(client));
}

}  // namespace pellomar::crypto::kms
