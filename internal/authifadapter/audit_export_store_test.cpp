// Export targets, their deliveries and the watermark read, over a migrated
// database; and the redaction of URLs in texts.
#include "internal/authifadapter/audit_export_store.hpp"

#include <gtest/gtest.h>

#include "internal/auditchain/chain.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/secretbox_testing.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::testKey;

// Gives each test two tenants and one secret box, with helpers that go through the store for
// targets and through the audit chain for entries. The second tenant serves to show that ids and
// sealed values do not cross over.
class AuditExportStoreTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the seeding would run on a database that is not ready.
    if (HasFatalFailure()) return;
    tenant_ = seed_tenant();
    other_ = seed_tenant();
  }
  AuditExportStore store() { return AuditExportStore(pool()); }

  auditExportTarget webhook(const UUID& tenant, std::string url, std::string secret) {
    auditExportTarget t;
    t.TenantID = tenant;
    t.Name = "SIEM";
    t.Type = "webhook";
    t.WebhookURL = std::move(url);
    t.WebhookSecret = std::move(secret);
    return t;
  }
  auditExportTarget syslog(const UUID& tenant) {
    auditExportTarget t;
    t.TenantID = tenant;
    t.Name = "Syslog";
    t.Type = "syslog";
    t.SyslogHost = "collector.example";
    t.SyslogPort = 514;
    t.SyslogProtocol = "tcp";
    return t;
  }
  int64_t insert(const auditExportTarget& t) {
    auto id = store().insertAuditExportTarget(ctx(), box_, t);
    // The message is evaluated just when the check fails, so error() is not called on a good
    // result. EXPECT is used because ASSERT cannot return from a function that has a value to give
    // back.
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
  auditExportTarget get(int64_t id, const UUID& tenant) {
    auto t = store().getAuditExportTarget(ctx(), box_, id, tenant);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : auditExportTarget{};
  }
  void append(const UUID& tenant, int n) {
    for (int i = 0; i < n; ++i) {
      auto e = auditchain::Append(ctx(), pool(), tenant, std::nullopt, "users.create", "{}", "", base::kZeroTime);
      ASSERT_TRUE(e.ok()) << e.error().message();
    }
  }
  int64_t count(const std::string& sql) { return *pool().query_value<int64_t>(ctx(), sql); }

  // One key for the whole test, so that what insert seals get can open.
  auth::SecretBox box_{testKey(7)};
  UUID tenant_, other_;
};

