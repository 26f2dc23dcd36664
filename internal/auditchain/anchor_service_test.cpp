/*
 * Runs AnchorService against a test database with key files in a directory of the test's own. The
 * tests seed tenants, append audit entries, let the service anchor them, and compare what it
 * returns with the stored rows, the JSON, the log lines or the redirect target. Tampering is done
 * with plain SQL on audit_log, so a later verification or anchor attempt has to notice it. Time
 * stamps come from a local test authority whose mode changes per case, and the worker is driven by
 * a fake clock while its database work takes real time, which is why some checks poll.
 */
#include "internal/auditchain/anchor_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auditchain/audit_testing.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/encoding.hpp"
#include "test/support/tsa_fixture.hpp"

namespace pellomar::auditchain {
namespace {

namespace fs = std::filesystem;
using testing::AuditDB;

// Collects log lines for the length of a test.
class LogCapture {
 public:
  // The sink holds a raw `this`, so the capture must stay in place until its destructor has
  // replaced the sink. The lock is needed because the anchor worker may log from its own thread
  // while the test reads.
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Setting an empty sink here detaches the callback before the members it writes to are
  // destroyed.
  ~LogCapture() { log::set_sink({}); }
  // Returns a copy made under the lock, so a caller can walk it while other threads keep
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Searches one snapshot and does not wait: a line logged after the snapshot is missed, so the
  // logging must be done before the call.
  bool has(std::string_view needle) {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServiceDB : public AuditDB {
 protected:
  void SetUp() override {
    AuditDB::SetUp();
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/plm-anchor-svc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    AuditDB::TearDown();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown; the code is
    // ignored on purpose.
    fs::remove_all(dir_, ec);
  }
  // The default name leaves KeyFile empty, so the service has to derive the path from ConfigDir.
  // Another name becomes an explicit KeyFile: settings("b.key") gives dir_ + "/b.key". TSAURL
  // stays empty, so anchors carry no time stamp unless a test sets it.
  AnchorSettings settings(const std::string& key = "audit-anchor.key") {
    AnchorSettings s;
    s.Interval = std::chrono::hours(1);
    s.ConfigDir = dir_;
    if (key != "audit-anchor.key") s.KeyFile = dir_ + "/" + key;
    return s;
  }
  // Counts with its own query and not through the service, so a test can tell a stored anchor from
  // one that was merely returned.
  int64_t anchors(const UUID& t) {
    return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_chain_anchors WHERE tenant_id = $1",
                                        t.str());
  }
  std::string dir_;
};

TEST_F(ServiceDB, KeyPathAndLazyKeyFile) {
  AnchorService svc(pool(), settings());
  EXPECT_EQ(svc.anchorKeyPath(), dir_ + "/audit-anchor.key");
  AnchorService named(pool(), settings("elsewhere.key"));
  EXPECT_EQ(named.anchorKeyPath(), dir_ + "/elsewhere.key");

  // No key file until the first anchor attempt.
  EXPECT_EQ(svc.anchorKeyID(), "");
  const UUID t = seed_tenant();
  append(t, "act");
  auto a = svc.createAuditAnchor(ctx(), "manual", t);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(fs::exists(dir_ + "/audit-anchor.key"));
  EXPECT_EQ(svc.anchorKeyID(), a->KeyID);
  // Another process without a cached signer reads the same file.
  AnchorService reader(pool(), settings());
  EXPECT_EQ(reader.anchorKeyID(), a->KeyID);
}

// Two services with different key files stand for two nodes signing one tenant's chain; each must
// accept the other's anchor by way of the keyring in the shared database.
TEST_F(ServiceDB, KeyRotationAndFailoverKeepAnchorsVerifiable) {
  const UUID t = seed_tenant();
  append(t, "act");
  AnchorService node_a(pool(), settings("a.key"));
  // Anchoring through the service also enters the signing key in the keyring, which later lets
  // node_b check a signature made with a.key.
  ASSERT_TRUE(node_a.createAuditAnchor(ctx(), "scheduled", t).ok());
  append(t, "act");
  // The other node (or this one after its key file was replaced) signs
  // with its own key.
  AnchorService node_b(pool(), settings("b.key"));
  ASSERT_TRUE(node_b.createAuditAnchor(ctx(), "scheduled", t).ok());
  for (AnchorService* svc : {&node_a, &node_b}) {
    auto b = svc->verifyAuditChainForTenant(ctx(), t);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->FirstBreak, std::nullopt);
  }
  // A key that never entered the keyring is not trusted.
  append(t, "act");
  const Signer foreign = *LoadOrCreateSigner(dir_ + "/foreign.key");
  // Calling CreateAnchor directly skips the service's keyring entry. The anchor is stored and
  // correctly signed, but verification cannot find its key.
  auto forged = CreateAnchor(ctx(), pool(), foreign, {}, "manual", t, real_clock().now());
  ASSERT_TRUE(forged.ok());
  auto b = node_a.verifyAuditChainForTenant(ctx(), t);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->FirstBreak.has_value());
  EXPECT_EQ(b->FirstBreak->Reason, "anchor_key_unknown");
  // For an unknown key the break carries the key id in StoredHash, not a hash.
  EXPECT_EQ(b->FirstBreak->StoredHash, foreign.KeyID());
  // All three entries were walked: the chain is intact, and the break comes from the signature
  // step after it.
  EXPECT_EQ(b->Checked, 3);
}

TEST_F(ServiceDB, KeyFileFailureFailsTheAnchorNotTheProcess) {
  // The parent directory does not exist, so the key file can be neither read nor created.
  AnchorService svc(pool(), settings("missing-dir/a.key"));
  const UUID t = seed_tenant();
  append(t, "act");
  auto a = svc.createAuditAnchor(ctx(), "manual", t);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message().rfind("anchor key: ", 0), 0u);
  // Installed after the first attempt, so the line found below must come from manualAnchor. The
  // redirect names just a general error; the cause goes to the log.
  LogCapture logs;
  EXPECT_EQ(svc.manualAnchor(ctx(), t, UUID(), ""), "/admin/audit-export?error=anchor_failed");
  EXPECT_TRUE(logs.has("[audit-anchor] manual: anchor key: "));
  EXPECT_EQ(anchors(t), 0);
}

