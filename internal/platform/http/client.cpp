#include "internal/platform/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::http {

namespace {

// Kept of a non-2xx body when the 2xx body would have been streamed.
constexpr size_t kErrorBodyCap = 64 * 1024;
// The receive buffer of a body streamed into a sink: libcurl's default of
// 16 KiB costs a poll, a receive and a call of the sink for every 16 KiB,
// which at loopback speed is most of a download's time.
constexpr long kStreamReceiveBuffer = 512 * 1024;
// Idle transfer handles (each with its connection cache) kept for reuse.
constexpr size_t kMaxIdle = 16;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL's host and port as written, without user information.
std::string_view authority_of(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

std::string host_of(std::string_view url) {
  std::string_view rest = authority_of(url);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.rfind(':')));
}

std::string sockaddr_ip(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// One transfer handle with the multi handle that drives it; the multi
// handle owns the connection cache, so connections survive between calls.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The sockets of this handle's connections that are open, for the stall
  // watch to read their send queues; opened and closed by the callbacks
  // below, on the thread that drives the handle.
  std::vector<curl_socket_t> sockets;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}

  static int on_close_socket(void* user, curl_socket_t sock) {
    auto* h = static_cast<Handle*>(user);
    h->sockets.erase(std::remove(h->sockets.begin(), h->sockets.end(), sock), h->sockets.end());
    return ::close(sock);
  }
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// State of one call, shared with curl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  const ClientOptions* opt = nullptr;
  const ClientRequest* req = nullptr;
  Handle* handle = nullptr;
  std::string host;
  ClientResponse resp;
  size_t max_body = 0;
  io::Writer* sink = nullptr;
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool in_header_block = false;

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after 100 Continue or a redirect): start over.
      t->resp.headers.clear();
      const size_t sp = line.find(' ');
      t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      t->resp.proto = std::string(line.substr(0, sp));
      return size * n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->resp.headers.add_raw(line.substr(0, colon), value);
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->resp.body_bytes += len;
    const bool success = t->resp.status >= 200 && t->resp.status < 300;
    if (t->sink != nullptr && success) {
      Status st = t->sink->write(std::string_view(data, len));
      if (!st.ok()) {
        t->failure = errorf("write response body: %w", st.error());
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    if (t->sink != nullptr) {
      // An error answer: keep its start for the caller, drop the rest.
      const size_t room = kErrorBodyCap - std::min(kErrorBodyCap, t->resp.body.size());
      t->resp.body.append(data, std::min(room, len));
      return len;
    }
    if (t->resp.body.size() + len > t->max_body) {
      t->failure = errorf("%w (more than %d bytes)", Error(ErrResponseTooLarge), t->max_body);
      return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(data, len);
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto k = t->req->body_reader->read(buf, size * n);
    if (!k.ok()) {
      t->failure = errorf("read request body: %w", k.error());
      return CURL_READFUNC_ABORT;
    }
    return *k;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx->done() ? 1 : 0;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t->opt->guard) {
      const std::string ip = sockaddr_ip(&addr->addr);
      OutboundCall call{t->req->method, t->req->url, t->host, ip, authority_of(t->req->url), t->ctx};
      Status st = t->opt->guard(call);
      if (!st.ok()) {
        t->failure = st.error();
        return CURL_SOCKET_BAD;
      }
    }
    const curl_socket_t sock = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (sock != CURL_SOCKET_BAD) t->handle->sockets.push_back(sock);
    return sock;
  }
};

// Tells when a transfer last moved a byte either way. libcurl's own
// low-speed limit is an average over seconds of body bytes and would cut a
// transfer that is slow but alive; this looks at every byte counted on the
// handle, headers of both directions included, and at the bytes the
// kernel still holds for the peer: an upload hands its last megabytes to
// the socket at once and then waits while a slow link drains them, which
// is movement too. Only a transfer wholly silent for the limit counts as
// stalled. It is read between two turns of the transfer, never inside a
// callback: a body reader waiting for its source or a sink waiting for its
// consumer is slowness of this side, and the bytes it then moves count
// before the next look.
class StallWatch {
 public:
  StallWatch(const Handle& h, Duration limit) : h_(h), limit_(limit), last_move_(std::chrono::steady_clock::now()) {}