TEST_F(AuditExportStoreTest, TargetsReadBackWithEmptyValuesAsNull) {
  const int64_t hook = insert(webhook(tenant_, "https://user:pw@hooks.example:8443/t/abc123?sig=x", "s3cret"));
  const int64_t sys = insert(syslog(tenant_));

  auditExportTarget h = get(hook, tenant_);
  EXPECT_EQ(h.WebhookURL, "https://user:pw@hooks.example:8443/t/abc123?sig=x");
  EXPECT_EQ(h.WebhookSecret, "s3cret");
  EXPECT_TRUE(h.HasWebhookSecret);
  // User part, path and query are gone from the display form, while the port stays.
  EXPECT_EQ(h.WebhookURLDisplay, "https://hooks.example:8443/…");
  EXPECT_EQ(h.SyslogHost, "");
  EXPECT_EQ(h.SyslogPort, 0);
  EXPECT_EQ(h.SyslogProtocol, "");
  EXPECT_EQ(h.LastEntryID, 0);
  EXPECT_EQ(h.CreatedAt, h.UpdatedAt);

  auditExportTarget s = get(sys, tenant_);
  EXPECT_EQ(s.SyslogHost, "collector.example");
  EXPECT_EQ(s.SyslogPort, 514);
  EXPECT_EQ(s.WebhookURL, "");
  EXPECT_FALSE(s.HasWebhookSecret);
  // The columns are checked in SQL because the store's reads turn NULL into "" and 0, so get could
  // not tell a NULL from an empty text.
  EXPECT_EQ(count("SELECT count(*) FROM audit_export_targets WHERE type = 'syslog' AND webhook_url IS NULL AND "
                  "webhook_secret IS NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_export_targets WHERE type = 'webhook' AND syslog_host IS NULL AND "
                  "syslog_port IS NULL AND syslog_protocol IS NULL"),
            1);

  // Neither the URL nor the key is stored in the clear.
  auto raw = pool().query(ctx(), "SELECT webhook_url, webhook_secret FROM audit_export_targets WHERE id = $1", hook);
  ASSERT_TRUE(raw.ok());
  const std::string url = *raw->get<std::string>(0, 0);
  const std::string key = *raw->get<std::string>(0, 1);
  EXPECT_TRUE(auth::SecretBox::LooksSealed(url)) << url;
  EXPECT_TRUE(auth::SecretBox::LooksSealed(key)) << key;
  // The clear host and the clear secret must not appear anywhere in the sealed texts.
  EXPECT_EQ(url.find("hooks.example"), std::string::npos);
  EXPECT_EQ(key.find("s3cret"), std::string::npos);

  // The page's list opens nothing but shows the origin and the key's presence.
  auto list = store().listAuditExportTargets(ctx(), box_, tenant_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Both targets of this tenant, the webhook first because it was created first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, hook);
  EXPECT_EQ((*list)[0].WebhookURL, "");
  EXPECT_EQ((*list)[0].WebhookSecret, "");
  EXPECT_TRUE((*list)[0].HasWebhookSecret);
  EXPECT_EQ((*list)[0].WebhookURLDisplay, "https://hooks.example:8443/…");

  // Another tenant reaches none of it; a value moved to its row does not open.
  auto foreign = store().getAuditExportTarget(ctx(), box_, hook, other_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(is(foreign.error(), pg::ErrNoRows));
  const int64_t copy = insert(webhook(other_, "https://x.example/", ""));
  // Copies the sealed URL of the first tenant's row into the second tenant's row. Its context then
  // names the wrong tenant, so the strict read below must fail.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE audit_export_targets SET webhook_url = (SELECT webhook_url FROM "
                               "audit_export_targets WHERE id = $1) WHERE id = $2",
                               hook, copy)
                  .ok());
  EXPECT_FALSE(store().getAuditExportTarget(ctx(), box_, copy, other_).ok());
  // The worker's list still carries it, with nothing opened, and the rest.
  auto enabled = store().listEnabledAuditExportTargets(ctx(), box_);
  ASSERT_TRUE(enabled.ok()) << enabled.error().message();
  ASSERT_EQ(enabled->size(), 3u);
  // The list is ordered by id, and the copy was inserted last, so it comes third.
  EXPECT_EQ((*enabled)[2].ID, copy);
  EXPECT_EQ((*enabled)[2].WebhookURL, "");
  EXPECT_EQ((*enabled)[0].WebhookSecret, "s3cret");

  // A constraint violation writes nothing.
  auditExportTarget bad = syslog(tenant_);
  // The capital letter makes the type one that the table refuses. The store does not check Type
  // itself; the error comes from the database, and the count stays at the three earlier targets.
  bad.Type = "Syslog";
  EXPECT_FALSE(store().insertAuditExportTarget(ctx(), box_, bad).ok());
  EXPECT_EQ(count("SELECT count(*) FROM audit_export_targets"), 3);
}

