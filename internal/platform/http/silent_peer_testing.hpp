// Test support: a TCP peer on 127.0.0.1:0 that speaks just enough HTTP/1.1
// to take a request and then goes quiet the way a black-holed link does:
// the connection stays open and nothing moves. It can also move bytes
// slowly but steadily, which a stall detector must let through.
//
// Each accepted connection is served in a thread of its own; the peer
// closes them all when destroyed. Header-only so that tests of any layer
// above the HTTP client can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellomar::platform::http::testing {

// How the slow modes move: `chunk` bytes at a time, `pause` between.
struct SilentPeerPace {
  size_t chunk = 64 * 1024;
  int chunks = 1;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(10);
};

class SilentPeer {
 public:
  enum class Mode {
    // Reads the request head, then never reads again nor answers.
    kStopReading,
    // Reads everything it is sent and never answers.
    kNeverAnswer,
    // Reads the request head, sends an answer head and the first bytes of
    // a longer body, then goes quiet.
    kStopMidAnswer,
    // Reads the body at the pace given, then answers 200 "ok".
    kSlowReader,
    // Answers with a body of `chunks` chunks at the pace given.
    kSlowAnswer,
  };
  using Pace = SilentPeerPace;

  explicit SilentPeer(Mode mode, Pace pace = {}) : mode_(mode), pace_(pace) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive window fills at once when the peer stops reading.
    const int rcvbuf = 64 * 1024;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~SilentPeer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> served;
    {
      std::lock_guard lock(mu_);
      served.swap(served_);
    }
    for (std::thread& t : served) t.join();
    ::close(listen_fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return accepted_.load(); }
  // Whole request heads seen.
  int requests() const { return requests_.load(); }

 private:
  // Waits for `events` on `fd` in short ticks so that destruction is never
  // held up; false once the peer is stopping.
  bool wait(int fd, short events) const {
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (wait(listen_fd_, POLLIN)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      served_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads until the end of the request head; what came after it is left
  // in `rest`. False on a closed connection or a stop.
  bool read_head(int fd, std::string& head, std::string& rest) {
    char buf[4096];
    std::string got;
    for (;;) {
      if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
        head = got.substr(0, end + 4);
        rest = got.substr(end + 4);
        ++requests_;
        return true;
      }
      if (!wait(fd, POLLIN)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  static size_t content_length(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  bool send_all(int fd, const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
      if (!wait(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Ends a connection that was answered: an orderly close once the client
  // let go, so no reset can overtake the answer's last bytes.
  void finish(int fd) const {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (wait(fd, POLLIN)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  void hold() const {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void serve(int fd) {
    std::string head, rest;
    if (!read_head(fd, head, rest)) return;
    if (head.find("100-continue") != std::string::npos && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    char buf[64 * 1024];
    switch (mode_) {
      case Mode::kStopReading:
        return hold();
      case Mode::kNeverAnswer:
        while (wait(fd, POLLIN)) {
          if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
        return;
      case Mode::kStopMidAnswer:
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'))) return;
        return hold();
      case Mode::kSlowReader: {
        size_t left = content_length(head) - std::min(content_length(head), rest.size());
        std::vector<char> chunk(pace_.chunk);
        while (left > 0) {
          std::this_thread::sleep_for(pace_.pause);
          if (!wait(fd, POLLIN)) return;
          const ssize_t n = ::recv(fd, chunk.data(), std::min(left, chunk.size()), 0);
          if (n <= 0) return;
          left -= static_cast<size_t>(n);
        }
        if (send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) finish(fd);
        return;
      }
      case Mode::kSlowAnswer: {
        const size_t total = pace_.chunk * static_cast<size_t>(pace_.chunks);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
        for (int i = 0; i < pace_.chunks; ++i) {
          std::this_thread::sleep_for(pace_.pause);
          if (!send_all(fd, std::string(pace_.chunk, 'y'))) return;
        }
        return finish(fd);
      }
    }
  }

  const Mode mode_;
  const Pace pace_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> served_;
};

}  // namespace pellomar::platform::http::testing
