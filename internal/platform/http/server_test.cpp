#include "internal/platform/http/server.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/exchange.hpp"
#include "internal/platform/http/server_testing.hpp"
#include "internal/platform/http/wire.hpp"

namespace pellomar::platform::http {
namespace {

using base::milliseconds;
using base::seconds;
using ::testing::HasSubstr;
using testing::RawConn;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

Duration since(Clock::time_point t) { return Clock::now() - t; }

ServerOptions short_timeouts() {
  ServerOptions o;
  o.read_header_timeout = milliseconds(300);
  o.read_timeout = milliseconds(600);
  o.write_timeout = seconds(5);
  o.idle_timeout = seconds(5);
  return o;
}

TEST(HtmlEscape, EntitiesBetweenPlainRunsAppendedAfterWhatIsThere) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<>&\"'", "&lt;&gt;&amp;&#34;&#39;"},
      {"a<b", "a&lt;b"},
      {"<a", "&lt;a"},
      {"a>", "a&gt;"},
      {"x=\"1\" & y='2'", "x=&#34;1&#34; &amp; y=&#39;2&#39;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_escape(c.in), c.want) << c.in;
    std::string out = "kept|";
    append_html_escaped(out, c.in);
    EXPECT_EQ(out, "kept|" + std::string(c.want)) << c.in;
  }
}

TEST(ServerTest, ParsesTheRequestForTheHandler) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string out;
    out += r.method() + "|" + r.path() + "|" + r.raw_path() + "|" + r.raw_query() + "|";
    out += std::string(r.query().get("a")) + "," + std::to_string(r.query().all("a").size()) + "|";
    out += std::string(r.header("x-custom")) + "|" + std::to_string(r.header_values("X-Multi").size()) + "|";
    out += r.cookie("sid").value_or("-") + "|" + r.cookie("none").value_or("-") + "|";
    out += r.remote_ip() + "|" + (r.remote_addr().rfind(r.remote_ip() + ":", 0) == 0 ? "addr-ok" : r.remote_addr());
    out += "|" + r.host() + "|" + r.proto() + "|" + (r.tls() ? "tls" : "plain");
    (void)w.write(out);
  });
  auto res = testing::roundtrip(srv.address(),
                                "GET /a%20b/c?a=1&a=2&b=%3D HTTP/1.1\r\nHost: console.example\r\nX-Custom: v\r\n"
                                "X-Multi: 1\r\nx-multi: 2\r\nCookie: lang=de; sid=\"abc\"\r\n\r\n");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body,
            "GET|/a b/c|/a%20b/c|a=1&a=2&b=%3D|1,2|v|2|abc|-|127.0.0.1|addr-ok|console.example|HTTP/1.1|plain");
}

TEST(ServerTest, FormMergesBodyValuesBeforeQueryValues) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto form = r.form();
    if (!form.ok()) {
      write_text(w, 400, form.error().message());
      return;
    }
    std::string out;
    for (const auto& v : form->all("x")) out += v + ",";
    out += "|" + std::string(form->get("csrf")) + "|" + r.post_form_value("x") + "|" + r.form_value("q");
    (void)w.write(out);
  });
  const std::string body = "x=body&csrf=t%2Bk+n";
  auto res =
      testing::roundtrip(srv.address(),
                         "POST /f?x=query&q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded; "
                         "charset=UTF-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body, "body,query,|t+k n|body|1");

  // A malformed escape is an error the handler can answer with 400.
  res = testing::roundtrip(srv.address(),
                           "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 5\r\n\r\nx=%zz");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr("invalid URL escape"));
}

TEST(ServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  std::atomic<int> n{0};
  TestServer srv([&](ResponseWriter& w, Request& r) { (void)w.write(r.path() + "#" + std::to_string(++n)); });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto a = c.read();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->body, "/one#1");
  EXPECT_EQ(a->headers.get("Content-Length"), "6");
  EXPECT_FALSE(a->headers.has("Connection"));
  // Three requests in one write: three answers, in order, on one connection.
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                  .ok());
  for (std::string want : {"/a#2", "/b#3", "/c#4"}) {
    auto r = c.read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
  EXPECT_TRUE(c.wait_closed(seconds(20)));
}

TEST(ServerTest, HttpOneZeroClosesUnlessAskedToKeepAlive) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n").ok());
  auto r = c.read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(c.wait_closed(seconds(20)));

  RawConn k(srv.address());
  ASSERT_TRUE(k.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").ok());
  r = k.read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->headers.get("Connection"), "keep-alive");
  ASSERT_TRUE(k.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").ok());
  EXPECT_TRUE(k.read().ok());
}

TEST(ServerTest, LongAnswerIsStreamedChunkedOrCloseDelimited) {
  const std::string piece(10000, 'x');
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.set("Content-Type", "application/octet-stream");
    for (int i = 0; i < 10; ++i) {
      if (!w.write(piece).ok()) return;
      if (i == 0 && !w.flush().ok()) return;
    }
  });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET /dl HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto r = c.read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->headers.has("Content-Length"));
  EXPECT_EQ(r->body.size(), 100000u);
  // The connection stays usable after the last chunk.
  ASSERT_TRUE(c.send("GET /dl HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  EXPECT_TRUE(c.read().ok());

  RawConn old(srv.address());
  ASSERT_TRUE(old.send("GET /dl HTTP/1.0\r\n\r\n").ok());
  r = old.read();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body.size(), 100000u);
}

TEST(ServerTest, HeadSendsTheLengthAGetWouldHaveWithoutTheBody) {
  const std::string big(200000, 'y');
  TestServer srv([&](ResponseWriter& w, Request&) {
    for (size_t i = 0; i < big.size(); i += 50000) {
      if (!w.write(std::string_view(big).substr(i, 50000)).ok()) return;
    }
  });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto head = c.read(true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->headers.get("Content-Length"), "200000");
  auto get = c.read();
  ASSERT_TRUE(get.ok()) << get.error().message();
  EXPECT_EQ(get->body.size(), 200000u);
}

