// The signed webhook sender against a loopback receiver, with OpenSSL's
// own HMAC tool checking the signature of the bytes that arrived.
#include "internal/api/core/webhook.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/core/egress.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::api {
namespace {

namespace proc = platform::proc;

// `openssl dgst -sha256 -hmac <key>` of `data`: the lowercase hex digest.
std::string opensslHMAC(const std::string& key, const std::string& data) {
  // mkstemp writes the final name over the X's, so this must be a writable array; later uses of
  // path see the real file.
  char path[] = "/tmp/plm-webhook-body-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  // With -r the digest comes first on the line, followed by a blank and the file name, so cutting
  // at the first blank leaves the hex digits alone.
  proc::Command cmd{.argv = {"openssl", "dgst", "-sha256", "-hmac", key, "-r", path}, .stdout_mode = proc::Stdio::Pipe};
  auto p = proc::Process::start(cmd);
  EXPECT_TRUE(p.ok()) << p.error().message();
  // The pipe is read before the wait, so the child cannot stall on output nobody takes.
  auto out = platform::io::read_all(*p->stdout_pipe(), 4096);
  auto exit = p->wait(Context::background());
  ::unlink(path);
  EXPECT_TRUE(exit.ok() && exit->ok());
  return out.ok() ? out->substr(0, out->find(' ')) : std::string();
}

// The expected body is spelled out in full, while the signature is recomputed by a separate
// program from the bytes received, so a mistake in the sender's own HMAC code cannot hide itself.
TEST(Webhook, BodySortedAndSignedOverTheBytesSent) {
  test::HTTPReceiver rx;
  webhookPayload nested;
  nested["z"] = 1;
  nested["a"] = "x";
  webhookPayload p;
  p["zeta"] = true;
  // Member b stands before a on purpose: the raw document must lose its blanks but keep this
  // order, while nested, filled z first, must arrive sorted.
  p["alpha"] = webhookValue::raw(R"({ "b" : 1, "a" : [1, 2] })");
  p["mid"] = nested;
  p["none"] = nullptr;
  p["list"] = webhookList{2, nested, "b"};
  p["text"] = "<&>";
  ASSERT_TRUE(sendWebhook(Context::background(), nullptr, rx.url() + "/hook", "k3y", p).ok());
  ASSERT_EQ(rx.count(), 1u);
  const test::ReceivedRequest got = rx.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/hook");
  EXPECT_EQ(got.body, R"({"alpha":{"b":1,"a":[1,2]},"list":[2,{"a":"x","z":1},"b"],"mid":{"a":"x","z":1},"none":null,)"
                      R"("text":"\u003c\u0026\u003e","zeta":true})");
  EXPECT_EQ(got.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(got.headers.get("User-Agent"), "Pellomar-Viredevuru-Alert/1.0");
  EXPECT_EQ(got.headers.get("X-Pellomar-Signature"), "sha256=" + opensslHMAC("k3y", got.body));

  // Without a key the body goes unsigned.
  ASSERT_TRUE(sendWebhook(Context::background(), nullptr, rx.url(), "", p).ok());
  // The receiver keeps earlier requests, so index 1 is this second send.
  EXPECT_FALSE(rx.requests()[1].headers.has("X-Pellomar-Signature"));

  // A raw member that is no JSON is refused before anything is sent.
  p["alpha"] = webhookValue::raw("{not json");
  Status bad = sendWebhook(Context::background(), nullptr, rx.url(), "", p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("marshal: ", 0), 0u) << bad.error().message();
  // The count is still 2 from the sends above, which shows that encoding failed before a request
  // went out.
  EXPECT_EQ(rx.count(), 2u);
}

// Each row fixes the number of requests, the number of waits and the start of the error. A refused
// URL costs neither request nor wait, whereas a closed port goes through both waits with nothing
// received.
TEST(Webhook, TriesAndErrors) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the receiver's answers in turn, the last one repeated; 0: a closed port
    std::string url;            // empty: the receiver
    size_t requests;
    int waits;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"2xx", {204}, "", 1, 0, ""},
      {"2xx on the third try", {500, 500, 204}, "", 3, 2, ""},
      {"5xx three times", {500}, "", 3, 2, "all 3 attempts failed: HTTP 500"},
      {"no redirect followed", {302}, "", 3, 2, "all 3 attempts failed: HTTP 302"},
      {"4xx", {404}, "", 3, 2, "all 3 attempts failed: HTTP 404"},
      {"file URL", {200}, "file:///etc/passwd", 0, 0, "build request: unsupported URL scheme \"file\""},
      {"no scheme", {200}, "hooks.example/x", 0, 0, "build request: unsupported URL scheme \"\""},
      {"closed port", {0}, "http://127.0.0.1:1/x", 0, 2, "send (attempt 3): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HTTPReceiver rx;
    // The last status becomes the standing answer before the list is queued, so {500} answers all
    // three tries with 500 and {500, 500, 204} succeeds on the third.
    rx.answer(c.statuses.back());
    rx.answerInTurn(c.statuses);
    testing::InstantClock clock;
    Status st = sendWebhook(Context::background(), nullptr, c.url.empty() ? rx.url() : c.url, "", {{"a", 1}}, clock);
    EXPECT_EQ(rx.count(), c.requests);
    // The test clock counts the sleeps: success on the third try means two, success on the first
    // none.
    EXPECT_EQ(clock.sleeps.load(), c.waits);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      // Only the start is compared, because the closed-port error ends in a transport message the
      // table leaves open.
      EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error) << st.error().message();
    }
  }

  // A context that ends during a wait ends the send with its error.
  test::HTTPReceiver rx;
  rx.answer(503);
  auto [ctx, cancel] = Context::background().with_cancel();
  // Cancels from inside the first wait, a moment that a real clock would make hard to hit
  // reliably.
  class cancelOnWait final : public Clock {
   public:
    explicit cancelOnWait(Canceler c) : c_(std::move(c)) {}
    TimePoint now() const override { return real_clock().now(); }
    bool sleep_until(const Context& ctx, TimePoint) const override {
      // After the cancel ctx is done, so this returns false and reports the wait as cut short.
      c_.cancel();
      return !ctx.done();
    }

   private:
    Canceler c_;
  } clock(cancel);
  Status st = sendWebhook(ctx, nullptr, rx.url(), "", {{"a", 1}}, clock);
  ASSERT_FALSE(st.ok());
  // The error must be the cancellation, not the HTTP 503 of the try before it; the single request
  // shows that no second try followed.
  EXPECT_TRUE(is(st.error(), base::ErrCanceled)) << st.error().message();
  EXPECT_EQ(rx.count(), 1u);
}

