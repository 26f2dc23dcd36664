#include "internal/platform/http/server.hpp"

#include <sched.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/exchange.hpp"
#include "internal/platform/http/listener.hpp"
#include "internal/platform/http/wire.hpp"

namespace pellomar::platform::http {

using base::MonoTime;
using Clock = std::chrono::steady_clock;

// A connection as the server tracks it. The fields up to `mu` are fixed
// at the accept; the parking fields are guarded by the State's mutex and
// change only while no worker runs the connection.
struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::string remote_addr;
  std::string remote_ip;
  MonoTime accepted;
  bool exempt = false;  // from the per-address bound

  std::mutex mu;             // guards the fields below
  bool idle = true;          // waiting for the first byte of a request
  bool closed_idle = false;  // shut by shutdown() while idle
  bool cut = false;          // cut off by shutdown() after the grace
  bool peer_closed = false;  // the client closed its end
  bool fd_closed = false;

  // Written by the worker that runs the connection, read under the State's
  // mutex once it is parked.
  bool served = false;    // answered a request: kept alive, not fresh
  MonoTime idle_since;    // the accept, or the end of the last answer
  bool partial = false;   // part of a header arrived, the rest has not
  MonoTime header_since;  // the accept, or the first byte of the request
  bool parked = false;    // in the poller, without a worker
  // The connection's bytes between its workers: an unfinished header
  // stays here while the connection is parked.
  std::unique_ptr<detail::Wire> wire;

  // Between the accepting thread and the poller (see State::arrivals):
  // the next in its list, and itself, so that the list keeps it.
  Conn* handoff_next = nullptr;
  std::shared_ptr<Conn> handoff_self;
  bool run_at_admission = false;  // a header may be complete already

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
  // Whether the client owes a header: it has sent none since the accept,
  // or only part of one. Such a connection counts against the header
  // timeout, not the idle one.
  bool owes_header() const { return partial || !served; }
  // The end of the wait for its next request (or the rest of its header).
  MonoTime idle_deadline(const ServerOptions& o) const {
    return owes_header() ? header_since + std::min(o.read_header_timeout, o.read_timeout) : idle_since + o.idle_timeout;
  }
  // Its place among the parked: the older, the sooner it runs out.
  std::pair<MonoTime, uint64_t> park_key() const { return {owes_header() ? header_since : idle_since, id}; }
};

// A list that threads push connections onto and another takes whole,
// without a lock: the accepting thread runs at the lowest priority, and a
// lock it held while it waited for a CPU would stall the threads that
// wait for the lock too.
class Handoff {
 public:
  // True when the list was empty.
  bool push(std::shared_ptr<Conn> c) {
    Conn* raw = c.get();
    raw->handoff_self = std::move(c);
    // Once it is in the list, `raw` is the taker's: only `old` is read
    // after.
    Conn* old = head_.load(std::memory_order_relaxed);
    do {
      raw->handoff_next = old;
    } while (!head_.compare_exchange_weak(old, raw, std::memory_order_release, std::memory_order_relaxed));
    return old == nullptr;
  }
  // Every connection pushed so far, in the order pushed.
  template <typename Fn>
  void take_all(Fn fn) {
    Conn* list = head_.exchange(nullptr, std::memory_order_acquire);
    Conn* fifo = nullptr;
    while (list != nullptr) {
      Conn* next = list->handoff_next;
      list->handoff_next = fifo;
      fifo = list;
      list = next;
    }
    while (fifo != nullptr) {
      Conn* next = fifo->handoff_next;
      fifo->handoff_next = nullptr;
      fn(std::move(fifo->handoff_self));
      fifo = next;
    }
  }

 private:
  std::atomic<Conn*> head_{nullptr};
};

