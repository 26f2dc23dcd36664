// Audit forwarding: the syslog line, the transports against loopback
// collectors, and the worker over a migrated database with a loopback
// webhook receiver, an injected clock and a test election.
#include "internal/api/audit/audit_export.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::api {
namespace {

using authifadapter::auditExportTarget;
using namespace std::chrono_literals;

// Adds the offset from midnight UTC to the calendar day. The sum has microsecond precision, so it
// is cast to the console's own time type. Example: 7h + 8min + 9s + 12300us on 2024-05-06 is
// 07:08:09.0123.
TimePoint utc(int y, unsigned mo, unsigned d, std::chrono::microseconds since_midnight) {
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::sys_days{std::chrono::year{y} / mo / d} +
                                                           since_midnight);
}

// Compares complete lines rather than parts, so a change in field order, spacing or escaping fails
// a case. Host, application name, tenant and entry id 42 are the same throughout; time, action,
// actor and hash vary.
TEST(SyslogLine, FieldsAndEscapes) {
  const auto actor = platform::id::UUID::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8").value();
  struct Case {
    const char* name;
    TimePoint at;
    std::string action;
    std::optional<platform::id::UUID> actor;
    std::string hash;
    std::string want;
  };
  // The action appears three times in each line, under different rules. The MSGID keeps the first
  // 32 characters: the 37 of "approval.execute.table_pitr_overwrite" end at "table_pitr_over".
  // There a blank and each byte outside ASCII become "_", so "a b" plus the two bytes of one
  // umlaut gives "a_b__", and an empty action gives "-". The structured data value escapes quote,
  // backslash and "]", and the message text takes the action unchanged.
  const Case cases[] = {
      {"fraction kept to the microsecond", utc(2024, 5, 6, 7h + 8min + 9s + 12300us), "users.create", actor, "ab12",
       "<110>1 2024-05-06T07:08:09.012300Z host pellomar-console - users.create "
       "[pellomar@61173 action=\"users.create\" tenant=\"t-1\" entry_hash=\"ab12\"] "
       "id=42 action=users.create actor=6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8"},
      {"whole second, no actor, no hash", utc(1999, 12, 31, 23h + 59min + 59s), "retention.prune", std::nullopt, "",
       "<110>1 1999-12-31T23:59:59.000000Z host pellomar-console - retention.prune "
       "[pellomar@61173 action=\"retention.prune\" tenant=\"t-1\" entry_hash=\"\"] "
       "id=42 action=retention.prune actor="},
      {"escapes only in the SD value", utc(2024, 1, 1, 0us), R"(a"b\c]d)", std::nullopt, "",
       "<110>1 2024-01-01T00:00:00.000000Z host pellomar-console - a\"b\\c]d "
       "[pellomar@61173 action=\"a\\\"b\\\\c\\]d\" tenant=\"t-1\" entry_hash=\"\"] "
       "id=42 action=a\"b\\c]d actor="},
      {"long action cut in MSGID only", utc(2024, 1, 1, 0us), "approval.execute.table_pitr_overwrite", std::nullopt, "",
       "<110>1 2024-01-01T00:00:00.000000Z host pellomar-console - approval.execute.table_pitr_over "
       "[pellomar@61173 action=\"approval.execute.table_pitr_overwrite\" tenant=\"t-1\" entry_hash=\"\"] "
       "id=42 action=approval.execute.table_pitr_overwrite actor="},
      {"blank and non-ASCII in MSGID", utc(2024, 1, 1, 0us), "a b\xc3\xa4", std::nullopt, "",
       "<110>1 2024-01-01T00:00:00.000000Z host pellomar-console - a_b__ "
       "[pellomar@61173 action=\"a b\xc3\xa4\" tenant=\"t-1\" entry_hash=\"\"] id=42 action=a b\xc3\xa4 actor="},
      {"empty action", utc(2024, 1, 1, 0us), "", std::nullopt, "",
       "<110>1 2024-01-01T00:00:00.000000Z host pellomar-console - - "
       "[pellomar@61173 action=\"\" tenant=\"t-1\" entry_hash=\"\"] id=42 action= actor="},
  };
  for (const Case& c : cases) {
    auditchain::auditLogEntry e;
    e.ID = 42;
    e.CreatedAt = c.at;
    e.Action = c.action;
    e.Actor = c.actor;
    e.EntryHash = c.hash;
    // No expected line contains this value, so a formatter that put the previous hash into the
    // line would fail every case.
    e.PrevHash = "never-sent";
    EXPECT_EQ(formatSyslogRFC5424("host", "pellomar-console", "t-1", e), c.want) << c.name;
  }
  // The name depends on the machine, so the test can ask no more than that there is one.
  EXPECT_FALSE(syslogHostname().empty());
}

