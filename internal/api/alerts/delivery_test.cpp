// Payload presets byte for byte, the webhook road of a delivery against a
// loopback receiver, and the texts an operator sees of a failure.
#include "internal/api/alerts/delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/api/core/egress.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::api {
namespace {

// A fixed time; waits between tries pass at once.
class fixedClock final : public Clock {
 public:
  // The literal is a valid time, so the result can be dereferenced unchecked. A constant time is
  // what lets whole documents be compared as text.
  TimePoint now() const override { return *platform::text::parse_rfc3339("2026-03-01T12:00:00Z"); }
  // Reports a completed wait unless the context has ended, so the three tries of a failing webhook
  // take no real time.
  bool sleep_until(const Context& ctx, TimePoint) const override { return !ctx.done(); }
};

// An encoding failure is recorded and gives an empty text, so the calling test goes on and its
// comparison fails as well.
std::string body(const webhookPayload& p) {
  auto b = encodeWebhookBody(p);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}

// The builders list their keys in another order than the texts expected here: the encoder writes
// them sorted and escapes "<", ">" and "&". A change to either side of that shows up in these
// strings.
TEST(AlertPayload, PresetsByteForByte) {
  // In a raw string "\n" is a backslash and an "n", the JSON escape. The message passed in below
  // holds a real line break.
  const std::string generic = R"({"message":"Zeile 1\nZeile 2","severity":"warning","source":"pellomar-enterprise",)"
                              R"("subject":"Backup \u003cdb\u003e \u0026 Co","time":"2026-03-01T12:00:00Z"})";
  struct Case {
    const char* preset;
    std::string want;
  };
  const Case cases[] = {
      {"generic", generic},
      {"", generic},
      {"Slack", generic},  // presets are compared exactly
      {"slack",
       R"({"blocks":[{"text":{"text":"Backup \u003cdb\u003e \u0026 Co","type":"plain_text"},"type":"header"},)"
       R"({"text":{"text":"Zeile 1\nZeile 2","type":"mrkdwn"},"type":"section"},)"
       R"({"elements":[{"text":"Pellomar Viredevuru · 2026-03-01T12:00:00Z","type":"mrkdwn"}],"type":"context"}],)"
       R"("text":"Backup \u003cdb\u003e \u0026 Co\nZeile 1\nZeile 2"})"},
      {"teams",
       R"({"attachments":[{"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json","body":[)"
       R"({"size":"medium","text":"Backup \u003cdb\u003e \u0026 Co","type":"TextBlock","weight":"bolder"},)"
       R"({"text":"Zeile 1\nZeile 2","type":"TextBlock","wrap":true},)"
       R"({"isSubtle":true,"size":"small","text":"Pellomar Viredevuru · 2026-03-01T12:00:00Z","type":"TextBlock"}],)"
       R"("type":"AdaptiveCard","version":"1.4"},"contentType":"application/vnd.microsoft.card.adaptive"}],)"
       R"("type":"message"})"},
      {"pagerduty",
       R"({"dedup_key":"Backup \u003cdb\u003e \u0026 Co","event_action":"trigger","payload":{"severity":"warning",)"
       R"("source":"pellomar-enterprise","summary":"Backup \u003cdb\u003e \u0026 Co: Zeile 1\nZeile 2",)"
       R"("timestamp":"2026-03-01T12:00:00Z"},"routing_key":"R0UTE-KEY"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    // Every case gets the routing key, so the exact comparison also shows that only the PagerDuty
    // document contains it.
    EXPECT_EQ(body(buildWebhookPayload(c.preset, "Backup <db> & Co", "Zeile 1\nZeile 2", "R0UTE-KEY", fixedClock())),
              c.want);
  }
}

// Secret, routing key and URL differ from one another, so a test can tell which of them was
// redacted.
alertChannel hookChannel(std::string url) {
  alertChannel c;
  c.TenantID = platform::id::UUID::parse("0b3c8f2e-6a1d-4e5f-9a7b-1c2d3e4f5a6b").value();
  c.Type = "webhook";
  c.WebhookURL = std::move(url);
  c.WebhookSecret = "s3cr3t";
  c.WebhookPreset = "pagerduty";
  c.PagerDutyRoutingKey = "R0UTE-KEY";
  return c;
}

// The receiver's count runs through the whole test: one request for the success, three more for
// the failing delivery, which makes 4, and none for the unknown type.
TEST(AlertDelivery, WebhookRoad) {
  test::HTTPReceiver rx;
  const alertChannel c = hookChannel(rx.url() + "/hooks/t0ken");

  // Without a guard the connection is unchecked, so the loopback receiver can be reached.
  ASSERT_TRUE(deliverAlert(Context::background(), nullptr, "S", "M", c, fixedClock()).ok());
  // Must stop the test on failure, because the next line reads the first request.
  ASSERT_EQ(rx.count(), 1u);
  const test::ReceivedRequest got = rx.requests()[0];
  EXPECT_EQ(got.path, "/hooks/t0ken");
  EXPECT_EQ(got.body, body(pagerdutyPayload("S", "M", "R0UTE-KEY", "2026-03-01T12:00:00Z")));
  EXPECT_TRUE(got.headers.has("X-Pellomar-Signature"));

  // A failure is the webhook stage; the operator's text names neither the
  // path nor the secret.
  rx.answer(500);
  // The HTTP 500 is tried three times before the delivery gives up, which raises the count from 1
  // to 4.
  Status st = deliverAlert(Context::background(), nullptr, "S", "M", c, fixedClock());
  ASSERT_FALSE(st.ok());
  auto [stage, message] = alertStageAndMessage(st);
  EXPECT_EQ(stage, "webhook");
  EXPECT_EQ(message, "Webhook-Versand fehlgeschlagen: all 3 attempts failed: HTTP 500");
  EXPECT_EQ(rx.count(), 4u);

  // Another type is refused without a stage and without a send.
  alertChannel sms = c;
  // The copy keeps the working webhook URL, so a send by mistake would reach the receiver and
  // raise the count above 4.
  sms.Type = "sms";
  st = deliverAlert(Context::background(), nullptr, "S", "M", sms, fixedClock());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(alertStageAndMessage(st), (std::pair<std::string, std::string>{"", "unknown channel type: sms"}));
  EXPECT_EQ(rx.count(), 4u);
}

// The receiver's loopback address is not the host given to the guard, so the delivery must fail
// before a request arrives. The context passed in has no tenant, so one seen by the callback can
// only come from the channel.
TEST(AlertDelivery, GuardSeesTheChannelsTenant) {
  test::HTTPReceiver rx;
  std::vector<std::string> tenants;
  // The callback writes to `tenants` by reference; the vector is declared first and so outlives
  // the guard.
  auto guard = egress::Guard::New(true, {"hooks.example"}, [&](const Context& ctx, std::string_view) {
    const auto* t = ctx.value(egressTenantKey);
    // A missing tenant becomes "none" and fails the comparison below instead of dereferencing
    // null.
    tenants.push_back(t ? t->str() : "none");
  });
  const alertChannel c = hookChannel(rx.url() + "/x");
  Status st = deliverAlert(Context::background(), guard.get(), "S", "M", c, fixedClock());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(alertStageAndMessage(st).first, "webhook");
  EXPECT_EQ(rx.count(), 0u);
  // Only the presence of an entry is required, not a number, as a delivery may try more than once.
  ASSERT_FALSE(tenants.empty());
  EXPECT_EQ(tenants[0], c.TenantID.str());
}

TEST(AlertText, RedactionAndCut) {
  // The empty entry comes first to show that it is skipped and that the secrets after it still
  // apply.
  EXPECT_EQ(redactSecrets("pw=hunter2 key=hunter2 k2", {"", "hunter2", "k2"}),
            "pw=[redacted] key=[redacted] [redacted]");

  // Port, path and query are all present: the whole URL and "/services/T0KEN?sig=abc" alone must
  // both disappear.
  alertChannel c = hookChannel("https://hooks.example:8443/services/T0KEN?sig=abc");
  c.SMTPPassword = "pa55";
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "ä";  // 300 bytes
  struct Case {
    const char* name;
    Status err;
    std::string safe;  // alertStageAndSafeMessage's text
    std::string line;  // alertTestErrorText
  };
  // The credentials case also covers folding: the line break with its blank and the tab each
  // become one blank, and the two at the end vanish. For the cuts, "ä" takes two bytes, so 240
  // bytes hold exactly 120 of them. With "x" in front, byte 240 would be the first half of an "ä",
  // so the text ends after 239 bytes: "x" and 119 times "ä", which is 238 bytes. The safe text
  // stays whole in both cases, since only the operator's line is cut.
  const Case cases[] = {
      {"success", Status(), "", "unbekannter Fehler"},
      {"credentials", stageError("auth", Error("login pa55 refused;\n secret s3cr3t,\tkey R0UTE-KEY  ")),
       "login [redacted] refused; secret [redacted], key [redacted]",
       "[auth] login [redacted] refused; secret [redacted], key [redacted]"},
      {"url and path",
       stageError("webhook", Error("post https://hooks.example:8443/services/T0KEN?sig=abc: refused at "
                                   "/services/T0KEN?sig=abc")),
       "post [redacted]: refused at [redacted]", "[webhook] post [redacted]: refused at [redacted]"},
      {"any url cut to its origin", Error("GET https://other.example/a/b?t=1 failed"),
       "GET https://other.example/… failed", "GET https://other.example/… failed"},
      {"stage through a wrap", Error::wrapf("retry", stageError("rcpt", Error("550 no"))), "550 no", "[rcpt] 550 no"},
      {"empty text", stageError("data", Error("")), "", "[data] unbekannter Fehler"},
      {"cut at 240 bytes", Error(umlauts), umlauts, std::string(umlauts, 0, 240) + "…"},
      {"cut below a split character", Error("x" + umlauts), "x" + umlauts, "x" + std::string(umlauts, 0, 238) + "…"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the text is compared here; the stage is checked through the prefix of the line below.
    EXPECT_EQ(alertStageAndSafeMessage(tc.err, c).second, tc.safe);
    EXPECT_EQ(alertTestErrorText(tc.err, c), tc.line);
  }
}

}  // namespace
}  // namespace pellomar::api