  bool armed() const { return limit_ > Duration::zero(); }

  // How much longer the transfer may stay silent; zero or below: stalled.
  Duration quiet_left() {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t moved = bytes_moved();
    const int64_t queued = bytes_queued();
    if (moved != moved_ || queued != queued_) {
      moved_ = moved;
      queued_ = queued;
      last_move_ = now;
    }
    return limit_ - std::chrono::duration_cast<Duration>(now - last_move_);
  }

 private:
  uint64_t bytes_moved() const {
    uint64_t total = 0;
    curl_off_t off = 0;
    for (CURLINFO info : {CURLINFO_SIZE_UPLOAD_T, CURLINFO_SIZE_DOWNLOAD_T}) {
      if (curl_easy_getinfo(h_.easy, info, &off) == CURLE_OK && off > 0) total += static_cast<uint64_t>(off);
    }
    long n = 0;
    for (CURLINFO info : {CURLINFO_HEADER_SIZE, CURLINFO_REQUEST_SIZE}) {
      if (curl_easy_getinfo(h_.easy, info, &n) == CURLE_OK && n > 0) total += static_cast<uint64_t>(n);
    }
    return total;
  }

  // Bytes in the send queue of the transfer's connection (not sent, or
  // sent and not yet acknowledged); -1 while it is not known.
  int64_t bytes_queued() const {
    long port = 0;
    if (curl_easy_getinfo(h_.easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) return -1;
    for (curl_socket_t sock : h_.sockets) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
      const int local = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
      int queued = 0;
      if (local == port && ::ioctl(sock, TIOCOUTQ, &queued) == 0) return queued;
    }
    return -1;
  }

  const Handle& h_;
  Duration limit_;
  std::chrono::steady_clock::time_point last_move_;
  uint64_t moved_ = 0;
  int64_t queued_ = -1;
};

}  // namespace

std::string redact_url(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return std::string(u);
  const size_t auth_begin = scheme + 3;
  const size_t auth_end = std::min(u.find('/', auth_begin), u.size());
  std::string_view auth = u.substr(auth_begin, auth_end - auth_begin);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string_view user = auth.substr(0, at);
  std::string out(u.substr(0, auth_begin));
  const size_t colon = user.find(':');
  out += colon == std::string_view::npos ? std::string(user) : std::string(user.substr(0, colon)) + ":xxxxx";
  out += u.substr(auth_begin + at);
  return out;
}

struct Client::Impl {
  ClientOptions opt;
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Handle>> idle;
  curl_slist* resolve = nullptr;  // opt.resolve, read by every transfer

  explicit Impl(ClientOptions o) : opt(std::move(o)) {
    global_init();
    for (const std::string& r : opt.resolve) resolve = curl_slist_append(resolve, r.c_str());
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    idle.clear();
    curl_share_cleanup(share);
    curl_slist_free_all(resolve);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_mu[data].unlock(); }

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }
  void give_back(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }

  Result<ClientResponse> perform(const Context& ctx, const ClientRequest& req, size_t max_body, io::Writer* sink);
};

