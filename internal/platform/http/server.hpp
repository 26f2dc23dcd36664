// Server: the HTTP/1.1 server that runs a Handler.
//
// Model: a thread for every busy connection, none for an idle one.
// Handlers block (database calls, uploads of gigabytes, long downloads),
// and a thread that owns its connection can simply block with it: reading
// the body is a read on the socket, writing the answer a write, with no
// hand-off between an I/O loop and a worker and no stalled neighbours.
// Each socket operation waits with poll() against the deadline that
// applies (header, whole request, whole answer, or the inactivity timeout
// of a lifted transfer), so timeouts are exact without timers. Requests on
// one connection are served strictly in order, so pipelined requests are
// answered in sequence; the header is parsed by Boost.Beast's parser.
//
// A connection that owes a header (a fresh one, or one that sent part of
// its next request) costs no thread until the header may be complete: the
// accepting thread reads what has come with the accept, and one poller
// thread watches every waiting connection with epoll and reads what comes
// later, handing the connection to a worker only once a blank line
// arrived (or the header is too large, or the client closed). A client
// that sends its header slowly, or never, thus holds a socket and its
// buffer, never a thread. A kept-alive connection that has no request for
// 10 ms after its answer is parked with the same poller, which hands it
// to a worker again when its next request arrives and closes it when its
// idle timeout runs out; a header still incomplete on a worker 1 ms after
// its first byte parks its connection too. The same poller notices
// clients that close their end while a handler runs and cancels that
// request's context. Workers come from a pool; one without a connection
// ends after 10 s. Back-to-back requests thus stay on their thread, and
// thousands of idle keep-alive connections or slow senders cost no
// thread.
//
// Accepting runs on a thread of the server's own at the lowest
// scheduling priority (SCHED_IDLE, else nice 19): it takes in new
// connections and reads their first bytes only while no other thread, of
// this process or another, waits for the CPU (a host whose CPUs other
// programs keep busy thus accepts slowly). A flood of connections, which
// can keep a core busy by itself, thus takes little time from answers to
// clients already admitted; new clients are accepted in the time left (at
// once on a server that is not saturated). So that it never holds up a
// thread of normal priority, it takes no lock others wait for and starts
// no thread (which would inherit its priority): it hands each new
// connection to the poller through a list without a lock, and the poller
// admits it, makes room for it and starts its worker.
//
// Bounds:
//   connections   at most max_connections. A new connection at the cap
//                 closes a parked connection: of those that owe a header
//                 (never sent a byte, or only part of a header) the one
//                 whose header began first, nearest its own timeout; else
//                 the kept-alive one idle longest. A cap full of slow
//                 senders or of connections that never send thus still
//                 lets new clients in, and pushes out no client that has
//                 been served and keeps its connection. When none is
//                 parked (every connection runs a request), a new one
//                 waits in the listen backlog until a slot frees. A
//                 parked connection that owes a header is reset, not
//                 closed in order, when it makes room or runs out of
//                 time: no answer is owed, and at the cap, where closed
//                 slow senders come back at once, making room must stay
//                 cheap.
//   per address   at most max_conns_per_ip, unless conns_per_ip_exempt
//                 says otherwise. A new connection beyond that closes the
//                 address's own parked connection idle longest, or, when
//                 all of them are busy, is closed at once unanswered. An
//                 exempt address (a proxy carrying many clients) may hold
//                 any number, but of its parked connections that owe a
//                 header at most max_conns_per_ip: a new connection beyond
//                 that closes the oldest of them.
//   threads       the one calling serve() (waiting for the accepting
//                 thread), the accepting thread, the poller, and a
//                 worker per connection that is busy or was busy in the
//                 last 10 ms, plus workers idle for less than 10 s (a new
//                 worker starts only when none is idle). Idle connections
//                 and slow senders, however many, add none.
//   memory        an idle parked connection holds no buffer, only its
//                 socket; one parked within a header keeps its buffer.
//                 A connection reads with a buffer of initial_header_buffer
//                 that doubles while a header fills it (up to
//                 max_header_bytes and one initial size beyond); what all
//                 buffers grow beyond their initial size is bound by
//                 max_header_memory together, and a header that would need
//                 more is answered 503 with Retry-After (by the reading
//                 thread, without a worker). A body is read in
//                 pieces of up to 64 KiB, and a connection holds up to
//                 32 KiB of its answer before the answer is sent.
// bench/http-conns measures latency, threads and memory under 14,100 held
// connections and under as many slow and large-header senders.
//
// Timeouts, counted as a classic server does:
//   read_header_timeout  from the first byte of a request to its blank line
//                        (for a connection's first request, from the accept);
//   read_timeout         from the first byte to the last byte of its body;
//   write_timeout        from the end of the header to the last byte of the
//                        answer (the handler's run time included; it is
//                        also the deadline of Request::context());
//   idle_timeout         between requests on a kept-alive connection.
// A route or a handler may lift the read and write timeouts for a long
// transfer (RouteOptions::inactivity_timeout, Request::lift_deadlines()).
//
// Thread safety: listen(), serve() and shutdown() may be called from
// different threads; shutdown() may be called from a signal-handling thread
// (not from within a signal handler) and more than once.
// Destroy the Server only after serve() has returned.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/router.hpp"

namespace pellomar::platform::http {

struct ServerOptions {
  std::string address = "127.0.0.1:8080";  // "host:port", "[v6]:port", ":port"
  Duration read_header_timeout = base::seconds(10);
  Duration read_timeout = base::seconds(30);
  Duration write_timeout = base::seconds(30);
  Duration idle_timeout = base::seconds(120);
  // A request's header; more than any browser sends, cookies included.
  size_t max_header_bytes = 64 << 10;
  // The read buffer a connection starts with; it grows while a header
  // fills it, up to max_header_bytes.
  size_t initial_header_buffer = 4 << 10;
  // What all connections' header buffers may hold beyond their initial
  // size, together; 0 for no bound.
  size_t max_header_memory = 64 << 20;
  size_t max_connections = 4096;
  // Connections one client address may hold at once; 0 for no bound.
  size_t max_conns_per_ip = 256;
  // Addresses free of that bound (the remote IP as Request::remote_ip()
  // gives it): loopback and the proxies in front, through which many
  // clients arrive. They stay bound to as many parked connections that
  // owe a header. Called on the accepting thread for every connection;
  // unset exempts none.
  std::function<bool(std::string_view ip)> conns_per_ip_exempt;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Shuts down at once (no grace) if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text names the address and the cause
  // ("listen tcp 127.0.0.1:8080: address already in use").
  Status listen();
  // The bound address ("127.0.0.1:40123"), once listen() succeeded.
  std::string local_address() const;
  // Accepts and serves connections until shutdown() begins, then returns
  // (shutdown() itself waits for the connections). Calls listen() first if
  // it was not called. Fails when listening fails.
  Status serve();
  // Stops accepting, closes idle connections at once, lets active requests
  // finish for up to `grace`, then cuts the rest off (their contexts are
  // cancelled and their sockets shut). Returns when every connection and
  // every worker thread has ended (so that no thread of the server, with
  // its thread-local state, outlives it), or shortly after cutting them off
  // when a handler ignores its context.
  void shutdown(Duration grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellomar::platform::http
