// One request and its answer on a connection.
//
// serve_exchange() reads the request header from the connection's Wire
// (Boost.Beast's parser), checks it (Host, request target, framing,
// Expect), builds the Request, runs the handler with a ResponseWriter that
// frames its answer, and afterwards drains what the handler left of the
// body (up to 256 KiB) so that the connection can carry the next request.
// A request that never reaches a handler (malformed, header too large,
// unsupported framing, no header memory left) gets a plain-text error and
// ends the connection.
//
// It runs on the thread that serves the connection and does no socket I/O
// of its own beyond the Wire's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/wire.hpp"

namespace pellomar::platform::http::detail {

// What an exchange takes from its server and connection.
struct ExchangeEnv {
  const ServerOptions& options;
  const Handler& handler;
  // The parent of the request's context: cancelled when the client goes
  // away or the server cuts the connection off.
  const Context& connection;
  const std::string& remote_addr;
  const std::string& remote_ip;
  // Set once the server shuts down: answers end their connection.
  const std::atomic<bool>& draining;
};

enum class ExchangeEnd {
  close,  // the connection ends
  keep,   // answered; the connection may carry another request
  park,   // the header is incomplete at `park_at`; the wire holds its bytes
  // Answered, and the connection ends with the request's body still
  // coming: it is closed only once the client has had the answer (see
  // linger_close).
  close_unread,
};

// Serves the request whose first bytes arrived at `t0` (its header and
// read deadlines count from there). A header still incomplete at
// `park_at` (and before its own deadline) is left in the wire for a later
// call with the same `t0`: a client slow to send its header does not hold
// a thread while it does.
ExchangeEnd serve_exchange(Wire& wire, const ExchangeEnv& env, base::MonoTime t0, base::MonoTime park_at);

// Ends a connection that was answered before its request's body was read.
// Closed at once, the unread bytes make the kernel reset it, and a client
// still sending meets the reset before it reads the answer, which is lost
// (an upload refused for a full disk would read "connection reset"). So
// the answer is followed by an end of the server's side, and what the
// client still sends is read and dropped until it closes, for at most
// kLingerTime and kLingerBytes.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr size_t kLingerBytes = size_t{64} << 20;
void linger_close(int fd);

// Answers 503 with Retry-After to a request whose header the server's
// header memory cannot hold, after dropping what the wire held of it and
// giving its memory back; the caller then ends the connection. Without
// `wait` what the socket does not take at once is dropped, for a caller
// that must not block on one client.
void refuse_header_memory(Wire& wire, const ServerOptions& opt, bool wait);

}  // namespace pellomar::platform::http::detail