// Covers three outcomes: delivery at the first try, settings refused before a try or a port that
// refuses each one, and a block by the egress guard. The first two parts pass no guard at all.
TEST(SyslogTransport, OneMessagePerDatagramAndPerConnection) {
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    test::SyslogReceiver rx(proto);
    testing::InstantClock clock;
    for (const char* line : {"<110>1 first", "<110>1 second"}) {
      Status st = sendSyslog(Context::background(), nullptr, proto, "127.0.0.1", rx.port(), line, clock);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    // Bare lines: no octet count, no newline; the closed connection ends one.
    EXPECT_EQ(rx.wait_for(2), (std::vector<std::string>{"<110>1 first", "<110>1 second"}));
    // The clock counts waits instead of sleeping; a message that goes through at the first try
    // must not wait.
    EXPECT_EQ(clock.sleeps.load(), 0);
  }

  struct Case {
    const char* name;
    std::string host;
    int port;
    // Waits lie between tries, so three failed tries make two waits. Refused settings make none,
    // which shows that no try was started.
    int waits;
    std::string error;
  };
  const Case cases[] = {
      {"no host", "", 514, 0, "syslog host/port not configured"},
      {"port 0", "127.0.0.1", 0, 0, "syslog host/port not configured"},
      {"negative port", "127.0.0.1", -5, 0, "syslog host/port not configured"},
      {"nothing listens", "127.0.0.1", 1, 2, "all 3 attempts failed: "},
  };
  // The clock is new for each case so that its count starts at zero. The error is compared by its
  // prefix, because what follows "all 3 attempts failed: " comes from the failed connection
  // itself.
  for (const Case& c : cases) {
    testing::InstantClock clock;
    Status st = sendSyslog(Context::background(), nullptr, "tcp", c.host, c.port, "x", clock);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << st.error().message();
    EXPECT_EQ(clock.sleeps.load(), c.waits) << c.name;
  }

  // In air-gap mode an unlisted collector fails every try with the guard's text.
  test::SyslogReceiver rx("udp");
  // Air gap is on and the list names one other host, so the loopback address is not covered by it.
  auto guard = egress::Guard::New(true, {"siem.example"}, {});
  testing::InstantClock clock;
  Status st = sendSyslog(Context::background(), guard.get(), "udp", "127.0.0.1", rx.port(), "x", clock);
  ASSERT_FALSE(st.ok());
  // The cause must still be recognisable as ErrBlocked underneath the retry text that is put in
  // front of it.
  EXPECT_TRUE(is(st.error(), egress::ErrBlocked)) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("all 3 attempts failed: ", 0), 0u);
  // The receiver is listening, so an empty list means the message was stopped before it was sent.
  EXPECT_TRUE(rx.messages().empty());
}