TEST_F(ServiceDB, WorkerRunsNinetySecondsAfterStartThenOnTheGrid) {
  // Declared ahead of the services because AnchorService keeps a reference to the clock, not a
  // copy.
  FakeClock clock(TimePoint(std::chrono::hours(500000)));
  AnchorSettings s = settings();
  s.Interval = std::chrono::minutes(15);
  const UUID t = seed_tenant();
  const UUID idle = seed_tenant();
  append(t, "act");
  LogCapture logs;
  {
    AnchorService svc(pool(), s, clock);
    svc.StartAuditAnchorWorker(ctx());
    EXPECT_TRUE(logs.has("[audit-anchor] enabled, interval=15m0s tsa=false"));
    // The worker must be asleep on the clock before time moves. Otherwise the advance could come
    // before its deadline is set, and the 90 s would count from a later point.
    ASSERT_TRUE(clock.await_waiters(1, base::seconds(10)));
    // One second short of the first pass: the worker must still be waiting and no row may exist.
    clock.advance(base::seconds(89));
    ASSERT_TRUE(clock.await_waiters(1, base::seconds(10)));
    EXPECT_EQ(anchors(t), 0);
    clock.advance(base::seconds(1));
    // The pass has run once the worker waits again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(clock.await_waiters(1, base::seconds(20)));
    // Polls for at most 200 x 50 ms = 10 s, since the pass does its database work in real time,
    // which the fake clock cannot measure. It ends early once the anchor is there.
    for (int i = 0; i < 200 && anchors(t) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(anchors(t), 1);
    // A tenant without entries has no head to anchor.
    EXPECT_EQ(anchors(idle), 0);
    EXPECT_TRUE(logs.has(strf("[audit-anchor] tenant=%s head=1 entries=1 tsa=none", t.str())));

    // Idle tenants get no second anchor; a new entry does.
    append(t, "act");
    // The grid counts from the worker's start, not from its last pass. 90 s have gone by, so 900 -
    // 90 = 810 s more lands exactly on the 15 minute mark.
    clock.advance(std::chrono::minutes(15) - base::seconds(90));
    for (int i = 0; i < 200 && anchors(t) == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(anchors(t), 2);
  }  // the destructor stops the worker

  AnchorSettings off = settings();
  off.Interval = Duration::zero();
  AnchorService disabled(pool(), off, clock);
  disabled.StartAuditAnchorWorker(ctx());
  EXPECT_TRUE(logs.has("[audit-anchor] disabled (AUDIT_ANCHOR_INTERVAL=0)"));
}

TEST_F(ServiceDB, PassSkipsStandbyAndLogsPerTenant) {
  const UUID t = seed_tenant();
  append(t, "act");
  bool leader = false;
  // The leader check captures the variable by reference and must be asked again in each pass, so
  // flipping it turns the same service from standby into leader.
  AnchorService svc(pool(), settings(), real_clock(), {}, [&] { return leader; });
  svc.runAuditAnchors(ctx());
  EXPECT_EQ(anchors(t), 0);

  leader = true;
  const UUID broken = seed_tenant();
  append(broken, "act");
  append(broken, "act");
  // Changes the action but leaves the stored entry hash as it was, which breaks the chain of this
  // tenant.
  exec(strf("UPDATE audit_log SET action = 'x' WHERE tenant_id = '%s'", broken.str()));
  LogCapture logs;
  svc.runAuditAnchors(ctx());
  // A broken tenant loses its own anchor and must not keep the pass from anchoring the healthy
  // one.
  EXPECT_EQ(anchors(t), 1);
  EXPECT_EQ(anchors(broken), 0);
  EXPECT_TRUE(
      logs.has(strf("[audit-anchor] tenant=%s: Kette oder Anker gebrochen — kein neuer Anker, "
                    "Audit-Export-Seite pruefen",
                    broken.str())));
  // An unchanged head logs nothing on the next pass.
  auto mentions = [&](const UUID& who) {
    int n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it names the tenant.
    for (const auto& l : logs.lines()) n += l.find(who.str()) != std::string::npos;
    return n;
  };
  // The capture still holds the lines of the first pass, so the second one is judged by the
  // difference.
  const int before = mentions(t);
  svc.runAuditAnchors(ctx());
  EXPECT_EQ(mentions(t), before);
  EXPECT_EQ(anchors(t), 1);
}

// Whatever becomes of the time stamp, the anchor itself is created; the cases differ in its TSA
// fields and in whether the authority was contacted.
TEST_F(ServiceDB, TimeStampOutcomes) {
  auto tsa = test::TestTSA::start();
  ASSERT_TRUE(tsa.ok()) << tsa.error().message();
  auto stranger = test::TestTSA::start();
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();
  const std::string host = (*tsa)->url().substr(7, (*tsa)->url().find('/', 7) - 7);

  struct Case {
    const char* name;
    std::string url;
    test::TestTSA::Mode mode = test::TestTSA::Mode::Normal;
    std::string ca_file;
    std::optional<bool> egress_allows;  // absent: no guard
    std::string status;
    std::string error;  // prefix
    // Whether a token is stored, which is also true for one that failed verification.
    bool token;
    // Whether the test authority's request counter must rise. It stays put when the call ends
    // before the network or goes to another port.
    bool asked;
  };
  const std::string ca = (*tsa)->ca_file();
  // The untrusted case pairs the first authority's URL with the second one's CA file, so an answer
  // arrives but does not verify against the configured CA.
  const Case cases[] = {
      {"verified token", (*tsa)->url(), test::TestTSA::Mode::Normal, ca, std::nullopt, "ok", "", true, true},
      {"untrusted TSA", (*tsa)->url(), test::TestTSA::Mode::Normal, (*stranger)->ca_file(), std::nullopt, "failed",
       "tsa: Zeitstempel nicht verifiziert: ", true, true},
      {"wrong nonce", (*tsa)->url(), test::TestTSA::Mode::WrongNonce, ca, std::nullopt, "failed",
       "tsa: Zeitstempel nicht verifiziert: ", true, true},
      {"HTTP error", (*tsa)->url(), test::TestTSA::Mode::HttpError, ca, std::nullopt, "failed",
       "TSA antwortet mit HTTP 500", false, true},
      {"no host", "/tsa", test::TestTSA::Mode::Normal, ca, std::nullopt, "failed", "TSA-URL ungueltig", false, false},
      {"air-gap refuses the host", (*tsa)->url(), test::TestTSA::Mode::Normal, ca, false, "skipped_airgap", "", false,
       false},
      {"air-gap allows the host", (*tsa)->url(), test::TestTSA::Mode::Normal, ca, true, "ok", "", true, true},
      {"nobody listening", "http://127.0.0.1:1/tsa", test::TestTSA::Mode::Normal, ca, std::nullopt, "failed",
       "http client: POST http://127.0.0.1:1/tsa", false, false},
  };
  for (const Case& c : cases) {
    AnchorSettings s = settings();
    s.TSAURL = c.url;
    s.TSACAFile = c.ca_file;
    EgressPolicy egress;
    std::string asked_host;
    if (c.egress_allows) {
      egress.enabled = true;
      // The captured references stay valid because svc is declared later in the loop body and is
      // therefore destroyed before asked_host.
      egress.allow = [&](std::string_view h) {
        asked_host = std::string(h);
        return *c.egress_allows;
      };
    }
    (*tsa)->set_mode(c.mode);
    AnchorService svc(pool(), s, real_clock(), egress);
    // A new tenant per case keeps the list below at one row and gives a head that is not anchored
    // yet; an anchored one would end in ErrNothingToAnchor.
    const UUID t = seed_tenant();
    append(t, "act");
    // The counter runs on across the cases, so each compares with the value before its own call.
    const int requests = (*tsa)->requests();
    auto a = svc.createAuditAnchor(ctx(), "manual", t);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message();
    EXPECT_EQ(a->TSAStatus, c.status) << c.name << ": " << a->TSAError;
    // The configured URL is recorded whatever the outcome, even when it is refused or invalid.
    EXPECT_EQ(a->TSAURL, c.url) << c.name;
    EXPECT_EQ(a->TSAError.rfind(c.error, 0), 0u) << c.name << ": " << a->TSAError;
    // An empty prefix matches any string, so the check above proves nothing for cases without an
    // error; here the text itself must be empty.
    if (c.error.empty()) {
      EXPECT_EQ(a->TSAError, "") << c.name;
    }
    EXPECT_EQ(!a->TSAToken.empty(), c.token) << c.name;
    EXPECT_EQ((*tsa)->requests() > requests, c.asked) << c.name;
    if (c.egress_allows) {
      EXPECT_EQ(asked_host, host) << c.name;
    }
    // The stored row holds the same outcome.
    auto listed = ListAnchors(ctx(), pool(), t);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].TSAStatus, c.status) << c.name;
    EXPECT_EQ((*listed)[0].TSAToken, a->TSAToken) << c.name;
  }
}