namespace {

// A kept-alive connection waits this long for its next request on its
// worker before it is parked: back-to-back requests (a page and its assets,
// a benchmark) never pay for the hand-over, and a connection that goes
// quiet gives its thread back soon.
constexpr Duration kParkAfter = base::milliseconds(10);
// A header whose first bytes came waits this long on its worker for the
// rest: the segments of a header written at once arrive together, and a
// client that dribbles it costs a worker no more than this per start.
constexpr Duration kHeaderParkAfter = base::milliseconds(1);
// A worker without a connection waits this long for the next one.
constexpr Duration kWorkerKeep = base::seconds(10);

// Parked connections by the time they became idle, oldest first.
using IdleOrder = std::set<std::pair<MonoTime, uint64_t>>;

// Whether the bytes from `from` on may end a request header: a line feed
// right after an empty line. The parser decides; this only spares it (and
// a worker) the bytes of a header that cannot be complete yet, so a false
// match costs one parse and never loses a request.
bool header_may_end(const char* p, size_t n, size_t from) {
  for (size_t j = from; j < n;) {
    const void* lf = std::memchr(p + j, '\n', n - j);
    if (lf == nullptr) return false;
    j = static_cast<size_t>(static_cast<const char*>(lf) - p);
    if ((j >= 1 && p[j - 1] == '\n') || (j >= 2 && p[j - 1] == '\r' && p[j - 2] == '\n')) return true;
    ++j;
  }
  return false;
}

// Makes closing `fd` reset the connection instead of ending it in turn,
// for a client that owes a header: no answer is owed, and at the cap,
// where closed slow senders come back at once, the exchange of closing and
// the socket left waiting out its time afterwards would cost more than the
// connection.
void reset_on_close(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// What the bytes a connection has sent so far call for.
enum class Intake {
  wait,    // part of a header at most: it waits parked, without a worker
  run,     // a header may be complete, or the connection must be answered or ended
  refuse,  // the header memory cannot hold it: answered and closed at once
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions opt;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;  // a slot became free, a connection parked or ended
  detail::Listener listener;
  int epoll_fd = -1;  // the poller's: parked connections and closing peers
  int poller_wake = -1;
  std::string local;
  bool listened = false;
  bool serving = false;
  bool shut_done = false;
  std::atomic<bool> draining{false};
  std::atomic<bool> poller_stop{false};
  std::thread poller;
  // The accepting thread, at the lowest priority: what it does (taking in
  // new connections and reading their first bytes) waits while the
  // threads of connected clients have work, so a flood of connections,
  // which can keep a core busy on its own, does not delay answers to
  // clients already served. It takes no lock that another thread waits
  // for: it hands new connections to the poller (`arrivals`), which
  // admits them. serve() hands it each round of accepting and waits for
  // its end.
  std::thread acceptor;
  Handoff arrivals;
  // Arrivals the poller could not admit yet (the cap is full and none is
  // parked), oldest first; the accepting thread pauses meanwhile.
  std::deque<std::shared_ptr<Conn>> awaiting_slot;
  std::atomic<bool> accept_paused{false};
  bool accept_wanted = false;  // serve() asked for a round
  bool accept_ended = false;   // that round ended, with accept_status
  bool acceptor_stop = false;
  Status accept_status;
  MonoTime poller_due = MonoTime::max();  // when the poller wakes next
  uint64_t next_id = 1;
  // Before the connections, whose buffers give back to it as they go.
  detail::HeaderBudget header_budget;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  // Parked connections that were served (kept alive) and those that owe a
  // header (never sent a byte, or sent only part of one); each list's
  // deadlines follow its order.
  IdleOrder parked_kept;
  IdleOrder parked_header;
  struct Peer {
    size_t conns = 0;
    IdleOrder parked;
    IdleOrder owing;  // the parked ones that owe a header
  };
  std::unordered_map<std::string, Peer> peers;
  MonoTime last_refusal_log{};
  MonoTime last_thread_log{};

  // The worker pool, under its own mutex: connections waiting for a worker
  // and the workers waiting for a connection.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::shared_ptr<Conn>> ready;
  size_t waiting_workers = 0;
  bool pool_stop = false;
  // Every worker thread, so that shutdown() returns only once they have
  // ended (a thread left running at exit still holds its thread-local
  // state, such as a library's random generator). A worker that leaves
  // work() moves its own thread object from `workers` to `ended`, where
  // the next dispatch or the shutdown joins it.
  std::list<std::thread> workers;
  std::vector<std::thread> ended;
  std::condition_variable workers_cv;  // a worker ended

  ~State() {
    // Only the threads of handlers that ignored a shutdown's cut are still
    // running (shutdown detached them); nothing else is joinable here.
    for (std::thread& t : workers) {
      if (t.joinable()) t.detach();
    }
    for (std::thread& t : ended) {
      if (t.joinable()) t.detach();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (poller_wake >= 0) ::close(poller_wake);
  }

  Status listen();
  Status serve();
  void shutdown(Duration grace);
  void accept_thread();
  Status accept_round();

  // Admission, by the poller. `admitted` registers `c` with the poller,
  // parked unless a header may be complete; `refused` and `wait` leave it
  // to the caller.
  enum class Admission { admitted, refused, wait };
  Admission admit_locked(const std::shared_ptr<Conn>& c);
  // Admits what the accepting thread handed over, in turn, and starts the
  // ones that may have a complete header.
  void admit_arrivals();
  // Reads what a connection that owes a header has sent, without waiting.
  Intake take_header(Conn& c);
  bool any_parked() const { return !parked_kept.empty() || !parked_header.empty(); }

  // Workers.
  void dispatch(const std::shared_ptr<Conn>& c);
  void work();
  // The end of a worker's thread function (the worker's own entry).
  void worker_ended(std::list<std::thread>::iterator self);
  // Waits for every worker to end and joins them. With `bounded`, for 2 s
  // at most: a handler that ignored the cut keeps its thread.
  void join_workers(bool bounded);
  void run_connection(const std::shared_ptr<Conn>& c);
  bool serve_connection(const std::shared_ptr<Conn>& c);  // true: parked
  void close_active(const std::shared_ptr<Conn>& c);

  // Parking, under mu.
  bool park(const std::shared_ptr<Conn>& c);
  void park_locked(Conn& c, int epoll_op);
  void unpark_locked(Conn& c);
  void close_parked_locked(uint64_t id);
  void forget_locked(Conn& c);

  void poll_loop();
  void wake_poller();
  void stop_poller();
  void stop_acceptor();
  void stop_pool();
  void close_listener();
};

// ---- listening and admission ----

Status Server::State::listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (listened) return Status();
  if (draining.load()) return errorf("http: server closed");
  PLM_TRY(listener.open(opt.address));
  local = listener.local_address();
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  poller_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd < 0 || poller_wake < 0) {
    const int e = errno;
    listener.close();
    return errorf("listen tcp %s: %s", opt.address, base::errno_text(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, poller_wake, &ev);
  // The poller needs no reference: shutdown() joins it, and ~Server makes
  // sure shutdown() runs.
  poller = std::thread([this] { poll_loop(); });
  acceptor = std::thread([this] { accept_thread(); });
  listened = true;
  return Status();
}

Status Server::State::serve() {
  PLM_TRY(listen());
  std::unique_lock<std::mutex> lock(mu);
  if (serving) return errorf("http: server already serving");
  if (acceptor_stop) {
    // Shut down already: nothing is accepted any more.
    listener.close();
    return Status();
  }
  serving = true;
  accept_wanted = true;
  accept_ended = false;
  cv.notify_all();
  cv.wait(lock, [&] { return accept_ended; });
  return std::move(accept_status);
}

void Server::State::accept_thread() {
  // Lowered for good: an unprivileged thread cannot raise it again, which
  // is why this thread is the server's own and not serve()'s caller.
  const sched_param none{};
  if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0) (void)::setpriority(PRIO_PROCESS, 0, 19);
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return accept_wanted || acceptor_stop; });
    if (!accept_wanted) return;
    accept_wanted = false;
    lock.unlock();
    Status st = accept_round();
    lock.lock();
    accept_status = std::move(st);
    accept_ended = true;
    cv.notify_all();
  }
}