Result<ClientResponse> Client::Impl::perform(const Context& ctx, const ClientRequest& req, size_t max_body,
                                             io::Writer* sink) {
  const std::string shown = redact_url(req.url);
  auto fail = [&](const Error& cause) { return errorf("http client: %s %s: %w", req.method, shown, cause); };
  auto fail_transport = [&](const Error& cause) {
    Error e = fail(cause);
    return Error::wrap(e.message(), e, ErrTransport);
  };
  if (Status st = ctx.err(); !st.ok()) return fail_transport(st.error());

  Transfer t;
  t.ctx = &ctx;
  t.opt = &opt;
  t.req = &req;
  t.host = host_of(req.url);
  t.max_body = max_body;
  t.sink = sink;
  if (opt.guard) {
    OutboundCall call{req.method, req.url, t.host, "", authority_of(req.url), &ctx};
    if (Status st = opt.guard(call); !st.ok()) return fail(st.error());
  }

  std::unique_ptr<Handle> h = take();
  t.handle = h.get();
  if (h->easy == nullptr || h->multi == nullptr) return fail(Error("cannot create a transfer handle"));
  CURL* e = h->easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file.c_str());
  } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, env);
  }
  if (!opt.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  const auto ms = [](Duration d) {
    return static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  };
  if (opt.connect_timeout > Duration::zero()) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(opt.connect_timeout));
  Duration limit = opt.timeout;
  if (ctx.has_deadline()) {
    const Duration left = ctx.remaining();
    if (limit == Duration::zero() || left < limit) limit = left;
    if (limit <= Duration::zero()) {
      give_back(std::move(h));
      return fail_transport(Error(base::ErrDeadlineExceeded));
    }
  }
  if (limit > Duration::zero()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(limit));

  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers.fields()) {
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);

  const bool has_body = req.body_reader != nullptr || !req.body.empty();
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body_reader != nullptr) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     req.body_chunked ? curl_off_t{-1} : static_cast<curl_off_t>(req.body_length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (has_body || req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (sink != nullptr) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Handle::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, h.get());

  CURLcode code = CURLE_OK;
  bool canceled = false;
  bool stalled = false;
  curl_multi_add_handle(h->multi, e);
  {
    CURLM* multi = h->multi;
    // A cancel wakes the poll below at once instead of at its next tick.
    auto reg = ctx.on_cancel([multi] { curl_multi_wakeup(multi); });
    StallWatch watch(*h, opt.stall_timeout);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
        }
        break;
      }
      if (ctx.done()) {
        canceled = true;
        break;
      }
      int64_t wait_ms = 1000;
      if (ctx.has_deadline()) {
        wait_ms = std::min<int64_t>(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(ctx.remaining()).count());
      }
      if (watch.armed()) {
        const Duration quiet_left = watch.quiet_left();
        if (quiet_left <= Duration::zero()) {
          stalled = true;
          break;
        }
        wait_ms = std::min<int64_t>(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(quiet_left).count());
      }
      curl_multi_poll(h->multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait_ms, 1, 1000)), nullptr);
    }
  }
  curl_multi_remove_handle(h->multi, e);
  curl_slist_free_all(hdrs);
  // The handle must not point at this call's buffers once it is idle.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  if (canceled || stalled || code != CURLE_OK) {
    // A broken transfer may leave a connection in an unknown state; a fresh
    // handle costs one handshake, a poisoned one costs a confusing error.
    h.reset();
  } else {
    give_back(std::move(h));
  }

  if (canceled) return fail_transport(ctx.err().error());
  if (stalled) {
    return fail_transport(Error::wrap(
        strf("%s: no byte sent or received for %s", ErrStalled.text, base::duration_string(opt.stall_timeout)),
        Error(ErrTimeout), ErrStalled));
  }
  if (code != CURLE_OK) {
    // A callback's own reason: the guard, the body cap, the caller's reader
    // or sink.
    if (t.failure.has_value()) return fail(*t.failure);
    if (ctx.done()) return fail_transport(ctx.err().error());
    if (code == CURLE_OPERATION_TIMEDOUT && ctx.has_deadline() && ctx.remaining() <= base::milliseconds(5)) {
      return fail_transport(Error(base::ErrDeadlineExceeded));
    }
    const std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) return fail_transport(errorf("%w: %s", Error(ErrTimeout), text));
    return fail_transport(Error(text));
  }
  return std::move(t.resp);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Result<ClientResponse> Client::send(const Context& ctx, const ClientRequest& req, size_t max_body) {
  return impl_->perform(ctx, req, max_body, nullptr);
}

Result<ClientResponse> Client::send_to(const Context& ctx, const ClientRequest& req, io::Writer& sink) {
  return impl_->perform(ctx, req, SIZE_MAX, &sink);
}

}  // namespace pellomar::platform::http