// Fixture for the worker tests. They append entries to the owner's audit chain, register targets
// for that tenant, and mostly run cycles directly on the test's thread. Results are then read from
// two sides: what the receiver got, and what the database holds as watermark and delivery rows.
class Forwarding : public testing::CoreTest {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it must be checked here
  // before core_ is dereferenced. The retry clock is set before any worker starts, as
  // setRetryClock requires, and keeps failing deliveries from waiting in real time.
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    audit_ = std::make_unique<AuditRoutes>(*core_, pool());
    audit_->setRetryClock(retry_);
    owner_ = seed("owner@example.com", "owner");
  }
  // audit_ refers to the core and joins its workers when destroyed, so it has to go before the
  // base class takes the core down.
  void TearDown() override {
    audit_.reset();
    CoreTest::TearDown();
  }

  const auth::SecretBox& box() { return **core().secretBox(); }
  const authifadapter::AuditExportStore& store() { return core().svc().auditExport(); }

  // A new target starts at watermark 0, so entries appended before it was added are backlog and
  // get forwarded too.
  int64_t addWebhook(const std::string& url, const std::string& secret = "", bool enabled = true) {
    auditExportTarget t;
    t.TenantID = owner_.tenant;
    t.Name = "hook";
    t.Type = "webhook";
    t.Enabled = enabled;
    t.WebhookURL = url;
    t.WebhookSecret = secret;
    auto id = store().insertAuditExportTarget(ctx(), box(), t);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return *id;
  }
  // Returns the ids in append order. With a single target, ids[k] is therefore the watermark to
  // expect once k + 1 of these entries have gone through.
  std::vector<int64_t> append(int n, std::optional<std::string> details = std::nullopt) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto e = auditchain::Append(ctx(), pool(), owner_.tenant, owner_.id, "users.update", details.value_or("{}"),
                                  "10.1.2.3", base::kZeroTime);
      EXPECT_TRUE(e.ok()) << e.error().message();
      ids.push_back(e->ID);
    }
    return ids;
  }
  // Read from the table rather than from a target object, so the tests see what the next cycle
  // will start from.
  int64_t watermark(int64_t target) {
    return *pool().query_value<int64_t>(ctx(), "SELECT last_entry_id FROM audit_export_targets WHERE id = $1", target);
  }
  // Counts over all targets and tenants; it equals one target's history just because the tests
  // that use it have one active target.
  int64_t rows(const std::string& status) {
    return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_export_deliveries WHERE status = $1",
                                        status);
  }
  // Keeps arrival order and repeats, which is how the tests detect reordering and resending. A
  // body without "entry_id" throws and fails the test.
  static std::vector<int64_t> entryIDs(const test::HTTPReceiver& rx) {
    std::vector<int64_t> ids;
    for (const auto& r : rx.requests()) ids.push_back(nlohmann::json::parse(r.body).at("entry_id").get<int64_t>());
    return ids;
  }

  // AuditRoutes keeps this clock's address, so it is declared before audit_ and outlives it.
  testing::InstantClock retry_;
  std::unique_ptr<AuditRoutes> audit_;
  authifadapter::testing::SeededUser owner_;
};

TEST_F(Forwarding, BacklogDrainsInOrderFiveHundredPerCycle) {
  test::HTTPReceiver rx;
  const std::vector<int64_t> ids = append(1200);
  const int64_t target = addWebhook(rx.url() + "/audit", "sekret");
  // Running totals after each cycle: 500, then 1000, then the remaining 200. The watermark must
  // match each, for example ids[499] after the first cycle.
  const size_t want[] = {500, 1000, 1200};
  for (size_t cycle = 0; cycle < 3; ++cycle) {
    audit_->runAuditExportWorker(ctx());
    ASSERT_EQ(rx.count(), want[cycle]) << "cycle " << cycle;
    EXPECT_EQ(watermark(target), ids[want[cycle] - 1]);
  }
  // Equality with the complete list rules out gaps, duplicates and reordering across the cycle
  // boundaries.
  EXPECT_EQ(entryIDs(rx), ids);
  audit_->runAuditExportWorker(ctx());  // nothing new
  EXPECT_EQ(rx.count(), 1200u);
  EXPECT_EQ(rows("delivered"), 1000);  // the history keeps a target's newest 1,000
}

