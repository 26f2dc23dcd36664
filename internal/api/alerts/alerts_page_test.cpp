// The alerts page and its forms through the console's route table over a
// migrated database, with the loopback receiver as the webhook peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::api {
namespace {

using authifadapter::alertChannel;
using authifadapter::alertHistoryEntry;
using testing::Answer;
using testing::Browser;

// Plain substring search, so a negative check holds for the whole body, attributes and scripts
// included.
bool contains(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

using Fields = std::vector<std::pair<std::string, std::string>>;
// Adds instead of setting, so a key listed twice would be sent twice, in the order given.
http::Values formOf(const Fields& f) {
  http::Values v;
  for (const auto& [k, val] : f) v.add(k, val);
  return v;
}

// Gives each test an admin of a fresh tenant and the alerts routes over the core's database. The
// browser drives the routes as a user would, while store(), count() and audited() look past them
// at what was really written. Tests therefore compare an answer with the stored state instead of
// trusting the redirect.
class AlertsPage : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion in the base's SetUp returns from that function only. Without this check
    // the lines below would go on with a core that may not exist.
    if (HasFatalFailure()) return;
    // Swapped in before the routes are built, so that pauses between delivery attempts need not be
    // sat out in a failing test.
    core().setClock(waits_);
    alerts_ = std::make_unique<AlertsRoutes>(*core_);
    admin_ = seed("admin@example.com", "admin");
  }
  void TearDown() override {
    // The routes were built on the core, so they go first; then the real clock returns before the
    // base takes the core down.
    alerts_.reset();
    core().setClock(real_clock());
    CoreTest::TearDown();
  }
  Browser as(const authifadapter::testing::SeededUser& u) {
    Browser b = signedIn(routesOf({alerts_->routes()}), u);
    // Without this first GET the browser would have no token, and the forms sent with submit would
    // be refused.
    b.get("/admin/alerts");  // a page that carries the form token
    return b;
  }
  const authifadapter::AlertStore& store() { return core().svc().alerts(); }
  // Dereferences both the result and the box it holds, so it presumes that the core was given a
  // usable key.
  const auth::SecretBox& box() { return **core().secretBox(); }
  std::vector<alertChannel> channels(const platform::id::UUID& tenant) {
    // The helpers dereference results unchecked: a store error here ends the test instead of being
    // reported as a failed expectation.
    return *store().listAlertChannels(ctx(), box(), tenant);
  }
  alertChannel stored(int64_t id, const platform::id::UUID& tenant) {
    return *store().getAlertChannel(ctx(), box(), id, tenant);
  }
  int64_t count(const std::string& sql) { return *pool().query_value<int64_t>(ctx(), sql); }
  // The details of the newest audit entry of `action`.
  nlohmann::json audited(const std::string& action) {
    // The highest id is the newest entry. An action without an entry gives a null JSON value, so
    // comparing it with the expected object fails instead of crashing.
    auto d = pool().query_value<std::string>(
        ctx(), "SELECT details::text FROM audit_log WHERE action = $1 ORDER BY id DESC LIMIT 1", action);
    return d.ok() ? nlohmann::json::parse(*d) : nlohmann::json();
  }
  // Creates the channel through the form and not through the store, so its credentials take the
  // same way as a user's. It belongs to admin_'s tenant, so the browser must be signed in as that
  // admin.
  int64_t webhookChannel(Browser& b, const std::string& url, const std::string& secret,
                         const std::string& preset = "generic", const std::string& key = "") {
    Answer a = b.submit("/admin/alerts/channel/create", formOf({{"name", "Hook " + preset},
                                                                {"type", "webhook"},
                                                                {"enabled", "on"},
                                                                {"webhook_url", url},
                                                                {"webhook_secret", secret},
                                                                {"webhook_preset", preset},
                                                                {"pagerduty_routing_key", key}}));
    EXPECT_EQ(a.location(), "/admin/alerts?success=channel_created") << a.body;
    // Relies on the list putting the newest channel last.
    return channels(admin_.tenant).back().ID;
  }

  // Declared in the fixture because the core uses it for as long as the test runs.
  testing::InstantClock waits_;
  std::unique_ptr<AlertsRoutes> alerts_;
  authifadapter::testing::SeededUser admin_;
};

// A writer and a reader of the same tenant see the same channel; the reader gets neither a form
// nor a button, and the routes refuse the reader even when called directly. Hiding the forms alone
// would not be enough, so both halves belong together.
TEST_F(AlertsPage, WritersGetFormsReadersOnlyTables) {
  Browser admin = as(admin_);
  Answer fresh = admin.get("/admin/alerts");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_TRUE(contains(fresh.body, "Noch keine Benachrichtigungskanäle konfiguriert."));
  EXPECT_TRUE(contains(fresh.body, "Kanal anlegen"));
  // No channel, no rule form, even for a writer.
  EXPECT_FALSE(contains(fresh.body, "/admin/alerts/rule/create"));

  test::HTTPReceiver rx;
  // Puts a token into the path and the query of the address as well as a secret into its field, so
  // the checks below cover each place where a credential could show.
  webhookChannel(admin, rx.url() + "/hook/T0KEN?sig=abc", "s3cr3t");
  Answer listed = admin.get("/admin/alerts");
  EXPECT_TRUE(contains(listed.body, "/admin/alerts/rule/create"));
  EXPECT_TRUE(contains(listed.body, "Test senden"));
  // The URL shows as its origin only; the secret as a pill.
  EXPECT_TRUE(contains(listed.body, rx.url() + "/…"));
  // The receiver's origin must be visible and everything after it cut, so these look for the
  // path's token and the secret in the whole body.
  EXPECT_FALSE(contains(listed.body, "T0KEN"));
  EXPECT_FALSE(contains(listed.body, "s3cr3t"));
  EXPECT_TRUE(contains(listed.body, ">HMAC<"));

  // Seeded into the admin's tenant on purpose: with a tenant of its own the auditor would see an
  // empty page, and the missing buttons would prove nothing.
  auto auditor = authifadapter::testing::seedUser(pool(), ctx(), "auditor@example.com", testing::testPasswordHash(),
                                                  "auditor", admin_.tenant);
  ASSERT_TRUE(auditor.ok()) << auditor.error().message();
  Browser reader = as(*auditor);
  Answer page = reader.get("/admin/alerts");
  ASSERT_EQ(page.status, 200);
  // Shows that the list itself reached the reader, so the absences below come from the role and
  // not from an empty or failed page.
  EXPECT_TRUE(contains(page.body, "Hook generic"));
  for (const char* form : {"Kanal anlegen", "Test senden", "Löschen", "Verbindung testen", "rule/create"}) {
    EXPECT_FALSE(contains(page.body, form)) << form;
  }
  for (const char* route :
       {"/admin/alerts/channel/create", "/admin/alerts/channel/delete", "/admin/alerts/channel/test",
        "/admin/alerts/channel/test-draft", "/admin/alerts/rule/create", "/admin/alerts/rule/delete"}) {
    // One form serves every route. What matters is the 403, which must come before any of these
    // fields is judged; otherwise a 400 or 404 would appear.
    Answer refused = reader.submit(route, formOf({{"channel_id", "1"}, {"type", "webhook"}, {"name", "x"}}));
    EXPECT_EQ(refused.status, 403) << route;
  }
  // Still exactly the admin's channel: the refused create added none and the refused delete
  // removed none.
  EXPECT_EQ(channels(admin_.tenant).size(), 1u);
}

