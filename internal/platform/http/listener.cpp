/*
 * Turns a listen address into a non-blocking listening socket and hands out its connections one by
 * one. open() resolves, binds and listens, and also creates an eventfd that accept() polls next to
 * the socket, so that wake() can end a wait from another thread. A wake is final: neither the flag
 * nor the eventfd is ever reset. Peer addresses go through format_sockaddr(), and the bare IP is
 * cut from its result.
 */
#include "internal/platform/http/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/wire.hpp"

namespace pellomar::platform::http::detail {

using Clock = std::chrono::steady_clock;

namespace {

std::string ip_of(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') return addr.substr(1, addr.find(']') - 1);
  return addr.substr(0, addr.rfind(':'));
}

}  // namespace

std::string format_sockaddr(const void* p) {
  const auto* sa = static_cast<const sockaddr*>(p);
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return strf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A socket that serves both families reports IPv4 peers as ::ffff:a.b.c.d. The IPv4 address is
    // the last 4 of the 16 bytes, hence the offset of 12; unwrapping it gives a client the same
    // text on either kind of socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
      return strf("%s:%d", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return strf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

Listener::~Listener() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status Listener::open(const std::string& addr) {
  auto fail = [&](std::string_view what, int e) {
    return errorf("listen tcp %s: %s%s", addr, what, base::errno_text(e));
  };
  std::string host;
  std::string port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. In
  // "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1 and
  // the port starts at index 6.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return errorf("listen tcp %s: address must be host:port", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return errorf("listen tcp %s: missing port in address", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (port.empty()) return errorf("listen tcp %s: missing port in address", addr);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return errorf("listen tcp %s: %s", addr, gai_strerror(gai));
  // An empty host listens on every interface (IPv6 and IPv4 alike); a name
  // prefers its IPv4 address.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (host.empty() ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // No entry of the preferred family: take the first result, which exists because getaddrinfo()
  // succeeded.
  if (pick == nullptr) pick = res;
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    // errno is saved first, since the cleanup calls may overwrite it before the message is built.
    const int e = errno;
    ::freeaddrinfo(res);
    return fail("socket: ", e);
  }
  // SO_REUSEADDR lets a restarted server bind while connections of the previous run linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Clearing IPV6_V6ONLY lets the one socket take IPv4 clients too, whatever the system default;
  // it has to happen before bind().
  if (pick->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    const int e = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return fail("bind: ", e);
  }
  ::freeaddrinfo(res);
  // Accepted sockets inherit it, which spares a system call per accept.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("", e);
  }
  // Created once and kept across close() and a later open(); the destructor releases it.
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int e = errno;
    ::close(fd);
    return fail("", e);
  }
  // Asks the kernel for the bound address, because port 0 in the request means that the system
  // picks one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  local_ = format_sockaddr(&ss);
  // Set last, so a failed open() never publishes a descriptor that was already closed.
  fd_ = fd;
  return Status();
}

Result<std::optional<Accepted>> Listener::accept() {
  // Under load the next connection is usually waiting already: it is taken
  // without a poll first, which would only say so.
  bool poll_first = backoff_ > Duration::zero();
  for (;;) {
    if (woken_.load()) return std::optional<Accepted>();
    if (poll_first) {
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int timeout = backoff_ > Duration::zero() ? poll_timeout_ms(backoff_) : -1;
      const int r = ::poll(pfds, 2, timeout);
      if (r < 0 && errno != EINTR) return errorf("http: poll: %s", base::errno_text(errno));
      // Checked before the socket, so a wake wins over a connection that is waiting as well. After
      // EINTR both revents are still the zeros set above, and the loop starts over.
      if (pfds[1].revents & POLLIN) return std::optional<Accepted>();
      if (r <= 0 || !(pfds[0].revents & POLLIN)) continue;
    }
    // From the second round on the loop polls first; otherwise an empty queue, reported as EAGAIN,
    // would make it spin.
    poll_first = true;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // Nothing is waiting, a signal came in, or the peer gave up before it was accepted: none of
      // these harms the listening socket.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff_ =
            backoff_ == Duration::zero() ? base::milliseconds(5) : std::min<Duration>(backoff_ * 2, base::seconds(1));
        if (Clock::now() - last_log_ > base::seconds(10)) {
          last_log_ = Clock::now();
          log::printf("[http] accept: %s; retrying in %v", base::errno_text(e), backoff_);
        }
        continue;
      }
      return errorf("http: accept: %s", base::errno_text(e));
    }
    backoff_ = Duration::zero();
    Accepted a;
    a.fd = fd;
    a.remote_addr = format_sockaddr(&ss);
    a.remote_ip = ip_of(a.remote_addr);
    return std::optional<Accepted>(std::move(a));
  }
}

// The flag serves an accept() that has yet to check it, the eventfd one that is already in poll().
// Nobody reads the eventfd, so it stays readable and a wake that lands between the check and the
// poll is not lost. Before open() there is only the flag, which the first accept() sees.
void Listener::wake() {
  woken_.store(true);
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

// Resetting fd_ makes a second call harmless, such as the one from the destructor. The eventfd
// stays open, so wake() still has a valid descriptor to write to.
void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace pellomar::platform::http::detail