Status Server::State::accept_round() {
  for (;;) {
    // At the cap with every connection busy, new ones wait in the listen
    // backlog.
    for (bool paused = accept_paused.load(); paused && !draining.load(); paused = accept_paused.load()) {
      accept_paused.wait(true);
    }
    if (draining.load()) break;
    auto accepted = listener.accept();
    if (!accepted.ok()) {
      close_listener();
      return std::move(accepted).error();
    }
    if (!accepted->has_value()) break;  // woken by shutdown()
    detail::Accepted& a = **accepted;
    auto c = std::make_shared<Conn>();
    c->fd = a.fd;
    c->accepted = c->idle_since = c->header_since = Clock::now();
    c->remote_addr = std::move(a.remote_addr);
    c->remote_ip = std::move(a.remote_ip);
    c->exempt = opt.conns_per_ip_exempt && opt.conns_per_ip_exempt(c->remote_ip);
    std::tie(c->ctx, c->cancel) = Context::background().with_cancel();
    // A client whose header is not all there yet waits parked from the
    // start: at the cap, where closed slow senders come back at once,
    // accepting must stay cheap, or new clients queue behind them.
    const Intake intake = take_header(*c);
    if (intake == Intake::refuse) {
      detail::refuse_header_memory(*c->wire, opt, false);
      ::close(c->fd);
      continue;
    }
    c->run_at_admission = intake == Intake::run;
    if (arrivals.push(std::move(c))) wake_poller();
  }
  close_listener();
  return Status();
}

