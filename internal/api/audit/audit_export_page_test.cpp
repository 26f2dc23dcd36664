// The audit export page and its target actions through the console's route
// table over a migrated database, with loopback receivers and the test
// services' rsyslogd as peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "internal/api/audit/audit_export.hpp"
#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "test/support/receivers.hpp"
#include "test/support/syslog_collector.hpp"

namespace pellomar::api {
namespace {

using authifadapter::auditExportTarget;
using testing::Answer;
using testing::Browser;

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

using Form = std::vector<std::pair<std::string, std::string>>;
http::Values values(const Form& f) {
  http::Values v;
  for (const auto& [k, val] : f) v.add(k, val);
  return v;
}

class ExportPage : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    audit_ = std::make_unique<AuditRoutes>(*core_, pool());
    admin_ = seed("admin@example.com", "admin");
  }
  void TearDown() override {
    audit_.reset();
    CoreTest::TearDown();
  }
  Browser as(const authifadapter::testing::SeededUser& u) {
    Browser b = signedIn(routesOf({audit_->routes()}), u);
    b.get("/admin/audit-export");  // a page that carries the form token
    return b;
  }
  const authifadapter::AuditExportStore& store() { return core().svc().auditExport(); }
  const auth::SecretBox& box() { return **core().secretBox(); }
  std::vector<auditExportTarget> targets(const platform::id::UUID& tenant) {
    return *store().listAuditExportTargets(ctx(), box(), tenant);
  }
  int64_t auditCount(const std::string& action) {
    return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log WHERE action = $1", action);
  }

  std::unique_ptr<AuditRoutes> audit_;
  authifadapter::testing::SeededUser admin_;
};

TEST_F(ExportPage, FreshTenantAndTheQueryFlags) {
  Browser b = as(admin_);
  Answer a = b.get("/admin/audit-export");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, "Noch keine Weiterleitungsziele konfiguriert."));
  EXPECT_TRUE(has(a.body, "Noch keine Events weitergeleitet."));
  EXPECT_TRUE(has(a.body, "Noch kein Anker gesetzt."));
  EXPECT_TRUE(has(a.body, "0 Einträge"));
  EXPECT_FALSE(has(a.body, "Kette intakt"));
  EXPECT_TRUE(has(a.body, "Ziel anlegen"));

  struct Case {
    const char* query;
    const char* shows;
  };
  const Case cases[] = {
      {"verify=ok&checked=17", "Kette intakt — 17 Einträge geprüft, keine Abweichung."},
      {"verify=ok", "Kette intakt — 0 Einträge geprüft"},
      {"verify=broken&entry=x&action=users.create&reason=weird",
       "Kette gebrochen an Eintrag #0 (Aktion „users.create“, Grund: Eintrags-Hash weicht ab)."},
      {"verify=broken&entry=12&action=a&reason=prev_hash", "#12 (Aktion „a“, Grund: Vorgänger-Hash weicht ab)."},
      {"error=%3Cb%3Eodd", "&lt;b&gt;odd"},
      {"error=target_not_found", "Ziel nicht gefunden."},
      {"success=test_ok", "Test-Event erfolgreich versendet."},
      {"error=test_failed", "Test-Versand fehlgeschlagen. Bitte Ziel-Konfiguration prüfen."},
      // In English, notices and the chain's verdict alike.
      {"verify=ok&checked=17&lang=en", "Chain intact — 17 entries checked, no deviation."},
      {"verify=broken&entry=12&action=a&reason=prev_hash&lang=en",
       "Chain broken at entry #12 (action “a”, reason: predecessor hash differs)."},
      {"success=test_ok&lang=en", "Test event sent."},
      {"error=target_not_found&lang=en", "Target not found."},
  };
  for (const Case& c : cases) {
    Answer q = b.get(std::string("/admin/audit-export?") + c.query);
    EXPECT_TRUE(has(q.body, c.shows)) << c.query;
  }
  b.get("/admin/audit-export?lang=de");  // back to German for the rest
  EXPECT_FALSE(has(b.get("/admin/audit-export?success=unknown").body, "banner--ok"));

  // Targets that cannot be listed leave the chain check and the download.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE audit_export_targets RENAME TO audit_export_targets_gone").ok());
  Answer broken = b.get("/admin/audit-export?verify=ok&success=test_ok");
  ASSERT_EQ(broken.status, 200) << broken.body;
  EXPECT_TRUE(has(broken.body, "Ziele konnten nicht geladen werden."));
  EXPECT_TRUE(has(broken.body, "Kette prüfen"));
  EXPECT_TRUE(has(broken.body, "/admin/audit/export.csv"));
  EXPECT_FALSE(has(broken.body, "Ziel anlegen"));
  EXPECT_FALSE(has(broken.body, "Kette intakt"));
  EXPECT_FALSE(has(broken.body, "Test-Event erfolgreich"));
}

