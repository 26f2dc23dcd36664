// The HTTP server's bounds on connections, as the configuration sets them.
#pragma once

#include "internal/config/config.hpp"
#include "internal/platform/http/server.hpp"

namespace pellomar::console {

// Sets the bound on connections per client address and exempts from it
// the loopback addresses and the trusted proxies: each of them carries the
// connections of many clients (a proxy in front, local tools and checks).
// They stay bound in their connections that are slow to send a header,
// which a proxy, passing on whole headers, never holds many of.
void applyConnectionBounds(const config::Config& cfg, platform::http::ServerOptions& opts);

}  // namespace pellomar::console
