#include "internal/platform/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::platform::http {

namespace beast = boost::beast;
using base::MonoTime;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes buffered before the header goes out. An answer that fits is
// sent in one write with a Content-Length.
constexpr size_t kFlushThreshold = 32 * 1024;
// Socket read buffer; grows up to the header limit while a header arrives.
constexpr size_t kReadBuffer = 64 * 1024;
// Unread body a connection drains after its handler to stay reusable.
constexpr uint64_t kMaxDrain = 256 * 1024;

constexpr Sentinel ErrHeaderTooLarge{"http: request header too large"};

using base::errno_text;

// Beast's request parser, keeping the header in our own types and handing
// body bytes to whoever reads the body.
class Parser final : public beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  bool header_too_many = false;

  // Destination of body bytes for the put() in progress.
  char* out = nullptr;
  size_t out_cap = 0;
  size_t out_len = 0;

 protected:
  void on_request_impl(beast::http::verb, beast::string_view method_str, beast::string_view target_str, int v,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = beast::http::error::bad_method;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.add_raw(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override { return take(body); }
  void on_finish_impl(beast::error_code&) override {}

 private:
  size_t take(beast::string_view body) {
    const size_t k = std::min(body.size(), out_cap - out_len);
    if (k > 0) std::memcpy(out + out_len, body.data(), k);
    out_len += k;
    return k;
  }
};

std::string format_addr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return strf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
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

std::string ip_of(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') return addr.substr(1, addr.find(']') - 1);
  return addr.substr(0, addr.rfind(':'));
}

// The Date header text, computed once a second per thread.
const std::string& date_now() {
  thread_local int64_t sec = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != sec) {
    sec = s;
    text = http_date(TimePoint(std::chrono::seconds(s)));
  }
  return text;
}

void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  if (!valid_header_name(name)) return;
  out.append(name);
  out.append(": ");
  for (char c : value) {
    // A value must stay on its line, whatever a handler put into it.
    out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
  }
  out.append("\r\n");
}

int poll_timeout_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::string remote_addr;
  std::string remote_ip;
  MonoTime accepted;

  std::mutex mu;             // guards the fields below
  bool idle = true;          // waiting for the first byte of a request
  bool closed_idle = false;  // shut by shutdown() while idle
  bool cut = false;          // cut off by shutdown() after the grace
  bool peer_closed = false;  // the client closed its end
  bool fd_closed = false;

  // The parent of every request context on this connection, cancelled when
  // the peer closes or the server cuts the connection off. Deriving from it
  // rather than from the process root keeps requests of different
  // connections off one shared lock.
  Context ctx = Context::background();
  Canceler cancel;

  // Wakes the connection's thread out of any wait (from another thread).
  void shut_socket() {
    if (!fd_closed) ::shutdown(fd, SHUT_RDWR);
  }
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions opt;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;
  int accept_wake = -1;  // eventfd: wakes serve() at shutdown
  int epoll_fd = -1;     // watcher of peers that close
  int watcher_wake = -1;
  std::string local;
  bool listened = false;
  bool serving = false;
  bool shut_done = false;
  std::atomic<bool> draining{false};
  std::thread watcher;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (accept_wake >= 0) ::close(accept_wake);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (watcher_wake >= 0) ::close(watcher_wake);
  }

  Status listen();
  Status serve();
  void shutdown(Duration grace);
  void watch();
  void run_connection(const std::shared_ptr<Conn>& c);
  void stop_watcher();
  void close_listener();
};

namespace {

class Session;

// One request and its answer on a connection: the body source of the
// Request and the ResponseWriter of the handler.
class Cycle final : public detail::Exchange, public ResponseWriter {
 public:
  Cycle(Session& s, Parser& p, bool head, int major, int minor, bool keep_alive, bool expect_continue)
      : s_(s),
        p_(p),
        head_(head),
        major_(major),
        minor_(minor),
        keep_alive_(keep_alive),
        continue_pending_(expect_continue) {}