// The query carries codes, and the page must show its own sentences for them. The cases cover
// known codes, an unknown error with markup in it, and an extra parameter that tries to add text
// to the failed test's banner.
TEST_F(AlertsPage, BannersComeFromCodesOnly) {
  Browser b = as(admin_);
  struct Case {
    const char* query;
    const char* shows;
  };
  // `err=injected+text` goes with a valid code, so the plain sentence with its full stop must
  // appear. `%3Cscript%3E` decodes to a tag and must give the sentence for unknown errors without
  // being echoed.
  const Case cases[] = {
      {"success=channel_created", "Kanal erfolgreich angelegt."},
      {"success=rule_deleted", "Regel gelöscht."},
      {"error=test_failed&err=injected+text", "Test-Versand fehlgeschlagen."},
      {"error=name_required", "Name ist ein Pflichtfeld."},
      {"error=rule_update", "Regel konnte nicht aktualisiert werden."},
      {"error=%3Cscript%3E", "Unbekannter Fehler."},
  };
  for (const Case& c : cases) {
    Answer a = b.get(std::string("/admin/alerts?") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_TRUE(contains(a.body, c.shows)) << c.query;
    EXPECT_FALSE(contains(a.body, "injected")) << c.query;
    EXPECT_FALSE(contains(a.body, "<script>")) << c.query;
  }
  // An unknown success code shows nothing at all, unlike an unknown error: a banner claiming
  // success must not be obtainable with an arbitrary code.
  EXPECT_FALSE(contains(b.get("/admin/alerts?success=whatever").body, "banner--ok"));

  // In English the page and its banners are English; the history's ages
  // stay German as the audit log's do.
  alertChannel c;
  c.TenantID = admin_.tenant;
  c.Name = "Hook";
  c.Type = "webhook";
  alertRule rule;
  rule.TenantID = admin_.tenant;
  rule.Name = "R";
  rule.RuleType = "backup_failed";
  // Inserted through the store because the rule needs the channel's id, and the history row below
  // needs both.
  rule.ChannelID = *store().insertAlertChannel(ctx(), box(), c);
  rule.ID = *store().insertAlertRule(ctx(), rule);
  // One retry on a delivered alert is what makes the English page say `attempt 2` below.
  ASSERT_TRUE(store()
                  .insertAlertHistoryFull(ctx(), {.TenantID = admin_.tenant,
                                                  .RuleID = rule.ID,
                                                  .ChannelID = rule.ChannelID,
                                                  .RuleType = "backup_failed",
                                                  .ObjectRef = "db:1",
                                                  .Message = "m",
                                                  .Delivered = true,
                                                  .RetryCount = 1})
                  .ok());
  Answer en = b.get("/admin/alerts?lang=en&success=rule_deleted");
  for (const char* text : {"Rule deleted.", "Notification channels", "Delivery history", "Backup failed",
                           "delivered (attempt 2)", "Create channel"}) {
    EXPECT_TRUE(contains(en.body, text)) << text;
  }
  EXPECT_FALSE(contains(en.body, "Versandhistorie"));

  // A channel list that cannot be read leaves the banner and no forms.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE alert_channels RENAME TO alert_channels_gone").ok());
  // Asks for German explicitly, so the expected texts do not depend on the language chosen in the
  // request before.
  Answer broken = b.get("/admin/alerts?lang=de&success=test_ok");
  ASSERT_EQ(broken.status, 200);
  EXPECT_TRUE(contains(broken.body, "Kanäle konnten nicht geladen werden."));
  EXPECT_FALSE(contains(broken.body, "Kanal anlegen"));
  // The sentence for an empty history must be missing too: it would claim that nothing was ever
  // sent, although the page did not get to reading the history.
  EXPECT_FALSE(contains(broken.body, "Noch keine Alarme versendet."));
}

// Walks through the refusals and the two lenient cases of the create form, then checks that
// exactly the lenient ones were stored. Each refusal pins its text, so a change in the order of
// the checks shows up as well.
TEST_F(AlertsPage, ChannelCreateRules) {
  Browser b = as(admin_);
  struct Case {
    const char* what;
    Fields form;
    int status;
    std::string answer;  // the plain text of a 400, the redirect's query otherwise
  };
  // The string with the NUL is given its length, 10, because a plain literal would end at the NUL
  // and the test would send a harmless recipient. The first case leaves out the name as well,
  // which shows that the type is judged first.
  const Case cases[] = {
      {"unknown type beats an empty name", {{"type", "sms"}}, 400, "Ungültiger Kanal-Typ."},
      {"capital type", {{"name", "n"}, {"type", "Webhook"}}, 400, "Ungültiger Kanal-Typ."},
      {"unknown preset",
       {{"name", "n"}, {"type", "webhook"}, {"webhook_preset", "discord"}},
       400,
       "Ungültiges Webhook-Preset."},
      {"line break in the sender",
       {{"name", "n"}, {"type", "email"}, {"smtp_from", "a@b\r\nBcc: x@y"}},
       400,
       "Ungültige E-Mail-Adresse."},
      {"NUL in a recipient",
       {{"name", "n"}, {"type", "email"}, {"smtp_to", std::string("a@b, c@d\0e", 10)}},
       400,
       "Ungültige E-Mail-Adresse."},
      {"empty name", {{"type", "webhook"}}, 303, "error=name_required"},
      {"webhook without URL", {{"name", "n"}, {"type", "webhook"}}, 303, "success=channel_created"},
      {"e-mail without host or port",
       {{"name", "m"}, {"type", "email"}, {"smtp_port", ""}},
       303,
       "success=channel_created"},
  };
  for (const Case& c : cases) {
    Answer a = b.submit("/admin/alerts/channel/create", formOf(c.form));
    // Compared without stopping, so one wrong case does not hide the ones after it.
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(a.text(), c.answer) << c.what;
    } else {
      EXPECT_EQ(a.location(), "/admin/alerts?" + c.answer) << c.what;
    }
  }
  const auto made = channels(admin_.tenant);
  // Two of the cases succeed, so more rows would mean that a refused form was stored anyway. The
  // indices below follow the order of creation.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].WebhookPreset, "generic");  // an empty preset
  EXPECT_FALSE(made[0].Enabled);                // no "on"
  // An empty port field is stored as 0 and not refused.
  EXPECT_EQ(made[1].SMTPPort, 0);
  EXPECT_FALSE(made[1].SMTPTLS);
  // Compares the whole object, so an additional field, for example one carrying a credential,
  // would fail the test.
  EXPECT_EQ(audited("alerts.channel.create"),
            (nlohmann::json{{"channel_id", made[1].ID}, {"type", "email"}, {"name", "m"}}));
  // `%zz` is no valid percent escape, so the body cannot be parsed. No fields reach the handler's
  // own checks, and the answer is the general form error.
  EXPECT_EQ(b.send("POST", "/admin/alerts/channel/create", "name=%zz", {}).text(), "Formular-Fehler.");
}