TEST(ServerTest, DeclaredContentLengthIsEnforced) {
  std::promise<std::string> over;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.set("Content-Length", "5");
    if (r.path() == "/over") {
      Status st = w.write("123456");
      over.set_value(st.ok() ? "ok" : st.error().message());
      (void)w.write("12345");
    } else {
      (void)w.write("12");  // short: the client can tell only by the close
    }
  });
  auto r = testing::roundtrip(srv.address(), "GET /over HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "12345");
  EXPECT_EQ(over.get_future().get(), ErrContentLength.text);

  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  EXPECT_EQ(c.read_bytes(15, seconds(30)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(c.wait_closed(seconds(20)));
}

TEST(ServerTest, StreamsAChunkedRequestBodyAfterContinue) {
  Router router;
  router.must_handle(
      "PUT /up",
      [](ResponseWriter& w, Request& r) {
        uint64_t total = 0;
        uint64_t sum = 0;
        char buf[777];  // odd size: reads straddle chunk boundaries
        for (;;) {
          auto k = r.body().read(buf, sizeof buf);
          if (!k.ok()) {
            write_text(w, 400, k.error().message());
            return;
          }
          if (*k == 0) break;
          for (size_t i = 0; i < *k; ++i) sum += static_cast<unsigned char>(buf[i]);
          total += *k;
        }
        (void)w.write(std::to_string(total) + ":" + std::to_string(sum));
      },
      RouteOptions{.body_limit = 8 << 20});
  TestServer srv(router.handler());
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n").ok());
  // The body is sent only after the server asks for it.
  EXPECT_EQ(c.read_bytes(25, seconds(30)), "HTTP/1.1 100 Continue\r\n\r\n");
  uint64_t total = 0;
  uint64_t sum = 0;
  std::string wire;
  for (int i = 0; i < 50; ++i) {
    std::string chunk(40000 + i, static_cast<char>('a' + i % 26));
    for (char ch : chunk) sum += static_cast<unsigned char>(ch);
    total += chunk.size();
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", chunk.size());
    wire += head + chunk + "\r\n";
  }
  wire += "0\r\n\r\n";
  ASSERT_TRUE(c.send(wire).ok());
  auto r = c.read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, std::to_string(total) + ":" + std::to_string(sum));
}

TEST(ServerTest, BodyPastTheLimitFailsTheReadAndClosesTheConnection) {
  Router router;
  router.must_handle(
      "POST /small",
      [](ResponseWriter& w, Request& r) {
        auto body = r.read_body(SIZE_MAX);
        if (!body.ok()) {
          write_text(w, is(body.error(), ErrBodyTooLarge) ? 413 : 400, body.error().message());
          return;
        }
        (void)w.write(std::to_string(body->size()));
      },
      RouteOptions{.body_limit = 1000});
  TestServer srv(router.handler());
  // Exactly at the limit is fine.
  auto ok =
      testing::roundtrip(srv.address(), "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                                            std::string(1000, 'a') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "1000");
  // A chunked body declares no length; the read that crosses the limit fails.
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
                     std::string(1001, 'a') + "\r\n")
                  .ok());
  auto r = c.read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, std::string(ErrBodyTooLarge.text) + "\n");
  EXPECT_TRUE(c.wait_closed(seconds(20)));
}

// A read failed because the server ended the connection (a close, or the
// reset the kernel sends for unread bytes), not because it kept it waiting.
void expect_ended_by_server(const Error& read_error) {
  EXPECT_THAT(read_error.message(), ::testing::AnyOf(::testing::Eq("EOF"), ::testing::StartsWith("recv:")));
}

TEST(ServerTest, UnreadBodyIsDrainedWhenSmallAndClosesTheConnectionWhenLarge) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ignored"); });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'z') +
                     "GET /b HTTP/1.1\r\nHost: h\r\n\r\n")
                  .ok());
  auto first = c.read();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->headers.has("Connection"));
  auto second = c.read();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, "ignored");

  // A body too large to drain is left unread and the connection ends, which
  // the answer says; the answer reaches the client, which may still be
  // sending, before the server closes.
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"50 MB declared, 600 KB sent",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 50000000\r\n\r\n" + std::string(600000, 'z')},
      {"one byte more than is drained, all sent",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n" + std::string(262145, 'z')},
      {"chunked, of a length unknown when the answer goes out",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'z') + "\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawConn big(srv.address());
    Status sent = big.send(k.request);
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    auto r = big.read(false, seconds(20));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ignored");
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(big.wait_closed(seconds(20)));
  }
}

// An answer that goes before the request's body was read reaches a client
// that sends the body in whole: the server reads and drops what still
// comes instead of closing on it, which would reset the connection under
// the client's send, and the client would never read the answer (an
// upload refused for a full disk would read "connection reset").
TEST(ServerTest, AnAnswerBeforeTheBodyReachesAClientThatIsStillSendingIt) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.write_header(507);
    (void)w.write("storage full");
  });
  // More than the socket buffers hold: the client is inside its send when
  // the answer comes.
  const std::string body(size_t{32} << 20, 'z');
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    RawConn c(srv.address());
    Status sent = c.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 67108864\r\n\r\n" + body);
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    auto r = c.read(false, seconds(20));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 507);
    EXPECT_EQ(r->body, "storage full");
    EXPECT_EQ(r->headers.get("Connection"), "close");
  }
  // One that sends on and on is closed once the server has dropped enough.
  RawConn endless(srv.address());
  ASSERT_TRUE(endless.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n").ok());
  Status st;
  size_t total = 0;
  while (st.ok() && total < (size_t{1} << 30)) {
    st = endless.send(body);
    total += body.size();
  }
  EXPECT_FALSE(st.ok()) << "the server read " << total << " bytes of an answered request";
}

TEST(ServerTest, MalformedRequestsGetAnErrorAndTheConnectionEnds) {
  ServerOptions opt;
  opt.max_header_bytes = 4096;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("never"); }, opt);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConn conn(srv.address());
    ASSERT_TRUE(conn.send(c.request).ok());
    auto r = conn.read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.wait_closed(seconds(20)));
  }
}