TEST_F(Forwarding, WebhookBodyAndSignatureSurviveAnUpdate) {
  test::HTTPReceiver rx;
  // The half second is there to be dropped: the body's created_at has whole seconds, 07:08:09Z. No
  // actor and no address are given, and both must arrive as empty strings rather than null.
  auto e = auditchain::Append(ctx(), pool(), owner_.tenant, std::nullopt, "retention.prune", "{}", "",
                              utc(2024, 5, 6, 7h + 8min + 9s + 500ms));
  ASSERT_TRUE(e.ok());
  const int64_t target = addWebhook(rx.url(), "sekret");
  audit_->runAuditExportWorker(ctx());
  ASSERT_EQ(rx.count(), 1u);
  const test::ReceivedRequest got = rx.requests()[0];
  const std::string hash =
      *pool().query_value<std::string>(ctx(), "SELECT entry_hash FROM audit_log WHERE id = $1", e->ID);
  EXPECT_EQ(got.body, strf("{\"action\":\"retention.prune\",\"actor\":\"\",\"actor_email\":\"\","
                           "\"created_at\":\"2024-05-06T07:08:09Z\",\"details\":{},\"entry_hash\":\"%s\","
                           "\"entry_id\":%d,\"event\":\"audit\",\"ip_address\":\"\",\"source\":\"pellomar-enterprise\","
                           "\"tenant_id\":\"%s\"}",
                           hash, e->ID, owner_.tenant.str()));
  EXPECT_TRUE(got.headers.has("X-Pellomar-Signature"));
  // An entry without details sends null.
  auditchain::auditLogEntry bare;
  bare.ID = 7;
  auto body = encodeWebhookBody(auditExportWebhookBody("t", bare));
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("\"details\":null,"), std::string::npos) << *body;

  // A configuration change without the key keeps it.
  auditExportTarget t = *store().getAuditExportTarget(ctx(), box(), target, owner_.tenant);
  t.Name = "renamed";
  // The URL is blanked along with the key. The second delivery still reaches rx, which shows that
  // an update with blank values keeps both stored ones.
  t.WebhookURL.clear();
  t.WebhookSecret.clear();
  ASSERT_TRUE(store().updateAuditExportTarget(ctx(), box(), t, false).ok());
  // The keys are out of order and spaced on purpose; the body must carry them sorted and compact,
  // as {"a":1,"k":"v"}.
  append(1, R"({"k": "v", "a": 1})");
  audit_->runAuditExportWorker(ctx());
  ASSERT_EQ(rx.count(), 2u);
  EXPECT_TRUE(rx.requests()[1].headers.has("X-Pellomar-Signature"));
  EXPECT_NE(rx.requests()[1].body.find("\"details\":{\"a\":1,\"k\":\"v\"}"), std::string::npos)
      << rx.requests()[1].body;
  EXPECT_NE(rx.requests()[1].body.find("\"ip_address\":\"10.1.2.3\",\"source\""), std::string::npos)
      << rx.requests()[1].body;
}

// A refused entry blocks those behind it, which keeps the order at the receiver. Each cycle makes
// three tries but writes one failed row, so two cycles give six requests, all for ids[0], and two
// rows, with the watermark still at 0.
TEST_F(Forwarding, AFailingEntryHoldsTheTargetUntilItGoesThrough) {
  test::HTTPReceiver rx;
  const std::vector<int64_t> ids = append(3);
  const int64_t target = addWebhook(rx.url());
  rx.answer(500);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    audit_->runAuditExportWorker(ctx());
    EXPECT_EQ(rows("failed"), cycle);
    EXPECT_EQ(watermark(target), 0);
  }
  EXPECT_EQ(entryIDs(rx), (std::vector<int64_t>(6, ids[0])));  // three tries per cycle, the first entry only
  rx.answer(200);
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(rows("delivered"), 3);
  EXPECT_EQ(watermark(target), ids[2]);
  const std::vector<int64_t> got = entryIDs(rx);
  // The six refused requests are still in the receiver's list, so the successful cycle is its last
  // three.
  EXPECT_EQ(std::vector<int64_t>(got.end() - 3, got.end()), ids);
  auto history = store().listAuditExportDeliveries(ctx(), owner_.tenant, 0);
  ASSERT_TRUE(history.ok());
  // The failures are older than the three deliveries, so back() relies on the history being newest
  // first. The row holds a fixed text, not the status 500.
  EXPECT_EQ(history->back().Error, "Ursache im Protokoll der Konsole");
}