void Server::State::admit_arrivals() {
  std::vector<std::shared_ptr<Conn>> run;
  {
    std::lock_guard<std::mutex> lock(mu);
    arrivals.take_all([&](std::shared_ptr<Conn> c) { awaiting_slot.push_back(std::move(c)); });
    while (!awaiting_slot.empty()) {
      std::shared_ptr<Conn>& c = awaiting_slot.front();
      const Admission a = admit_locked(c);
      if (a == Admission::wait) break;
      if (a == Admission::refused) {
        ::close(c->fd);
      } else if (c->run_at_admission) {
        run.push_back(std::move(c));
      }
      awaiting_slot.pop_front();
    }
    const bool pause = !awaiting_slot.empty();
    if (accept_paused.exchange(pause) && !pause) accept_paused.notify_all();
  }
  for (const auto& c : run) dispatch(c);
}

// Makes room for `c` and registers it, or refuses it: an address at its
// bound gives up its oldest idle connection or is refused (an exempt one,
// at its bound of parked slow senders, gives up the oldest); at the cap a
// parked connection goes: of those that owe a header (fresh ones and slow
// senders alike) the one whose header began first, else the kept-alive one
// idle longest. With the cap full and none parked, `c` waits.
Server::State::Admission Server::State::admit_locked(const std::shared_ptr<Conn>& c) {
  const size_t cap = std::max<size_t>(opt.max_connections, 1);
  for (;;) {
    if (draining.load()) return Admission::refused;
    if (c->exempt && opt.max_conns_per_ip > 0) {
      // Free of the bound on its connections, not of the one on its slow
      // senders: a proxy passes on whole headers, so an exempt address
      // with that many waiting for theirs is being used to hold slots.
      auto it = peers.find(c->remote_ip);
      if (it != peers.end() && it->second.owing.size() >= opt.max_conns_per_ip) {
        close_parked_locked(it->second.owing.begin()->second);
        continue;
      }
    } else if (opt.max_conns_per_ip > 0) {
      auto it = peers.find(c->remote_ip);
      if (it != peers.end() && it->second.conns >= opt.max_conns_per_ip) {
        if (!it->second.parked.empty()) {
          close_parked_locked(it->second.parked.begin()->second);
          continue;
        }
        if (Clock::now() - last_refusal_log > base::seconds(10)) {
          last_refusal_log = Clock::now();
          log::printf("[http] %s holds %d connections, all busy; refusing more", c->remote_ip, it->second.conns);
        }
        return Admission::refused;
      }
    }
    if (conns.size() < cap) break;
    if (!any_parked()) return Admission::wait;
    close_parked_locked((parked_header.empty() ? parked_kept : parked_header).begin()->second);
  }
  c->id = next_id++;
  conns.emplace(c->id, c);
  ++peers[c->remote_ip].conns;
  if (!c->run_at_admission) {
    park_locked(*c, EPOLL_CTL_ADD);
    return Admission::admitted;
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = c->id;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
  return Admission::admitted;
}

// Called for a connection no worker runs (before its admission, or parked,
// under mu). Reads until the socket has no more, so that the poller's
// edge-triggered wake-up comes again with the next bytes (at the accept,
// registering the socket reports bytes that came since). The header's
// deadline and the connection's place among the parked stay as they are.
Intake Server::State::take_header(Conn& c) {
  if (!c.wire)
    c.wire = std::make_unique<detail::Wire>(c.fd, opt.initial_header_buffer, opt.max_header_bytes, &header_budget);
  detail::Wire& wire = *c.wire;
  Intake next = Intake::wait;
  for (;;) {
    const size_t before = wire.avail();
    if (before >= opt.max_header_bytes) {
      next = Intake::run;  // the worker answers 431
      break;
    }
    auto got = wire.recv_some(MonoTime{}, false);
    if (!got.ok()) {
      // Nothing more came; otherwise too large or a failed read, which
      // the worker answers or ends as it would its own. Without header
      // memory the answer needs no worker: at the cap, where refused
      // senders of large headers come back at once, a worker each would
      // pile up threads.
      if (is(got.error(), detail::ErrHeaderMemory)) {
        next = Intake::refuse;
      } else if (!is(got.error(), ErrTimeout)) {
        next = Intake::run;
      }
      break;
    }
    if (*got == 0 || header_may_end(wire.data(), wire.avail(), before)) {
      next = Intake::run;
      break;
    }
    // A read that left room took all there was: later bytes wake the
    // poller again.
    if (wire.room() > 0) break;
  }
  if (wire.avail() > 0) {
    c.partial = true;  // the header's deadline still runs from its start
  } else {
    wire.release_all();
  }
  return next;
}

void Server::State::close_listener() {
  std::lock_guard<std::mutex> lock(mu);
  listener.close();
  serving = false;
}

// ---- workers ----

void Server::State::dispatch(const std::shared_ptr<Conn>& c) {
  std::vector<std::thread> done;
  bool take_back = false;  // no worker may take the connection: end it here
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(pool_mu);
    done.swap(ended);
    ready.push_back(c);
    if (waiting_workers >= ready.size()) {
      pool_cv.notify_one();
    } else if (pool_stop) {
      take_back = true;
    } else {
      // Started under the lock, so that the worker finds its own entry
      // when it ends.
      workers.emplace_back();
      const auto self = std::prev(workers.end());
      try {
        *self = std::thread([state = shared_from_this(), self] {
          state->work();
          state->worker_ended(self);
        });
      } catch (const std::exception& e) {
        workers.erase(self);
        take_back = true;
        failure = e.what();
      }
    }
    if (take_back) {
      // Unless a worker got to it first.
      auto it = std::find(ready.begin(), ready.end(), c);
      take_back = it != ready.end();
      if (take_back) ready.erase(it);
    }
  }
  // These threads have left work(); joining them waits only for the end of
  // their thread-local state.
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
  if (take_back) close_active(c);
  if (!failure.empty()) {
    std::lock_guard<std::mutex> lock(mu);
    if (Clock::now() - last_thread_log > base::seconds(10)) {
      last_thread_log = Clock::now();
      log::printf("[http] cannot start a connection thread: %s", failure);
    }
  }
}