// Follows a webhook and a mail channel through edits with missing fields, then through refusals,
// and finally deletes one. The steps build on each other: later checks rely on the values the
// earlier edits left behind.
TEST_F(AlertsPage, ChannelUpdateKeepsWhatThePageCannotShow) {
  Browser b = as(admin_);
  // The preset `pagerduty` and a key are set, so the first edit can show that the key survives an
  // empty field.
  const int64_t hook = webhookChannel(b, "https://hooks.example/T0KEN", "s3cr3t", "pagerduty", "R0UTE");
  ASSERT_EQ(b.submit("/admin/alerts/channel/create", formOf({{"name", "Mail"},
                                                             {"type", "email"},
                                                             {"smtp_host", "mx"},
                                                             {"smtp_port", "587"},
                                                             {"smtp_user", "u"},
                                                             {"smtp_password", "pw0rd"},
                                                             {"smtp_from", "a@b"},
                                                             {"smtp_to", "c@d"},
                                                             {"smtp_tls", "on"}}))
                .location(),
            "/admin/alerts?success=channel_created");
  // Taken right after the create, while the mail channel is still the newest one in the list.
  const int64_t mail = channels(admin_.tenant).back().ID;

  // Empty URL, key and password keep the stored ones; an empty secret
  // ends the signing.
  Answer a = b.submit("/admin/alerts/channel/update", formOf({{"channel_id", std::to_string(hook)},
                                                              {"name", "Renamed"},
                                                              {"type", "webhook"},
                                                              {"webhook_preset", "pagerduty"}}));
  EXPECT_EQ(a.location(), "/admin/alerts?success=channel_updated");
  // Read back through the store, which returns the opened credentials; the page could not show
  // whether they were kept.
  alertChannel h = stored(hook, admin_.tenant);
  EXPECT_EQ(h.Name, "Renamed");
  EXPECT_EQ(h.WebhookURL, "https://hooks.example/T0KEN");
  EXPECT_EQ(h.PagerDutyRoutingKey, "R0UTE");
  // The odd one out: an empty secret replaces the stored one, while the address and the key above
  // are kept.
  EXPECT_EQ(h.WebhookSecret, "");
  // The edit sent no `enabled`, which is how an unticked checkbox arrives.
  EXPECT_FALSE(h.Enabled);
  EXPECT_EQ(audited("alerts.channel.update"),
            (nlohmann::json{{"channel_id", hook}, {"type", "webhook"}, {"name", "Renamed"}}));

  a = b.submit("/admin/alerts/channel/update", formOf({{"channel_id", std::to_string(hook)},
                                                       {"name", ""},
                                                       {"type", "webhook"},
                                                       {"webhook_url", "https://other.example/NEW"},
                                                       {"pagerduty_routing_key", "K2"}}));
  EXPECT_EQ(a.location(), "/admin/alerts?success=channel_updated");
  h = stored(hook, admin_.tenant);
  // An edit may clear the name, which the create form does not allow.
  EXPECT_EQ(h.Name, "");
  EXPECT_EQ(h.WebhookURL, "https://other.example/NEW");
  EXPECT_EQ(h.PagerDutyRoutingKey, "K2");
  // The second edit sent no preset, and a missing preset means "generic"; the stored `pagerduty`
  // is not kept.
  EXPECT_EQ(h.WebhookPreset, "generic");

  a = b.submit("/admin/alerts/channel/update", formOf({{"channel_id", std::to_string(mail)},
                                                       {"name", "Mail"},
                                                       {"type", "email"},
                                                       {"enabled", "on"},
                                                       {"smtp_host", "mx2"},
                                                       {"smtp_to", "e@f"}}));
  EXPECT_EQ(a.location(), "/admin/alerts?success=channel_updated");
  alertChannel m = stored(mail, admin_.tenant);
  EXPECT_EQ(m.SMTPHost, "mx2");
  // Port, user and TLS were missing from the edit and are reset to 0, empty and off. Of the mail
  // fields left out here, only the password is carried over.
  EXPECT_EQ(m.SMTPPort, 0);
  EXPECT_EQ(m.SMTPUser, "");
  EXPECT_EQ(m.SMTPPassword, "pw0rd");
  EXPECT_FALSE(m.SMTPTLS);

  struct Case {
    const char* what;
    Fields form;
    int status;
    std::string text;
  };
  // A second tenant with a channel of its own, for the case in which the id exists but belongs to
  // someone else.
  auto other = seed("other@example.com", "admin");
  alertChannel foreign;
  foreign.TenantID = other.tenant;
  foreign.Name = "Theirs";
  foreign.Type = "webhook";
  const int64_t theirs = *store().insertAlertChannel(ctx(), box(), foreign);
  // The cases run in the order of the handler's checks: id, lookup, type, then the fields of the
  // type. The foreign channel comes with a valid type, so nothing but the lookup can refuse it.
  const Case refusals[] = {
      {"no id", {{"type", "webhook"}}, 400, "Ungültige Kanal-ID."},
      {"another tenant's channel",
       {{"channel_id", std::to_string(theirs)}, {"type", "webhook"}},
       404,
       "Kanal nicht gefunden."},
      {"unknown type", {{"channel_id", std::to_string(mail)}, {"type", "sms"}}, 400, "Ungültiger Kanal-Typ."},
      {"unknown preset",
       {{"channel_id", std::to_string(hook)}, {"type", "webhook"}, {"webhook_preset", "x"}},
       400,
       "Ungültiges Webhook-Preset."},
      {"line break in a recipient",
       {{"channel_id", std::to_string(mail)}, {"type", "email"}, {"smtp_to", "a@b\nc"}},
       400,
       "Ungültige E-Mail-Adresse."},
  };
  for (const Case& c : refusals) {
    Answer r = b.submit("/admin/alerts/channel/update", formOf(c.form));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.text(), c.text) << c.what;
  }
  // The refused edit had already changed the channel in memory when the line break was found. The
  // stored recipient must still be the one from the last successful edit.
  EXPECT_EQ(stored(mail, admin_.tenant).SMTPTo, "e@f");
  EXPECT_EQ(stored(theirs, other.tenant).Name, "Theirs");

  // Nothing readable is stored: not the URL, the secret, the key or the
  // password.
  EXPECT_EQ(count("SELECT count(*) FROM alert_channels WHERE webhook_url LIKE '%NEW%' OR smtp_password = 'pw0rd' "
                  "OR pagerduty_routing_key = 'K2'"),
            0);

  // Another tenant's channel is not found and stays; one's own goes with
  // its rules.
  a = b.submit("/admin/alerts/channel/delete", formOf({{"channel_id", std::to_string(theirs)}}));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.text(), "Kanal nicht gefunden.");
  // The 404 alone would not prove that the row survived, so the other tenant's list is counted.
  EXPECT_EQ(channels(other.tenant).size(), 1u);
  // Gives the mail channel a rule, so its deletion has something to take along.
  ASSERT_EQ(b.submit("/admin/alerts/rule/create",
                     formOf({{"name", "R"}, {"rule_type", "backup_failed"}, {"channel_id", std::to_string(mail)}}))
                .location(),
            "/admin/alerts?success=rule_created");
  a = b.submit("/admin/alerts/channel/delete", formOf({{"channel_id", std::to_string(mail)}}));
  EXPECT_EQ(a.location(), "/admin/alerts?success=channel_deleted");
  // No request deleted the rule; it has to disappear with its channel.
  EXPECT_EQ(count("SELECT count(*) FROM alert_rules WHERE channel_id = " + std::to_string(mail)), 0);
  EXPECT_EQ(audited("alerts.channel.delete"), (nlohmann::json{{"channel_id", mail}}));
  // `x` parses to 0 and is refused as an invalid id before the store is asked.
  EXPECT_EQ(b.submit("/admin/alerts/channel/delete", formOf({{"channel_id", "x"}})).text(), "Ungültige Kanal-ID.");
}