// The guard lists only siem.example, so the loopback receiver is refused although it is running
// and reachable.
TEST(Webhook, AirGapRefusesAnUnlistedReceiverForTheTenant) {
  test::HTTPReceiver rx;
  std::vector<std::string> tenants;
  auto guard = egress::Guard::New(true, {"siem.example"}, [&](const Context& ctx, std::string_view) {
    // The tenant travels in the context; "none" would show that it was lost between sendWebhook
    // and the guard's callback.
    const auto* t = ctx.value(egressTenantKey);
    tenants.push_back(t ? t->str() : "none");
  });
  const auto tenant = platform::id::UUID::parse("0b3c8f2e-6a1d-4e5f-9a7b-1c2d3e4f5a6b").value();
  testing::InstantClock clock;
  Status st = sendWebhook(Context::background().with_value(egressTenantKey, tenant), guard.get(), rx.url(), "s",
                          {{"a", 1}}, clock);
  ASSERT_FALSE(st.ok());
  // ErrBlocked is still found under the "send (attempt 3)" text because the sender wraps the cause
  // with %w.
  EXPECT_TRUE(is(st.error(), egress::ErrBlocked)) << st.error().message();
  EXPECT_EQ(rx.count(), 0u);
  // The number of refusals is left open, since a blocked send is retried like other failures and
  // more than one try may report.
  ASSERT_FALSE(tenants.empty());
  EXPECT_EQ(tenants[0], tenant.str());
}

}  // namespace
}  // namespace pellomar::api
