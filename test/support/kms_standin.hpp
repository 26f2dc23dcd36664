// FakeKms: an AWS KMS endpoint on loopback for the key provider's tests.
//
// It answers GenerateDataKey, Encrypt and Decrypt of the JSON 1.1 API and refuses,
// with 400 InvalidSignatureException, any request whose SigV4 signature
// does not verify under its own credentials and region (access key, scope,
// signed header list, body hash, signature). Data keys are random (or the
// caller's, for Encrypt); their "ciphertext" is a random handle that only
// this instance can decrypt.
// Every request is recorded. Safe to use from the test thread while serving.
#pragma once

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/headers.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::test {

class FakeKms {
 public:
  struct Options {
    std::string access_key = "AKIDFAKEKMS";
    std::string secret_key = "fake/secret+key";
    std::string session_token;  // when set, requests must carry and sign it
    std::string region = "eu-central-1";
    std::string key_id = "arn:aws:kms:eu-central-1:111122223333:key/test";
    bool omit_key_id = false;  // GenerateDataKey answers without KeyId
  };
  struct Seen {
    std::string target;
    platform::http::Headers headers;
    std::string body;
    int status = 0;
    std::string refusal;  // why the signature was refused, if it was
  };

  FakeKms();
  explicit FakeKms(Options options);
  ~FakeKms();

  // "http://127.0.0.1:port/".
  std::string endpoint() const { return "http://" + server_->address() + "/"; }
  const Options& options() const { return opt_; }
  // The next request is answered with `status` and `body` as they stand.
  void fail_next(int status, std::string body);
  std::vector<Seen> seen() const;

 private:
  struct State;
  Options opt_;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

// The stand-in's credentials and region in the process environment, where
// the AWS key provider reads them, for the life of the object (also when a
// test ends early).
class FakeKmsEnvironment {
 public:
  explicit FakeKmsEnvironment(const FakeKms& kms) {
    ::setenv("AWS_ACCESS_KEY_ID", kms.options().access_key.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", kms.options().secret_key.c_str(), 1);
    ::setenv("AWS_REGION", kms.options().region.c_str(), 1);
  }
  ~FakeKmsEnvironment() {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"}) ::unsetenv(v);
  }
  FakeKmsEnvironment(const FakeKmsEnvironment&) = delete;
  FakeKmsEnvironment& operator=(const FakeKmsEnvironment&) = delete;
};

}  // namespace pellomar::test