  // detail::Exchange
  Result<size_t> read_body(char* buf, size_t n) override;
  void lift_deadlines(Duration inactivity) override;
  void abandon_body() override { must_close_ = true; }

  // ResponseWriter
  Headers& headers() override { return headers_; }
  void write_header(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  int status() const override { return status_; }
  bool written() const override { return wrote_header_; }
  uint64_t bytes_written() const override { return bytes_; }

  // After the handler: sends what is left and ends the answer.
  void finish();
  // After a handler threw: a 500 if nothing went out yet.
  void fail_internal();
  bool must_close() const { return must_close_; }
  bool continue_unsent() const { return continue_pending_ && !continue_sent_; }
  bool body_failed() const { return body_failed_; }
  uint64_t body_read() const { return body_read_; }

 private:
  Status send_pending(bool final);
  std::string build_header(bool final);

  Session& s_;
  Parser& p_;
  Headers headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;  // the header went out
  bool head_;
  int major_, minor_;
  bool keep_alive_;
  bool continue_pending_;
  bool continue_sent_ = false;
  bool no_body_ = false;
  bool chunked_ = false;
  bool must_close_ = false;
  bool body_failed_ = false;
  std::optional<uint64_t> declared_;
  std::string pending_;
  uint64_t bytes_ = 0;
  uint64_t sent_ = 0;
  uint64_t body_read_ = 0;
  std::optional<Error> failed_;
};

// A connection's life on its own thread.
class Session {
 public:
  Session(Server::State& st, Conn& c) : st_(st), c_(c), buf_(kReadBuffer) {}

  void run();

  // Reads more bytes into the buffer; 0 at the peer's end of stream.
  Result<size_t> recv_some(MonoTime deadline, bool use_inactivity, bool wait_first = false);
  Status send_all(iovec* iov, int count, bool final_deadline_only = false);

  char* data() { return buf_.data() + beg_; }
  size_t avail() const { return end_ - beg_; }
  void consume(size_t n) {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }

  MonoTime read_deadline{};
  MonoTime write_deadline{};
  bool lifted = false;
  Duration inactivity{};
  bool draining() const { return st_.draining.load(); }

 private:
  bool serve_one(MonoTime t0);
  void reply_raw(int status, std::string_view text);
  Status wait(short events, MonoTime deadline, bool use_inactivity);

