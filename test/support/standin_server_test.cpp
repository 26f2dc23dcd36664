/*
 * Sends PUT requests through the platform's HTTP client to a LoopbackServer whose handler answers
 * with the number of bytes it read, and compares that number with the size sent.
 */
#include "test/support/standin_server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::test {
namespace {

// A stand-in reads as much as it asks for: an upload above the server's
// 1 MiB default comes in whole.
TEST(LoopbackServer, AStandInReadsTheBodyUpToItsOwnLimit) {
  LoopbackServer server([](platform::http::ResponseWriter& w, platform::http::Request& r) {
    auto body = r.read_body(size_t{4} << 20);
    // A failed read becomes a 413 with the error text, which the status check below prints.
    if (!body.ok()) {
      w.write_header(413);
      (void)w.write(body.error().message());
      return;
    }
    w.write_header(200);
    (void)w.write(std::to_string(body->size()));
  });
  platform::http::Client client;
  struct Case {
    size_t size;
    int status;
  };
  // 3 << 20 is 3145728 bytes, above the server's default limit and below the handler's 4 MiB, so
  // the expected answer is "3145728". The 10-byte case covers an ordinary small body.
  for (const Case c : {Case{3 << 20, 200}, Case{10, 200}}) {
    platform::http::ClientRequest req;
    req.method = "PUT";
    req.url = "http://" + server.address() + "/upload";
    req.body = std::string(c.size, 'x');
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp.ok()) << c.size << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.size << ": " << resp->body;
    if (c.status == 200) EXPECT_EQ(resp->body, std::to_string(c.size));
  }
}

}  // namespace
}  // namespace pellomar::test