// Sends a real request to the loopback receiver and looks at what arrived, then makes the receiver
// fail and looks at what the page and the audit entry reveal.
TEST_F(AlertsPage, StoredChannelTest) {
  Browser b = as(admin_);
  test::HTTPReceiver rx;
  const int64_t id = webhookChannel(b, rx.url() + "/hook/T0KEN", "s3cr3t");
  // Set directly in the table, since an edit through the form with an empty secret would also end
  // the signing this test checks.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE alert_channels SET enabled = false").ok());  // tested all the same

  Answer ok = b.submit("/admin/alerts/channel/test", formOf({{"channel_id", std::to_string(id)}}));
  EXPECT_EQ(ok.location(), "/admin/alerts?success=test_ok");
  ASSERT_EQ(rx.count(), 1u);
  // A copy, taken before the failing run below adds further requests to the receiver.
  const test::ReceivedRequest got = rx.requests()[0];
  EXPECT_EQ(got.path, "/hook/T0KEN");
  // The expected signature is computed over the body exactly as received. It matches only when the
  // stored secret was opened correctly and the body was signed in the form in which it was sent.
  EXPECT_EQ(std::string(got.headers.get("X-Pellomar-Signature")),
            "sha256=" + platform::text::hex_encode(platform::crypto::hmac_sha256("s3cr3t", got.body)));
  EXPECT_TRUE(contains(got.body, "[Pellomar] Test-Alarm"));
  // A test message is no alert and must not appear in the history.
  EXPECT_EQ(count("SELECT count(*) FROM alert_history"), 0);
  EXPECT_EQ(audited("alerts.channel.test"),
            (nlohmann::json{{"channel_id", id}, {"type", "webhook"}, {"status", "ok"}, {"error", ""}}));

  // From here on the receiver answers 500, so the same channel fails without any change to it.
  rx.answer(500);
  Answer failed = b.submit("/admin/alerts/channel/test", formOf({{"channel_id", std::to_string(id)}}));
  // A failure comes as a rendered page with 200, whereas the successful run above was a redirect.
  ASSERT_EQ(failed.status, 200);
  EXPECT_TRUE(contains(failed.body, "Test-Versand fehlgeschlagen: [webhook] Ursache im Protokoll der Konsole."))
      << failed.body;
  // The path holds a token, so the banner must not quote the address that failed.
  EXPECT_FALSE(contains(failed.body, "T0KEN"));
  EXPECT_FALSE(contains(failed.body, "s3cr3t"));
  const nlohmann::json a = audited("alerts.channel.test");
  EXPECT_EQ(a["status"], "failed");
  // The audit entry holds the bare cause; the type in brackets is added for the banner only.
  EXPECT_EQ(a["error"], "Ursache im Protokoll der Konsole");

  // An id that is well formed but unknown gives 404, an id of 0 gives 400.
  EXPECT_EQ(b.submit("/admin/alerts/channel/test", formOf({{"channel_id", "999999"}})).status, 404);
  EXPECT_EQ(b.submit("/admin/alerts/channel/test", formOf({{"channel_id", "0"}})).text(), "Ungültige Kanal-ID.");
}

