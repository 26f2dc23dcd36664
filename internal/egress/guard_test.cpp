/*
 * Exercises the outbound gate from its text parsing up to live sockets. The first tests feed
 * strings to splitHostPort and parseAllowlist and hand the results to allowlist::matches; the next
 * build a Guard and call Check and CheckAddress directly; the last send real traffic through an
 * HTTP client, a raw dial, and the object store and key service clients. Where refusals are
 * counted, the hook captures a local by reference, so that local has to outlive the calls on the
 * guard. Network tests stay on loopback, and the link-local targets they name are expected to be
 * refused before a connection is made.
 */
#include "internal/egress/guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/aws/kms.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/s3/client.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::egress {
namespace {

// A port is split off only when it is a number. With "host:" and "host:http" the whole text comes
// back as the host, colon included, and the port is empty; callers therefore get no error for a
// malformed port.
TEST(Egress, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"tsa.example:8443", "tsa.example", "8443"},
      {"tsa.example", "tsa.example", ""},
      {"10.0.0.1:514", "10.0.0.1", "514"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[2001:db8::1]", "2001:db8::1", ""},
      {"2001:db8::1", "2001:db8::1", ""},  // a bare IPv6 address carries no port
      {"host:", "host:", ""},
      {"host:http", "host:http", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [h, p] = splitHostPort(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

// Entries from all texts land in one flat list in reading order, which is why the loop can compare
// by index. The first text gives three entries (its blank part is dropped), the second two, the
// next two texts one each and ", ," none: seven in all.
TEST(Egress, ParseAllowlist) {
  const allowlist l = parseAllowlist({" *.Corp.Example , ,.svc.local,s3.internal:9000", "10.0.0.0/8,[fd00::7]:443",
                                      "192.0.2.1", "10.0.0.0/8:80", ", ,"});
  struct Want {
    std::string host;
    bool suffix;
    bool cidr;
    std::string port;
  };
  const std::vector<Want> want = {
      {"corp.example", true, false, ""},
      {"svc.local", true, false, ""},
      {"s3.internal", false, false, "9000"},
      {"10.0.0.0", false, true, ""},
      {"fd00::7", false, true, "443"},
      {"192.0.2.1", false, true, ""},
      // A range written with a port is no range: an exact name nothing equals.
      {"10.0.0.0/8", false, false, "80"},
  };
  // Has to stop the test on a mismatch: the loop below indexes l.entries up to want.size() and
  // would read past the end of a shorter list.
  ASSERT_EQ(l.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(l.entries[i].host, want[i].host) << i;
    EXPECT_EQ(l.entries[i].suffix, want[i].suffix) << i;
    EXPECT_EQ(l.entries[i].cidr.has_value(), want[i].cidr) << i;
    EXPECT_EQ(l.entries[i].port, want[i].port) << i;
  }
}

// The port of an entry restricts a target only when the target names one: "tsa.example:8443"
// admits plain "tsa.example" but not "tsa.example:443". An entry without a port admits any port.
TEST(Egress, Matches) {
  struct Case {
    const char* list;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      // Suffix entries, either spelling: the domain itself and names below it.
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.example.com", true},
      {".example.com", "b.a.example.com:443", true},
      {"*.example.com", "EXAMPLE.COM", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.com.evil", false},
      // Exact entry with a port.
      {"tsa.example:8443", "tsa.example:8443", true},
      {"tsa.example:8443", "tsa.example", true},
      {"tsa.example:8443", "tsa.example:443", false},
      {"tsa.example", "tsa.example:1", true},
      {"tsa.example", "sub.tsa.example", false},
      // Ranges match addresses only, with any port; never a name.
      {"10.0.0.0/8", "10.20.30.40:5432", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "db.internal", false},
      {"10.0.0.0/8:80", "10.0.0.1:80", false},
      // IPv6 with brackets and port, and bare.
      {"[fd00::7]:443", "[fd00::7]:443", true},
      {"[fd00::7]:443", "[fd00::7]:80", false},
      {"fd00::7", "[fd00::7]:80", true},
      {"fd00::7", "fd00:0::7", true},
      // An IPv4 address in IPv6 form is the IPv4 address.
      {"::ffff:192.0.2.1", "192.0.2.1:25", true},
      {"", "anything", false},
      {",,", "anything", false},
  };
  for (const auto& c : cases) {
    // matches takes host and port apart, so the target is split the same way a caller would do it:
    // "[fd00::7]:80" arrives as "fd00::7" and "80", without brackets.
    auto [h, p] = splitHostPort(c.target);
    EXPECT_EQ(parseAllowlist({c.list}).matches(h, p), c.allowed) << c.list << " / " << c.target;
  }
}

TEST(Egress, AbsentAndDisabledGuards) {
  EXPECT_FALSE(TransportOf(nullptr));
  int blocked = 0;
  // The allowlist is deliberately not empty: a disabled guard must ignore it and let names through
  // that no entry covers.
  auto g = Guard::New(false, {"only.example"}, [&](const Context&, std::string_view) { ++blocked; });
  EXPECT_FALSE(g->Enabled());
  EXPECT_TRUE(g->Allow("anything.example:443"));
  EXPECT_TRUE(g->Check(Context::background(), "anything.example").ok());
  // Disabled, the address rule still holds.
  EXPECT_TRUE(TransportOf(g.get()));
  // The target "meta:80" is only the label of the connection; the refusal comes from the address
  // in the last argument.
  EXPECT_FALSE(g->CheckAddress(Context::background(), "meta:80", "169.254.169.254").ok());
  // Allow and Check passed above without touching the hook, so the single count belongs to
  // CheckAddress.
  EXPECT_EQ(blocked, 1);
}

TEST(Egress, CheckCallsOnBlockedOnceAndNamesTheTarget) {
  std::vector<std::string> seen;
  auto g = Guard::New(true, {"allowed.example"}, [&](const Context&, std::string_view t) { seen.emplace_back(t); });
  EXPECT_TRUE(g->Enabled());
  EXPECT_TRUE(g->Check(Context::background(), "allowed.example:443").ok());
  Status st = g->Check(Context::background(), "other.example:443");
  ASSERT_FALSE(st.ok());
  // The target appears in the text as it was passed, port included, not as the split host.
  EXPECT_EQ(st.error().message(), "air-gap: ausgehende Verbindung blockiert (PELLOMAR_AIRGAP=1): other.example:443");
  // One error answers to both sentinels: ErrBlocked for callers of this package and
  // http::ErrRefused for code that knows only the HTTP client.
  EXPECT_TRUE(is(st.error(), ErrBlocked));
  EXPECT_TRUE(is(st.error(), http::ErrRefused));
  // Must be non-null before the next line dereferences the detail.
  ASSERT_NE(platform::base::as<BlockedError>(st.error()), nullptr);
  EXPECT_EQ(platform::base::as<BlockedError>(st.error())->Target, "other.example:443");
  // The permitted call to allowed.example came first, so a hook that also ran on success would
  // show up here as a second element.
  EXPECT_EQ(seen, std::vector<std::string>{"other.example:443"});
}

TEST(Egress, LinkLocalAddresses) {
  struct Case {
    bool airGap;
    std::vector<std::string> exempt;
    const char* target;
    const char* address;
    bool allowed;
  };
  // The rows sit on the range edges. A /10 fixes the first ten bits, so fe80::/10 runs from fe80
  // to febf: febf:ffff::1 is refused and fec0::1 passes. The fd00:ec2::254 rule covers a single
  // address, so ::253 beside it passes. An exemption written for port 8080 does not open port 80.
  const Case cases[] = {
      {false, {}, "meta.example:80", "169.254.169.254", false},
      {false, {}, "meta.example:80", "169.254.0.1", false},
      {false, {}, "meta.example:80", "::ffff:169.254.169.254", false},
      {false, {}, "meta.example:80", "fe80::1", false},
      {false, {}, "meta.example:80", "febf:ffff::1", false},
      {false, {}, "meta.example:80", "fd00:ec2::254", false},
      {false, {}, "meta.example:80", "fd00:ec2::253", true},
      {false, {}, "meta.example:80", "169.255.0.1", true},
      {false, {}, "meta.example:80", "fec0::1", true},
      // Loopback and private ranges stay reachable.
      {false, {}, "collector:514", "127.0.0.1", true},
      {false, {}, "collector:514", "10.1.2.3", true},
      {false, {}, "collector:514", "::1", true},
      // The exemption list lets exactly its addresses or ranges through.
      {false, {"169.254.169.254"}, "meta.example:80", "169.254.169.254", true},
      {false, {"169.254.169.254"}, "meta.example:80", "::ffff:169.254.169.254", true},
      {false, {"169.254.169.254"}, "meta.example:80", "169.254.169.253", false},
      {false, {"169.254.0.0/16"}, "meta.example:80", "169.254.3.4", true},
      {false, {"169.254.169.254:8080"}, "meta.example:80", "169.254.169.254", false},
      {false, {"fe80::/10"}, "meta.example:80", "fe80::9", true},
      // A name entry never exempts an address.
      {false, {"meta.example"}, "meta.example:80", "169.254.169.254", false},
      {true, {"169.254.169.254"}, "meta.example:80", "169.254.169.254", true},
      {true, {}, "meta.example:80", "169.254.169.254", false},
      // What is not an IP address is not this rule's business.
      {false, {}, "x:80", "", true},
  };
  for (const auto& c : cases) {
    int blocked = 0;
    // The allowlist stays empty even in the air-gap rows, so a pass there shows that CheckAddress
    // goes by the exemption list; matching the target against the allowlist is left to Check.
    auto g = Guard::New(
        c.airGap, {}, [&](const Context&, std::string_view) { ++blocked; }, c.exempt);
    Status st = g->CheckAddress(Context::background(), c.target, c.address);
    EXPECT_EQ(st.ok(), c.allowed) << c.address;
    EXPECT_EQ(blocked, c.allowed ? 0 : 1) << c.address;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), std::string("egress: Verbindung zu ") + c.target +
                                          " blockiert (link-lokale Adresse " + c.address + ")");
      EXPECT_TRUE(is(st.error(), ErrBlocked));
    }
  }
}

// A loopback HTTP receiver that counts the requests it got.
struct Receiver {
  // Atomic because the handler and the test may run on different threads. Declared before srv so
  // that it exists before the server starts and is destroyed after the server is gone.
  std::atomic<int> hits{0};
  // The handler keeps a pointer to this Receiver, so the object must stay where it was built; the
  // atomic member already rules out copying and moving.
  test::LoopbackServer srv{[this](http::ResponseWriter& w, http::Request&) {
    ++hits;
    http::write_text(w, 200, "ok");
  }};
  std::string port() const { return srv.address().substr(srv.address().rfind(':') + 1); }
};

// The blocks share p and q, so the hit counts run on from one block to the next.
TEST(Egress, HTTPClientThroughTheGuard) {
  Receiver p, q;
  // Air-gap on with one allowed address and port: P is reached, Q refused
  // before anything is sent.
  {
    // P and Q both listen on loopback and differ in port, so the port in the allowlist entry is
    // what separates the allowed request from the refused one.
    std::vector<std::string> seen;
    auto g =
        Guard::New(true, {"127.0.0.1:" + p.port()}, [&](const Context&, std::string_view t) { seen.emplace_back(t); });
    http::Client c(http::ClientOptions{.guard = g->Transport()});
    auto ok = c.send(Context::background(), http::ClientRequest{.url = "http://" + p.srv.address() + "/x"});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
    auto refused = c.send(Context::background(), http::ClientRequest{.url = "http://" + q.srv.address() + "/x"});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is(refused.error(), ErrBlocked));
    // Searched for rather than compared whole, so text the client may put around the guard's
    // message does not break the test.
    EXPECT_NE(refused.error().message().find("air-gap: ausgehende Verbindung blockiert (PELLOMAR_AIRGAP=1): " +
                                             q.srv.address()),
              std::string::npos)
        << refused.error().message();
    // The hook receives host and port of the URL, without scheme or path.
    EXPECT_EQ(seen, std::vector<std::string>{q.srv.address()});
  }
  EXPECT_EQ(p.hits.load(), 1);
  EXPECT_EQ(q.hits.load(), 0);

  // Outside air-gap mode, a name that resolves to the metadata address is
  // refused at the connection, after resolution.
  {
    int blocked = 0;
    auto g = Guard::New(false, {}, [&](const Context&, std::string_view) { ++blocked; });
    http::ClientOptions o{.guard = g->Transport()};
    // Ties the name to the metadata address for this port, so no DNS server is needed. The guard
    // is disabled and lets the name itself pass, which leaves the address check as the one that
    // refuses.
    o.resolve = {"meta.test:" + p.port() + ":169.254.169.254"};
    http::Client c(o);
    auto r = c.send(Context::background(), http::ClientRequest{.url = "http://meta.test:" + p.port() + "/latest"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), ErrBlocked)) << r.error().message();
    EXPECT_NE(r.error().message().find("egress: Verbindung zu meta.test:" + p.port() +
                                       " blockiert (link-lokale Adresse 169.254.169.254)"),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(blocked, 1);
    // The same client still reaches a name that resolves to loopback.
    http::ClientOptions o2{.guard = g->Transport()};
    o2.resolve = {"collector.test:" + p.port() + ":127.0.0.1"};
    http::Client c2(o2);
    auto ok = c2.send(Context::background(), http::ClientRequest{.url = "http://collector.test:" + p.port() + "/x"});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
  }
  // One hit from the first block and one from collector.test.
  EXPECT_EQ(p.hits.load(), 2);

  // Exempted by the egress allowlist, the connection check passes (the
  // metadata address itself is not reachable here, so the check is asked
  // as the client asks it).
  {
    // A guard may be built without a hook.
    auto g = Guard::New(false, {}, nullptr, {"169.254.169.254"});
    auto transport = g->Transport();
    // Needs a name because OutboundCall takes its address; it must stay alive until the call
    // returns.
    const Context ctx = Context::background();
    EXPECT_TRUE(
        transport(http::OutboundCall{"GET", "http://meta.test/", "meta.test", "169.254.169.254", "meta.test", &ctx})
            .ok());
  }
}

// A plain TCP listener and a UDP socket on loopback.
struct Sockets {
  int tcp = -1;
  int udp = -1;
  int tcpPort = 0;
  int udpPort = 0;
  Sockets() {
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back. Test runs side by side therefore do not compete for a fixed port.
    auto bindAny = [](int type, int& port) {
      int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // getsockname reads this as the buffer size before writing the real length, so it must be
      // set first.
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      return fd;
    };
    tcp = bindAny(SOCK_STREAM, tcpPort);
    ::listen(tcp, 4);
    udp = bindAny(SOCK_DGRAM, udpPort);
  }
  ~Sockets() {
    ::close(tcp);
    ::close(udp);
  }
};

TEST(Egress, DialContext) {
  Sockets s;
  const std::string tcpAddr = "127.0.0.1:" + std::to_string(s.tcpPort);
  const std::string udpAddr = "127.0.0.1:" + std::to_string(s.udpPort);
  std::vector<std::string> seen;
  // The two sockets have different ports, so each needs its own entry.
  auto airGap = Guard::New(true, {"127.0.0.1:" + std::to_string(s.tcpPort), "127.0.0.1:" + std::to_string(s.udpPort)},
                           [&](const Context&, std::string_view t) { seen.emplace_back(t); });

  auto t = airGap->DialContext(Context::background(), "tcp", tcpAddr);
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The kernel completes the connection through the listen backlog, which is why one thread can
  // dial first and accept afterwards.
  int accepted = ::accept(s.tcp, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::write(t->fd(), "ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(::read(accepted, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(accepted);

  auto u = airGap->DialContext(Context::background(), "udp", udpAddr);
  ASSERT_TRUE(u.ok()) << u.error().message();
  // A plain write works because the UDP socket is already connected to its peer.
  ASSERT_EQ(::write(u->fd(), "log", 3), 3);
  ASSERT_EQ(::recv(s.udp, buf, sizeof buf, 0), 3);
  // The buffer still holds the "ping" from before and now reads "logg", so the comparison is cut
  // to the three bytes received.
  EXPECT_EQ(std::string(buf, 3), "log");

  // Another port: refused before anything is dialled.
  auto refused = airGap->DialContext(Context::background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), ErrBlocked));
  // The two permitted dials left the list empty; the refused one adds its target once.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1:1"});

  // Outside air-gap mode a link-local address is refused without a dial.
  auto open = Guard::New(false, {}, nullptr);
  // The target is a literal address rather than a name, and the address rule applies to it all the
  // same.
  auto ll = open->DialContext(Context::background(), "udp", "169.254.169.254:514");
  ASSERT_FALSE(ll.ok());
  EXPECT_EQ(ll.error().message(),
            "egress: Verbindung zu 169.254.169.254:514 blockiert (link-lokale Adresse 169.254.169.254)");

  // No guard: a plain dial; a closed port fails as a transport error.
  auto plain = Dial(nullptr, Context::background(), "tcp", tcpAddr);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ::close(::accept(s.tcp, nullptr, nullptr));
  // An unsupported network and, below, an address without a port must come back as errors even
  // when there is no guard to object.
  auto bad = Dial(nullptr, Context::background(), "sctp", tcpAddr);
  EXPECT_FALSE(bad.ok());
  auto noPort = Dial(nullptr, Context::background(), "tcp", "127.0.0.1");
  EXPECT_FALSE(noPort.ok());
}

// The outbound clients built on the HTTP client take the guard's option set
// and refuse the metadata address as the plain client does.
TEST(Egress, ObjectStoreAndKeyServiceClientsTakeTheGuard) {
  // Disabled and without exemptions, so any ErrBlocked below comes from the address rule.
  auto g = Guard::New(false, {}, nullptr);

  platform::s3::ClientOptions so;
  so.endpoint = "http://169.254.169.254:9000";
  so.creds = {"AKID", "SECRET", ""};
  so.http.guard = g->Transport();
  auto s3c = platform::s3::Client::create(so);
  // Creating the client succeeds despite the link-local endpoint; the refusal appears with the
  // first request.
  ASSERT_TRUE(s3c.ok()) << s3c.error().message();
  auto st = (*s3c)->stat_object(Context::background(), "bucket", "key");
  ASSERT_FALSE(st.ok());
  // ErrBlocked must still be recognisable after the error has passed through the store client, and
  // likewise through the key service client below.
  EXPECT_TRUE(is(st.error(), ErrBlocked)) << st.error().message();

  platform::aws::KmsOptions ko;
  ko.region = "eu-central-1";
  ko.creds = {"AKID", "SECRET", ""};
  ko.endpoint = "http://169.254.169.254:9001/";
  // This client takes the guard directly in its options, while the object store client takes it
  // inside its HTTP options.
  ko.guard = g->Transport();
  platform::aws::KmsClient kms(ko);
  auto dk = kms.generate_data_key(Context::background(), "alias/x");
  ASSERT_FALSE(dk.ok());
  EXPECT_TRUE(is(dk.error(), ErrBlocked)) << dk.error().message();
}

}  // namespace
}  // namespace pellomar::egress