TEST(ServerTest, HeaderTimeoutClosesASlowClient) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, short_timeouts());
  RawConn c(srv.address());
  const auto start = Clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n").ok());  // never finished
  EXPECT_TRUE(c.wait_closed(seconds(20)));
  EXPECT_GE(since(start), milliseconds(250));
  EXPECT_LT(since(start), seconds(10));
}

TEST(ServerTest, IdleKeptAliveConnectionIsClosedAfterIdleTimeout) {
  ServerOptions opt = short_timeouts();
  opt.idle_timeout = milliseconds(200);
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  ASSERT_TRUE(c.read().ok());
  const auto start = Clock::now();
  EXPECT_TRUE(c.wait_closed(seconds(20)));
  EXPECT_GE(since(start), milliseconds(150));
}

// Sends `body` in pieces with a pause between them.
void trickle(RawConn& c, const std::string& body, size_t piece, Duration pause) {
  for (size_t i = 0; i < body.size(); i += piece) {
    if (!c.send(body.substr(i, piece)).ok()) return;
    std::this_thread::sleep_for(pause);
  }
}

TEST(ServerTest, WholeRequestDeadlineVersusLiftedDeadlineWithInactivity) {
  Router router;
  auto count = [](ResponseWriter& w, Request& r) {
    auto body = r.read_body(SIZE_MAX);
    (void)w.write(body.ok() ? "got " + std::to_string(body->size()) : "error: " + body.error().message());
  };
  router.must_handle("PUT /ordinary", count);
  // Inactivity of 2 s: a sender that a loaded machine delays stays well
  // inside it, while the trickle as a whole outlasts the read timeout.
  router.must_handle("PUT /upload", count, RouteOptions{.inactivity_timeout = seconds(2)});
  router.must_handle("PUT /handler-lifts", [&](ResponseWriter& w, Request& r) {
    r.lift_deadlines(seconds(2));
    count(w, r);
  });
  TestServer srv(router.handler(), short_timeouts());  // read timeout 600 ms
  const std::string body(20, 'u');
  // 20 pieces 50 ms apart: about 1 s in all, never long without progress.
  for (std::string path : {"/ordinary", "/upload", "/handler-lifts"}) {
    SCOPED_TRACE(path);
    RawConn c(srv.address());
    ASSERT_TRUE(c.send("PUT " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n").ok());
    trickle(c, body, 1, milliseconds(50));
    auto r = c.read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (path == "/ordinary") {
      EXPECT_THAT(r->body, HasSubstr(ErrTimeout.text));
    } else {
      EXPECT_EQ(r->body, "got 20");
    }
  }
  // A lifted transfer still ends when it stalls.
  RawConn stall(srv.address());
  ASSERT_TRUE(stall.send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\nabc").ok());
  const auto start = Clock::now();
  auto r = stall.read(false, seconds(20));
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->body, HasSubstr(ErrTimeout.text));
  EXPECT_GE(since(start), milliseconds(1900));
}

TEST(ServerTest, WriteDeadlineCutsASlowReaderUnlessTheDownloadIsLifted) {
  ServerOptions opt = short_timeouts();
  opt.write_timeout = milliseconds(400);
  constexpr size_t kSize = 24 << 20;  // well past the loopback socket buffers
  std::promise<std::string> ordinary;
  Router router;
  auto send_all = [](ResponseWriter& w) -> std::string {
    const std::string block(1 << 20, 'd');
    for (size_t sent = 0; sent < kSize; sent += block.size()) {
      Status st = w.write(block);
      if (!st.ok()) return st.error().message();
    }
    return "complete";
  };
  router.must_handle("GET /ordinary", [&](ResponseWriter& w, Request&) { ordinary.set_value(send_all(w)); });
  // The inactivity timeout leaves room for a reader that a loaded machine
  // keeps off the processor for a while; the transfer as a whole still
  // takes far longer than the write timeout.
  router.must_handle(
      "GET /download", [&](ResponseWriter& w, Request&) { (void)send_all(w); },
      RouteOptions{.inactivity_timeout = seconds(5)});
  TestServer srv(router.handler(), opt);

  // A reader that takes 1 MiB every 50 ms needs over a second in all.
  auto slow_read = [](RawConn& c) {
    size_t got = 0;
    for (;;) {
      std::string part = c.read_bytes(1 << 20, seconds(2));
      if (part.empty()) return got;
      got += part.size();
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  RawConn a(srv.address());
  ASSERT_TRUE(a.send("GET /ordinary HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  const size_t got_a = slow_read(a);
  EXPECT_EQ(ordinary.get_future().get(), ErrTimeout.text);
  EXPECT_LT(got_a, kSize);

  RawConn b(srv.address());
  ASSERT_TRUE(b.send("GET /download HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").ok());
  const size_t got_b = slow_read(b);
  EXPECT_GT(got_b, kSize);  // the whole body and its framing
}

// Holds the requests to /hold in their handlers until opened (or until the
// server cuts them off), and counts the handlers that are waiting.
class Gate {
 public:
  void hold(Request& r) {
    ++waiting_;
    while (!open_.load() && r.context().sleep_for(milliseconds(5))) {
    }
  }
  void open() { open_ = true; }
  // True once `n` handlers are waiting (within a liveness bound).
  bool await_waiting(int n) const {
    const auto end = Clock::now() + seconds(20);
    while (waiting_.load() < n && Clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
    return waiting_.load() >= n;
  }

 private:
  std::atomic<int> waiting_{0};
  std::atomic<bool> open_{false};
};

Handler hold_or_answer(Gate& gate) {
  return [&gate](ResponseWriter& w, Request& r) {
    if (r.path() == "/hold") gate.hold(r);
    (void)w.write("ok");
  };
}

TEST(ServerTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  ServerOptions opt;
  opt.max_connections = 1;
  Gate gate;
  TestServer srv(hold_or_answer(gate), opt);
  RawConn first(srv.address());
  ASSERT_TRUE(first.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  ASSERT_TRUE(gate.await_waiting(1));
  RawConn second(srv.address());  // connects: the kernel queues it
  ASSERT_TRUE(second.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  EXPECT_FALSE(second.read(false, milliseconds(300)).ok());  // the only slot is busy
  gate.open();
  ASSERT_TRUE(first.read().ok());
  // Once answered, the first connection is idle and gives its slot away.
  auto r = second.read(false, seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

TEST(ServerTest, IdleConnectionsGiveWayToANewClientAtTheCap) {
  ServerOptions opt;
  opt.max_connections = 32;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 32; ++i) {
    // The older half has long been idle when the younger half arrives.
    if (i == 16) std::this_thread::sleep_for(milliseconds(200));
    idle.push_back(std::make_unique<RawConn>(srv.address(), "127.0.0.2"));
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
    ASSERT_TRUE(idle.back()->read().ok());
  }
  RawConn newcomer(srv.address(), "127.0.0.3");
  ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto r = newcomer.read(false, seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // Its slot was an old idle connection's, closed before it was served.
  std::vector<int> closed;
  for (int i = 0; i < 32; ++i) {
    if (idle[i]->wait_closed(Duration::zero())) closed.push_back(i);
  }
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_LT(closed[0], 16);
}

// Reads an answer that must not come: the server closed the connection
// without one.
void expect_refused(RawConn& c) {
  auto r = c.read(false, seconds(10));
  ASSERT_FALSE(r.ok()) << "answered with " << r->status;
  expect_ended_by_server(r.error());
}

TEST(ServerTest, OneAddressHoldsAtMostItsShareOfTheConnections) {
  struct Case {
    const char* name;
    bool busy;    // the address's connections have requests in progress
    bool exempt;  // the address is free of the bound
  };
  const std::vector<Case> cases = {
      {"busy", true, false},
      {"busy but exempt", true, true},
      {"idle", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opt;
    opt.max_conns_per_ip = 4;
    if (c.exempt) opt.conns_per_ip_exempt = [](std::string_view ip) { return ip == "127.0.0.2"; };
    Gate gate;
    TestServer srv(hold_or_answer(gate), opt);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<RawConn>(srv.address(), "127.0.0.2"));
      ASSERT_TRUE(held.back()
                      ->send(c.busy ? "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n" : "GET / HTTP/1.1\r\nHost: h\r\n\r\n")
                      .ok());
      if (!c.busy) {
        ASSERT_TRUE(held.back()->read().ok());
      }
    }
    if (c.busy) {
      ASSERT_TRUE(gate.await_waiting(4));
    }

    if (c.busy && !c.exempt) {
      RawConn fifth(srv.address(), "127.0.0.2");
      (void)fifth.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // may meet the close already
      expect_refused(fifth);
    } else if (c.exempt) {
      RawConn fifth(srv.address(), "127.0.0.2");
      ASSERT_TRUE(fifth.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
      auto r = fifth.read();
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    } else {
      // A connection idle for a moment gives way to its own address's next
      // one; one that just answered may still be refused, so retry.
      bool served = false;
      const auto end = Clock::now() + seconds(20);
      while (!served && Clock::now() < end) {
        RawConn fifth(srv.address(), "127.0.0.2");
        (void)fifth.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        auto r = fifth.read();
        served = r.ok() && r->body == "ok";
        if (served) {
          int closed = 0;
          for (auto& h : held) closed += h->wait_closed(Duration::zero()) ? 1 : 0;
          EXPECT_EQ(closed, 1);
        } else {
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
      EXPECT_TRUE(served);
    }
    // Other addresses are served all along.
    RawConn other(srv.address(), "127.0.0.3");
    ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
    auto r = other.read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    gate.open();
  }
}

TEST(ServerTest, SlowHeaderSendersAtTheCapGiveWayToNewClients) {
  ServerOptions opt;
  opt.max_connections = 4;
  // Far beyond the test: a slot held by a slow sender frees only when
  // the server makes room.
  opt.read_header_timeout = base::kHour;
  opt.read_timeout = base::kHour;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
  // A client that was served and keeps its connection, then slow senders.
  RawConn kept(srv.address(), "127.0.0.4");
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  ASSERT_TRUE(kept.read().ok());
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.address(), "127.0.0.2"));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ").ok());
  }
  // Long enough for all four to have parked: which one gives way is then
  // the server's choice alone (nothing tells a client it was parked).
  std::this_thread::sleep_for(milliseconds(200));
  RawConn newcomer(srv.address(), "127.0.0.3");
  ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto r = newcomer.read(false, seconds(30));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // The slot was a slow sender's (the oldest of those parked then), closed
  // before the newcomer was served, not the served client's; the others,
  // slow but within their deadline, are served once their headers are
  // complete.
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto again = kept.read(false, seconds(30));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "ok");
  int closed = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (slow[i]->wait_closed(Duration::zero())) {
      ++closed;
      continue;
    }
    ASSERT_TRUE(slow[i]->send("1\r\n\r\n").ok());
    auto a = slow[i]->read(false, seconds(30));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->body, "ok");
  }
  EXPECT_EQ(closed, 1);
}

// A connection that owes a header and gives way at the cap is reset: the
// client is owed no answer, and a closed slow sender that comes back at
// once must cost the server as little as possible. One that was served
// is closed in order, as a kept-alive client expects. Alike whether the
// newcomer brings a whole header (it is served in the room made) or owes
// it too (the room is made while it waits for the rest).
TEST(ServerTest, WhatGivesWayAtTheCapIsResetUnlessItWasServed) {
  struct Case {
    const char* name;
    const char* sends;  // before the newcomer arrives
    bool served;
    RawConn::End end;
  };
  const std::vector<Case> cases = {
      {"a slow sender", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", false, RawConn::End::reset},
      {"a client that never sent a byte", "", false, RawConn::End::reset},
      {"a client served and kept alive", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, RawConn::End::closed},
  };
  for (const auto& c : cases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", a newcomer with a whole header" : ", a newcomer owing it"));
      ServerOptions opt;
      opt.max_connections = 1;
      opt.read_header_timeout = base::kHour;
      opt.read_timeout = base::kHour;
      TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
      RawConn first(srv.address(), "127.0.0.2");
      if (*c.sends != '\0') ASSERT_TRUE(first.send(c.sends).ok());
      if (c.served) ASSERT_TRUE(first.read(false, seconds(30)).ok());
      RawConn newcomer(srv.address(), "127.0.0.3");
      if (whole) {
        ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
        auto r = newcomer.read(false, seconds(30));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->body, "ok");
        // It gave way before the newcomer was admitted.
        EXPECT_EQ(first.wait_end(seconds(30)), c.end);
      } else {
        ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ").ok());
        EXPECT_EQ(first.wait_end(seconds(30)), c.end);
        // The room made was the newcomer's.
        ASSERT_TRUE(newcomer.send("1\r\n\r\n").ok());
        auto r = newcomer.read(false, seconds(30));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->body, "ok");
      }
    }
  }
}

size_t threads_of_this_process() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

// Clients whose header has not all come cost no thread: not at the accept
// (they are waiting in the backlog with their first bytes when the server
// starts accepting), not while they send the rest, and not when the header
// memory is spent and they are answered 503.
TEST(ServerTest, HeadersNotYetCompleteCostNoThread) {
  struct Case {
    const char* name;
    size_t pad;            // of each one's first bytes
    size_t header_memory;  // of the server
    bool some_refused;
  };
  const std::vector<Case> cases = {
      {"slow senders", 1, 64 << 20, false},
      // Two such headers fit the memory, the others are answered 503.
      {"large headers beyond the header memory", 20 << 10, 64 << 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opt;
    opt.address = "127.0.0.1:0";
    opt.read_header_timeout = base::kHour;
    opt.read_timeout = base::kHour;
    opt.initial_header_buffer = 1 << 10;
    opt.max_header_bytes = 32 << 10;
    opt.max_header_memory = c.header_memory;
    Server server(opt, [](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    ASSERT_TRUE(server.listen().ok());
    const size_t before = threads_of_this_process();
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < 100; ++i) {
      slow.push_back(std::make_unique<RawConn>(server.local_address(), "127.0.0.2"));
      ASSERT_TRUE(slow.back()->ok());
      ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(c.pad, 'a')).ok());
    }
    std::thread serving([&] { (void)server.serve(); });
    auto newcomer = [&] {
      auto r = testing::roundtrip(server.local_address(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    };
    // Accepted in turn: once the newcomer is answered, every slow sender
    // was accepted before it.
    newcomer();
    // More of every header, a line and a byte (a refused one may fail).
    for (auto& conn : slow) (void)conn->send("a\r\nX-More: b");
    for (auto& conn : slow) (void)conn->send("b");
    newcomer();
    // serve()'s own thread and a worker for each newcomer (the first one's
    // may not be back in the pool when the second comes).
    EXPECT_LE(threads_of_this_process(), before + 3);
    // Each one still holds its place and is answered once its header is
    // whole, or was answered that the server cannot hold it.
    int refused = 0;
    for (auto& conn : slow) {
      (void)conn->send("\r\n\r\n");
      auto r = conn->read(false, seconds(30));
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (r->status == 503) {
        ++refused;
        EXPECT_EQ(r->headers.get("Retry-After"), "1");
        continue;
      }
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(refused > 0, c.some_refused) << refused;
    server.shutdown(Duration::zero());
    serving.join();
  }
}

struct Scheduling {
  int policy = -1;
  int nice = 0;
  bool operator==(const Scheduling&) const = default;
};

Scheduling scheduling_of(pid_t tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return {::sched_getscheduler(tid), errno == 0 ? nice : -100};
}

// The threads of this process accepting at the lowest priority: SCHED_IDLE,
// or nice 19 where the system refuses that policy.
size_t lowered_threads(const Scheduling& normal) {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const Scheduling s = scheduling_of(static_cast<pid_t>(std::atoi(e->d_name)));
    n += s.policy == SCHED_IDLE || (s.nice == 19 && normal.nice != 19) ? 1 : 0;
  }
  ::closedir(d);
  return n;
}

// Accepting gives way to the clients already admitted: its thread runs at
// the lowest priority. Nothing else does: not the handlers of connections
// it took in (their workers are started by a thread of normal priority,
// since a started thread inherits its starter's), and not the thread that
// called serve(), which belongs to the caller.
TEST(ServerTest, OnlyAcceptingRunsAtTheLowestPriority) {
  const Scheduling normal = scheduling_of(static_cast<pid_t>(::syscall(SYS_gettid)));
  ASSERT_GE(normal.policy, 0);
  struct Case {
    const char* name;
    int clients;  // at once, each on a fresh connection; every handler
                  // waits for all of them, so each has a worker of its own
  };
  const std::vector<Case> cases = {
      {"the first client of a server without workers", 1},
      {"clients that need new workers together", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<Scheduling> seen;
    ServerOptions opt;
    opt.address = "127.0.0.1:0";
    Server server(opt, [&](ResponseWriter& w, Request&) {
      {
        std::unique_lock<std::mutex> lock(mu);
        seen.push_back(scheduling_of(static_cast<pid_t>(::syscall(SYS_gettid))));
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= c.clients; });
      }
      (void)w.write("ok");
    });
    ASSERT_TRUE(server.listen().ok());
    Scheduling serving_caller;
    std::thread serving([&] {
      (void)server.serve();
      serving_caller = scheduling_of(static_cast<pid_t>(::syscall(SYS_gettid)));
    });
    std::vector<std::future<Result<testing::RawResponse>>> answers;
    for (int i = 0; i < c.clients; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        return testing::roundtrip(server.local_address(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      }));
    }
    for (auto& a : answers) {
      auto r = a.get();
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(lowered_threads(normal), 1u);
    server.shutdown(Duration::zero());
    serving.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.clients));
    for (const Scheduling& s : seen) {
      EXPECT_EQ(s.policy, normal.policy);
      EXPECT_EQ(s.nice, normal.nice);
    }
    EXPECT_EQ(serving_caller, normal);
    // A joined thread has cleared its id but may still be listed for a
    // moment while the kernel finishes its exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lowered_threads(normal) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(lowered_threads(normal), 0u);
  }
}

// The end of a header found wherever the pieces it comes in are cut.
TEST(ServerTest, AHeaderEndSplitAcrossPiecesIsFound) {
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    size_t tail;  // bytes of the header's end sent on their own
  };
  const std::vector<Case> cases = {
      {"the last line feed alone", 1},
      {"the last line break alone", 2},
      {"a line feed and the last line break", 3},
      {"the whole blank line alone", 4},
      {"the last line's end and the blank line", 5},
  };
  ServerOptions opt;
  opt.read_header_timeout = base::kHour;
  opt.read_timeout = base::kHour;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "on a kept-alive connection" : "on a fresh connection");
      RawConn conn(srv.address());
      if (kept) {
        ASSERT_TRUE(conn.send(req).ok());
        ASSERT_TRUE(conn.read(false, seconds(30)).ok());
      }
      // A pause makes it likely that the server has taken the first piece
      // on its own (and parked the connection with it); either way the
      // answer must come.
      trickle(conn, req, req.size() - c.tail, milliseconds(30));
      auto r = conn.read(false, seconds(30));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
  }
}