// The draft test takes unsaved form values and answers in JSON. The cases cover success, both
// kinds of refusal and a failed mail; afterwards the test checks that nothing was stored and that
// the token is required.
TEST_F(AlertsPage, DraftTestAnswersJSON) {
  Browser b = as(admin_);
  test::HTTPReceiver rx;
  // Sends the token in the header, as a script would, and keeps it out of the form. The form
  // variant is tried separately at the end.
  auto draft = [&](const Fields& f) {
    http::Values v = formOf(f);
    return b.post("/admin/alerts/channel/test-draft", v, {{"X-CSRF-Token", b.csrf}});
  };
  struct Case {
    const char* what;
    Fields form;
    int status;
    nlohmann::json answer;
  };
  // A null answer marks the case that is not compared as a whole but by its fields. The order
  // matters too: the mail case must stay last, since the audit check after the loop reads the
  // newest entry.
  const Case cases[] = {
      {"webhook",
       {{"type", "webhook"}, {"webhook_url", rx.url() + "/d"}},
       200,
       {{"ok", true}, {"stage", ""}, {"message", "Test-Nachricht erfolgreich versendet."}}},
      {"unknown type", {{"type", "sms"}}, 400, {{"ok", false}, {"stage", ""}, {"message", "Ungültiger Kanal-Typ."}}},
      {"unknown preset",
       {{"type", "webhook"}, {"webhook_preset", "x"}},
       400,
       {{"ok", false}, {"stage", ""}, {"message", "Ungültiges Webhook-Preset."}}},
      {"mail to a closed port",
       {{"type", "email"},
        {"smtp_host", "127.0.0.1"},
        {"smtp_port", "1"},
        {"smtp_user", "u"},
        {"smtp_password", "pw-127.0.0.1"},
        {"smtp_from", "a@b"},
        {"smtp_to", "c@d"}},
       200,
       nullptr},
  };
  for (const Case& c : cases) {
    Answer a = draft(c.form);
    EXPECT_EQ(a.status, c.status) << c.what;
    // Parsing without exceptions yields a discarded value for a body that is no JSON, so the
    // comparison fails instead of the test being aborted.
    const nlohmann::json got = nlohmann::json::parse(a.body, nullptr, false);
    if (c.answer.is_null()) {
      EXPECT_EQ(got["ok"], false) << a.body;
      EXPECT_EQ(got["stage"], "email") << a.body;
      // The password contains the host's address, so a message that quoted the settings or the
      // target would be caught by its prefix.
      EXPECT_FALSE(contains(a.body, "pw-")) << a.body;
    } else {
      EXPECT_EQ(got, c.answer) << c.what;
    }
  }
  // Of the cases, one alone may reach the receiver: the refused forms must be turned away before
  // anything is sent.
  ASSERT_EQ(rx.count(), 1u);
  // The form had no name, so the message must carry the one the handler fills in.
  EXPECT_TRUE(contains(rx.requests()[0].body, "Test-Draft"));
  EXPECT_EQ(audited("alerts.channel.test_draft")["status"], "failed");
  // A draft is tested without being saved, whether the delivery worked or not.
  EXPECT_EQ(channels(admin_.tenant).size(), 0u);

  // The token is valid here, so the 400 comes from the body. `connect` is the stage that only this
  // answer uses.
  Answer bad = b.send("POST", "/admin/alerts/channel/test-draft", "type=%zz", {{"X-CSRF-Token", b.csrf}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad.body),
            (nlohmann::json{{"ok", false}, {"stage", "connect"}, {"message", "Formular-Fehler."}}));
  // Without any token the request ends at 403, although its fields would pass.
  EXPECT_EQ(b.post("/admin/alerts/channel/test-draft", formOf({{"type", "webhook"}})).status, 403);
  // The token may come in the form instead of the header.
  EXPECT_EQ(b.submit("/admin/alerts/channel/test-draft", formOf({{"type", "sms"}})).status, 400);
}