  Server::State& st_;
  Conn& c_;
  std::vector<char> buf_;
  size_t beg_ = 0;
  size_t end_ = 0;
};

Status Session::wait(short events, MonoTime deadline, bool use_inactivity) {
  for (;;) {
    int timeout = 0;
    if (use_inactivity) {
      timeout = poll_timeout_ms(inactivity);
    } else {
      const auto left = deadline - Clock::now();
      if (left <= Duration::zero()) return Error(ErrTimeout);
      timeout = poll_timeout_ms(left);
    }
    pollfd pfd{c_.fd, events, 0};
    const int r = ::poll(&pfd, 1, timeout);
    if (r > 0) return Status();
    if (r == 0) {
      if (use_inactivity) return Error(ErrTimeout);
      continue;  // re-check the deadline (poll rounds to milliseconds)
    }
    if (errno != EINTR) return errorf("http: poll: %s", errno_text(errno));
  }
}

Result<size_t> Session::recv_some(MonoTime deadline, bool use_inactivity, bool wait_first) {
  if (end_ == buf_.size()) {
    if (beg_ > 0) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    } else {
      const size_t cap = st_.opt.max_header_bytes + kReadBuffer;
      if (buf_.size() >= cap) return Error(ErrHeaderTooLarge);
      buf_.resize(std::min(cap, buf_.size() * 2));
    }
  }
  // Right after an answer the next request is rarely there yet: waiting
  // first saves the read that would only say so.
  if (wait_first) PLM_TRY(wait(POLLIN, deadline, use_inactivity));
  for (;;) {
    const ssize_t n = ::recv(c_.fd, buf_.data() + end_, buf_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (n == 0) return size_t{0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PLM_TRY(wait(POLLIN, deadline, use_inactivity));
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE) return Error(ErrConnectionClosed);
    return errorf("http: read: %s", errno_text(errno));
  }
}

Status Session::send_all(iovec* iov, int count, bool) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(c_.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PLM_TRY(wait(POLLOUT, write_deadline, lifted));
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return Error(ErrConnectionClosed);
      return errorf("http: write: %s", errno_text(errno));
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Status();
}

// Answers a request that never reached a handler and ends the connection.
void Session::reply_raw(int status, std::string_view text) {
  write_deadline = Clock::now() + st_.opt.write_timeout;
  lifted = false;
  std::string msg = strf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: %d\r\n\r\n%s",
      status, status_text(status), text.size(), text);
  iovec iov{msg.data(), msg.size()};
  (void)send_all(&iov, 1);
}

void Session::run() {
  bool first = true;
  for (;;) {
    MonoTime t0;
    if (avail() == 0) {
      {
        std::lock_guard<std::mutex> lock(c_.mu);
        if (c_.closed_idle || c_.cut || draining()) return;
        c_.idle = true;
      }
      const MonoTime deadline = first ? c_.accepted + std::min(st_.opt.read_header_timeout, st_.opt.read_timeout)
                                      : Clock::now() + st_.opt.idle_timeout;
      auto got = recv_some(deadline, false, !first);
      if (!got.ok() || *got == 0) return;
      t0 = first ? c_.accepted : Clock::now();
    } else {
      t0 = Clock::now();
    }
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      if (c_.closed_idle || c_.cut) return;
      c_.idle = false;
    }
    first = false;
    if (!serve_one(t0)) return;
  }
}