TEST(ServerTest, AnExemptAddressIsStillBoundInItsSlowSenders) {
  ServerOptions opt;
  opt.max_conns_per_ip = 4;
  opt.read_header_timeout = base::kHour;
  opt.read_timeout = base::kHour;
  opt.conns_per_ip_exempt = [](std::string_view ip) { return ip == "127.0.0.2"; };
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
  // Slow senders from the exempt address, until one of them is closed to
  // make room: a connection parks a moment after its bytes, so the one
  // that finds four parked may be the fifth or a later one.
  std::vector<std::unique_ptr<RawConn>> slow;
  bool closed = false;
  const auto give_up = Clock::now() + seconds(30);
  while (!closed && Clock::now() < give_up) {
    slow.push_back(std::make_unique<RawConn>(srv.address(), "127.0.0.2"));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ").ok());
    std::this_thread::sleep_for(milliseconds(20));
    for (auto& c : slow) closed = closed || c->wait_closed(Duration::zero());
  }
  EXPECT_TRUE(closed);
  EXPECT_GT(slow.size(), 4u);
  // Whole requests from it are served, beyond the bound, as before.
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::make_unique<RawConn>(srv.address(), "127.0.0.2"));
    ASSERT_TRUE(busy.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
    auto r = busy.back()->read(false, seconds(30));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(ServerTest, HeaderSentInPiecesIsServedWithinItsDeadlineAndCutAfterIt) {
  struct Case {
    const char* name;
    Duration header_timeout;
    size_t pieces;  // of the header, with a pause between them
    bool served;
  };
  const std::vector<Case> cases = {
      // Pauses longer than a worker waits, so the connection parks
      // between pieces and resumes with what it had.
      {"slow but in time", seconds(60), 8, true},
      // A byte at a time, never finished: the deadline counts from the
      // first byte, however often bytes come.
      {"slow loris", milliseconds(300), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opt;
    opt.read_header_timeout = c.header_timeout;
    opt.read_timeout = c.header_timeout;
    TestServer srv([](ResponseWriter& w, Request& r) { (void)w.write(r.header("X-Pad")); }, opt);
    RawConn conn(srv.address());
    const std::string pad(400, 'p');
    const std::string req = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + pad + "\r\n\r\n";
    if (c.served) {
      trickle(conn, req, req.size() / c.pieces + 1, milliseconds(30));
      auto r = conn.read(false, seconds(30));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, pad);
      continue;
    }
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ").ok());
    bool closed = false;
    const auto give_up = Clock::now() + seconds(30);
    while (!closed && Clock::now() < give_up) {
      closed = !conn.send("p").ok() || conn.wait_closed(milliseconds(20));
    }
    EXPECT_TRUE(closed);
  }
}

TEST(ServerTest, HeaderMemoryIsBoundAcrossConnections) {
  ServerOptions opt;
  opt.initial_header_buffer = 1 << 10;
  opt.max_header_bytes = 32 << 10;
  // Room for one grown header, not two.
  opt.max_header_memory = 40 << 10;
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.write(std::to_string(r.header("X-Pad").size())); }, opt);
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(20 << 10, 'p');
  RawConn a(srv.address()), b(srv.address());
  ASSERT_TRUE(a.send(head).ok());
  ASSERT_TRUE(b.send(head).ok());
  // At most one of them can hold its header; one that cannot is told to
  // come back (its answer is one small write, read whole or not yet).
  // Both may be, when they grew by turns.
  RawConn* told = nullptr;
  const auto told_by = Clock::now() + seconds(30);
  while (told == nullptr && Clock::now() < told_by) {
    for (RawConn* c : {&a, &b}) {
      auto r = c->read(false, milliseconds(20));
      if (!r.ok()) continue;
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->headers.get("Retry-After"), "1");
      told = c;
      break;
    }
  }
  ASSERT_NE(told, nullptr);
  RawConn* other = told == &a ? &b : &a;
  if (other->send("\r\nConnection: close\r\n\r\n").ok()) {
    auto r = other->read(false, seconds(30));
    if (r.ok()) {
      EXPECT_THAT(r->status, ::testing::AnyOf(200, 503));
      if (r->status == 200) EXPECT_EQ(r->body, std::to_string(20 << 10));
    }
  }
  EXPECT_TRUE(other->wait_closed(seconds(20)));
  // The memory comes back with the connection; until it has, a 503 is
  // an answer too.
  bool served = false;
  const auto give_up = Clock::now() + seconds(30);
  while (!served && Clock::now() < give_up) {
    auto again = testing::roundtrip(srv.address(), head + "\r\n\r\n");
    ASSERT_TRUE(again.ok()) << again.error().message();
    served = again->status == 200;
    if (!served) {
      EXPECT_EQ(again->status, 503);
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  EXPECT_TRUE(served);
}

// A connection that was admitted before it sent a byte has its header read
// by the poller, not at the accept; when that header outgrows the header
// memory, the client is still told to come back, whether the header is
// whole or not, and the memory it held is free again.
TEST(ServerTest, AHeaderThatOutgrowsTheMemoryAfterItsAdmissionIsAnswered) {
  ServerOptions opt;
  opt.initial_header_buffer = 1 << 10;
  opt.max_header_bytes = 32 << 10;
  opt.max_header_memory = 8 << 10;  // less than the header needs
  opt.read_header_timeout = base::kHour;
  opt.read_timeout = base::kHour;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opt);
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "a whole header" : "the start of one");
    RawConn late(srv.address());
    // Accepted and admitted in turn: once a later connection is answered,
    // `late` waits parked, without a byte.
    auto later = testing::roundtrip(srv.address(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(later.ok()) << later.error().message();
    ASSERT_EQ(later->status, 200);
    ASSERT_TRUE(
        late.send("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(20 << 10, 'p') + (whole ? "\r\n\r\n" : ""))
            .ok());
    auto r = late.read(false, seconds(30));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->headers.get("Retry-After"), "1");
    EXPECT_TRUE(late.wait_closed(seconds(30)));
  }
  // What the refused headers held came back.
  auto after = testing::roundtrip(srv.address(), "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(4 << 10, 'p') +
                                                     "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

// The refusal itself gives the header's memory back, before its client
// can read the answer: a client that retries at once must not meet the
// memory of the header it was refused for.
TEST(ServerTest, ARefusedHeaderGivesItsMemoryBackBeforeItIsAnswered) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  detail::HeaderBudget budget;
  budget.max = 64 << 10;
  {
    detail::Wire w(fds[0], 1 << 10, 32 << 10, &budget);
    const std::string pad = "GET / HTTP/1.1\r\nX-Pad: " + std::string(8 << 10, 'p');
    ASSERT_EQ(::write(fds[1], pad.data(), pad.size()), static_cast<ssize_t>(pad.size()));
    while (w.avail() < pad.size()) {
      auto got = w.recv_some(Clock::now() + seconds(10), false);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_GT(*got, 0u);
    }
    ASSERT_GT(budget.used.load(), 0u) << "the header grew past its first buffer";
    detail::refuse_header_memory(w, ServerOptions{}, false);
    EXPECT_EQ(budget.used.load(), 0u);
  }
  std::string answer(64, '\0');
  const ssize_t n = ::read(fds[1], answer.data(), answer.size());
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(n, 0);
  EXPECT_THAT(answer.substr(0, static_cast<size_t>(n)), ::testing::StartsWith("HTTP/1.1 503"));
}

TEST(ServerTest, DefaultHeaderLimitIsWhatABrowserCouldSend) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  struct Case {
    size_t pad;
    int status;
  };
  for (const auto& c : std::vector<Case>{{16 << 10, 200}, {60 << 10, 200}, {100 << 10, 431}}) {
    SCOPED_TRACE(c.pad);
    auto r = testing::roundtrip(srv.address(),
                                "GET / HTTP/1.1\r\nHost: h\r\nCookie: c=" + std::string(c.pad, 'p') + "\r\n\r\n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
  }
}

TEST(ServerTest, HeadersOfAnySizeUpToTheLimitAreRead) {
  ServerOptions opt;
  opt.initial_header_buffer = 512;
  opt.max_header_bytes = 64 << 10;
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.write(std::to_string(r.header("X-Pad").size())); }, opt);
  struct Case {
    size_t pad;
    int status;
  };
  const std::vector<Case> cases = {{10, 200}, {600, 200}, {5000, 200}, {60000, 200}, {70000, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pad);
    RawConn conn(srv.address());
    // The next request comes in the same write: bytes behind a header that
    // grew the buffer are kept.
    const std::string req = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(c.pad, 'p') + "\r\n\r\n";
    (void)conn.send(req + "GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // a 431 may close first
    auto r = conn.read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(r->body, std::to_string(c.pad));
    r = conn.read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "0");
  }
}