TEST_F(ServiceDB, AnchorsJSON) {
  AnchorService svc(pool(), settings());
  const UUID t = seed_tenant();
  // Reading the view must not create a key file, so key_id is empty, and a chain without entries
  // counts as verified.
  JSONAnswer empty = svc.anchorsJSON(ctx(), t);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"anchors":[],"key_id":"","verify":{"ok":true}})");

  append(t, "act");
  auto first = svc.createAuditAnchor(ctx(), "scheduled", t);
  ASSERT_TRUE(first.ok());
  append(t, "act");
  auto second = svc.createAuditAnchor(ctx(), "manual", t);
  ASSERT_TRUE(second.ok());
  JSONAnswer got = svc.anchorsJSON(ctx(), t);
  ASSERT_EQ(got.status, 200);
  // Fixes the field order and the newest-first order at once: the second anchor, with entry_count
  // 2, leads. The prefix stops at anchored_at because the real clock's value is not known here.
  const std::string prefix =
      strf(R"({"anchors":[{"id":%d,"head_id":%d,"head_hash":"%s","entry_count":2,"anchored_at":")", second->ID,
           second->HeadID, second->HeadHash);
  EXPECT_EQ(got.body.rfind(prefix, 0), 0u) << got.body;
  auto doc = nlohmann::json::parse(got.body);
  ASSERT_EQ(doc["anchors"].size(), 2u);
  EXPECT_EQ(doc["anchors"][1]["id"], first->ID);
  EXPECT_EQ(doc["anchors"][0]["source"], "manual");
  EXPECT_EQ(doc["anchors"][0]["tsa_status"], "none");
  // Without a time stamp these fields are left out, not sent as empty strings.
  EXPECT_FALSE(doc["anchors"][0].contains("tsa_url"));
  EXPECT_FALSE(doc["anchors"][0].contains("tsa_error"));
  EXPECT_FALSE(doc["anchors"][0].contains("tsa_token_base64"));
  EXPECT_EQ(doc["key_id"], first->KeyID);
  EXPECT_EQ(got.body.substr(got.body.find("],\"key_id\"")),
            strf(R"(],"key_id":"%s","verify":{"ok":true}})", first->KeyID));
  // RFC 3339 in UTC with the fraction's trailing zeros dropped.
  const std::string when = doc["anchors"][0]["anchored_at"];
  EXPECT_EQ(when.back(), 'Z');
  EXPECT_EQ(when.find('+'), std::string::npos);

  exec(strf("UPDATE audit_log SET action = 'x' WHERE id = %d", second->HeadID));
  got = svc.anchorsJSON(ctx(), t);
  ASSERT_EQ(got.status, 200);
  doc = nlohmann::json::parse(got.body);
  const std::string verify = got.body.substr(got.body.find("\"verify\""));
  EXPECT_EQ(verify.rfind(strf(R"("verify":{"entry_id":%d,"expected":")", second->HeadID), 0), 0u) << verify;
  EXPECT_EQ(doc["verify"]["ok"], false);
  EXPECT_EQ(doc["verify"]["reason"], "entry_hash");
  // A break can carry the entry's action, but the JSON view does not pass it on.
  EXPECT_FALSE(doc["verify"].contains("action"));
}

TEST_F(ServiceDB, AnchorsJSONCarriesTheToken) {
  auto tsa = test::TestTSA::start();
  ASSERT_TRUE(tsa.ok()) << tsa.error().message();
  AnchorSettings s = settings();
  s.TSAURL = (*tsa)->url();
  s.TSACAFile = (*tsa)->ca_file();
  AnchorService svc(pool(), s);
  const UUID t = seed_tenant();
  append(t, "act");
  auto a = svc.createAuditAnchor(ctx(), "manual", t);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->TSAStatus, "ok") << a->TSAError;
  auto doc = nlohmann::json::parse(svc.anchorsJSON(ctx(), t).body);
  EXPECT_EQ(doc["anchors"][0]["tsa_url"], s.TSAURL);
  // The token is binary, so JSON carries it as base64; decoding must give back the exact bytes.
  EXPECT_EQ(*platform::text::base64_decode(doc["anchors"][0]["tsa_token_base64"].get<std::string>()), a->TSAToken);
}

