// TestTSA: an RFC 3161 time-stamp authority on loopback for tests.
//
// start() makes a throwaway CA and a time-stamping certificate issued by it
// (with `openssl req`/`openssl x509`), and serves POST requests on
// http://127.0.0.1:<port>/tsa: each request is answered by `openssl ts
// -reply` run as a child process, so tokens are what a real TSA signs. Two
// TestTSA instances have unrelated CAs, which gives an untrusted TSA for
// free.
//
// Modes make the answers go wrong on purpose: WrongNonce signs the query
// with another nonce (the imprint stays right), HttpError answers 500.
//
// Everything lives in a temporary directory that the destructor removes.
// Methods are safe to call from the test thread while requests are served.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::http {
class Server;
}

namespace pellomar::test {

class TestTSA {
 public:
  enum class Mode { Normal, WrongNonce, HttpError };

  static Result<std::unique_ptr<TestTSA>> start();
  ~TestTSA();
  TestTSA(const TestTSA&) = delete;
  TestTSA& operator=(const TestTSA&) = delete;

  // The URL to send time-stamp queries to.
  const std::string& url() const { return url_; }
  // PEM file of the CA certificate that issued the TSA's certificate.
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  const std::string& dir() const { return dir_; }

  void set_mode(Mode m) { mode_.store(m); }
  // Queries received so far.
  int requests() const { return requests_.load(); }

  struct Serving;

 private:
  TestTSA() = default;
  std::string dir_;
  std::string url_;
  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<int> requests_{0};
  std::unique_ptr<Serving> serving_;
};

// Runs `openssl` with `args` (no shell); the error carries its stderr.
Status run_openssl(const std::vector<std::string>& args);

}  // namespace pellomar::test