TEST_F(ExportPage, FormRulesAndRedirects) {
  Browser b = as(admin_);
  struct Case {
    const char* name;
    Form form;
    std::string location;
    std::string type, host, proto;
    int port;
    bool enabled;
  };
  const Case cases[] = {
      {"capital S",
       {{"name", "n"}, {"type", "Syslog"}, {"syslog_host", "h"}, {"syslog_port", "514"}},
       "error=type_invalid"},
      {"empty name beats the type", {{"name", ""}, {"type", "bogus"}}, "error=name_required"},
      {"port 0",
       {{"name", "n"}, {"type", "syslog"}, {"syslog_host", "h"}, {"syslog_port", "0"}},
       "error=syslog_required"},
      {"port not a number",
       {{"name", "n"}, {"type", "syslog"}, {"syslog_host", "h"}, {"syslog_port", "5x"}},
       "error=syslog_required"},
      {"no host", {{"name", "n"}, {"type", "syslog"}, {"syslog_port", "514"}}, "error=syslog_required"},
      {"no URL", {{"name", "n"}, {"type", "webhook"}}, "error=webhook_required"},
      {"port 70000, capital protocol, disabled",
       {{"name", "n"}, {"type", "syslog"}, {"syslog_host", "h"}, {"syslog_port", "70000"}, {"syslog_protocol", "TCP"}},
       "success=target_created",
       "syslog",
       "h",
       "udp",
       70000,
       false},
      {"blank name",
       {{"name", "   "},
        {"type", "syslog"},
        {"syslog_host", "h"},
        {"syslog_port", "514"},
        {"syslog_protocol", "tcp"},
        {"enabled", "on"}},
       "success=target_created",
       "syslog",
       "h",
       "tcp",
       514,
       true},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = b.submit("/admin/audit-export/targets/create", values(c.form));
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.location(), "/admin/audit-export?" + c.location);
    const auto all = targets(admin_.tenant);
    if (c.type.empty()) {
      EXPECT_EQ(all.size(), stored);
      continue;
    }
    ASSERT_EQ(all.size(), ++stored);
    EXPECT_EQ(all.back().SyslogHost, c.host);
    EXPECT_EQ(all.back().SyslogProtocol, c.proto);
    EXPECT_EQ(all.back().SyslogPort, c.port);
    EXPECT_EQ(all.back().Enabled, c.enabled);
  }
  EXPECT_EQ(auditCount("audit_export.target.create"), 2);

  // Ids that do not parse, and lookups that find nothing.
  const int64_t id = targets(admin_.tenant)[0].ID;
  for (const char* route : {"update", "delete", "test"}) {
    SCOPED_TRACE(route);
    const std::string path = std::string("/admin/audit-export/targets/") + route;
    for (const char* bad : {"", "0", "-3", "abc", "1.5"}) {
      EXPECT_EQ(b.submit(path, values({{"target_id", bad}})).status, 400) << bad;
    }
    EXPECT_EQ(b.post(path, values({{"target_id", std::to_string(id)}})).status, 403);  // no form token
  }
  EXPECT_EQ(b.submit("/admin/audit-export/targets/update", values({{"target_id", "999999"}, {"name", "x"}})).status,
            404);
  EXPECT_EQ(b.submit("/admin/audit-export/targets/test", values({{"target_id", "999999"}})).status, 404);
}

