// Loopback peers for outbound senders: an HTTP receiver that keeps every
// request it got and answers with a status the test sets, and syslog
// collectors over UDP (one message per datagram) and TCP (one message per
// connection, ended by the peer's close). Each listens on a free port of
// 127.0.0.1 from construction until destruction.
//
// All methods are safe to call from the test's thread while the receiver's
// own threads record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/time.hpp"
#include "internal/platform/http/headers.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::test {

struct ReceivedRequest {
  std::string method;
  std::string path;
  platform::http::Headers headers;
  std::string body;
};

class HTTPReceiver {
 public:
  HTTPReceiver();
  // "http://127.0.0.1:port".
  std::string url() const { return "http://" + server_.address(); }
  // The status of every later answer (200 at first). 3xx answers carry a
  // Location back to this receiver.
  void answer(int status) { status_ = status; }
  // The statuses of the next answers, one each, before answer()'s again.
  void answerInTurn(std::vector<int> statuses);
  std::vector<ReceivedRequest> requests() const;
  size_t count() const;

 private:
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> got_;
  std::vector<int> script_;
  std::atomic<int> status_{200};
  LoopbackServer server_;
};

class SyslogReceiver {
 public:
  // "udp" or "tcp".
  explicit SyslogReceiver(std::string protocol);
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  int port() const { return port_; }
  // Waits (in real time, at most `timeout`) until `n` messages arrived;
  // the messages so far.
  std::vector<std::string> wait_for(size_t n, Duration timeout = std::chrono::seconds(20)) const;
  std::vector<std::string> messages() const;

 private:
  void run();
  void record(std::string m);

  std::string protocol_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> got_;
  std::thread thread_;
};

}  // namespace pellomar::test
