// FakeVault: the Transit engine of a Vault server on loopback, for the key
// provider's tests.
//
// POST /v1/transit/encrypt/<key> {"plaintext": base64} answers
// {"data":{"ciphertext":"vault:v1:..."}} and POST /v1/transit/decrypt/<key>
// {"ciphertext": ...} answers {"data":{"plaintext": base64}}, under a
// random key it holds for each key name it was given (the name is the one
// path segment after the operation, unescaped). A request without the
// right X-Vault-Token is answered 403, an unknown key 400, a ciphertext of
// another key or instance 400. Every request is recorded. Safe to use from
// the test thread while serving.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/http/headers.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::test {

class FakeVault {
 public:
  struct Options {
    std::string token = "s.fake-vault-token";
    std::vector<std::string> keys = {"pellomar"};
  };
  struct Seen {
    std::string method;
    std::string raw_path;
    platform::http::Headers headers;
    std::string body;
    int status = 0;
  };

  FakeVault();
  explicit FakeVault(Options options);
  ~FakeVault();

  // "http://127.0.0.1:port".
  std::string endpoint() const { return "http://" + server_->address(); }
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

}  // namespace pellomar::test
