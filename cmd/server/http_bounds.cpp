/*
 * Turns the configured connection limit and proxy list into the HTTP server's options.
 */
#include "cmd/server/http_bounds.hpp"

#include <utility>
#include <vector>

#include "internal/api/core/clientip.hpp"

namespace pellomar::console {

void applyConnectionBounds(const config::Config& cfg, platform::http::ServerOptions& opts) {
  opts.max_conns_per_ip = cfg.HTTPMaxConnsPerIP;
  std::vector<api::ipNet> exempt = api::parseIPOrCIDRList("127.0.0.0/8, ::1");
  for (auto& net : api::initProxyConfig(cfg).trustedProxies) exempt.push_back(std::move(net));
  // The lambda owns its list, so it stays valid after this function returns. Text that does not
  // parse as an address is not exempt.
  opts.conns_per_ip_exempt = [exempt = std::move(exempt)](std::string_view ip) {
    const auto addr = api::parseIP(ip);
    return addr && api::anyContains(exempt, *addr);
  };
}

}  // namespace pellomar::console
