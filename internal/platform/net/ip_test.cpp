/*
 * Checks CIDR parsing, containment and one-address networks through the public functions. Each
 * table row names a network, whether it parses, and one address on either side of its boundary.
 */
#include "internal/platform/net/ip.hpp"

#include <gtest/gtest.h>

namespace pellomar::platform::net {
namespace {

TEST(IP, CIDRParsingAndContainment) {
  struct Case {
    const char* cidr;
    bool parses;
    // Left empty in rows that must not parse, as the loop moves on before reading them.
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"169.254.0.0/16", true, "169.254.169.254", "169.253.255.255"},
      {"169.254.7.9/16", true, "169.254.0.1", "10.0.0.1"},  // host bits are cleared
      {"fe80::/10", true, "febf::1", "fec0::1"},
      {"10.0.0.0/8", true, "::ffff:10.1.2.3", "11.0.0.0"},  // an IPv4-mapped address is the IPv4 one
      {"0.0.0.0/0", true, "203.0.113.9", "::1"},
      {"10.0.0.0/33", false, "", ""},
      {"fe80::/129", false, "", ""},
      {"10.0.0.0/", false, "", ""},
      {"10.0.0.0/8x", false, "", ""},
      {"10.0.0.0", false, "", ""},
      {"host.example/8", false, "", ""},
  };
  for (const auto& c : cases) {
    auto n = parseCIDR(c.cidr);
    // Fatal, so a wrong parse stops here and no missing network is dereferenced.
    ASSERT_EQ(n.has_value(), c.parses) << c.cidr;
    if (!n) continue;
    EXPECT_TRUE(n->contains(*parseIP(c.inside))) << c.cidr << " " << c.inside;
    EXPECT_FALSE(n->contains(*parseIP(c.outside))) << c.cidr << " " << c.outside;
  }
}

TEST(IP, HostNetHoldsOneAddress) {
  const ipNet v4 = hostNet(*parseIP("192.0.2.7"));
  // The mapped spelling must match the plain IPv4 network, as both have the same 16 bytes.
  EXPECT_TRUE(v4.contains(*parseIP("::ffff:192.0.2.7")));
  EXPECT_FALSE(v4.contains(*parseIP("192.0.2.8")));
  const ipNet v6 = hostNet(*parseIP("2001:db8::1"));
  // A different spelling of the same address, which shows that bytes and not text are compared.
  EXPECT_TRUE(v6.contains(*parseIP("2001:db8:0::1")));
  EXPECT_FALSE(v6.contains(*parseIP("2001:db8::2")));
  EXPECT_EQ(ipString(*parseIP("::ffff:192.0.2.7")), "192.0.2.7");
}

}  // namespace
}  // namespace pellomar::platform::net