TEST_F(ServiceDB, ManualAnchorRedirectsAndRecords) {
  AnchorService svc(pool(), settings());
  const UUID t = seed_tenant();
  const UUID actor = seed_user({.tenant = t, .email = "admin@example.test"}).id;
  // Nothing to anchor counts as success for the manual action, and no record is written for it.
  EXPECT_EQ(svc.manualAnchor(ctx(), t, actor, "192.0.2.1"), "/admin/audit-export?success=anchor_current");
  append(t, "act");
  EXPECT_EQ(svc.manualAnchor(ctx(), t, actor, "192.0.2.1"), "/admin/audit-export?success=anchor_created");
  // The record of the first anchor moved the head: a second one right away
  // succeeds too.
  EXPECT_EQ(svc.manualAnchor(ctx(), t, actor, "192.0.2.1"), "/admin/audit-export?success=anchor_created");
  auto entries = listAuditEntriesWhere(ctx(), pool(), t, AuditQuery{.ascending = true});
  ASSERT_TRUE(entries.ok());
  // The appended entry plus one record for each of the two anchors made; the first call, which
  // found an empty chain, added none.
  ASSERT_EQ(entries->size(), 3u);
  const auditLogEntry& rec = (*entries)[1];
  EXPECT_EQ(rec.Action, "audit_export.anchor.created");
  EXPECT_EQ(rec.Actor, std::optional<UUID>(actor));
  EXPECT_EQ(rec.ActorEmail, "admin@example.test");
  EXPECT_EQ(rec.IPAddress, "192.0.2.1");
  auto details = nlohmann::json::parse(rec.Details);
  // Count 1 and the first entry's id show that the head was taken before the record was appended:
  // a record is not covered by the anchor it describes.
  EXPECT_EQ(details["entry_count"], 1);
  EXPECT_EQ(details["head_id"], (*entries)[0].ID);
  EXPECT_EQ(details["tsa_status"], "none");
  EXPECT_TRUE(details["anchor_id"].is_number_integer());
  EXPECT_EQ(svc.manualAnchor(ctx(), t, actor, ""), "/admin/audit-export?success=anchor_created");

  // The records of earlier anchors are chain entries themselves, so changing one's details breaks
  // the chain and blocks the next anchor.
  exec(strf("UPDATE audit_log SET details = '{}' WHERE id = %d", (*entries)[1].ID));
  EXPECT_EQ(svc.manualAnchor(ctx(), t, actor, ""), "/admin/audit-export?error=anchor_chain_broken");
}