TEST_F(ExportPage, ReadOnlyUsersAndOtherTenants) {
  auto auditor = *authifadapter::testing::seedUser(pool(), ctx(), "auditor@example.com", testing::testPasswordHash(),
                                                   "auditor", admin_.tenant);
  auto stranger = seed("stranger@example.com", "owner");  // a tenant of its own
  auto viewer = seed("viewer@example.com", "viewer");
  auditExportTarget t;
  t.TenantID = admin_.tenant;
  t.Name = "Mine";
  t.Type = "syslog";
  t.SyslogHost = "h";
  t.SyslogPort = 514;
  t.SyslogProtocol = "udp";
  const int64_t id = *store().insertAuditExportTarget(ctx(), box(), t);

  Browser ro = signedIn(routesOf({audit_->routes()}), auditor);
  Answer page = ro.get("/admin/audit-export");
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(has(page.body, "Ziel anlegen"));
  EXPECT_FALSE(has(page.body, "Anker jetzt setzen"));
  EXPECT_FALSE(has(page.body, "<th>Aktionen</th>"));
  EXPECT_TRUE(has(page.body, "udp://h:514"));
  EXPECT_EQ(ro.submit("/admin/audit-export/targets/delete", values({{"target_id", std::to_string(id)}})).status, 403);
  Answer verified = ro.submit("/admin/audit-export/verify", http::Values{});
  EXPECT_EQ(verified.status, 303);
  EXPECT_EQ(verified.location().rfind("/admin/audit-export?verify=ok&checked=", 0), 0u) << verified.location();
  EXPECT_EQ(signedIn(routesOf({audit_->routes()}), viewer).get("/admin/audit-export").status, 403);

  // Another tenant's id: not found, nothing deleted, nothing recorded.
  Browser other = as(stranger);
  Answer del = other.submit("/admin/audit-export/targets/delete", values({{"target_id", std::to_string(id)}}));
  EXPECT_EQ(del.location(), "/admin/audit-export?error=target_not_found");
  Answer notFound = other.get(del.location());
  EXPECT_TRUE(has(notFound.body, "Ziel nicht gefunden.")) << notFound.status << notFound.body.substr(0, 3000);
  EXPECT_EQ(targets(admin_.tenant).size(), 1u);
  EXPECT_EQ(auditCount("audit_export.target.delete"), 0);
  EXPECT_EQ(other.submit("/admin/audit-export/targets/test", values({{"target_id", std::to_string(id)}})).status, 404);

  Browser mine = as(admin_);
  Answer gone = mine.submit("/admin/audit-export/targets/delete", values({{"target_id", std::to_string(id)}}));
  EXPECT_EQ(gone.location(), "/admin/audit-export?success=target_deleted");
  EXPECT_TRUE(targets(admin_.tenant).empty());
  EXPECT_EQ(auditCount("audit_export.target.delete"), 1);
}