bool Session::serve_one(MonoTime t0) {
  const ServerOptions& opt = st_.opt;
  read_deadline = t0 + opt.read_timeout;
  lifted = false;
  const MonoTime header_deadline = t0 + std::min(opt.read_header_timeout, opt.read_timeout);

  Parser p;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  p.eager(false);
  while (!p.is_header_done()) {
    beast::error_code ec;
    const size_t used = p.put(boost::asio::const_buffer(data(), avail()), ec);
    consume(used);
    if (!ec) continue;
    if (ec == beast::http::error::need_more) {
      if (avail() >= opt.max_header_bytes) {
        reply_raw(431, "431 Request Header Fields Too Large");
        return false;
      }
      auto got = recv_some(header_deadline, false);
      if (!got.ok()) {
        if (is(got.error(), ErrHeaderTooLarge)) {
          reply_raw(431, "431 Request Header Fields Too Large");
        }
        return false;
      }
      if (*got == 0) return false;
      continue;
    }
    if (ec == beast::http::error::header_limit) {
      reply_raw(431, "431 Request Header Fields Too Large");
    } else {
      reply_raw(400, "400 Bad Request");
    }
    return false;
  }

  RequestParts parts;
  parts.method = p.method;
  parts.target = p.target;
  parts.proto_major = p.version / 10;
  parts.proto_minor = p.version % 10;
  parts.headers = std::move(p.headers);
  parts.remote_addr = c_.remote_addr;
  parts.remote_ip = c_.remote_ip;

  // The request-target: origin form ("/path?query"), absolute form
  // ("http://host/path", which names the host), or "*" for OPTIONS.
  const bool asterisk = parts.target == "*";
  std::string_view target = parts.target;
  const auto hosts = parts.headers.values("Host");
  if (hosts.size() > 1 || (p.version >= 11 && hosts.empty())) {
    reply_raw(400, "400 Bad Request: missing required Host header");
    return false;
  }
  parts.host = hosts.empty() ? std::string() : std::string(hosts.front());
  if (asterisk) {
    if (parts.method != "OPTIONS") {
      reply_raw(400, "400 Bad Request");
      return false;
    }
    target = "/";
  } else if (!target.empty() && target.front() != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      reply_raw(400, "400 Bad Request");
      return false;
    }
    std::string_view rest = target.substr(scheme + 3);
    const size_t slash = rest.find_first_of("/?");
    parts.host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.front() == '?') {
      parts.raw_query = std::string(target.substr(1));
      target = "/";
    }
  }
  if (target.empty()) {
    reply_raw(400, "400 Bad Request");
    return false;
  }
  const size_t q = target.find('?');
  parts.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) parts.raw_query = std::string(target.substr(q + 1));
  if (auto fragment = parts.raw_query.find('#'); fragment != std::string::npos) parts.raw_query.erase(fragment);
  auto decoded = path_unescape(parts.raw_path);
  if (!decoded.ok()) {
    reply_raw(400, "400 Bad Request");
    return false;
  }
  parts.path = std::move(*decoded);

  // Only plain chunked framing is accepted: a body whose length the server
  // reads differently from a proxy in front of it is how requests are
  // smuggled past that proxy.
  if (auto te = parts.headers.values("Transfer-Encoding"); !te.empty()) {
    std::string_view v = te.front();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (te.size() != 1 || !iequals(v, "chunked")) {
      reply_raw(501, "Unsupported transfer encoding");
      return false;
    }
  }
  if (auto cl = p.content_length(); cl.has_value()) parts.content_length = *cl;
  parts.has_body = !p.is_done();

  bool expect_continue = false;
  if (auto expect = parts.headers.get("Expect"); !expect.empty()) {
    if (iequals(expect, "100-continue") && p.version >= 11) {
      expect_continue = parts.has_body;
    } else {
      reply_raw(417, "417 Expectation Failed");
      return false;
    }
  }

  write_deadline = Clock::now() + opt.write_timeout;
  auto [ctx, cancel] = c_.ctx.with_cancel();
  parts.context = ctx;
  parts.deadline = write_deadline;

  const bool is_head = parts.method == "HEAD";
  Cycle cy(*this, p, is_head, parts.proto_major, parts.proto_minor, p.keep_alive(), expect_continue);
  const std::string method = parts.method;
  const std::string path = parts.raw_path;
  {
    Request req(std::move(parts), &cy);
    bool threw = false;
    std::string what;
    try {
      if (asterisk) {
        cy.set("Content-Length", "0");
        cy.write_header(200);
      } else {
        st_.handler(cy, req);
      }
    } catch (const std::exception& e) {
      threw = true;
      what = e.what();
    } catch (...) {
      threw = true;
      what = "unknown exception";
    }
    if (threw) {
      log::printf("[http] handler of %s %s failed: %s", method, path, what);
      cy.fail_internal();
    }
    cy.finish();
  }
  cancel();

  if (cy.must_close() || cy.body_failed()) return false;
  if (!p.is_done()) {
    // Unread body: drain a little so the connection stays usable, or close.
    if (cy.continue_unsent()) return false;
    if (auto cl = p.content_length(); cl.has_value() && *cl - std::min(*cl, cy.body_read()) > kMaxDrain) {
      return false;
    }
    char scratch[16 * 1024];
    uint64_t drained = 0;
    while (!p.is_done() && drained <= kMaxDrain) {
      auto k = cy.read_body(scratch, sizeof scratch);
      if (!k.ok() || *k == 0) break;
      drained += *k;
    }
    if (!p.is_done()) return false;
  }
  return p.keep_alive() && !draining();
}