TEST_F(ServiceDB, PageRowsNewestFirst) {
  AnchorService svc(pool(), settings());
  const UUID t = seed_tenant();
  for (int i = 0; i < 25; ++i) {
    append(t, "act");
    ASSERT_TRUE(svc.createAuditAnchor(ctx(), "scheduled", t).ok());
  }
  AnchorRows rows = svc.auditAnchorRows(ctx(), 20, t);
  EXPECT_EQ(rows.total, 25);
  ASSERT_EQ(rows.rows.size(), 20u);
  EXPECT_EQ(rows.rows.front().EntryCount, 25);
  // 25 anchors cut to the newest 20 run from entry count 25 down to 25 - 20 + 1 = 6, while total
  // still counts all 25.
  EXPECT_EQ(rows.rows.back().EntryCount, 6);
  EXPECT_EQ(rows.rows.front().TSALabel, "ohne Zeitstempel");
  EXPECT_EQ(rows.rows.front().TSATone, "neutral");
  // Ten characters of date, a blank and eight of time make 19. The shape is checked and not the
  // value, which depends on the clock and the local zone.
  EXPECT_EQ(rows.rows.front().AnchoredAt.size(), 19u);
  EXPECT_EQ(rows.rows.front().AnchoredAt[2], '.');

  struct Case {
    const char* status;
    const char* label;
    const char* tone;
  };
  for (const Case& c :
       {Case{"ok", "Zeitstempel", "success"}, Case{"failed", "Zeitstempel fehlgeschlagen", "danger"},
        Case{"skipped_airgap", "Air-Gap: übersprungen", "neutral"}, Case{"none", "ohne Zeitstempel", "neutral"}}) {
    EXPECT_EQ(tsaLabel(c.status), std::make_pair(std::string(c.label), std::string(c.tone)));
  }
}

}  // namespace
}  // namespace pellomar::auditchain