TEST_F(AuditExportStoreTest, UpdateKeepsWhatTheFormLeftEmpty) {
  struct Case {
    const char* name;
    std::string url;
    std::string secret;
    bool clear;
    const char* type;
    std::string wantURL;
    std::string wantSecret;
  };
  const Case cases[] = {
      {"both kept", "", "", false, "webhook", "https://a.example/p/tok", "k1"},
      {"new URL, key kept", "https://b.example/q", "", false, "webhook", "https://b.example/q", "k1"},
      {"new key", "", "k2", false, "webhook", "https://a.example/p/tok", "k2"},
      {"key cleared", "", "", true, "webhook", "https://a.example/p/tok", ""},
      {"switched to syslog", "", "", false, "syslog", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = insert(webhook(tenant_, "https://a.example/p/tok", "k1"));
    // Gives the watermark a value other than its default, so that an update that reset it would
    // show.
    ASSERT_TRUE(store().advanceAuditExportWatermark(ctx(), id, 42).ok());
    const auditExportTarget before = get(id, tenant_);
    auditExportTarget t = webhook(tenant_, c.url, c.secret);
    t.ID = id;
    t.Name = "Renamed";
    t.Type = c.type;
    // The switch to syslog needs a target with a host, port and protocol, so it is built from the
    // syslog helper. Its webhook fields are empty, yet the stored values must be cleared rather
    // than kept, because the type is tested first.
    if (t.Type == "syslog")
      t = [&] {
        auditExportTarget s = syslog(tenant_);
        s.ID = id;
        s.Name = "Renamed";
        return s;
      }();
    ASSERT_TRUE(store().updateAuditExportTarget(ctx(), box_, t, c.clear).ok());
    const auditExportTarget after = get(id, tenant_);
    EXPECT_EQ(after.Name, "Renamed");
    EXPECT_EQ(after.WebhookURL, c.wantURL);
    EXPECT_EQ(after.WebhookSecret, c.wantSecret);
    // The update may change the configuration, but neither the export position nor the creation
    // time.
    EXPECT_EQ(after.LastEntryID, 42);
    EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  }

  // Another tenant's id changes nothing and is no error.
  const int64_t mine = insert(syslog(tenant_));
  // Carries the id of the first tenant's row but the second tenant's id, so the WHERE clause
  // matches no row.
  auditExportTarget t = syslog(other_);
  t.ID = mine;
  t.Name = "Hijacked";
  ASSERT_TRUE(store().updateAuditExportTarget(ctx(), box_, t, false).ok());
  EXPECT_EQ(get(mine, tenant_).Name, "Syslog");
  // Deleting under the wrong tenant also succeeds and reports false; the same id under its own
  // tenant is then deleted.
  auto gone = store().deleteAuditExportTarget(ctx(), mine, other_);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  auto deleted = store().deleteAuditExportTarget(ctx(), mine, tenant_);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
}

TEST_F(AuditExportStoreTest, DeliveriesWatermarkAndPruning) {
  const int64_t a = insert(syslog(tenant_));
  const int64_t b = insert(syslog(tenant_));
  // Odd entries go to target a and even ones to b, 60 each. Every third delivery fails, which
  // makes 40 failed and 80 delivered.
  for (int i = 1; i <= 120; ++i) {
    ASSERT_TRUE(store()
                    .insertAuditExportDelivery(ctx(), tenant_, i % 2 ? a : b, i, i % 3 ? "delivered" : "failed",
                                               i % 3 ? "" : "boom", 1,
                                               i % 3 ? std::optional<TimePoint>(real_clock().now()) : std::nullopt)
                    .ok());
  }
  auto d = store().listAuditExportDeliveries(ctx(), tenant_, 0);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // The limit of 0 becomes 100, so 20 of the 120 rows are cut off.
  ASSERT_EQ(d->size(), 100u);
  EXPECT_EQ((*d)[0].AuditEntryID, 120);  // newest first
  // Entry 120 is divisible by 3, so it failed and has no delivery time. Entry 119, next in the
  // list, was delivered.
  EXPECT_EQ((*d)[0].Status, "failed");
  EXPECT_EQ((*d)[0].Error, "boom");
  EXPECT_FALSE((*d)[0].DeliveredAt.has_value());
  EXPECT_EQ((*d)[1].Error, "");
  EXPECT_TRUE((*d)[1].DeliveredAt.has_value());
  EXPECT_EQ((*d)[0].TargetName, "Syslog");
  EXPECT_EQ((*d)[0].Attempts, 1);
  // An empty error text is stored as NULL, so all 80 delivered rows match.
  EXPECT_EQ(count("SELECT count(*) FROM audit_export_deliveries WHERE error IS NULL AND status = 'delivered'"), 80);

  // Only the newest rows of the pruned target remain; the other keeps all.
  ASSERT_TRUE(store().pruneAuditExportDeliveries(ctx(), a, 10).ok());
  EXPECT_EQ(count(strf("SELECT count(*) FROM audit_export_deliveries WHERE target_id = %d", a)), 10);
  // Target a holds the odd entries 1 to 119. Its ten newest are 101, 103 and so on up to 119, so
  // the smallest left is 101.
  EXPECT_EQ(count(strf("SELECT min(audit_entry_id) FROM audit_export_deliveries WHERE target_id = %d", a)), 101);
  EXPECT_EQ(count(strf("SELECT count(*) FROM audit_export_deliveries WHERE target_id = %d", b)), 60);

  // The watermark only moves forward.
  for (int64_t to : {5, 3, 9, 9}) ASSERT_TRUE(store().advanceAuditExportWatermark(ctx(), a, to).ok());
  EXPECT_EQ(get(a, tenant_).LastEntryID, 9);

  // Deleting the target takes its deliveries along.
  ASSERT_TRUE(*store().deleteAuditExportTarget(ctx(), b, tenant_));
  EXPECT_EQ(count(strf("SELECT count(*) FROM audit_export_deliveries WHERE target_id = %d", b)), 0);
}

TEST_F(AuditExportStoreTest, EntriesAfterAWatermark) {
  // One tenant's entries are all appended before the other's, so their ids follow one another,
  // which the expected counts below rely on.
  append(tenant_, 7);
  append(other_, 3);
  struct Case {
    int64_t after;
    int64_t limit;
    size_t want;
  };
  auto all = store().listAuditEntriesAfter(ctx(), tenant_, 0, 0);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 7u);
  const int64_t first = (*all)[0].ID;
  // With ids first to first + 6, four entries lie above first + 2 and none above first + 6. A
  // limit of 0 returns all that match, while a limit of 2 cuts the four to two.
  for (const Case& c : {Case{0, 5, 5}, Case{first + 2, 0, 4}, Case{first + 2, 2, 2}, Case{first + 6, 5, 0}}) {
    auto e = store().listAuditEntriesAfter(ctx(), tenant_, c.after, c.limit);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e->size(), c.want) << c.after << " " << c.limit;
    for (size_t i = 0; i < e->size(); ++i) {
      EXPECT_GT((*e)[i].ID, c.after);
      if (i > 0) {
        EXPECT_GT((*e)[i].ID, (*e)[i - 1].ID);
      }
    }
  }
  // The entries were appended without an actor, so the field is absent and the email is empty.
  EXPECT_FALSE((*all)[0].Actor.has_value());
  EXPECT_EQ((*all)[0].ActorEmail, "");
  EXPECT_EQ(*store().countAuditEntries(ctx(), other_), 3);
}

