#include "internal/platform/http/exchange.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/request_target.hpp"

namespace pellomar::platform::http::detail {

namespace beast = boost::beast;
using base::MonoTime;
using Clock = std::chrono::steady_clock;

namespace {

// Answer bytes a connection gathers before sending them. An answer that
// fits is sent in one write with a Content-Length; a write that would fill
// the buffer goes out at once together with what it holds, uncopied.
constexpr size_t kFlushThreshold = 32 * 1024;
// Unread body a connection drains after its handler to stay reusable.
constexpr uint64_t kMaxDrain = 256 * 1024;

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

// One request and its answer on a connection: the body source of the
// Request and the ResponseWriter of the handler.
class Cycle final : public detail::Exchange, public ResponseWriter {
 public:
  Cycle(Wire& w, const ExchangeEnv& env, Parser& p, bool head, int major, int minor, bool keep_alive,
        bool expect_continue)
      : w_(w),
        env_(env),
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
  void abort() override {
    pending_.clear();
    if (!failed_.has_value()) failed_ = Error(ErrAborted);
    must_close_ = true;
  }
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
  // Whether the request body the handler left unread is more than the
  // connection drains to stay usable. A chunked body counts as more: how
  // much of it is left shows only while reading it, after the answer went
  // out, and the answer must already say that the connection ends.
  bool unread_body_too_large() const {
    if (p_.is_done()) return false;
    const auto cl = p_.content_length();
    return !cl.has_value() || *cl - std::min(*cl, body_read_) > kMaxDrain;
  }

 private:
  // Sends the header if it has not gone out, the gathered bytes and
  // `more` behind them, and with `final` the end of a chunked answer.
  Status send_pending(bool final, std::string_view more = {});
  std::string build_header(bool final);