// The history keeps no cause; the log keeps it without the URL's path.
TEST_F(Forwarding, DeliveryErrorsKeepNoURLPath) {
  append(1);
  // Nothing is expected to listen on port 1, so the delivery fails. Path and query both carry a
  // secret that the logged error must leave out.
  addWebhook("http://127.0.0.1:1/hooks/T0/s3cr3t-t0ken?sig=abc");
  platform::base::testing::LogCapture log;
  audit_->runAuditExportWorker(ctx());
  auto history = store().listAuditExportDeliveries(ctx(), owner_.tenant, 0);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Error, "Ursache im Protokoll der Konsole");
  // Collects just the worker's delivery lines. If there were none, the search for the shortened
  // URL would fail first, so the two checks for absent secrets cannot pass on an empty log.
  std::string err;
  for (const std::string& line : log.lines()) {
    if (line.find("[audit-export] deliver") != std::string::npos) err += line;
  }
  EXPECT_NE(err.find("http://127.0.0.1:1/…"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  EXPECT_EQ(err.find("sig=abc"), std::string::npos) << err;
}

// A key the secret box cannot open (another key file) stops the target
// rather than sending unsigned bodies.
TEST_F(Forwarding, AnUnreadableKeyHoldsTheTarget) {
  test::HTTPReceiver rx;
  append(1);
  const int64_t target = addWebhook(rx.url(), "sekret");
  auth::Key32 other;
  other.fill(9);
  // The value is properly sealed, but under a key filled with nines instead of the console's, so
  // it fails when it is opened.
  auto foreign = auth::SecretBox(other).Seal("sekret", "audit_export_targets.webhook_secret:" + owner_.tenant.str());
  ASSERT_TRUE(foreign.ok());
  // Written straight to the table, since the store would seal the secret with the console's own
  // key.
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "UPDATE audit_export_targets SET webhook_secret = $1 WHERE id = $2", *foreign, target)
          .ok());
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(rx.count(), 0u);
  // The entry stays ahead of the watermark and so remains due for a later cycle, while the history
  // names the reason.
  EXPECT_EQ(watermark(target), 0);
  auto history = store().listAuditExportDeliveries(ctx(), owner_.tenant, 0);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Error, "webhook key cannot be read");
}

// Delivery is at least once: the request goes out before the watermark is stored, so a failure
// between the two repeats the entry instead of losing it. Receivers can recognise the repeat by
// its entry_id.
TEST_F(Forwarding, AFailedWatermarkUpdateSendsTheEntryAgain) {
  test::HTTPReceiver rx;
  const std::vector<int64_t> ids = append(1);
  const int64_t target = addWebhook(rx.url());
  // The trigger fires for updates that set last_entry_id and leaves the delivery rows alone, so
  // the first cycle still records its delivery. That is why two delivered rows are expected below.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE FUNCTION refuse_watermark() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'watermark refused'; END $$; "
                        "CREATE TRIGGER refuse_watermark BEFORE UPDATE OF last_entry_id ON audit_export_targets "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_watermark()")
                  .ok());
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(watermark(target), 0);
  ASSERT_TRUE(pool().exec(ctx(), "DROP TRIGGER refuse_watermark ON audit_export_targets").ok());
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(entryIDs(rx), (std::vector<int64_t>{ids[0], ids[0]}));
  EXPECT_EQ(rows("delivered"), 2);
  EXPECT_EQ(watermark(target), ids[0]);
  // With the watermark stored, a further cycle must send nothing.
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(rx.count(), 2u);
}

// Looks at cases where forwarding must hold back: a standby node, a disabled target, an outdated
// copy of a target, and the test event.
TEST_F(Forwarding, StandbyDisabledAndStaleCopies) {
  test::HTTPReceiver rx;
  const std::vector<int64_t> ids = append(4);
  const int64_t target = addWebhook(rx.url());
  const int64_t paused = addWebhook(rx.url() + "/paused", "", false);

  core().SetHA(std::make_shared<testing::FixedElection>(false));
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(rx.count(), 0u);
  // A standby must not write rows either, or its history would mix with the leader's.
  EXPECT_EQ(rows("delivered") + rows("failed"), 0);

  core().SetHA(std::make_shared<testing::FixedElection>(true));
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(rx.count(), 4u);
  EXPECT_EQ(watermark(target), ids[3]);
  EXPECT_EQ(watermark(paused), 0);

  // A node that read the target before the others moved on sends again but
  // never sets the watermark back.
  auditExportTarget stale = *store().getAuditExportTarget(ctx(), box(), target, owner_.tenant);
  // Set back to the second of four entries, the copy makes the last two go out again, so the count
  // rises from 4 to 6. The stored watermark is already at ids[3] and must stay there.
  stale.LastEntryID = ids[1];
  EXPECT_TRUE(audit_->forwardAuditExportTarget(ctx(), stale));
  EXPECT_EQ(rx.count(), 6u);
  EXPECT_EQ(watermark(target), ids[3]);

  // The test event leaves neither a row nor a watermark move, whatever its outcome.
  const int64_t before = rows("delivered") + rows("failed");
  EXPECT_TRUE(audit_->testAuditExportTarget(ctx(), stale).ok());
  auto last = nlohmann::json::parse(rx.requests().back().body);
  EXPECT_EQ(last.at("entry_id"), 0);
  EXPECT_EQ(last.at("action"), "audit_export.target.test");
  EXPECT_EQ(last.at("details"), nlohmann::json::parse(R"({"test":true})"));
  EXPECT_EQ(last.at("entry_hash"), "");
  // The second test event is refused, to show that a failure leaves no row either.
  rx.answer(500);
  EXPECT_FALSE(audit_->testAuditExportTarget(ctx(), stale).ok());
  EXPECT_EQ(rows("delivered") + rows("failed"), before);
  EXPECT_EQ(watermark(target), ids[3]);
}

