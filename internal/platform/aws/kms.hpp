// KmsClient: the two calls of the AWS Key Management Service JSON 1.1 API
// that envelope encryption needs, GenerateDataKey and Decrypt.
//
// Every call is one signed POST (SigV4, service "kms") to the endpoint:
// the public regional endpoint unless set_endpoint() names a custom or
// private one, used as configured. Nothing is retried. Answers are read up
// to 1 MiB; an answer with a status of 300 or more fails with its status
// and the service's own error body. Error texts begin with "kms/aws:".
// Binary values travel as standard base64.
//
// Thread safety: after construction (and set_endpoint, which belongs to
// set-up) the client is immutable and may be used by several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/aws/sigv4.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"

namespace pellomar::platform::aws {

// "https://kms.<region>.amazonaws.com/".
std::string kms_endpoint(std::string_view region);

struct KmsOptions {
  std::string region;
  Credentials creds;
  std::string endpoint;  // empty: kms_endpoint(region)
  Duration timeout = base::seconds(30);
  const base::Clock* clock = nullptr;  // null: the real clock (signing time)
  std::string ca_file;                 // empty: the system's trust store
  http::OutboundGuard guard;           // the caller's outbound check; empty: none
};

struct GeneratedDataKey {
  std::string key_id;           // the answer's KeyId (may be empty)
  std::string plaintext;        // decoded; the caller wipes it
  std::string ciphertext_blob;  // decoded
};

class KmsClient {
 public:
  explicit KmsClient(KmsOptions options);
  ~KmsClient();
  KmsClient(const KmsClient&) = delete;
  KmsClient& operator=(const KmsClient&) = delete;

  void set_endpoint(std::string url);
  const std::string& endpoint() const { return opt_.endpoint; }

  // One signed call; the answer body of a status below 300.
  Result<std::string> call(const Context& ctx, std::string_view target, std::string_view body);

  Result<GeneratedDataKey> generate_data_key(const Context& ctx, std::string_view key_id,
                                             std::string_view key_spec = "AES_256");
  // The decoded plaintext; the caller wipes it.
  Result<std::string> decrypt(const Context& ctx, std::string_view key_id, std::string_view ciphertext_blob);

 private:
  KmsOptions opt_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace pellomar::platform::aws
