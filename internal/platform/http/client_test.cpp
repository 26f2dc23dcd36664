#include "internal/platform/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server_testing.hpp"
#include "internal/platform/http/silent_peer_testing.hpp"

namespace pellomar::platform::http {
namespace {

using base::milliseconds;
using base::seconds;
using ::testing::HasSubstr;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// A body of `n` bytes following a fixed pattern, produced on demand.
class PatternReader final : public io::Reader {
 public:
  explicit PatternReader(uint64_t n) : left_(n) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_++ % 23));
    left_ -= k;
    return k;
  }

 private:
  uint64_t left_;
  uint64_t pos_ = 0;
};

uint64_t pattern_sum(uint64_t n) {
  uint64_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s += static_cast<unsigned char>('a' + (i % 23));
  return s;
}

class CountingWriter final : public io::Writer {
 public:
  Status write(std::string_view d) override {
    bytes += d.size();
    for (char c : d) sum += static_cast<unsigned char>(c);
    return Status();
  }
  uint64_t bytes = 0;
  uint64_t sum = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : srv_(routes()) {}

  static Handler routes() {
    static Router r = [] {
      Router r;
      r.must_handle("GET /hello", [](ResponseWriter& w, Request& req) {
        w.set("X-Echo", req.header("X-Ask"));
        (void)w.write("hello " + req.remote_addr());
      });
      r.must_handle("GET /missing", [](ResponseWriter& w, Request&) { write_text(w, 404, "nicht gefunden"); });
      r.must_handle("GET /moved", [](ResponseWriter& w, Request& req) { redirect(w, req, "/hello", 302); });
      r.must_handle("POST /echo", [](ResponseWriter& w, Request& req) {
        auto b = req.read_body(1 << 20);
        (void)w.write(req.method() + ":" + (b.ok() ? *b : b.error().message()));
      });
      r.must_handle(
          "PUT /upload",
          [](ResponseWriter& w, Request& req) {
            CountingWriter c;
            auto n = io::copy(req.body(), c);
            (void)w.write(n.ok() ? std::to_string(c.bytes) + ":" + std::to_string(c.sum) : n.error().message());
          },
          RouteOptions{.body_limit = kNoBodyLimit, .inactivity_timeout = seconds(30)});
      r.must_handle("GET /download/{size}", [](ResponseWriter& w, Request& req) {
        PatternReader src(std::stoull(std::string(req.path_param("size"))));
        char buf[65536];
        for (;;) {
          auto k = src.read(buf, sizeof buf);
          if (!k.ok() || *k == 0 || !w.write(std::string_view(buf, *k)).ok()) return;
        }
      });
      r.must_handle("GET /slow", [](ResponseWriter& w, Request& req) {
        req.context().sleep_for(seconds(5));
        (void)w.write("late");
      });
      return r;
    }();
    return r.handler();
  }

  std::string url(std::string_view path) const { return srv_.url(path); }
  TestServer srv_;
};

TEST_F(ClientTest, SendsAndReceivesHeadersAndBodies) {
  Client c;
  ClientRequest req{.url = url("/hello")};
  req.headers.set("X-Ask", "ja");
  auto r = c.send(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("x-echo"), "ja");
  EXPECT_THAT(r->body, HasSubstr("hello 127.0.0.1:"));
  // The second call reuses the connection: the same client port.
  auto again = c.send(Context::background(), req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, r->body);

  auto post = c.send(Context::background(), ClientRequest{.method = "POST", .url = url("/echo"), .body = "daten"});
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->body, "POST:daten");

  // Error statuses are answers, not errors; redirects are not followed.
  auto missing = c.send(Context::background(), ClientRequest{.url = url("/missing")});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nicht gefunden\n");
  auto moved = c.send(Context::background(), ClientRequest{.url = url("/moved")});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->headers.get("Location"), "/hello");
  Client follow(ClientOptions{.follow_redirects = true});
  auto followed = follow.send(Context::background(), ClientRequest{.url = url("/moved")});
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
}

