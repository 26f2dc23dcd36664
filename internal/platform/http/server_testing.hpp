// Test support: a server on 127.0.0.1:0 in a background thread, and a raw
// TCP client that writes bytes and reads answers exactly as sent, so tests
// see framing, headers and connection closes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/server.hpp"

namespace pellomar::platform::http::testing {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
};

class RawConn {
 public:
  // Connects from `source_ip` (another loopback address such as
  // "127.0.0.2", so the server sees another client) or from the default.
  explicit RawConn(const std::string& address, const std::string& source_ip = "");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  Status send(std::string_view data);
  // Reads one answer; `head` for an answer to HEAD (no body follows).
  Result<RawResponse> read(bool head = false, Duration timeout = base::seconds(5));
  // Reads raw bytes until `n` arrived or the timeout; what came.
  std::string read_bytes(size_t n, Duration timeout);
  // True when the server closed the connection within `timeout` (pending
  // bytes are discarded).
  bool wait_closed(Duration timeout);
  // How the server ended the connection within `timeout`: an orderly
  // close, a reset, or not at all (pending bytes are discarded).
  enum class End { open, closed, reset };
  End wait_end(Duration timeout);
  void shut_write();

 private:
  Result<std::string> line(Duration timeout);
  Result<std::string> exactly(size_t n, Duration timeout);
  Status fill(Duration timeout);

  int fd_ = -1;
  std::string buf_;
};

// A Server serving `handler` on a free loopback port until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();
  const std::string& address() const { return address_; }
  std::string url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  Server& server() { return *server_; }
  // Shuts down and waits for serve() to return.
  void stop(Duration grace);

 private:
  std::unique_ptr<Server> server_;
  std::string address_;
  std::thread thread_;
  bool stopped_ = false;
};

// One request on a fresh connection; the answer.
Result<RawResponse> roundtrip(const std::string& address, std::string_view request, bool head = false);

}  // namespace pellomar::platform::http::testing
