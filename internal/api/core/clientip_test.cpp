/*
 * Checks how a request's client address is worked out, how the network lists behind that decision
 * are parsed, and who counts as allowlisted. Requests are assembled by hand from a peer string and
 * header pairs, while configurations go through the real loader with a made-up environment, so its
 * default values take part too. The main test is a table of peers and headers; the remaining ones
 * call the parsing and allowlist functions directly.
 */
#include "internal/api/core/clientip.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/api_testing.hpp"

namespace pellomar::api {
namespace {

// Adds the headers in the given order and keeps repeated names as separate pairs, so a case can
// send X-Forwarded-For twice and test that the fields are read as one list.
http::Request request(const std::string& remote, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::RequestParts p;
  p.method = "GET";
  p.target = p.raw_path = p.path = "/";
  p.remote_addr = remote;
  for (const auto& [k, v] : headers) p.headers.add(k, v);
  return http::Request(std::move(p), nullptr);
}

// Answers the two list variables from the arguments and every other name with an empty string. An
// empty trusted list yields the loader's defaults, while a single blank yields no networks;
// ListParsing checks both.
proxyConfig withEnv(const std::string& trusted, const std::string& allow) {
  return initProxyConfig(config::Load(
      [&](std::string_view name) {
        if (name == "PELLOMAR_TRUSTED_PROXIES") return trusted;
        if (name == "PELLOMAR_LOGIN_IP_ALLOWLIST") return allow;
        return std::string();
      },
      [] { return std::string("host"); }));
}

TEST(ClientIP, TrustedAndUntrustedProxies) {
  const proxyConfig def = withEnv("", "");
  const proxyConfig chain = withEnv("127.0.0.1, 10.0.0.0/8", "");
  struct Case {
    const char* name;
    const proxyConfig* cfg;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
    bool via;
  };
  const Case cases[] = {
      {"direct client", &def, "198.51.100.2:4000", {}, "198.51.100.2", false},
      {"forwarded-for from loopback proxy",
       &def,
       "127.0.0.1:4000",
       {{"X-Forwarded-For", " 203.0.113.7 "}},
       "203.0.113.7",
       true},
      // A proxy that sets no list passes the client's own X-Real-IP on; the
      // client must not pick its limiter key and audit address with it.
      {"real-ip alone from loopback proxy: the proxy itself",
       &def,
       "127.0.0.1:4000",
       {{"X-Real-IP", " 203.0.113.7 "}},
       "127.0.0.1",
       true},
      {"real-ip from an untrusted peer is ignored",
       &def,
       "198.51.100.2:4000",
       {{"X-Real-IP", "203.0.113.7"}},
       "198.51.100.2",
       false},
      {"forwarded-for from an untrusted peer is ignored",
       &def,
       "198.51.100.2:4000",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "198.51.100.2",
       false},
      {"real-ip that is no address beside forwarded-for",
       &def,
       "127.0.0.1:1",
       {{"X-Real-IP", "unknown"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7",
       true},
      // The client controls the left end of the header: the entry the trusted
      // proxy appended (the rightmost) is the client.
      {"forged left entry is not believed",
       &def,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "1.2.3.4, 203.0.113.7"}},
       "203.0.113.7",
       true},
      {"trusted hops are skipped from the right",
       &chain,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "1.2.3.4, 203.0.113.7, 10.1.2.3, 10.9.9.9"}},
       "203.0.113.7",
       true},
      {"several header fields form one list",
       &chain,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "1.2.3.4, 203.0.113.7"}, {"X-Forwarded-For", "10.1.2.3"}},
       "203.0.113.7",
       true},
      {"all hops trusted: the leftmost",
       &chain,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "10.0.0.5, 10.0.0.6"}},
       "10.0.0.5",
       true},
      {"malformed rightmost entry: the proxy itself",
       &def,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "203.0.113.7, junk"}},
       "127.0.0.1",
       true},
      {"no header: the proxy itself", &def, "127.0.0.1:1", {}, "127.0.0.1", true},
      // With a forwarded-for list the walk decides; X-Real-IP is the client's
      // own header whenever the proxy appends to the list and passes it on.
      {"forwarded-for decides over real-ip",
       &def,
       "127.0.0.1:1",
       {{"X-Real-IP", "10.9.9.9"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7",
       true},
      {"real-ip is not believed beside a walked list",
       &chain,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "1.2.3.4, 203.0.113.7, 10.1.2.3"}, {"X-Real-IP", "1.2.3.4"}},
       "203.0.113.7",
       true},
      {"malformed list beside real-ip: the proxy itself",
       &def,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "junk"}, {"X-Real-IP", "203.0.113.7"}},
       "127.0.0.1",
       true},
      {"blank forwarded-for is no list: the proxy itself",
       &def,
       "127.0.0.1:1",
       {{"X-Forwarded-For", " "}, {"X-Real-IP", "203.0.113.7"}},
       "127.0.0.1",
       true},
      {"IPv6 proxy and canonical client text",
       &def,
       "[::1]:8080",
       {{"X-Forwarded-For", "2001:DB8:0:0::7"}},
       "2001:db8::7",
       true},
      {"IPv4-mapped client written as IPv4",
       &def,
       "127.0.0.1:1",
       {{"X-Forwarded-For", "::ffff:203.0.113.9"}},
       "203.0.113.9",
       true},
      {"IPv4-mapped proxy address is trusted",
       &def,
       "[::ffff:127.0.0.1]:1",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7",
       true},
      {"peer without a port", &def, "198.51.100.2", {}, "198.51.100.2", false},
      {"peer that is no address", &def, "@unix-socket", {{"X-Real-IP", "203.0.113.7"}}, "@unix-socket", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the case name in the
  // message tells which row failed.
  for (const Case& c : cases) {
    auto r = request(c.remote, c.headers);
    const clientAddress got = clientIP(r, *c.cfg);
    EXPECT_EQ(got.ip, c.ip) << c.name;
    EXPECT_EQ(got.viaTrustedProxy, c.via) << c.name;
  }
}