TEST_F(Forwarding, SyslogTargetsReceiveEveryEntryOldestFirst) {
  append(3);
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    test::SyslogReceiver rx(proto);
    // Enabled is not set here, so the test relies on a new target being enabled by default.
    auditExportTarget t;
    t.TenantID = owner_.tenant;
    t.Name = proto;
    t.Type = "syslog";
    t.SyslogHost = "127.0.0.1";
    t.SyslogPort = rx.port();
    t.SyslogProtocol = proto;
    auto id = store().insertAuditExportTarget(ctx(), box(), t);
    ASSERT_TRUE(id.ok());
    // Counted anew for each protocol: the target is new, so it receives the tenant's whole log,
    // including the entry added after the previous round.
    const size_t before = *store().countAuditEntries(ctx(), owner_.tenant);
    audit_->runAuditExportWorker(ctx());
    const std::vector<std::string> got = rx.wait_for(before);
    ASSERT_EQ(got.size(), before);
    // The tenant id can go into the pattern unescaped, as hex digits and hyphens have no special
    // meaning there. The single group captures the entry id for the order check, and the hash must
    // be 64 lower-case hex digits.
    const std::regex line(R"(<110>1 \S+Z \S+ pellomar-console - \S+ \[pellomar@61173 action="[^"]*" tenant=")" +
                          owner_.tenant.str() + R"(" entry_hash="[0-9a-f]{64}"\] id=(\d+) action=\S+ actor=\S*)");
    int64_t prev = 0;
    for (const std::string& m : got) {
      std::smatch sm;
      ASSERT_TRUE(std::regex_match(m, sm, line)) << m;
      const int64_t entry = std::stoll(sm[1].str());
      EXPECT_GT(entry, prev);
      prev = entry;
    }
    // This receiver goes away at the end of the round; a target left behind would be tried again
    // in the next cycle.
    ASSERT_TRUE(store().deleteAuditExportTarget(ctx(), *id, owner_.tenant).ok());
    append(1);  // the next protocol starts with one entry more
  }
}

// Each step first waits until the worker sleeps on the fake clock. Advancing earlier would let it
// start its 30 seconds from the later time, and the counts would no longer match. The 20s limits
// how long the test waits for that.
TEST_F(Forwarding, WorkerRunsThirtySecondsAfterStartAndAfterEachCycle) {
  FakeClock clock(real_clock().now());
  core().setClock(clock);
  test::HTTPReceiver rx;
  append(2);
  addWebhook(rx.url());
  auto [wctx, cancel] = ctx().with_cancel();
  audit_->StartAuditExportWorker(wctx);
  ASSERT_TRUE(clock.await_waiters(1, 20s));
  // 29 seconds must not start a cycle; the one second added next completes the 30.
  clock.advance(29s);
  ASSERT_TRUE(clock.await_waiters(1, 20s));
  EXPECT_EQ(rx.count(), 0u);
  clock.advance(1s);
  ASSERT_TRUE(clock.await_waiters(1, 20s));
  // The cycle ended before the worker waited again.
  EXPECT_EQ(rx.count(), 2u);
  append(1);
  clock.advance(30s);
  ASSERT_TRUE(clock.await_waiters(1, 20s));
  EXPECT_EQ(rx.count(), 3u);
  // The order matters: cancel ends the worker's wait, reset joins it, and then the core gets the
  // real clock back, because the fake one is a local that ends with this test while the core lives
  // on until TearDown.
  cancel.cancel();
  audit_.reset();  // joins the worker
  core().setClock(real_clock());
}

}  // namespace
}  // namespace pellomar::api