TEST_F(ClientTest, StreamsUploadsAndDownloads) {
  Client c;
  constexpr uint64_t kSize = 12 * 1024 * 1024 + 17;
  PatternReader body(kSize);
  auto up = c.send(Context::background(),
                   ClientRequest{.method = "PUT", .url = url("/upload"), .body_reader = &body, .body_length = kSize});
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->body, std::to_string(kSize) + ":" + std::to_string(pattern_sum(kSize)));
  // A body whose length is not known in advance goes chunked.
  PatternReader unsized(kSize);
  auto chunked =
      c.send(Context::background(),
             ClientRequest{.method = "PUT", .url = url("/upload"), .body_reader = &unsized, .body_chunked = true});
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  EXPECT_EQ(chunked->body, std::to_string(kSize) + ":" + std::to_string(pattern_sum(kSize)));

  CountingWriter sink;
  auto down = c.send_to(Context::background(), ClientRequest{.url = url("/download/" + std::to_string(kSize))}, sink);
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(sink.bytes, kSize);
  EXPECT_EQ(sink.sum, pattern_sum(kSize));
  EXPECT_TRUE(down->body.empty());

  // An error answer does not reach the sink.
  CountingWriter untouched;
  auto err = c.send_to(Context::background(), ClientRequest{.url = url("/missing")}, untouched);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->status, 404);
  EXPECT_EQ(err->body, "nicht gefunden\n");
  EXPECT_EQ(untouched.bytes, 0u);
}

TEST_F(ClientTest, CapsTheBodyKeptInMemory) {
  Client c;
  auto r = c.send(Context::background(), ClientRequest{.url = url("/download/5000")}, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrResponseTooLarge));
  EXPECT_THAT(r.error().message(), HasSubstr("http client: GET " + url("/download/5000") + ": "));
  EXPECT_TRUE(c.send(Context::background(), ClientRequest{.url = url("/download/1000")}, 1000).ok());
}

TEST_F(ClientTest, HonoursDeadlineAndCancel) {
  Client c;
  auto [ctx, cancel] = Context::background().with_timeout(milliseconds(200));
  auto start = Clock::now();
  auto r = c.send(ctx, ClientRequest{.url = url("/slow")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(Clock::now() - start, seconds(2));

  // The client's own limit is a timeout of the transfer, not the caller's
  // deadline: a retrying caller must still be able to tell it is transient.
  Client limited(ClientOptions{.timeout = milliseconds(200)});
  r = limited.send(Context::background(), ClientRequest{.url = url("/slow")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_FALSE(is(r.error(), base::ErrDeadlineExceeded));

  auto [cctx, ccancel] = Context::background().with_cancel();
  std::thread canceller([cc = ccancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cc.cancel();
  });
  start = Clock::now();
  r = c.send(cctx, ClientRequest{.url = url("/slow")});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), base::ErrCanceled)) << r.error().message();
  // Woken by the cancel itself, not by a polling tick.
  EXPECT_LT(Clock::now() - start, milliseconds(700));

  // An already-ended context makes no call at all.
  r = c.send(cctx, ClientRequest{.url = url("/hello")});
  EXPECT_TRUE(is(r.error(), base::ErrCanceled));
}

TEST_F(ClientTest, GuardSeesUrlAndAddressAndMayRefuse) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto guard = [&](const OutboundCall& call) -> Status {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::string(call.host) + "|" + std::string(call.address));
    if (call.address == "127.0.0.1") return errorf("%w: loopback not allowed", Error(ErrRefused));
    return Status();
  };
  Client c(ClientOptions{.guard = guard});
  auto r = c.send(Context::background(), ClientRequest{.url = url("/hello")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrRefused));
  EXPECT_THAT(r.error().message(), HasSubstr("loopback not allowed"));
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1|", "127.0.0.1|127.0.0.1"}));

  Client by_name(ClientOptions{.guard = [](const OutboundCall& call) -> Status {
    if (call.host == "127.0.0.1") return Error(ErrRefused);
    return Status();
  }});
  r = by_name.send(Context::background(), ClientRequest{.url = url("/hello")});
  EXPECT_TRUE(is(r.error(), ErrRefused));
}

// Refuses every write, like a full disk under a download.
class RefusingWriter final : public io::Writer {
 public:
  Status write(std::string_view) override { return Error("disk full"); }
};

