/*
 * Records what outbound senders deliver, so that a test can look at it afterwards. The HTTP
 * receiver does its work in the handler given to its loopback server; the syslog receiver runs one
 * thread around a poll loop, which a byte in a pipe ends. Both append to a list under a mutex and
 * hand out copies of it, so a test can keep reading a result while more messages arrive.
 */
#include "test/support/receivers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::test {

// The handler uses the other members, which works because server_ is declared last: it is built
// after them and destroyed before them. The request is stored before the answer is written, so a
// sender that has its answer is already counted. A body that cannot be read is recorded as empty.
HTTPReceiver::HTTPReceiver()
    : server_([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
        ReceivedRequest got;
        got.method = r.method();
        got.path = r.path();
        got.headers = r.headers();
        auto body = platform::io::read_all(r.body(), 16 << 20);
        if (body.ok()) got.body = std::move(*body);
        int status = status_.load();
        {
          std::lock_guard lock(mu_);
          got_.push_back(std::move(got));
          // A scripted status wins over the standing one and is used up. With answerInTurn({500,
          // 503}) and answer(200), the answers are 500, 503, 200, 200.
          if (!script_.empty()) {
            status = script_.front();
            script_.erase(script_.begin());
          }
        }
        if (status >= 300 && status < 400) w.set("Location", "/redirected");
        platform::http::write_text(w, status, "answer");
      }) {}

std::vector<ReceivedRequest> HTTPReceiver::requests() const {
  std::lock_guard lock(mu_);
  return got_;
}

void HTTPReceiver::answerInTurn(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier script rather than adding to it.
  script_ = std::move(statuses);
}

size_t HTTPReceiver::count() const {
  std::lock_guard lock(mu_);
  return got_.size();
}

SyslogReceiver::SyslogReceiver(std::string protocol) : protocol_(std::move(protocol)) {
  // Any protocol other than "udp" is served as TCP.
  const bool udp = protocol_ == "udp";
  fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("syslog receiver: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (!udp && ::listen(fd_, 64) != 0) ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("syslog receiver: bind");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because run() reads the sockets and the pipe set up above. TCP senders can
  // connect even before it runs, as the socket is already listening.
  thread_ = std::thread([this] { run(); });
}

SyslogReceiver::~SyslogReceiver() {
  (void)!::write(wake_[1], "x", 1);
  // The descriptors are closed only after the thread has ended, so that it never polls a closed or
  // reused number.
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SyslogReceiver::record(std::string m) {
  {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(m));
  }
  cv_.notify_all();
}

void SyslogReceiver::run() {
  const bool udp = protocol_ == "udp";
  // TCP: the bytes of each open connection until its peer closes it.
  std::map<int, std::string> open;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Rebuilt for each round: slot 0 is the wake pipe, slot 1 the main socket, and the open TCP
    // connections follow from slot 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Shutdown comes before pending data; connections still open then are closed without being
    // recorded.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      if (udp) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // A datagram of zero length is a message too, and is kept as an empty string.
        if (n >= 0) record(std::string(buf.data(), static_cast<size_t>(n)));
      } else {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Creates an empty buffer for the connection, which joins the poll set in the next round.
        if (c >= 0) open[c];
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors count as well as data, since recv below then reports the end of the
      // connection.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        open[fds[i].fd].append(buf.data(), static_cast<size_t>(n));
        continue;
      }
      // End of stream or an error completes the message, so chunks "ab" and "c" become one message
      // "abc".
      record(std::move(open[fds[i].fd]));
      open.erase(fds[i].fd);
      ::close(fds[i].fd);
    }
  }
  for (const auto& [fd, _] : open) ::close(fd);
}

std::vector<std::string> SyslogReceiver::wait_for(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  // On a timeout the list may hold fewer than n messages, so the caller has to check its size.
  cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  return got_;
}

std::vector<std::string> SyslogReceiver::messages() const {
  std::lock_guard lock(mu_);
  return got_;
}

}  // namespace pellomar::test