TEST(ClientIP, ListParsing) {
  // Six entries, three of which survive: "nonsense" does not parse, the one between the two commas
  // is empty, and /33 exceeds the 32 bits of an IPv4 address.
  auto nets = parseIPOrCIDRList(" 10.0.0.0/8 , nonsense,, ::1 ,192.0.2.9/33, 192.0.2.77/24 ");
  // Must stop the test on failure, since the lines below index nets[0] to nets[2].
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_TRUE(nets[0].contains(*parseIP("10.200.3.4")));
  EXPECT_FALSE(nets[0].contains(*parseIP("11.0.0.1")));
  // An entry without a slash becomes a network holding just that host, so the neighbouring ::2 is
  // outside it.
  EXPECT_TRUE(nets[1].contains(*parseIP("::1")));
  EXPECT_FALSE(nets[1].contains(*parseIP("::2")));
  EXPECT_TRUE(nets[2].contains(*parseIP("192.0.2.1")));  // stored as its network
  EXPECT_EQ(ipString(nets[2].addr), "192.0.2.0");
  EXPECT_TRUE(parseIPOrCIDRList("").empty());

  const proxyConfig blank = withEnv(" ", "");
  EXPECT_TRUE(blank.trustedProxies.empty());  // a blank value trusts nobody
  // Even a loopback peer is untrusted under the blank list, so clientIP returns the peer before it
  // reads the header.
  auto r = request("127.0.0.1:1", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(clientIP(r, blank).ip, "127.0.0.1");
  EXPECT_EQ(withEnv("", "").trustedProxies.size(), 2u);
}

// The proxy flag is passed by hand here instead of coming from clientIP, so the same address can
// be tried with and without it. Text that is no address and an empty allowlist both give false.
TEST(ClientIP, AllowlistNeedsATrustedProxy) {
  const proxyConfig c = withEnv("", "203.0.113.0/24");
  EXPECT_TRUE(isAllowlisted("203.0.113.7", true, c));
  EXPECT_FALSE(isAllowlisted("203.0.113.7", false, c));  // connected directly
  EXPECT_FALSE(isAllowlisted("198.51.100.1", true, c));
  EXPECT_FALSE(isAllowlisted("not-an-ip", true, c));
  EXPECT_FALSE(isAllowlisted("203.0.113.7", true, withEnv("", "")));
}

TEST(ClientIP, RemoteHost) {
  // A single colon, at index 9, so the text before it is the host.
  EXPECT_EQ(remoteHost("192.0.2.1:80"), "192.0.2.1");
  EXPECT_EQ(remoteHost("[2001:db8::1]:443"), "2001:db8::1");
  // The first colon is at index 4 and the last at 9; as they differ, the text is taken as a bare
  // IPv6 address and its last group is not cut off as a port.
  EXPECT_EQ(remoteHost("2001:db8::1"), "2001:db8::1");
  // No ":" follows the closing bracket, so this takes the fallback that strips brackets from both
  // ends.
  EXPECT_EQ(remoteHost("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(remoteHost("host"), "host");
}

}  // namespace
}  // namespace pellomar::api