TEST_F(ExportPage, WebhookTargetsKeepTheirURLAndKeyOutOfSight) {
  test::HTTPReceiver rx;
  Browser b = as(admin_);
  const std::string url = rx.url() + "/hooks/T0/s3cr3t-path";
  Answer made = b.submit("/admin/audit-export/targets/create", values({{"name", "Hook"},
                                                                       {"type", "webhook"},
                                                                       {"webhook_url", url},
                                                                       {"webhook_secret", "hmac-key"},
                                                                       {"syslog_host", "ignored"}}));
  ASSERT_EQ(made.location(), "/admin/audit-export?success=target_created");
  auto raw = pool().query(ctx(), "SELECT webhook_url, webhook_secret, syslog_host FROM audit_export_targets");
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(has(*raw->get<std::string>(0, 0), "s3cr3t"));
  EXPECT_FALSE(has(*raw->get<std::string>(0, 1), "hmac-key"));
  EXPECT_TRUE(raw->is_null(0, 2));
  const int64_t id = targets(admin_.tenant)[0].ID;

  Answer page = b.get("/admin/audit-export");
  EXPECT_TRUE(has(page.body, rx.url() + "/…")) << page.body;
  EXPECT_FALSE(has(page.body, "s3cr3t"));
  EXPECT_FALSE(has(page.body, "hmac-key"));
  EXPECT_TRUE(has(page.body, "HMAC gesetzt"));

  // An update that leaves URL and key empty keeps both; the test is signed.
  Answer upd = b.submit("/admin/audit-export/targets/update",
                        values({{"target_id", std::to_string(id)}, {"name", "Hook 2"}, {"type", "webhook"}}));
  ASSERT_EQ(upd.location(), "/admin/audit-export?success=target_updated");
  Answer test = b.submit("/admin/audit-export/targets/test", values({{"target_id", std::to_string(id)}}));
  ASSERT_EQ(test.location(), "/admin/audit-export?success=test_ok");
  ASSERT_EQ(rx.count(), 1u);
  EXPECT_EQ(rx.requests()[0].path, "/hooks/T0/s3cr3t-path");
  EXPECT_TRUE(rx.requests()[0].headers.has("X-Pellomar-Signature"));

  // Clearing the key is explicit; a disabled target still gets its test.
  ASSERT_EQ(b.submit("/admin/audit-export/targets/update", values({{"target_id", std::to_string(id)},
                                                                   {"name", "Hook 2"},
                                                                   {"type", "webhook"},
                                                                   {"webhook_secret_clear", "on"}}))
                .location(),
            "/admin/audit-export?success=target_updated");
  EXPECT_FALSE(has(b.get("/admin/audit-export").body, "HMAC gesetzt"));
  EXPECT_FALSE(targets(admin_.tenant)[0].Enabled);
  ASSERT_EQ(b.submit("/admin/audit-export/targets/test", values({{"target_id", std::to_string(id)}})).location(),
            "/admin/audit-export?success=test_ok");
  EXPECT_FALSE(rx.requests()[1].headers.has("X-Pellomar-Signature"));

  // A failing test is recorded without its cause, which the log keeps.
  rx.answer(500);
  ASSERT_EQ(b.submit("/admin/audit-export/targets/test", values({{"target_id", std::to_string(id)}})).location(),
            "/admin/audit-export?error=test_failed");
  auto details = pool().query_value<std::string>(
      ctx(), "SELECT details::text FROM audit_log WHERE action = 'audit_export.target.test' ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(details.ok());
  EXPECT_TRUE(has(*details, "\"status\": \"failed\"")) << *details;
  EXPECT_TRUE(has(*details, "\"error\": \"Ursache im Protokoll der Konsole\"")) << *details;
  EXPECT_EQ(auditCount("audit_export.target.test"), 3);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_export_deliveries"), 0);
}

// A failed test or delivery must not say how: a refused connection, a peer
// that speaks another protocol and an HTTP server answering with an error
// would tell the tenant which ports of the console's host are open. The
// console's log keeps the cause; reasons of the console's own still show.
TEST_F(ExportPage, AFailedDeliveryReadsTheSameWhateverTheTargetAnswered) {
  testing::InstantClock waits;
  audit_->setRetryClock(waits);
  test::HTTPReceiver http;
  http.answer(500);
  const char* pgPort = std::getenv("PELLOMAR_TEST_PG_PORT");
  ASSERT_NE(pgPort, nullptr);
  Browser b = as(admin_);
  platform::base::testing::LogCapture log;
  std::set<std::string> tested, audited;
  for (const std::string& port :
       {std::string("1"), std::string(pgPort), http.url().substr(http.url().rfind(':') + 1)}) {
    SCOPED_TRACE(port);
    ASSERT_EQ(
        b.submit("/admin/audit-export/targets/create", values({{"name", "Hook " + port},
                                                               {"type", "webhook"},
                                                               {"enabled", "on"},
                                                               {"webhook_url", "http://127.0.0.1:" + port + "/x"}}))
            .location(),
        "/admin/audit-export?success=target_created");
    const int64_t id = *pool().query_value<int64_t>(ctx(), "SELECT max(id) FROM audit_export_targets");
    tested.insert(b.submit("/admin/audit-export/targets/test", values({{"target_id", std::to_string(id)}})).location());
    audited.insert(*pool().query_value<std::string>(
        ctx(),
        "SELECT details->>'error' FROM audit_log WHERE action = 'audit_export.target.test' ORDER BY id DESC LIMIT 1"));
  }
  EXPECT_EQ(tested, std::set<std::string>{"/admin/audit-export?error=test_failed"});
  EXPECT_EQ(audited, std::set<std::string>{"Ursache im Protokoll der Konsole"});

  // The worker's first delivery to each target fails and holds it there.
  audit_->runAuditExportWorker(ctx());
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_export_deliveries WHERE status = 'failed'"),
            3);
  const std::string page = b.get("/admin/audit-export").body;
  std::set<std::string> shown;
  const std::string open = R"(<div class="muted small delivery-error" title=")";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const size_t from = at + open.size();
    shown.insert(page.substr(from, page.find("</div>", from) - from));
  }
  EXPECT_EQ(shown, std::set<std::string>{"Ursache im Protokoll der Konsole\">Ursache im Protokoll der Konsole"});
  bool logged = false;
  for (const std::string& line : log.lines()) logged = logged || has(line, "HTTP 500");
  EXPECT_TRUE(logged) << "the cause is not in the console's log";
}