// Retrying callers tell a failed exchange from their own failures by
// ErrTransport alone.
TEST_F(ClientTest, MarksFailuresOfTheExchangeOnly) {
  Client c(ClientOptions{.connect_timeout = seconds(2)});
  auto [past, cancel_past] = Context::background().with_timeout(Duration::zero());
  auto [cancelled, cancel] = Context::background().with_cancel();
  cancel();
  auto [short_ctx, cancel_short] = Context::background().with_timeout(milliseconds(100));
  Client limited(ClientOptions{.timeout = milliseconds(100)});
  Client refusing(ClientOptions{.guard = [](const OutboundCall&) -> Status { return Error(ErrRefused); }});
  RefusingWriter full;

  struct Case {
    const char* what;
    Result<ClientResponse> r;
    bool transport;
  } cases[] = {
      {"refused connection", c.send(Context::background(), ClientRequest{.url = "http://127.0.0.1:1/x"}), true},
      {"unsupported scheme", c.send(Context::background(), ClientRequest{.url = "gopher://127.0.0.1/x"}), true},
      {"deadline before the call", c.send(past, ClientRequest{.url = url("/hello")}), true},
      {"deadline during the call", c.send(short_ctx, ClientRequest{.url = url("/slow")}), true},
      {"the client's own limit", limited.send(Context::background(), ClientRequest{.url = url("/slow")}), true},
      {"cancelled", c.send(cancelled, ClientRequest{.url = url("/hello")}), true},
      {"guard refusal", refusing.send(Context::background(), ClientRequest{.url = url("/hello")}), false},
      {"body too large", c.send(Context::background(), ClientRequest{.url = url("/download/5000")}, 100), false},
      {"sink failure", c.send_to(Context::background(), ClientRequest{.url = url("/download/5000")}, full), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_FALSE(k.r.ok());
    EXPECT_EQ(is(k.r.error(), ErrTransport), k.transport) << k.r.error().message();
    EXPECT_EQ(k.r.error().message().rfind("http client: ", 0), 0u) << k.r.error().message();
  }
  EXPECT_EQ(code(cases[3].r.error()), Code::DeadlineExceeded) << "the mark hides no code";
}

// A link that swallows everything without closing must not hold a call
// until its deadline: the stall limit ends it, as a transient failure of
// the exchange that names the stall.
TEST(ClientStallTest, EndsACallDuringWhichNoByteMoves) {
  using Mode = testing::SilentPeer::Mode;
  struct Case {
    const char* what;
    Mode mode;
    std::string method;
    uint64_t upload;  // bytes of the body; 0: none
    bool streamed;
  } cases[] = {
      {"an upload the peer stops reading", Mode::kStopReading, "PUT", 256ull << 20, false},
      {"an upload the peer takes whole and never answers", Mode::kNeverAnswer, "PUT", 8ull << 20, false},
      {"a chunked upload the peer stops reading", Mode::kStopReading, "POST", 256ull << 20, false},
      {"a call the peer never answers", Mode::kNeverAnswer, "GET", 0, false},
      {"a download the peer stops sending", Mode::kStopMidAnswer, "GET", 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::SilentPeer peer(k.mode);
    Client c(ClientOptions{.stall_timeout = seconds(1)});
    // Far beyond the stall limit: reaching it would mean nothing noticed
    // the stall.
    auto [ctx, cancel] = Context::background().with_timeout(seconds(30));
    PatternReader body(k.upload);
    ClientRequest req{.method = k.method, .url = peer.url("/stall")};
    if (k.upload > 0) {
      req.body_reader = &body;
      req.body_length = k.method == "PUT" ? k.upload : 0;
      req.body_chunked = k.method != "PUT";
    }
    CountingWriter sink;
    auto r = k.streamed ? c.send_to(ctx, req, sink) : c.send(ctx, req);
    ASSERT_FALSE(r.ok()) << "status " << r->status;
    EXPECT_TRUE(is(r.error(), ErrStalled)) << r.error().message();
    EXPECT_TRUE(is(r.error(), ErrTransport)) << r.error().message();
    EXPECT_TRUE(is(r.error(), ErrTimeout)) << r.error().message();
    EXPECT_FALSE(is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("http client: " + k.method + " " + peer.url("/stall") +
                                               ": transfer stalled: no byte sent or received for 1s"));
    EXPECT_EQ(peer.requests(), 1);
  }
}

// A transfer that is slow but keeps moving runs past the stall limit as
// long as it needs, in either direction.
TEST(ClientStallTest, LetsASlowTransferThatKeepsMovingFinish) {
  using Mode = testing::SilentPeer::Mode;
  Client c(ClientOptions{.stall_timeout = milliseconds(1500)});
  // Each takes at least 2 s, past the limit; no pause comes near it. The
  // upload's last megabytes sit in the socket's buffers for longer than the
  // limit while the peer drains them: that is movement too.
  {
    testing::SilentPeer peer(Mode::kSlowReader, {.chunk = 16 * 1024, .pause = milliseconds(20)});
    constexpr uint64_t kBody = 3ull << 19;
    PatternReader body(kBody);
    const auto start = Clock::now();
    auto r =
        c.send(Context::background(),
               ClientRequest{.method = "PUT", .url = peer.url("/slow"), .body_reader = &body, .body_length = kBody});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_GT(Clock::now() - start, milliseconds(1500)) << "the transfer did not outlast the limit";
  }
  {
    testing::SilentPeer peer(Mode::kSlowAnswer, {.chunk = 4096, .chunks = 80, .pause = milliseconds(25)});
    CountingWriter sink;
    const auto start = Clock::now();
    auto r = c.send_to(Context::background(), ClientRequest{.url = peer.url("/slow")}, sink);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(sink.bytes, 4096u * 80u);
    EXPECT_GT(Clock::now() - start, milliseconds(1500)) << "the transfer did not outlast the limit";
  }
}

// Waits of this side (a body source waiting for its producer, a sink
// waiting for its consumer) are not a stall of the link.
class PausingReader final : public io::Reader {
 public:
  PausingReader(uint64_t n, Duration pause) : inner_(n), pause_(pause) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto k = inner_.read(buf, n);
    if (k.ok() && *k == 0 && !paused_) {
      paused_ = true;
      std::this_thread::sleep_for(pause_);
    }
    return k;
  }

 private:
  PatternReader inner_;
  Duration pause_;
  bool paused_ = false;
};

class PausingWriter final : public io::Writer {
 public:
  explicit PausingWriter(Duration pause) : pause_(pause) {}
  Status write(std::string_view d) override {
    if (bytes == 0) std::this_thread::sleep_for(pause_);
    bytes += d.size();
    return Status();
  }
  uint64_t bytes = 0;

 private:
  Duration pause_;
};

TEST_F(ClientTest, AWaitOfThisSideIsNoStall) {
  Client c(ClientOptions{.stall_timeout = seconds(1)});
  PausingReader body(100000, milliseconds(1500));
  auto up = c.send(Context::background(),
                   ClientRequest{.method = "PUT", .url = url("/upload"), .body_reader = &body, .body_chunked = true});
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->body, std::to_string(100000) + ":" + std::to_string(pattern_sum(100000)));

  PausingWriter sink(milliseconds(1500));
  auto down = c.send_to(Context::background(), ClientRequest{.url = url("/download/100000")}, sink);
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(sink.bytes, 100000u);
}

TEST(ClientErrorTest, ErrorsNameTheCallWithoutItsSecrets) {
  Client c(ClientOptions{.connect_timeout = seconds(2)});
  // Port 1: nothing listens there.
  auto r = c.send(Context::background(), ClientRequest{.url = "http://user:pw@127.0.0.1:1/x?X-Amz-Signature=secret"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("http client: GET http://user:xxxxx@127.0.0.1:1/x: "));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("secret")));

  r = c.send(Context::background(), ClientRequest{.url = "file:///etc/passwd"});
  ASSERT_FALSE(r.ok());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/p?q=1#f", "https://h/p"},
      {"https://u@h/p", "https://u@h/p"},
      {"https://u:p@h:8/p", "https://u:xxxxx@h:8/p"},
      {"http://h", "http://h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_url(in), want);
}

}  // namespace
}  // namespace pellomar::platform::http