Result<size_t> Cycle::read_body(char* buf, size_t n) {
  if (p_.is_done() || n == 0) return size_t{0};
  if (body_failed_) return errorf("http: request body unreadable");
  if (continue_pending_ && !continue_sent_ && !committed_) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
    continue_sent_ = true;
    if (Status st = s_.send_all(&iov, 1); !st.ok()) {
      body_failed_ = true;
      return st.error();
    }
  }
  for (;;) {
    bool need_more = s_.avail() == 0;
    if (!need_more) {
      p_.out = buf;
      p_.out_cap = n;
      p_.out_len = 0;
      beast::error_code ec;
      const size_t used = p_.put(boost::asio::const_buffer(s_.data(), s_.avail()), ec);
      s_.consume(used);
      const size_t got = p_.out_len;
      p_.out = nullptr;
      body_read_ += got;
      if (ec && ec != beast::http::error::need_more) {
        body_failed_ = true;
        return errorf("http: malformed request body: %s", ec.message());
      }
      if (got > 0) return got;
      if (p_.is_done()) return size_t{0};
      need_more = ec == beast::http::error::need_more || used == 0;
    }
    if (need_more) {
      auto k = s_.recv_some(s_.read_deadline, s_.lifted);
      if (!k.ok()) {
        body_failed_ = true;
        return errorf("http: read request body: %w", k.error());
      }
      if (*k == 0) {
        body_failed_ = true;
        return errorf("http: read request body: unexpected EOF");
      }
    }
  }
}

void Cycle::lift_deadlines(Duration inactivity) {
  s_.lifted = true;
  s_.inactivity = inactivity > Duration::zero() ? inactivity : base::seconds(60);
}

void Cycle::write_header(int status) {
  if (wrote_header_) return;
  if (status < 200 || status > 999) {
    // Informational answers are not sent from handlers; anything outside
    // the status range is a handler fault.
    if (status >= 100 && status < 200) return;
    status = 500;
  }
  wrote_header_ = true;
  status_ = status;
  no_body_ = status == 204 || status == 304;
  if (auto cl = headers_.get("Content-Length"); !cl.empty()) {
    uint64_t v = 0;
    bool ok = cl.size() <= 19;
    for (char c : cl) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) {
      declared_ = v;
    } else {
      headers_.del("Content-Length");
    }
  }
}

Status Cycle::write(std::string_view data) {
  if (failed_.has_value()) return *failed_;
  if (!wrote_header_) write_header(200);
  if (data.empty()) return Status();
  if (no_body_) return Error(ErrBodyNotAllowed);
  if (declared_.has_value() && bytes_ + data.size() > *declared_) return Error(ErrContentLength);
  bytes_ += data.size();
  if (head_) return Status();
  pending_.append(data);
  if (pending_.size() >= kFlushThreshold) return send_pending(false);
  return Status();
}

Status Cycle::flush() {
  if (failed_.has_value()) return *failed_;
  if (!wrote_header_) write_header(200);
  return send_pending(false);
}