class ExportPageWithTSA : public ExportPage {
 protected:
  config::Config config() override {
    config::Config c = ExportPage::config();
    c.AuditAnchorTSAURL = "https://stamp:hunter2@tsa.example/tsr?key=abc123";
    return c;
  }
};

// The time-stamp service's URL may carry a password and a key; the page
// names the service as the support bundle does, without them.
TEST_F(ExportPageWithTSA, TheServiceIsNamedWithoutItsCredentials) {
  const Answer page = as(admin_).get("/admin/audit-export");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "https://stamp:[REDACTED]@tsa.example/tsr?[REDACTED]")) << page.body;
  EXPECT_FALSE(has(page.body, "hunter2"));
  EXPECT_FALSE(has(page.body, "abc123"));
}

TEST_F(ExportPage, ChainCheckReportsTheCountAndTheBreak) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        auditchain::Append(ctx(), pool(), admin_.tenant, admin_.id, "users.create", "{}", "", base::kZeroTime).ok());
  }
  Browser b = as(admin_);
  Answer ok = b.submit("/admin/audit-export/verify", http::Values{});
  EXPECT_EQ(ok.location(), "/admin/audit-export?verify=ok&checked=3");
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "UPDATE audit_log SET action = 'users delete' WHERE id = (SELECT min(id) FROM "
                        "audit_log)")
                  .ok());
  Answer broken = b.submit("/admin/audit-export/verify", http::Values{});
  const int64_t first = *pool().query_value<int64_t>(ctx(), "SELECT min(id) FROM audit_log");
  EXPECT_EQ(broken.location(),
            strf("/admin/audit-export?verify=broken&checked=1&entry=%d&action=users+delete&reason=entry_hash", first));
  EXPECT_EQ(auditCount("audit_export.chain.verify_broken"), 1);
  EXPECT_TRUE(has(b.get(broken.location()).body, strf("Kette gebrochen an Eintrag #%d", first)));
}

TEST_F(ExportPage, DeliveryHistoryReadsGermanInEveryLocale) {
  auditExportTarget t;
  t.TenantID = admin_.tenant;
  t.Name = "Hook";
  t.Type = "webhook";
  t.WebhookURL = "https://h.example/x";
  const int64_t id = *store().insertAuditExportTarget(ctx(), box(), t);
  ASSERT_TRUE(store().insertAuditExportDelivery(ctx(), admin_.tenant, id, 5, "delivered", "", 1, std::nullopt).ok());
  ASSERT_TRUE(
      store().insertAuditExportDelivery(ctx(), admin_.tenant, id, 6, "failed", "HTTP 500", 1, std::nullopt).ok());
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE audit_export_deliveries SET created_at = now() - interval '3 hours'").ok());
  Browser b = as(admin_);
  for (const char* path : {"/admin/audit-export", "/admin/audit-export?lang=en"}) {
    Answer a = b.get(path);
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "zugestellt")) << path;
    EXPECT_TRUE(has(a.body, "fehlgeschlagen")) << path;
    // A cause stored by an earlier version reads as the log's.
    EXPECT_FALSE(has(a.body, "HTTP 500")) << path;
    EXPECT_TRUE(has(a.body, "Ursache im Protokoll der Konsole")) << path;
    EXPECT_TRUE(has(a.body, "vor 3 Stunden")) << path;
  }
}