void Server::State::worker_ended(std::list<std::thread>::iterator self) {
  std::lock_guard<std::mutex> lock(pool_mu);
  ended.push_back(std::move(*self));
  workers.erase(self);
  workers_cv.notify_all();
}

void Server::State::join_workers(bool bounded) {
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> lock(pool_mu);
    auto none_left = [&] { return workers.empty(); };
    if (bounded) {
      workers_cv.wait_for(lock, std::chrono::seconds(2), none_left);
    } else {
      workers_cv.wait(lock, none_left);
    }
    done.swap(ended);
    // What is left runs a handler that ignored the cut; it ends on its own.
    for (std::thread& t : workers) t.detach();
  }
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
}

void Server::State::work() {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::unique_lock<std::mutex> lock(pool_mu);
      ++waiting_workers;
      pool_cv.wait_for(lock, kWorkerKeep, [&] { return !ready.empty() || pool_stop; });
      --waiting_workers;
      if (ready.empty()) return;
      c = std::move(ready.front());
      ready.pop_front();
    }
    run_connection(c);
  }
}

void Server::State::run_connection(const std::shared_ptr<Conn>& c) {
  if (!serve_connection(c)) close_active(c);
}

// Serves requests on `c` while they come: the first within the header
// timeout of the accept, later ones within the idle timeout of the last
// answer. A connection that stays quiet for kParkAfter (and whose wait has
// longer to run) is parked; true then, and the caller no longer owns it.
bool Server::State::serve_connection(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  if (!c.wire)
    c.wire = std::make_unique<detail::Wire>(c.fd, opt.initial_header_buffer, opt.max_header_bytes, &header_budget);
  detail::Wire& wire = *c.wire;
  const detail::ExchangeEnv env{opt, handler, c.ctx, c.remote_addr, c.remote_ip, draining};
  for (;;) {
    // A client that was parked with part of its header has shown itself
    // slow: its worker takes what has come and parks it again at once.
    MonoTime park_at = Clock::now();
    if (c.partial) {
      // header_since holds: the header deadline runs from its first byte.
    } else if (wire.avail() == 0) {
      wire.release();
      {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.closed_idle || c.cut || draining.load()) return false;
        c.idle = true;
      }
      const MonoTime deadline = c.idle_deadline(opt);
      park_at = Clock::now() + kParkAfter;
      auto got = wire.recv_some(std::min(deadline, park_at), false, c.served);
      if (!got.ok()) {
        if (!is(got.error(), ErrTimeout) || park_at >= deadline) return false;
        wire.release_all();
        return park(cp);
      }
      if (*got == 0) return false;
      c.header_since = c.served ? Clock::now() : c.accepted;
      park_at = Clock::now() + kHeaderParkAfter;
    } else {
      c.header_since = Clock::now();  // pipelined behind the last request
      park_at = Clock::now() + kHeaderParkAfter;
    }
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (c.closed_idle || c.cut) return false;
      c.idle = false;
    }
    const detail::ExchangeEnd done = detail::serve_exchange(wire, env, c.header_since, park_at);
    if (done == detail::ExchangeEnd::park) {
      c.partial = true;
      return park(cp);
    }
    c.partial = false;
    c.served = true;
    if (done == detail::ExchangeEnd::close) return false;
    if (done == detail::ExchangeEnd::close_unread) {
      bool cut = false;
      {
        std::lock_guard<std::mutex> lock(c.mu);
        cut = c.closed_idle || c.cut;
      }
      if (!cut) detail::linger_close(c.fd);
      return false;
    }
    c.idle_since = Clock::now();
  }
}