// A test that fails must not say how: a refused connection, a peer that
// speaks another protocol and one that answers with an error would tell
// the tenant which ports of the console's host are open.
TEST_F(AlertsPage, AFailedTestReadsTheSameWhateverTheTargetAnswered) {
  Browser b = as(admin_);
  test::HTTPReceiver http;
  http.answer(500);
  // The port of the test database is needed as a peer that accepts connections but speaks neither
  // HTTP nor SMTP. getenv returns null for an unset variable, which must not reach the string's
  // constructor.
  const std::string pgPort = std::getenv("PELLOMAR_TEST_PG_PORT") ? std::getenv("PELLOMAR_TEST_PG_PORT") : "";
  ASSERT_FALSE(pgPort.empty());
  struct Target {
    const char* what;
    std::string host, port;
    bool mail;  // a peer that never greets holds a mail until its timeout: one such is enough
  };
  // Three ways to fail: nothing listens, the peer speaks another protocol, the peer answers with
  // an error. The receiver's port is what follows the last colon of its address; the colon after
  // the scheme comes earlier and is not found by rfind.
  const Target targets[] = {
      {"a closed port", "127.0.0.1", "1", true},
      {"a PostgreSQL server", "127.0.0.1", pgPort, true},
      {"an HTTP server answering 500", "127.0.0.1", http.url().substr(http.url().rfind(':') + 1), false},
  };
  // Sets collapse equal texts, so a set of size 1 after the loop means that every target gave the
  // same answer.
  std::set<std::string> pages, drafts, mails, audits;
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    const std::string url = "http://" + t.host + ":" + t.port + "/hook";
    const int64_t id = webhookChannel(b, url, "s3cr3t");
    Answer stored = b.submit("/admin/alerts/channel/test", formOf({{"channel_id", std::to_string(id)}}));
    ASSERT_EQ(stored.status, 200);
    // The pattern stops at the first `<` after the opening tag, so it takes the banner alone. The
    // rest of the page differs from target to target, as each round adds a channel.
    const std::string banner = testing::find(stored.body, R"((<div class="banner banner--danger"[^<]*</div>))");
    EXPECT_EQ(banner, R"(<div class="banner banner--danger" role="alert">)"
                      "Test-Versand fehlgeschlagen: [webhook] Ursache im Protokoll der Konsole.</div>");
    pages.insert(banner);
    // Read before the next request, since audited() returns the newest entry of the action.
    audits.insert(audited("alerts.channel.test")["error"].get<std::string>());

    // The same address once more as a draft, so the stored and the unsaved path are held to the
    // same rule.
    Answer draft = b.post("/admin/alerts/channel/test-draft", formOf({{"type", "webhook"}, {"webhook_url", url}}),
                          {{"X-CSRF-Token", b.csrf}});
    EXPECT_EQ(draft.status, 200);
    drafts.insert(draft.body);
    if (!t.mail) continue;
    Answer mail = b.post("/admin/alerts/channel/test-draft",
                         formOf({{"type", "email"},
                                 {"smtp_host", t.host},
                                 {"smtp_port", t.port},
                                 {"smtp_from", "a@example.com"},
                                 {"smtp_to", "b@example.com"}}),
                         {{"X-CSRF-Token", b.csrf}});
    EXPECT_EQ(mail.status, 200);
    mails.insert(mail.body);
    audits.insert(audited("alerts.channel.test_draft")["error"].get<std::string>());
  }
  // The banner was already compared with its exact text; this line states the property itself, one
  // answer for all targets.
  EXPECT_EQ(pages.size(), 1u);
  // Builds the expected body byte for byte, including the order of the keys and the final line
  // break. Comparing parsed JSON would miss a difference in the raw answer.
  const auto failed = [](const std::string& type) {
    return R"({"ok":false,"stage":")" + type +
           R"(","message":"Test-Versand fehlgeschlagen: Ursache im Protokoll der Konsole."})"
           "\n";
  };
  EXPECT_EQ(drafts, std::set<std::string>{failed("webhook")});
  EXPECT_EQ(mails, std::set<std::string>{failed("email")});
  // The audit trail, which the tenant reads, keeps the outcome only.
  EXPECT_EQ(audits, std::set<std::string>{"Ursache im Protokoll der Konsole"});
}

// History rows that an earlier version stored with a delivery's cause show
// it no more than new ones; the reasons the console gives itself stay.
TEST_F(AlertsPage, TheHistoryShowsNoDeliveryCause) {
  Browser b = as(admin_);
  authifadapter::alertRule rule;
  rule.TenantID = admin_.tenant;
  rule.Name = "Regel";
  rule.RuleType = "backup_failed";
  rule.ChannelID = webhookChannel(b, "https://hooks.example/x", "");
  // Set by hand, because the store is called directly and the form's default of 60 does not apply.
  rule.CooldownMinutes = 30;
  const int64_t ruleID = *store().insertAlertRule(ctx(), rule);
  struct Case {
    std::string stored, shown;
  };
  const std::string cause = "Ursache im Protokoll der Konsole";
  // The count in `verworfen nach 3 Versuchen: ` is kept and what follows is replaced, unless it is
  // one of the console's own reasons. Without that prefix, or with `x` in place of the number, the
  // whole text is replaced. The last case already holds the replacement and must come out
  // unchanged.
  const Case cases[] = {
      {"verworfen nach 3 Versuchen: [webhook] Webhook-Versand fehlgeschlagen: all 3 attempts failed: Couldn't "
       "connect to server",
       "verworfen nach 3 Versuchen: " + cause},
      {"verworfen nach 12 Versuchen: SMTP-Verbindung fehlgeschlagen: Empty reply from server",
       "verworfen nach 12 Versuchen: " + cause},
      {"Webhook-Versand fehlgeschlagen: HTTP 500", cause},
      {"verworfen nach x Versuchen: HTTP 404", cause},
      {"verworfen nach 2 Versuchen: Kanal geloescht", "verworfen nach 2 Versuchen: Kanal geloescht"},
      {"verworfen nach 1 Versuchen: Kanal dauerhaft deaktiviert",
       "verworfen nach 1 Versuchen: Kanal dauerhaft deaktiviert"},
      {"verworfen nach 4 Versuchen: " + cause, "verworfen nach 4 Versuchen: " + cause},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Written with SQL so that the error text is stored exactly as given, without any rewriting a
    // normal delivery might apply to it.
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "INSERT INTO alert_history (tenant_id, rule_id, channel_id, rule_type, object_ref, "
                                 "message, delivered, error, delivery_state) "
                                 "VALUES ($1, $2, $3, 'backup_failed', $4, 'kaputt', false, $5, 'discarded')",
                                 admin_.tenant.str(), ruleID, rule.ChannelID, "db:" + std::to_string(i),
                                 cases[i].stored)
                    .ok());
    want.push_back(cases[i].shown);
  }
  const std::string page = b.get("/admin/alerts").body;
  std::vector<std::string> shown;
  const std::string open = R"(<div class="muted small delivery-error">)";
  // Collects the text of every error cell. The search resumes one character after the last match,
  // so it moves forward and ends when no cell is left.
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const size_t from = at + open.size();
    shown.push_back(page.substr(from, page.find("</div>", from) - from));
  }
  // Both sides are sorted because the order of the history rows is not what this test is about.
  // Comparing whole vectors also notices a missing or an additional cell.
  std::sort(want.begin(), want.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, want);
}