TEST(ServerTest, RequestContextCarriesTheAnswerDeadlineUntilLifted) {
  ServerOptions opt;
  opt.write_timeout = seconds(7);
  std::promise<std::pair<Duration, bool>> seen;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        const Duration before = r.context().remaining();
        r.lift_deadlines(seconds(60));
        seen.set_value({before, r.context().has_deadline()});
        (void)w.write("ok");
      },
      opt);
  ASSERT_TRUE(testing::roundtrip(srv.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto [before, after] = seen.get_future().get();
  EXPECT_GT(before, seconds(6));
  EXPECT_LE(before, seconds(7));
  EXPECT_FALSE(after);
}

TEST(ServerTest, ContextIsCancelledWhenTheClientGoesAway) {
  std::promise<Duration> waited;
  std::promise<void> started;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    started.set_value();
    const auto t = Clock::now();
    r.context().sleep_for(seconds(10));
    waited.set_value(since(t));
  });
  {
    RawConn c(srv.address());
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").ok());
    started.get_future().wait();
  }  // the client closes here
  auto f = waited.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(f.get(), seconds(2));
}

TEST(ServerTest, ThrowingHandlerGets500OrACloseButNeverACrash) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/late") {
      (void)w.write("partial");
      (void)w.flush();
    }
    throw std::runtime_error("boom");
  });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET /early HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto r = c.read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  // The connection survives an early failure ...
  ASSERT_TRUE(c.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  // ... but not one after bytes went out: the chunked answer never ends.
  EXPECT_THAT(c.read_bytes(15, seconds(30)), HasSubstr("HTTP/1.1 200"));
  EXPECT_TRUE(c.wait_closed(seconds(20)));
}