void Server::State::close_active(const std::shared_ptr<Conn>& c) {
  bool awaited = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    forget_locked(*c);
    awaited = !awaiting_slot.empty();
  }
  cv.notify_all();
  if (awaited) wake_poller();  // a waiting arrival may take the slot
}

// Takes `c` off every table and closes its socket, which also takes it out
// of the poller (nothing else holds the descriptor).
void Server::State::forget_locked(Conn& c) {
  if (c.parked) unpark_locked(c);
  conns.erase(c.id);
  if (auto it = peers.find(c.remote_ip); it != peers.end() && --it->second.conns == 0) peers.erase(it);
  std::lock_guard<std::mutex> lock(c.mu);
  c.fd_closed = true;
  ::close(c.fd);
}

// ---- parking ----

bool Server::State::park(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  std::lock_guard<std::mutex> lock(mu);
  {
    std::lock_guard<std::mutex> cl(c.mu);
    if (c.closed_idle || c.cut || draining.load()) return false;
  }
  park_locked(c, EPOLL_CTL_MOD);
  if (!awaiting_slot.empty()) wake_poller();  // a waiting arrival may take its slot
  return true;
}

void Server::State::park_locked(Conn& c, int epoll_op) {
  const std::pair<MonoTime, uint64_t> key = c.park_key();
  (c.owes_header() ? parked_header : parked_kept).insert(key);
  Peer& peer = peers[c.remote_ip];
  peer.parked.insert(key);
  if (c.owes_header()) peer.owing.insert(key);
  c.parked = true;
  // Readiness is checked at once: a request that arrived since the worker
  // last looked is reported like a later one.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = c.id;
  ::epoll_ctl(epoll_fd, epoll_op, c.fd, &ev);
  if (c.idle_deadline(opt) < poller_due) wake_poller();
}

void Server::State::unpark_locked(Conn& c) {
  const std::pair<MonoTime, uint64_t> key = c.park_key();
  (c.owes_header() ? parked_header : parked_kept).erase(key);
  if (auto it = peers.find(c.remote_ip); it != peers.end()) {
    it->second.parked.erase(key);
    it->second.owing.erase(key);
  }
  c.parked = false;
}

void Server::State::close_parked_locked(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  std::shared_ptr<Conn> c = it->second;
  if (c->owes_header()) reset_on_close(c->fd);
  forget_locked(*c);
}