// Pins how the form's texts become numbers, which types each form accepts, and how an update
// differs from a create. The rule made by the last successful case is then edited and deleted, so
// that case must stay at the end.
TEST_F(AlertsPage, RuleFormsAndTheirConversions) {
  Browser b = as(admin_);
  const int64_t ch = webhookChannel(b, "https://hooks.example/x", "");
  const std::string chID = std::to_string(ch);
  struct Case {
    const char* what;
    Fields form;
    std::string answer;  // a 400's text, else the redirect's query
    // Left at 0 by the cases that create no rule. A created rule cannot have a cooldown of 0, so
    // the loop can use it as a mark.
    int cooldown = 0, threshold = 0;
  };
  // A cooldown of `0`, `-3` or `soon` becomes 60, whereas a threshold of `-5` stays and `ten`
  // becomes 0. The large cooldown shows that no upper limit applies.
  const Case cases[] = {
      {"coverage_loss is not offered",
       {{"name", "n"}, {"rule_type", "coverage_loss"}, {"channel_id", chID}},
       "Ungültiger Regel-Typ."},
      {"no channel", {{"name", "n"}, {"rule_type", "backup_failed"}, {"channel_id", "0"}}, "Ungültiger Kanal."},
      {"no name", {{"rule_type", "backup_failed"}, {"channel_id", chID}}, "error=name_required"},
      {"cooldown 0",
       {{"name", "a"}, {"rule_type", "agent_offline"}, {"channel_id", chID}, {"cooldown_minutes", "0"}},
       "success=rule_created",
       60,
       0},
      {"negative cooldown, threshold -5",
       {{"name", "b"},
        {"rule_type", "agent_offline"},
        {"channel_id", chID},
        {"cooldown_minutes", "-3"},
        {"threshold_minutes", "-5"}},
       "success=rule_created",
       60,
       -5},
      {"words for numbers",
       {{"name", "c"},
        {"rule_type", "backup_overdue"},
        {"channel_id", chID},
        {"cooldown_minutes", "soon"},
        {"threshold_minutes", "ten"}},
       "success=rule_created",
       60,
       0},
      {"large cooldown",
       {{"name", "d"}, {"rule_type", "rpo_target_breached"}, {"channel_id", chID}, {"cooldown_minutes", "100000"}},
       "success=rule_created",
       100000,
       0},
  };
  for (const Case& c : cases) {
    Answer a = b.submit("/admin/alerts/rule/create", formOf(c.form));
    if (a.status == 400) {
      EXPECT_EQ(a.text(), c.answer) << c.what;
      continue;
    }
    ASSERT_EQ(a.location(), "/admin/alerts?" + c.answer) << c.what;
    // The case without a name is a redirect like the successes but leaves no rule to look at.
    if (c.cooldown == 0) continue;
    const auto rules = *store().listAlertRules(ctx(), admin_.tenant);
    ASSERT_FALSE(rules.empty());
    // The newest rule is the last in the list, so these values belong to the case just sent.
    EXPECT_EQ(rules.back().CooldownMinutes, c.cooldown) << c.what;
    EXPECT_EQ(rules.back().ThresholdMinutes, c.threshold) << c.what;
  }
  const auto rules = *store().listAlertRules(ctx(), admin_.tenant);
  const alertRule made = rules.back();
  EXPECT_EQ(audited("alerts.rule.create"),
            (nlohmann::json{{"rule_id", made.ID}, {"rule_type", "rpo_target_breached"}, {"name", "d"}}));

  // Another tenant's channel is not found.
  auto other = seed("other@example.com", "admin");
  alertChannel foreign;
  foreign.TenantID = other.tenant;
  foreign.Name = "Theirs";
  foreign.Type = "webhook";
  const int64_t theirs = *store().insertAlertChannel(ctx(), box(), foreign);
  // The channel exists, just not for this tenant. The answer is a 404 and not a database error
  // turned into a redirect.
  EXPECT_EQ(b.submit("/admin/alerts/rule/create",
                     formOf({{"name", "x"}, {"rule_type", "backup_failed"}, {"channel_id", std::to_string(theirs)}}))
                .status,
            404);

  // An update replaces every field; coverage_loss is allowed there.
  const std::string id = std::to_string(made.ID);
  // Sends neither name nor cooldown nor `enabled`. The checks below show each of them reset to the
  // form's defaults instead of keeping `d` and 100000.
  EXPECT_EQ(b.submit("/admin/alerts/rule/update",
                     formOf({{"rule_id", id}, {"rule_type", "coverage_loss"}, {"channel_id", chID}}))
                .location(),
            "/admin/alerts?success=rule_updated");
  const alertRule updated = store().listAlertRules(ctx(), admin_.tenant)->back();
  EXPECT_EQ(updated.RuleType, "coverage_loss");
  EXPECT_EQ(updated.Name, "");
  EXPECT_EQ(updated.CooldownMinutes, 60);
  EXPECT_FALSE(updated.Enabled);
  // The handler does not check the type on an update. This one is refused further down and ends in
  // the general error redirect, not in a 400.
  EXPECT_EQ(
      b.submit("/admin/alerts/rule/update", formOf({{"rule_id", id}, {"rule_type", "nonsense"}, {"channel_id", chID}}))
          .location(),
      "/admin/alerts?error=rule_update");
  EXPECT_EQ(b.submit("/admin/alerts/rule/update",
                     formOf({{"rule_id", id}, {"rule_type", "backup_failed"}, {"channel_id", std::to_string(theirs)}}))
                .text(),
            "Kanal nicht gefunden.");
  // The id is checked before the other fields, so a form without type and channel still gets the
  // message about the rule.
  EXPECT_EQ(b.submit("/admin/alerts/rule/update", formOf({{"rule_id", "-1"}})).text(), "Ungültige Regel-ID.");

  Answer page = b.get("/admin/alerts");
  // The type is missing from the create form's options, so its label can only come from the rule's
  // row in the table.
  EXPECT_TRUE(contains(page.body, "Coverage-Verlust"));
  // Comes from the rule with the negative threshold created in the loop, which is still there and
  // is shown as stored.
  EXPECT_TRUE(contains(page.body, "<td>-5 Min</td>"));

  EXPECT_EQ(b.submit("/admin/alerts/rule/delete", formOf({{"rule_id", id}})).location(),
            "/admin/alerts?success=rule_deleted");
  EXPECT_EQ(count("SELECT count(*) FROM alert_rules WHERE id = " + id), 0);
  EXPECT_EQ(audited("alerts.rule.delete"), (nlohmann::json{{"rule_id", made.ID}}));
}