TEST(ServerTest, AbortedAnswerIsCutShortNotEnded) {
  const std::string piece(40000, 'x');  // more than the buffer: header and a chunk go out
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/late" && !w.write(piece).ok()) return;
    (void)w.write("buffered");
    w.abort();
    EXPECT_TRUE(is(w.write("more").error(), ErrAborted));
  });
  // After part of the body: no closing chunk, the connection ends.
  RawConn late(srv.address());
  ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  const std::string got = late.read_bytes(200000, seconds(20));
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(got.find("buffered"), std::string::npos);
  EXPECT_NE(got.substr(got.size() - 5), "0\r\n\r\n");
  EXPECT_TRUE(late.wait_closed(seconds(20)));
  // Before anything went out: no answer at all.
  RawConn early(srv.address());
  ASSERT_TRUE(early.send("GET /early HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  EXPECT_EQ(early.read_bytes(100, seconds(20)), "");
  EXPECT_TRUE(early.wait_closed(seconds(20)));
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/slow") {
      started.set_value();
      std::this_thread::sleep_for(milliseconds(400));
      finished = true;
    }
    (void)w.write("done");
  });
  RawConn idle(srv.address());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  ASSERT_TRUE(idle.read().ok());
  RawConn active(srv.address());
  ASSERT_TRUE(active.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  started.get_future().wait();

  const auto start = Clock::now();
  std::thread stopper([&] { srv.stop(seconds(5)); });
  EXPECT_TRUE(idle.wait_closed(milliseconds(300)));  // at once, not after the grace
  auto r = active.read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_LT(since(start), seconds(10));
  // No new connections once stopped.
  RawConn late(srv.address());
  EXPECT_FALSE(late.ok());
}