TEST(RedactURL, KeepsSchemeHostAndPort) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The cases cover the edges of the scan: a colon or full stop after a URL stays in the sentence,
  // a query without a slash still becomes "/…", two URLs in one text are both cut, a closing quote
  // ends a URL, and a bare host or a "://" without a scheme is left as it is.
  const Case cases[] = {
      {"http client: POST https://hooks.example/services/T0/B1/secret: connection refused",
       "http client: POST https://hooks.example/…: connection refused"},
      {"https://user:pw@h.example:8443/x?token=1", "https://…@h.example:8443/…"},
      {"https://h.example?token=1 failed", "https://h.example/… failed"},
      {"no url here", "no url here"},
      {"two: http://a.example/p and http://b.example:81/q.", "two: http://a.example/… and http://b.example:81/…."},
      {"HTTP 500", "HTTP 500"},
      {"bare https://h.example", "bare https://h.example"},
      {"\"ftp://x/y\"", "\"ftp://x/…\""},
      {":// alone", ":// alone"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
  EXPECT_EQ(urlDisplay("https://u:p@h.example:8443/a?b"), "https://h.example:8443/…");
  // The display form adds "/…" even to a bare host, where redactURL leaves the text unchanged.
  EXPECT_EQ(urlDisplay("http://h.example"), "http://h.example/…");
  EXPECT_EQ(urlDisplay("not a url"), "…");
}

}  // namespace
}  // namespace pellomar::authifadapter