// Targets made on the page, forwarding to the rsyslogd of the test
// services: what its own RFC 5424 parser reads from each entry.
TEST_F(ExportPage, SyslogTargetsReachARealCollector) {
  auto collector = test::test_syslog_collector();
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  const std::string odd = R"(odd"action\with]bracket)";
  const std::string longAction = "approval.execute.table_pitr_overwrite";  // 37 characters
  for (const auto& [actor, action] : std::vector<std::pair<std::optional<platform::id::UUID>, std::string>>{
           {admin_.id, "users.create"}, {std::nullopt, odd}, {admin_.id, longAction}}) {
    ASSERT_TRUE(auditchain::Append(ctx(), pool(), admin_.tenant, actor, action, "{}", "", base::kZeroTime).ok());
  }
  Browser b = as(admin_);
  for (const auto& [proto, port] : {std::pair{"udp", collector->udp_port}, std::pair{"tcp", collector->tcp_port}}) {
    Answer made = b.submit("/admin/audit-export/targets/create", values({{"name", proto},
                                                                         {"type", "syslog"},
                                                                         {"syslog_host", collector->host},
                                                                         {"syslog_port", std::to_string(port)},
                                                                         {"syslog_protocol", proto},
                                                                         {"enabled", "on"}}));
    ASSERT_EQ(made.location(), "/admin/audit-export?success=target_created") << proto;
  }
  audit_->runAuditExportWorker(ctx());

  // Every entry the tenant had, the two creations included, oldest first.
  struct Want {
    std::string id, action, hash, actor, at;
  };
  std::vector<Want> want;
  auto rows = pool().query(ctx(),
                           "SELECT id::text, action, entry_hash, COALESCE(actor::text, ''), "
                           "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
                           "FROM audit_log WHERE tenant_id = $1 ORDER BY id",
                           admin_.tenant);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  for (int i = 0; i < rows->size(); ++i) {
    want.push_back({*rows->get<std::string>(i, 0), *rows->get<std::string>(i, 1), *rows->get<std::string>(i, 2),
                    *rows->get<std::string>(i, 3), *rows->get<std::string>(i, 4)});
  }
  ASSERT_EQ(want.size(), 5u);
  const std::map<std::string, std::string> msgid = {{"users.create", "users.create"},
                                                    {odd, odd},
                                                    {longAction, "approval.execute.table_pitr_over"},
                                                    {"audit_export.target.create", "audit_export.target.create"}};
  const std::string sdid = "pellomar@61173";
  for (const char* input : {"imudp", "imtcp"}) {
    SCOPED_TRACE(input);
    const auto got = test::collected(
        *collector,
        [&](const test::CollectedMessage& m) {
          return m.input == input && m.param(sdid, "tenant") == admin_.tenant.str();
        },
        want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const test::CollectedMessage& m = got[i];
      const Want& w = want[i];
      SCOPED_TRACE(w.action);
      EXPECT_EQ(m.pri, "110");
      EXPECT_EQ(m.version, "1");
      EXPECT_EQ(m.timestamp, w.at);
      EXPECT_EQ(m.hostname, syslogHostname());
      EXPECT_EQ(m.app_name, "pellomar-console");
      EXPECT_EQ(m.procid, "-");
      EXPECT_EQ(m.msgid, msgid.at(w.action));
      EXPECT_EQ(m.sd.size(), 1u);
      EXPECT_EQ(m.param(sdid, "action"), w.action);
      EXPECT_EQ(m.param(sdid, "entry_hash"), w.hash);
      EXPECT_EQ(m.msg, "id=" + w.id + " action=" + w.action + " actor=" + w.actor);
      // On the wire the SD value carries its escapes; the parser undid them.
      if (w.action == odd) {
        EXPECT_NE(m.structured_data.find(R"(action="odd\"action\\with\]bracket")"), std::string::npos)
            << m.structured_data;
      }
    }
  }

  // "Test senden" on the TCP target: entry 0, no hash, no actor.
  const int64_t tcpTarget = targets(admin_.tenant).back().ID;
  ASSERT_EQ(b.submit("/admin/audit-export/targets/test", values({{"target_id", std::to_string(tcpTarget)}})).location(),
            "/admin/audit-export?success=test_ok");
  const auto tests = test::collected(
      *collector,
      [&](const test::CollectedMessage& m) {
        return m.input == "imtcp" && m.param(sdid, "tenant") == admin_.tenant.str() &&
               m.msgid == "audit_export.target.test";
      },
      1);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].param(sdid, "action"), "audit_export.target.test");
  EXPECT_EQ(tests[0].param(sdid, "entry_hash"), "");
  EXPECT_NE(tests[0].structured_data.find(R"( entry_hash=""])"), std::string::npos) << tests[0].structured_data;
  EXPECT_EQ(tests[0].msg, "id=0 action=audit_export.target.test actor=");
}

}  // namespace
}  // namespace pellomar::api