TEST(ServerTest, ShutdownCutsOffRequestsThatOverrunTheGrace) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    started.set_value();
    const bool full = r.context().sleep_for(seconds(30));
    cancelled.set_value(!full);
    (void)w.write("late");
  });
  RawConn c(srv.address());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  started.get_future().wait();
  const auto start = Clock::now();
  srv.stop(milliseconds(300));
  const Duration took = since(start);
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, seconds(10));
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_TRUE(c.wait_closed(seconds(20)));
}

// The workers' threads end before shutdown() returns: a program that exits
// right after must not find one still running with its thread-local state
// (a library's random generator, a digest context) and report it leaked.
TEST(ServerTest, ShutdownReturnsOnceItsThreadsHaveEnded) {
  static std::atomic<int> alive{0};
  struct PerThread {
    PerThread() { ++alive; }
    // Slow to end, as a thread's teardown can be on a busy machine.
    ~PerThread() {
      std::this_thread::sleep_for(milliseconds(50));
      --alive;
    }
  };
  // Three requests held until all three are in: three workers.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  TestServer srv([&](ResponseWriter& w, Request&) {
    thread_local PerThread state;
    {
      std::unique_lock<std::mutex> lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, seconds(60), [&] { return inside >= 3; });
    }
    (void)w.write("ok");
  });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.address()));
    ASSERT_TRUE(conns.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  }
  for (auto& c : conns) ASSERT_TRUE(c->read(false, seconds(60)).ok());
  EXPECT_GE(alive.load(), 3);
  srv.stop(seconds(5));  // the connections are kept alive: closed at once
  EXPECT_EQ(alive.load(), 0);
}