std::string Cycle::build_header(bool final) {
  const bool body_allowed = !no_body_;
  headers_.del("Transfer-Encoding");  // framing is the server's business
  if (body_allowed && !declared_.has_value()) {
    if (final) {
      if (!head_ || bytes_ > 0) {
        headers_.set("Content-Length", std::to_string(bytes_));
        declared_ = bytes_;
      }
    } else if (!head_) {
      if (major_ == 1 && minor_ >= 1) {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      } else {
        must_close_ = true;  // the end of the body is the end of the connection
      }
    }
  }
  if (!body_allowed && status_ == 204) headers_.del("Content-Length");
  if (!keep_alive_ || s_.draining() || continue_unsent() || iequals(headers_.get("Connection"), "close")) {
    must_close_ = true;
  }
  std::string out;
  out.reserve(256 + headers_.size() * 48);
  out += (major_ == 1 && minor_ == 0) ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status_);
  out.push_back(' ');
  out += status_text(status_);
  out += "\r\n";
  for (const auto& [k, v] : headers_.fields()) {
    if (iequals(k, "Connection")) continue;
    append_header_line(out, k, v);
  }
  if (!headers_.has("Date")) append_header_line(out, "Date", date_now());
  if (must_close_) {
    out += "Connection: close\r\n";
  } else if (major_ == 1 && minor_ == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

Status Cycle::send_pending(bool final) {
  std::string header;
  if (!committed_) {
    header = build_header(final);
    committed_ = true;
  }
  char chunk_head[24];
  static constexpr char kCrlf[] = "\r\n";
  static constexpr char kLast[] = "0\r\n\r\n";
  iovec iov[5];
  int n = 0;
  if (!header.empty()) iov[n++] = {header.data(), header.size()};
  if (chunked_) {
    if (!pending_.empty()) {
      const int len = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", pending_.size());
      iov[n++] = {chunk_head, static_cast<size_t>(len)};
      iov[n++] = {pending_.data(), pending_.size()};
      iov[n++] = {const_cast<char*>(kCrlf), 2};
    }
    if (final) iov[n++] = {const_cast<char*>(kLast), sizeof kLast - 1};
  } else if (!pending_.empty()) {
    iov[n++] = {pending_.data(), pending_.size()};
  }
  if (n == 0) return Status();
  Status st = s_.send_all(iov, n);
  sent_ += pending_.size();
  pending_.clear();
  if (!st.ok()) {
    failed_ = st.error();
    must_close_ = true;
  }
  return st;
}

void Cycle::fail_internal() {
  if (committed_) {
    must_close_ = true;
    return;
  }
  pending_.clear();
  bytes_ = 0;
  declared_.reset();
  headers_.clear();
  wrote_header_ = false;
  write_text(*this, 500, "Internal Server Error");
}

void Cycle::finish() {
  if (failed_.has_value()) {
    must_close_ = true;
    return;
  }
  if (!wrote_header_) write_header(200);
  (void)send_pending(true);
  if (declared_.has_value() && !head_ && !no_body_ && sent_ < *declared_) {
    // The handler promised more than it wrote; the client cannot tell the
    // answer is short except by the connection ending.
    must_close_ = true;
  }
}

}  // namespace

// ---- Server::State ----

Status Server::State::listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (listened) return Status();
  if (draining.load()) return errorf("http: server closed");
  const std::string& addr = opt.address;
  auto fail = [&](std::string_view what, int e) { return errorf("listen tcp %s: %s%s", addr, what, errno_text(e)); };
  std::string host;
  std::string port;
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
  if (pick == nullptr) pick = res;
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int e = errno;
    ::freeaddrinfo(res);
    return fail("socket: ", e);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("", e);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  local = format_addr(reinterpret_cast<sockaddr*>(&ss));
  listen_fd = fd;
  accept_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  watcher_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (accept_wake < 0 || epoll_fd < 0 || watcher_wake < 0) return fail("", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watcher_wake, &ev);
  // The watcher needs no reference: shutdown() joins it, and ~Server makes
  // sure shutdown() runs.
  watcher = std::thread([this] { watch(); });
  listened = true;
  return Status();
}

// Notices clients that close their end while their request runs, so the
// handler's context ends (a long query for a browser that went away).
void Server::State::watch() {
  epoll_event evs[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == 0) return;
      std::shared_ptr<Conn> c;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = conns.find(id);
        if (it != conns.end()) c = it->second;
      }
      if (c == nullptr) continue;
      std::lock_guard<std::mutex> lock(c->mu);
      c->peer_closed = true;
      c->cancel();
    }
  }
}

void Server::State::stop_watcher() {
  if (!watcher.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(watcher_wake, &one, sizeof one);
  if (watcher.get_id() == std::this_thread::get_id()) {
    watcher.detach();
  } else {
    watcher.join();
  }
}

void Server::State::run_connection(const std::shared_ptr<Conn>& c) {
  {
    Session s(*this, *c);
    s.run();
  }
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c->id);
  }
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->fd_closed = true;
    ::close(c->fd);
  }
  cv.notify_all();
}