void Server::State::wake_poller() {
  const uint64_t one = 1;
  (void)!::write(poller_wake, &one, sizeof one);
}

// Hands parked connections to workers when they become readable, closes
// those whose wait ran out, and notices clients that close their end while
// their request runs, so the handler's context ends (a long query for a
// browser that went away).
void Server::State::poll_loop() {
  epoll_event evs[64];
  bool closed = false;
  for (;;) {
    int timeout = -1;
    bool retry = false;  // a slot came free for a waiting arrival
    {
      std::lock_guard<std::mutex> lock(mu);
      const MonoTime now = Clock::now();
      poller_due = MonoTime::max();
      for (IdleOrder* order : {&parked_kept, &parked_header}) {
        while (!order->empty()) {
          const MonoTime due = conns.at(order->begin()->second)->idle_deadline(opt);
          if (due > now) {
            poller_due = std::min(poller_due, due);
            break;
          }
          close_parked_locked(order->begin()->second);
          closed = true;
        }
      }
      if (poller_due != MonoTime::max()) timeout = detail::poll_timeout_ms(poller_due - now);
      retry = closed && !awaiting_slot.empty();
    }
    if (closed) cv.notify_all();
    closed = false;
    if (retry) admit_arrivals();
    const int n = ::epoll_wait(epoll_fd, evs, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::printf("[http] poller: %s", base::errno_text(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == 0) {
        uint64_t v = 0;
        (void)!::read(poller_wake, &v, sizeof v);
        if (poller_stop.load()) return;
        admit_arrivals();
        continue;
      }
      std::shared_ptr<Conn> c;
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        c = it->second;
        // A slow sender's bytes are taken here: only a header that may be
        // complete costs a worker.
        if (c->parked && c->owes_header()) {
          const Intake intake = take_header(*c);
          if (intake == Intake::wait) continue;
          if (intake == Intake::refuse) {
            detail::refuse_header_memory(*c->wire, opt, false);
            forget_locked(*c);
            closed = true;
            continue;
          }
        }
        if (c->parked) {
          unpark_locked(*c);
          epoll_event ev{};
          ev.events = EPOLLRDHUP | EPOLLET;
          ev.data.u64 = c->id;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
          wake = true;
        }
      }
      if (wake) {
        dispatch(c);
        continue;
      }
      std::lock_guard<std::mutex> lock(c->mu);
      c->peer_closed = true;
      c->cancel();
    }
  }
}

void Server::State::stop_poller() {
  if (!poller.joinable()) return;
  poller_stop = true;
  wake_poller();
  if (poller.get_id() == std::this_thread::get_id()) {
    poller.detach();
  } else {
    poller.join();
  }
}

void Server::State::stop_acceptor() {
  {
    std::lock_guard<std::mutex> lock(mu);
    acceptor_stop = true;
  }
  cv.notify_all();
  if (acceptor.joinable()) acceptor.join();
}

void Server::State::stop_pool() {
  std::lock_guard<std::mutex> lock(pool_mu);
  pool_stop = true;
  pool_cv.notify_all();
}

// ---- shutdown ----

void Server::State::shutdown(Duration grace) {
  const MonoTime deadline = Clock::now() + std::max(grace, Duration::zero());
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!draining.exchange(true)) listener.wake();
    // Without a serve() loop to close it, the listener goes now.
    if (!serving) listener.close();
    while (any_parked()) close_parked_locked((parked_kept.empty() ? parked_header : parked_kept).begin()->second);
    for (const auto& c : awaiting_slot) ::close(c->fd);
    awaiting_slot.clear();
  }
  accept_paused = false;
  accept_paused.notify_all();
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
  stop_pool();
  stop_acceptor();
  stop_poller();
  // Connections accepted but never admitted.
  arrivals.take_all([](std::shared_ptr<Conn> c) { ::close(c->fd); });
  // Without connections every worker is idle or about to be, and ends at
  // once; a connection left means a handler that ignored the cut.
  bool handler_left = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    handler_left = !conns.empty();
  }
  join_workers(handler_left);
}

// ---- Server ----

Server::Server(ServerOptions options, Handler handler) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  state_->handler = std::move(handler);
  state_->header_budget.max = state_->opt.max_header_memory;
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