// Listener: the listening socket of a Server and the accepting of its
// connections.
//
// open() binds "host:port", "[v6]:port" or ":port" (every interface, IPv6
// and IPv4 alike) and listens. accept() waits for the next connection or
// for wake(), and rides out transient failures itself: an aborted
// handshake is skipped, and while the process is out of descriptors or
// memory it retries with a growing back-off (5 ms up to 1 s, logged at most
// every 10 s) instead of spinning, so connections can end meanwhile.
//
// One thread calls accept(); wake() may be called from any thread. The
// owner serialises open() and close() with accept().
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::http::detail {

// A connection as accept() hands it over: a non-blocking socket with
// TCP_NODELAY set, owned by the caller.
struct Accepted {
  int fd = -1;
  std::string remote_addr;  // "ip:port", "[v6]:port"
  std::string remote_ip;
};

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The error text names the address and the cause ("listen tcp
  // 127.0.0.1:8080: bind: Address already in use").
  Status open(const std::string& address);
  bool is_open() const { return fd_ >= 0; }
  // The bound address ("127.0.0.1:40123").
  const std::string& local_address() const { return local_; }
  // The next connection; nothing once wake() was called (and from then on);
  // an error when accepting cannot go on.
  Result<std::optional<Accepted>> accept();
  void wake();
  // Stops listening; the kernel refuses new connections from now on.
  void close();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> woken_{false};
  std::string local_;
  Duration backoff_{};
  base::MonoTime last_log_{};
};

// "127.0.0.1:8080", "[::1]:8080" for a socket address; IPv4-mapped IPv6
// addresses in their IPv4 form.
std::string format_sockaddr(const void* sockaddr);

}  // namespace pellomar::platform::http::detail
