// One request and its answer on a connection.
//
// serve_exchange() reads the request header from the connection's Wire
// (Boost.Beast's parser), checks it (Host, request target, framing,
// Expect), builds the Request, runs the handler with a ResponseWriter that
// frames its answer, and afterwards drains what the handler left of the
// body (up to 256 KiB) so that the connection can carry the next request.
// A request that never reaches a handler (malformed, header too large,
// unsupported framing) gets a plain-text error and ends the connection.
//
// It runs on the thread that serves the connection and does no socket I/O
// of its own beyond the Wire's.
#pragma once

#include <atomic>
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

// Serves the request whose first bytes arrived at `t0` (its header and
// read deadlines count from there). True when the connection may carry
// another request.
bool serve_exchange(Wire& wire, const ExchangeEnv& env, base::MonoTime t0);

}  // namespace pellomar::platform::http::detail
