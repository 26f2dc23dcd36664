/*
 * Checks, for pairs of a proxy list and a client address, whether applyConnectionBounds exempts
 * the address from the limit, and that the limit itself is passed on.
 */
#include "cmd/server/http_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellomar::console {
namespace {

TEST(ConnectionBounds, PerAddressBoundSparesLoopbackAndTrustedProxies) {
  struct Case {
    std::string trusted;  // PELLOMAR_TRUSTED_PROXIES as Load leaves it
    std::string ip;
    bool exempt;
  };
  const Case cases[] = {
      {"127.0.0.1, ::1", "127.0.0.1", true},
      {"127.0.0.1, ::1", "127.8.9.10", true},  // all of 127/8 is this host
      {"127.0.0.1, ::1", "::1", true},
      {"127.0.0.1, ::1", "192.0.2.7", false},
      {"127.0.0.1, ::1", "2001:db8::1", false},
      {"10.0.0.0/8, 2001:db8::/32", "10.200.1.2", true},
      {"10.0.0.0/8, 2001:db8::/32", "2001:db8:ff::9", true},
      {"10.0.0.0/8, 2001:db8::/32", "11.0.0.1", false},
      {"10.0.0.0/8, 2001:db8::/32", "127.0.0.1", true},  // loopback stays exempt without being listed
      {"  ", "::1", true},                               // no proxy at all
      {"  ", "198.51.100.4", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"127.0.0.1, ::1", "", false},
      {"127.0.0.1, ::1", "not-an-ip", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    // Set directly, so the result does not depend on the environment of the test run.
    cfg.TrustedProxies = c.trusted;
    cfg.HTTPMaxConnsPerIP = 7;
    platform::http::ServerOptions opts;
    applyConnectionBounds(cfg, opts);
    EXPECT_EQ(opts.max_conns_per_ip, 7u);
    // Asserted first because the next line calls it.
    ASSERT_TRUE(opts.conns_per_ip_exempt);
    EXPECT_EQ(opts.conns_per_ip_exempt(c.ip), c.exempt) << c.trusted << " / " << c.ip;
  }
}

}  // namespace
}  // namespace pellomar::console
