/*
 * Speaks HTTP/1.x to a server over loopback TCP, at the level of bytes. Received data gathers in
 * buf_: fill() appends what one recv gives, while line(), exactly() and read_bytes() take from the
 * front, so bytes past one answer wait for the next read. read() parses an answer with these
 * helpers under one shared deadline. TestServer runs serve() on its own thread until stop() shuts
 * it down and joins.
 */
#include "internal/platform/http/server_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::http::testing {

using Clock = std::chrono::steady_clock;

RawConn::RawConn(const std::string& address, const std::string& source_ip) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && !source_ip.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Every failure here leaves fd_ at -1, which is what ok() tests and what keeps the destructor
  // from closing twice.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("send: %s", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

void RawConn::shut_write() { ::shutdown(fd_, SHUT_WR); }

Status RawConn::fill(Duration timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  // A passed deadline arrives as a negative duration, and poll() would take that as no timeout at
  // all, so it is clamped to 0.
  const int r = ::poll(&pfd, 1, std::max(ms, 0));
  if (r == 0) return errorf("timeout");
  if (r < 0) return errorf("poll: %s", std::strerror(errno));
  char tmp[64 * 1024];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // wait_end() tells outcomes apart by these texts, so "EOF" and the "recv: " prefix must change
  // there too.
  if (n == 0) return errorf("EOF");
  if (n < 0) return errorf("recv: %s", std::strerror(errno));
  buf_.append(tmp, static_cast<size_t>(n));
  return Status();
}

Result<std::string> RawConn::line(Duration timeout) {
  // The deadline is fixed once, so a peer that trickles bytes cannot extend the wait with each
  // fill().
  const auto end = Clock::now() + timeout;
  for (;;) {
    const size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return l;
    }
    PLM_TRY(fill(end - Clock::now()));
  }
}

Result<std::string> RawConn::exactly(size_t n, Duration timeout) {
  const auto end = Clock::now() + timeout;
  while (buf_.size() < n) PLM_TRY(fill(end - Clock::now()));
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Unlike exactly(), running out of time or losing the connection is no error: the caller gets the
// bytes that came, perhaps none.
std::string RawConn::read_bytes(size_t n, Duration timeout) {
  const auto end = Clock::now() + timeout;
  while (buf_.size() < n && Clock::now() < end) {
    if (!fill(end - Clock::now()).ok()) break;
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

Result<RawResponse> RawConn::read(bool head, Duration timeout) {
  const auto end = Clock::now() + timeout;
  auto left = [&] { return end - Clock::now(); };
  RawResponse r;
  PLM_ASSIGN_OR_RETURN(std::string status, line(left()));
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence at least 12 characters.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) return errorf("bad status line %q", status);
  r.status = std::stoi(status.substr(9, 3));
  for (;;) {
    PLM_ASSIGN_OR_RETURN(std::string l, line(left()));
    if (l.empty()) break;
    const size_t colon = l.find(':');
    std::string value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.add_raw(l.substr(0, colon), value);
  }
  // These answers end at the blank line even if they carry a Content-Length; waiting for a body
  // would run into the timeout. A 1xx is returned by itself, and the next read() gets the answer
  // after it.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  if (iequals(r.headers.get("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      PLM_ASSIGN_OR_RETURN(std::string size_line, line(left()));
      // Sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first other character,
      // such as the ';' of an extension.
      const size_t n = std::stoul(size_line, nullptr, 16);
      if (n == 0) {
        PLM_ASSIGN_OR_RETURN(std::string trailer_end, line(left()));
        break;
      }
      PLM_ASSIGN_OR_RETURN(std::string chunk, exactly(n, left()));
      r.body += chunk;
      // The CRLF after the data is not counted in the chunk size and must be taken off before the
      // next size line.
      PLM_ASSIGN_OR_RETURN(std::string crlf, exactly(2, left()));
    }
  } else if (auto cl = r.headers.get("Content-Length"); !cl.empty()) {
    PLM_ASSIGN_OR_RETURN(r.body, exactly(std::stoul(std::string(cl)), left()));
  } else {
    // Without a length the body runs until the connection ends, so a failed fill() finishes it, a
    // timeout included.
    while (fill(left()).ok()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool RawConn::wait_closed(Duration timeout) { return wait_end(timeout) != End::open; }

RawConn::End RawConn::wait_end(Duration timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    Status st = fill(end - Clock::now());
    if (st.ok()) {
      buf_.clear();
      continue;
    }
    const std::string& why = st.error().message();
    // A reset is recognised by its errno text; a timeout or a poll error counts as still open.
    if (why == std::string("recv: ") + std::strerror(ECONNRESET)) return End::reset;
    return why == "EOF" || why.rfind("recv:", 0) == 0 ? End::closed : End::open;
  }
}

TestServer::TestServer(Handler handler, ServerOptions options) {
  // Port 0 lets the kernel pick a free port, so the real address can be read only after listen().
  options.address = "127.0.0.1:0";
  server_ = std::make_unique<Server>(options, std::move(handler));
  Status st = server_->listen();
  if (!st.ok()) std::abort();
  address_ = server_->local_address();
  thread_ = std::thread([this] { (void)server_->serve(); });
}

void TestServer::stop(Duration grace) {
  // The destructor calls stop() again after an explicit one, and joining a thread twice would
  // throw.
  if (stopped_) return;
  stopped_ = true;
  server_->shutdown(grace);
  thread_.join();
}

TestServer::~TestServer() { stop(Duration::zero()); }

Result<RawResponse> roundtrip(const std::string& address, std::string_view request, bool head) {
  RawConn c(address);
  if (!c.ok()) return errorf("connect %s failed", address);
  PLM_TRY(c.send(request));
  return c.read(head);
}

}  // namespace pellomar::platform::http::testing