TEST(ServerTest, ListenReportsAnAddressInUse) {
  Server first(ServerOptions{.address = "127.0.0.1:0"}, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first.listen().ok());
  const std::string addr = first.local_address();
  Server second(ServerOptions{.address = addr}, [](ResponseWriter&, Request&) {});
  Status st = second.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  Server bad(ServerOptions{.address = "127.0.0.1"}, [](ResponseWriter&, Request&) {});
  EXPECT_THAT(bad.listen().error().message(), HasSubstr("missing port"));
}

TEST(ServerTest, ListensOnIpv6Loopback) {
  Server s(ServerOptions{.address = "[::1]:0"}, [](ResponseWriter& w, Request& r) { (void)w.write(r.remote_ip()); });
  Status st = s.listen();
  if (!st.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << st.error().message();
  EXPECT_EQ(s.local_address().rfind("[::1]:", 0), 0u) << s.local_address();
  s.shutdown(Duration::zero());
}

TEST(ServerTest, HelpersWriteTheExpectedAnswers) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/text") {
      write_text(w, 403, "Keine Berechtigung für diese Aktion.");
    } else if (r.path() == "/redirect") {
      redirect(w, r, "next?x=<1>", 303);
    } else if (r.path() == "/cookie") {
      Status st = set_cookie(w, Cookie{.name = "lang",
                                       .value = "en",
                                       .path = "/",
                                       .max_age = 31536000,
                                       .http_only = true,
                                       .same_site = SameSite::Lax});
      Status bad = set_cookie(w, Cookie{.name = "x", .value = "a;b"});
      (void)w.write(std::string(st.ok() ? "set" : "fail") + (bad.ok() ? "+bad" : ""));
    } else {
      w.write_header(204);
      if (w.write("x").ok()) throw std::logic_error("a 204 answer took a body");
    }
  });
  auto r = testing::roundtrip(srv.address(), "GET /text HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "Keine Berechtigung für diese Aktion.\n");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");

  r = testing::roundtrip(srv.address(), "GET /redirect HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers.get("Location"), "/next?x=<1>");
  EXPECT_EQ(r->body, "<a href=\"/next?x=&lt;1&gt;\">See Other</a>.\n\n");

  r = testing::roundtrip(srv.address(), "GET /cookie HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "set");
  EXPECT_EQ(r->headers.get("Set-Cookie"), "lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");

  r = testing::roundtrip(srv.address(), "GET /204 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->headers.has("Content-Length"));
}

}  // namespace
}  // namespace pellomar::platform::http
