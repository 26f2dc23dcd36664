#include "internal/platform/http/server.hpp"

#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/exchange.hpp"
#include "internal/platform/http/listener.hpp"
#include "internal/platform/http/wire.hpp"

namespace pellomar::platform::http {

using base::MonoTime;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(int e) {
  char buf[128];
  return std::string(strerror_r(e, buf, sizeof buf));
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
  detail::Listener listener;
  int epoll_fd = -1;  // watcher of peers that close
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
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (watcher_wake >= 0) ::close(watcher_wake);
  }

  Status listen();
  Status serve();
  void shutdown(Duration grace);
  void watch();
  void run_connection(const std::shared_ptr<Conn>& c);
  void serve_connection(Conn& c);
  void stop_watcher();
  void close_listener();
};

// A connection's life on its own thread: it waits for each request (the
// first within the header timeout of the accept, later ones within the
// idle timeout of the previous answer) and serves it.
void Server::State::serve_connection(Conn& c) {
  detail::Wire wire(c.fd, opt.max_header_bytes);
  const detail::ExchangeEnv env{opt, handler, c.ctx, c.remote_addr, c.remote_ip, draining};
  bool first = true;
  for (;;) {
    MonoTime t0;
    if (wire.avail() == 0) {
      {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.closed_idle || c.cut || draining.load()) return;
        c.idle = true;
      }
      const MonoTime deadline =
          first ? c.accepted + std::min(opt.read_header_timeout, opt.read_timeout) : Clock::now() + opt.idle_timeout;
      auto got = wire.recv_some(deadline, false, !first);
      if (!got.ok() || *got == 0) return;
      t0 = first ? c.accepted : Clock::now();
    } else {
      t0 = Clock::now();
    }
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (c.closed_idle || c.cut) return;
      c.idle = false;
    }
    first = false;
    if (!detail::serve_exchange(wire, env, t0)) return;
  }
}

Status Server::State::listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (listened) return Status();
  if (draining.load()) return errorf("http: server closed");
  PLM_TRY(listener.open(opt.address));
  local = listener.local_address();
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  watcher_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd < 0 || watcher_wake < 0) {
    const int e = errno;
    listener.close();
    return errorf("listen tcp %s: %s", opt.address, errno_text(e));
  }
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
  serve_connection(*c);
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
  for (;;) {
    if (draining.load()) break;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return draining.load() || conns.size() < std::max<size_t>(opt.max_connections, 1); });
      if (draining.load()) break;
    }
    auto accepted = listener.accept();
    if (!accepted.ok()) {
      close_listener();
      return std::move(accepted).error();
    }
    if (!accepted->has_value()) break;  // woken by shutdown()
    detail::Accepted& a = **accepted;
    const int fd = a.fd;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->accepted = Clock::now();
    c->remote_addr = std::move(a.remote_addr);
    c->remote_ip = std::move(a.remote_ip);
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
  listener.close();
  serving = false;
}

void Server::State::shutdown(Duration grace) {
  const MonoTime deadline = Clock::now() + std::max(grace, Duration::zero());
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!draining.exchange(true)) listener.wake();
    // Without a serve() loop to close it, the listener goes now.
    if (!serving) listener.close();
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