Status Server::State::serve() {
  PLM_TRY(listen());
  {
    std::lock_guard<std::mutex> lock(mu);
    if (serving) return errorf("http: server already serving");
    serving = true;
  }
  MonoTime last_log{};
  Duration backoff = Duration::zero();
  for (;;) {
    if (draining.load()) break;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return draining.load() || conns.size() < std::max<size_t>(opt.max_connections, 1); });
      if (draining.load()) break;
    }
    pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {accept_wake, POLLIN, 0}};
    const int timeout = backoff > Duration::zero() ? poll_timeout_ms(backoff) : -1;
    const int r = ::poll(pfds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      close_listener();
      return errorf("http: poll: %s", errno_text(e));
    }
    if (draining.load()) break;
    if (r <= 0 || !(pfds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end.
        backoff =
            backoff == Duration::zero() ? base::milliseconds(5) : std::min<Duration>(backoff * 2, base::seconds(1));
        if (Clock::now() - last_log > base::seconds(10)) {
          last_log = Clock::now();
          log::printf("[http] accept: %s; retrying in %v", errno_text(e), backoff);
        }
        continue;
      }
      close_listener();
      return errorf("http: accept: %s", errno_text(e));
    }
    backoff = Duration::zero();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->accepted = Clock::now();
    c->remote_addr = format_addr(reinterpret_cast<sockaddr*>(&ss));
    c->remote_ip = ip_of(c->remote_addr);
    std::tie(c->ctx, c->cancel) = Context::background().with_cancel();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (draining.load()) {
        ::close(fd);
        break;
      }
      c->id = next_id++;
      conns.emplace(c->id, c);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    try {
      std::thread([self = shared_from_this(), c] { self->run_connection(c); }).detach();
    } catch (const std::exception& e) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      {
        std::lock_guard<std::mutex> lock(mu);
        conns.erase(c->id);
      }
      ::close(fd);
      if (Clock::now() - last_log > base::seconds(10)) {
        last_log = Clock::now();
        log::printf("[http] cannot start a connection thread: %s", e.what());
      }
    }
  }
  close_listener();
  return Status();
}

void Server::State::close_listener() {
  std::lock_guard<std::mutex> lock(mu);
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  serving = false;
}

void Server::State::shutdown(Duration grace) {
  const MonoTime deadline = Clock::now() + std::max(grace, Duration::zero());
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!draining.exchange(true) && accept_wake >= 0) {
      const uint64_t one = 1;
      (void)!::write(accept_wake, &one, sizeof one);
    }
    // Without a serve() loop to close it, the listener goes now.
    if (!serving && listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }
  cv.notify_all();
  auto for_each_conn = [&](auto fn) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, c] : conns) {
      std::lock_guard<std::mutex> cl(c->mu);
      fn(*c);
    }
  };
  for_each_conn([](Conn& c) {
    if (c.idle) {
      c.closed_idle = true;
      c.shut_socket();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, [&] { return conns.empty(); });
  }
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    empty = conns.empty();
  }
  if (!empty) {
    for_each_conn([](Conn& c) {
      c.cut = true;
      c.cancel();
      c.shut_socket();
    });
    // Handlers that honour their context end at once; one that does not
    // keeps its thread (and this state) alive, but no longer its socket.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return conns.empty(); });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shut_done) return;
    shut_done = true;
  }
  stop_watcher();
}

// ---- Server ----

Server::Server(ServerOptions options, Handler handler) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  state_->handler = std::move(handler);
}

Server::~Server() {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    running = state_->listened && !state_->shut_done;
  }
  if (running) state_->shutdown(Duration::zero());
}

Status Server::listen() { return state_->listen(); }

std::string Server::local_address() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->local;
}

Status Server::serve() {
  std::shared_ptr<State> keep = state_;
  return keep->serve();
}

void Server::shutdown(Duration grace) { state_->shutdown(grace); }

}  // namespace pellomar::platform::http