// Every write that names another tenant's channel or rule, by its own id
// or as the channel of a rule, finds nothing: 404, the other tenant's rows
// stay as they are, and nothing is audited.
TEST_F(AlertsPage, WritesNamingAnotherTenantsChannelsOrRulesFindNothing) {
  Browser b = as(admin_);
  const int64_t mine = webhookChannel(b, "https://hooks.example/mine", "s");
  ASSERT_EQ(b.submit("/admin/alerts/rule/create",
                     formOf({{"name", "Mine"}, {"rule_type", "backup_failed"}, {"channel_id", std::to_string(mine)}}))
                .location(),
            "/admin/alerts?success=rule_created");
  // Kept as text because it is only used in form fields and must still name this rule when it is
  // edited below.
  const std::string myRule = std::to_string(store().listAlertRules(ctx(), admin_.tenant)->back().ID);

  auto other = seed("other@example.com", "admin");
  alertChannel foreign;
  foreign.TenantID = other.tenant;
  foreign.Name = "Theirs";
  foreign.Type = "webhook";
  foreign.Enabled = true;
  // Made through the store, since the browser is signed in to the first tenant and could not
  // create it.
  const std::string theirs = std::to_string(*store().insertAlertChannel(ctx(), box(), foreign));
  alertRule theirRule;
  theirRule.TenantID = other.tenant;
  theirRule.Name = "Their rule";
  theirRule.RuleType = "backup_failed";
  theirRule.ChannelID = std::stoll(theirs);
  theirRule.Enabled = true;
  theirRule.CooldownMinutes = 30;
  const std::string theirRuleID = std::to_string(*store().insertAlertRule(ctx(), theirRule));

  // Condenses the other tenant's channels and their rules into one string. The updated_at columns
  // are included so that a write which leaves the visible values alone is noticed too. The join
  // starts at the channel, so a rule attached to it by someone else would also change the result.
  const std::string theirState =
      "SELECT string_agg(concat_ws('|', c.id, c.name, c.enabled, c.updated_at, r.id, r.name, r.channel_id, "
      "r.enabled, r.updated_at), ';') FROM alert_channels c LEFT JOIN alert_rules r ON r.channel_id = c.id "
      "WHERE c.tenant_id = '" +
      other.tenant.str() + "'";
  const auto state = [&] { return *pool().query_value<std::string>(ctx(), theirState); };
  const std::string before = state();
  // Counted after the setup, because creating this tenant's own channel and rule is audited as
  // well.
  const int64_t audits = count("SELECT count(*) FROM audit_log");

  // Two cases go to the rule update: a foreign rule with one's own channel, and one's own rule
  // with a foreign channel. Each mixes one valid id with one foreign id, and the answer names the
  // one that was not found.
  struct Case {
    std::string route;
    Fields form;
    std::string text;
  } cases[] = {
      {"/admin/alerts/channel/update",
       {{"channel_id", theirs}, {"type", "webhook"}, {"name", "Taken"}, {"webhook_preset", "generic"}},
       "Kanal nicht gefunden."},
      {"/admin/alerts/channel/delete", {{"channel_id", theirs}}, "Kanal nicht gefunden."},
      {"/admin/alerts/channel/test", {{"channel_id", theirs}}, "Kanal nicht gefunden."},
      {"/admin/alerts/rule/create",
       {{"name", "Spy"}, {"rule_type", "backup_failed"}, {"channel_id", theirs}},
       "Kanal nicht gefunden."},
      {"/admin/alerts/rule/update",
       {{"rule_id", theirRuleID},
        {"name", "Taken"},
        {"rule_type", "backup_failed"},
        {"channel_id", std::to_string(mine)}},
       "Regel nicht gefunden."},
      {"/admin/alerts/rule/update",
       {{"rule_id", myRule}, {"name", "Redirected"}, {"rule_type", "backup_failed"}, {"channel_id", theirs}},
       "Kanal nicht gefunden."},
      {"/admin/alerts/rule/delete", {{"rule_id", theirRuleID}}, "Regel nicht gefunden."},
  };
  for (const Case& c : cases) {
    // The route alone would be ambiguous, as the rule update occurs twice; the first field's value
    // tells the cases apart in a failure message.
    SCOPED_TRACE(c.route + " " + c.form.front().second);
    const Answer a = b.submit(c.route, formOf(c.form));
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.text(), c.text);
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), audits);
  // The first tenant's tables need a look too: the names used in the refused create and in the
  // refused edit of its own rule must not appear anywhere.
  EXPECT_EQ(count("SELECT count(*) FROM alert_rules WHERE name IN ('Spy', 'Redirected')"), 0);
}

// Calls the function directly with hand-made entries, so it needs neither a database nor the page.
TEST(AlertDeliveryMarking, StatesAndAttempts) {
  struct Case {
    const char* state;
    bool delivered;
    int retries;
    std::pair<std::string, std::string> marking;
  };
  // Two retries read as the third attempt, while a discarded entry shows no count even after 25.
  // The two pending cases differ in the flag alone, which shows that it decides when the state is
  // neither delivered nor discarded.
  const Case cases[] = {
      {"delivered", true, 0, {"success", "zugestellt"}}, {"delivered", true, 2, {"success", "zugestellt (3. Versuch)"}},
      {"discarded", false, 25, {"danger", "verworfen"}}, {"pending", false, 0, {"danger", "fehlgeschlagen"}},
      {"pending", true, 0, {"success", "zugestellt"}},
  };
  for (const Case& c : cases) {
    alertHistoryEntry h;
    h.DeliveryState = c.state;
    h.Delivered = c.delivered;
    h.RetryCount = c.retries;
    EXPECT_EQ(alertDeliveryMarking("de", h), c.marking) << c.state << " " << c.retries;
  }
}

}  // namespace
}  // namespace pellomar::api