  Wire& w_;
  const ExchangeEnv& env_;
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

// Answers a request that never reached a handler; the connection ends.
void reply_raw(Wire& w, const ServerOptions& opt, int status, std::string_view text,
               std::string_view extra_headers = {}, bool wait = true) {
  w.write_deadline = wait ? Clock::now() + opt.write_timeout : MonoTime{};
  w.lifted = false;
  std::string msg = strf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n%s"
      "Content-Length: %d\r\n\r\n%s",
      status, status_text(status), extra_headers, text.size(), text);
  iovec iov{msg.data(), msg.size()};
  (void)w.send_all(&iov, 1);
}

Result<size_t> Cycle::read_body(char* buf, size_t n) {
  if (p_.is_done() || n == 0) return size_t{0};
  if (body_failed_) return errorf("http: request body unreadable");
  if (continue_pending_ && !continue_sent_ && !committed_) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
    continue_sent_ = true;
    if (Status st = w_.send_all(&iov, 1); !st.ok()) {
      body_failed_ = true;
      return st.error();
    }
  }
  for (;;) {
    bool need_more = w_.avail() == 0;
    if (!need_more) {
      p_.out = buf;
      p_.out_cap = n;
      p_.out_len = 0;
      beast::error_code ec;
      const size_t used = p_.put(boost::asio::const_buffer(w_.data(), w_.avail()), ec);
      w_.consume(used);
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
      w_.reserve(kBodyReadSize);
      auto k = w_.recv_some(w_.read_deadline, w_.lifted);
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
  w_.lifted = true;
  w_.inactivity = inactivity > Duration::zero() ? inactivity : base::seconds(60);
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
  if (pending_.size() + data.size() >= kFlushThreshold) return send_pending(false, data);
  pending_.append(data);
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
  if (!keep_alive_ || env_.draining.load() || continue_unsent() || unread_body_too_large() ||
      iequals(headers_.get("Connection"), "close")) {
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

Status Cycle::send_pending(bool final, std::string_view more) {
  std::string header;
  if (!committed_) {
    header = build_header(final);
    committed_ = true;
  }
  char chunk_head[24];
  static constexpr char kCrlf[] = "\r\n";
  static constexpr char kLast[] = "0\r\n\r\n";
  const size_t body = pending_.size() + more.size();
  iovec iov[6];
  int n = 0;
  auto add = [&](const char* p, size_t len) {
    if (len > 0) iov[n++] = {const_cast<char*>(p), len};
  };
  add(header.data(), header.size());
  if (chunked_ && body > 0) {
    const int len = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", body);
    add(chunk_head, static_cast<size_t>(len));
  }
  add(pending_.data(), pending_.size());
  add(more.data(), more.size());
  if (chunked_ && body > 0) add(kCrlf, 2);
  if (chunked_ && final) add(kLast, sizeof kLast - 1);
  if (n == 0) return Status();
  Status st = w_.send_all(iov, n);
  sent_ += body;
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

void linger_close(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const MonoTime deadline = Clock::now() + kLingerTime;
  char scratch[64 * 1024];
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

void refuse_header_memory(Wire& w, const ServerOptions& opt, bool wait) {
  // The header is given up: its memory goes back before the client hears
  // of it, so that a client that retries at once finds it free.
  w.consume(w.avail());
  w.release_all();
  reply_raw(w, opt, 503, "503 Service Unavailable", "Retry-After: 1\r\n", wait);
}

ExchangeEnd serve_exchange(Wire& w, const ExchangeEnv& env, MonoTime t0, MonoTime park_at) {
  const ServerOptions& opt = env.options;
  auto reply = [&](int status, std::string_view text) { reply_raw(w, opt, status, text); };
  w.read_deadline = t0 + opt.read_timeout;
  w.lifted = false;
  const MonoTime header_deadline = t0 + std::min(opt.read_header_timeout, opt.read_timeout);

  Parser p;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  p.eager(false);
  // The header's bytes stay in the wire until the header is complete: a
  // header left unfinished when its connection parks is read again from
  // its start by a fresh parser when the rest has come.
  size_t taken = 0;
  while (!p.is_header_done()) {
    beast::error_code ec;
    taken += p.put(boost::asio::const_buffer(w.data() + taken, w.avail() - taken), ec);
    if (!ec) continue;
    if (ec == beast::http::error::need_more) {
      if (w.avail() >= opt.max_header_bytes) {
        reply(431, "431 Request Header Fields Too Large");
        return ExchangeEnd::close;
      }
      const bool may_park = park_at < header_deadline;
      auto got = w.recv_some(may_park ? park_at : header_deadline, false);
      if (!got.ok()) {
        if (may_park && is(got.error(), ErrTimeout)) return ExchangeEnd::park;
        if (is(got.error(), ErrHeaderTooLarge)) reply(431, "431 Request Header Fields Too Large");
        if (is(got.error(), ErrHeaderMemory)) refuse_header_memory(w, opt, true);
        return ExchangeEnd::close;
      }
      if (*got == 0) return ExchangeEnd::close;
      continue;
    }
    if (ec == beast::http::error::header_limit) {
      reply(431, "431 Request Header Fields Too Large");
    } else {
      reply(400, "400 Bad Request");
    }
    return ExchangeEnd::close;
  }
  w.consume(taken);

  RequestParts parts;
  parts.method = p.method;
  parts.target = p.target;
  parts.proto_major = p.version / 10;
  parts.proto_minor = p.version % 10;
  parts.headers = std::move(p.headers);
  parts.remote_addr = env.remote_addr;
  parts.remote_ip = env.remote_ip;

  const auto hosts = parts.headers.values("Host");
  if (hosts.size() > 1 || (p.version >= 11 && hosts.empty())) {
    reply(400, "400 Bad Request: missing required Host header");
    return ExchangeEnd::close;
  }
  parts.host = hosts.empty() ? std::string() : std::string(hosts.front());
  auto target = parse_request_target(parts.method, parts.target);
  if (!target.ok()) {
    reply(400, "400 Bad Request");
    return ExchangeEnd::close;
  }
  const bool asterisk = target->asterisk;
  if (target->host.has_value()) parts.host = std::move(*target->host);
  parts.raw_path = std::move(target->raw_path);
  parts.path = std::move(target->path);
  parts.raw_query = std::move(target->raw_query);

  // Only plain chunked framing is accepted: a body whose length the server
  // reads differently from a proxy in front of it is how requests are
  // smuggled past that proxy.
  if (auto te = parts.headers.values("Transfer-Encoding"); !te.empty()) {
    std::string_view v = te.front();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (te.size() != 1 || !iequals(v, "chunked")) {
      reply(501, "Unsupported transfer encoding");
      return ExchangeEnd::close;
    }
  }
  if (auto cl = p.content_length(); cl.has_value()) parts.content_length = *cl;
  parts.has_body = !p.is_done();

  bool expect_continue = false;
  if (auto expect = parts.headers.get("Expect"); !expect.empty()) {
    if (iequals(expect, "100-continue") && p.version >= 11) {
      expect_continue = parts.has_body;
    } else {
      reply(417, "417 Expectation Failed");
      return ExchangeEnd::close;
    }
  }

  w.write_deadline = Clock::now() + opt.write_timeout;
  auto [ctx, cancel] = env.connection.with_cancel();
  parts.context = ctx;
  parts.deadline = w.write_deadline;

  const bool is_head = parts.method == "HEAD";
  Cycle cy(w, env, p, is_head, parts.proto_major, parts.proto_minor, p.keep_alive(), expect_continue);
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
        env.handler(cy, req);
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

  // The answer said Connection: close for an unread body too large to
  // drain, or for a client still waiting for 100 Continue.
  if (cy.body_failed()) return ExchangeEnd::close;
  if (cy.must_close()) return p.is_done() ? ExchangeEnd::close : ExchangeEnd::close_unread;
  if (!p.is_done()) {
    // A small unread body is drained so the connection stays usable.
    char scratch[16 * 1024];
    uint64_t drained = 0;
    bool failed = false;
    while (!p.is_done() && drained <= kMaxDrain) {
      auto k = cy.read_body(scratch, sizeof scratch);
      if (!k.ok() || *k == 0) {
        failed = true;
        break;
      }
      drained += *k;
    }
    if (!p.is_done()) return failed ? ExchangeEnd::close : ExchangeEnd::close_unread;
  }
  return p.keep_alive() && !env.draining.load() ? ExchangeEnd::keep : ExchangeEnd::close;
}

}  // namespace pellomar::platform::http::detail
