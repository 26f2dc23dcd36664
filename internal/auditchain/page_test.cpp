/*
 * Tests the audit log page from detail formatting and filter parsing up to complete pages read
 * from a database, along with the record writing, listing and hash backfill beneath it. The first
 * tests call pure functions; those on the PageDB fixture seed their own tenants, add entries with
 * chosen times and compare what comes back. Several seed a second tenant, whose entries must stay
 * out of the result. Tests that look at log output install a sink that writes into a local vector,
 * and take it out again before their assertions can leave the function.
 */
#include "internal/auditchain/page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/auditchain/audit_testing.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::auditchain {
namespace {

using testing::AuditDB;

using testing::at;

http::Values query(std::string_view raw) { return http::parse_query(raw); }

TEST(AuditPage, FormatDetails) {
  struct Case {
    const char* details;
    const char* want;
  };
  // The numbers 123456 and 1048576 lie on either side of the switch to exponent form. Nested keys
  // come out sorted, so y before x in the input prints as map[x:v y:2]. Arrays, bare strings and
  // broken text at the top level are returned unchanged, while null and {} give an empty text.
  const Case cases[] = {
      {R"({"bytes": 1048576})", "bytes=1.048576e+06"},
      {R"({"n": 123456})", "n=123456"},
      {R"({"f": 0.00001})", "f=1e-05"},
      {R"({"f": 2.5})", "f=2.5"},
      {R"({"s": "text with blanks"})", "s=text with blanks"},
      {R"({"b": true, "z": null})", "b=true, z=<nil>"},
      {R"({"l": [1, "a", false]})", "l=[1 a false]"},
      {R"({"m": {"y": 2, "x": "v"}})", "m=map[x:v y:2]"},
      {R"([1, 2])", "[1, 2]"},
      {R"("just text")", "\"just text\""},
      {R"({broken)", "{broken"},
      {"null", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formatAuditDetails(c.details), c.want) << c.details;
}

TEST(AuditPage, FilterAndQueryString) {
  // The actor is percent-decoded by the query parser before the filter sees it.
  AuditFilter f = parseAuditFilter(query("actor=A%40B&action=users.create&from=2024-05-01&to=2024-05-31"));
  EXPECT_EQ(f.actor, "A@B");
  EXPECT_EQ(f.action, "users.create");
  EXPECT_EQ(f.from, at("2024-05-01T00:00:00Z"));
  // The whole last day counts: the bound is the next midnight, exclusive.
  EXPECT_EQ(f.before, at("2024-06-01T00:00:00Z"));
  EXPECT_EQ(parseAuditFilter(query("to=2024-02-29")).before, at("2024-03-01T00:00:00Z"));

  // Covers a month out of range, 29 February in a common year, a one-digit month, another field
  // order, a time after the date and a leading blank. Each must leave both bounds unset instead of
  // being read in part.
  for (const char* bad :
       {"2024-13-01", "2023-02-29", "2024-5-01", "01.05.2024", "2024-05-01T00:00:00Z", " 2024-05-01"}) {
    AuditFilter g =
        parseAuditFilter(query(std::string("from=") + http::query_escape(bad) + "&to=" + http::query_escape(bad)));
    EXPECT_EQ(g.from, std::nullopt) << bad;
    EXPECT_EQ(g.before, std::nullopt) << bad;
  }

  // Without a filter value the result is empty, with no lone "&".
  EXPECT_EQ(buildAuditQueryString(query("page=3&per_page=10")), "");
  // The actor decodes to "a b&c" and must be encoded again, or its "&" would split the link. The
  // empty action and the page are dropped, while from=x stays although it is no date.
  EXPECT_EQ(buildAuditQueryString(query("to=2024-05-31&page=2&actor=a+b%26c&action=&from=x")),
            "&actor=a+b%26c&from=x&to=2024-05-31");

  std::string sql = "SELECT 1 FROM audit_log a LEFT JOIN users u ON u.id = a.actor WHERE a.tenant_id = $1";
  std::vector<pg::Param> args;
  // Four conditions starting at $2 use $2 to $5, so the next free number is 6.
  EXPECT_EQ(appendAuditWhere(sql, args, 2, f), 6);
  // The actor's placeholder appears twice in the SQL but has one argument. The tenant's argument
  // is not included, because the list started empty.
  EXPECT_EQ(args.size(), 4u);
  EXPECT_NE(sql.find("(CAST(a.actor AS TEXT) = $2 OR lower(u.email) = lower($2)) AND a.action = $3 AND "
                     "a.created_at >= $4 AND a.created_at < $5"),
            std::string::npos)
      << sql;
}

class PageDB : public AuditDB {};

TEST_F(PageDB, WritingRecords) {
  const UUID t = seed_tenant();
  const UUID u = seed_user({.tenant = t, .email = "Admin@Example.test"}).id;
  ASSERT_TRUE(writeAuditLog(pool(), "compliance.export_csv", nlohmann::json::object(), "", t, u).ok());
  // JSON has no form for NaN. The entry must still be written, with its details reduced to {}, as
  // checked below.
  nlohmann::json nan = {{"ratio", std::nan("")}};
  ASSERT_TRUE(writeAuditLog(pool(), "odd", nan, "192.0.2.5", t, u).ok());
  ASSERT_TRUE(writeAuditLog(pool(), "oidc_login_failed", {{"reason", "token_exchange_failed"}}, "", t, UUID()).ok());

  // Ascending order returns the entries as they were written, so the indexes below follow the
  // three calls above.
  auto entries = listAuditEntriesWhere(ctx(), pool(), t, AuditQuery{.ascending = true});
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Details, "{}");
  EXPECT_EQ((*entries)[0].IPAddress, "");
  EXPECT_EQ((*entries)[0].ActorEmail, "Admin@Example.test");
  EXPECT_EQ((*entries)[1].Details, "{}");
  EXPECT_EQ((*entries)[1].IPAddress, "192.0.2.5");
  // The all-zero actor is stored, not NULL, and matches no user.
  EXPECT_EQ((*entries)[2].Actor, std::optional<UUID>(UUID()));
  EXPECT_EQ((*entries)[2].ActorEmail, "");
  EXPECT_EQ((*entries)[2].Details, R"({"reason": "token_exchange_failed"})");
  // Each entry stores the hash of the one before it in the same tenant.
  EXPECT_EQ((*entries)[2].PrevHash, (*entries)[1].EntryHash);
  auto nulls = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log WHERE ip_address IS NULL");
  // The first and third records were written with an empty address, which is stored as NULL and
  // read back as an empty string. The query has no tenant condition, so it counts the whole table.
  EXPECT_EQ(*nulls, 2);

  // A refused record is logged and nothing else happens.
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it is removed right after the call. Were it removed
  // after the assertions, a failing ASSERT would return early and leave the log writing to a dead
  // object.
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  // The text is no valid address, so the insert fails; the failure shows up in the log and not as
  // a result here.
  auditAdmin(pool(), t, u, "users.create", nlohmann::json::object(), "not-an-address");
  log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the database's own wording after
  // "insert: " open.
  EXPECT_EQ(lines[0].rfind(strf("audit write failed (tenant=%s action=users.create): insert: ", t.str()), 0), 0u)
      << lines[0];
}

TEST_F(PageDB, ListingWithFiltersLimitsAndOrder) {
  const UUID t = seed_tenant();
  // The entries are added out of time order, so sorting by id and sorting by time give different
  // results: ids 1, 2 and 3 carry 2 May, 1 May and 3 May.
  append(t, "a", "{}", std::nullopt, "", at("2024-05-02T00:00:00Z"));
  append(t, "b", "{}", std::nullopt, "", at("2024-05-01T00:00:00Z"));
  append(t, "a", "{}", std::nullopt, "", at("2024-05-03T00:00:00Z"));
  append(seed_tenant(), "a");
  auto ids = [&](const AuditQuery& q) {
    std::vector<int64_t> out;
    auto entries = listAuditEntriesWhere(ctx(), pool(), t, q);
    EXPECT_TRUE(entries.ok());
    for (const auto& e : *entries) out.push_back(e.ID);
    return out;
  };
  // Ascending follows the ids; by time the result would be 2, 1, 3.
  EXPECT_EQ(ids(AuditQuery{.ascending = true}), (std::vector<int64_t>{1, 2, 3}));
  // The default is newest first by time: 3 May, 2 May, 1 May.
  EXPECT_EQ(ids(AuditQuery{}), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(ids(AuditQuery{.action = "a", .ascending = true}), (std::vector<int64_t>{1, 3}));
  // The entry exactly at `from` is included and the one exactly at `before` is not, which leaves
  // id 1.
  EXPECT_EQ(ids(AuditQuery{.from = at("2024-05-02T00:00:00Z"), .before = at("2024-05-03T00:00:00Z")}),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(AuditQuery{.limit = 1, .offset = 1, .ascending = true}), (std::vector<int64_t>{2}));
  // A limit of 0 means no limit, so skipping two of the three entries leaves the last.
  EXPECT_EQ(ids(AuditQuery{.offset = 2, .ascending = true}), (std::vector<int64_t>{3}));
  auto none = listAuditEntriesWhere(ctx(), pool(), t, AuditQuery{.action = "missing"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(listAuditEntriesWhere(ctx(), pool(), t, AuditQuery{.ascending = true})->at(0).EntryHash.size() == 64);
}

TEST_F(PageDB, PagesAndPageSizes) {
  const UUID t = seed_tenant();
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "viewer", {}).Total, 0);
  // One entry more than the default page size, which gives the smallest second page. The counter
  // in the details shows which entry landed where.
  for (int i = 0; i < 51; ++i) append(t, "act", strf("{\"i\": %d}", i));

  auditPageData p = buildAuditPage(ctx(), pool(), t, "owner", {});
  EXPECT_EQ(p.Total, 51);
  EXPECT_EQ(p.PageSize, 50);
  EXPECT_EQ(p.TotalPages, 2);
  EXPECT_EQ(p.Entries.size(), 50u);
  EXPECT_FALSE(p.HasPrev);
  EXPECT_TRUE(p.HasNext);
  EXPECT_EQ(p.Entries.front().Details, "i=50");
  EXPECT_TRUE(p.CanExport);

  p = buildAuditPage(ctx(), pool(), t, "viewer", query("page=2"));
  EXPECT_EQ(p.Entries.size(), 1u);
  EXPECT_TRUE(p.HasPrev);
  EXPECT_FALSE(p.HasNext);
  EXPECT_EQ(p.PrevPage, 1);
  EXPECT_FALSE(p.CanExport);

  // One entry per page makes page 3 skip two: i=50 and i=49 are passed over and i=48 is shown.
  p = buildAuditPage(ctx(), pool(), t, "auditor", query("per_page=1&page=3"));
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].Details, "i=48");
  EXPECT_EQ(p.TotalPages, 51);
  EXPECT_EQ(p.PrevPage, 2);
  EXPECT_EQ(p.NextPage, 4);

  struct Size {
    const char* q;
    int64_t want;
  };
  // 200 is the largest size accepted. One above it, 0, a negative number and plain text all give
  // the default instead of the nearest limit.
  for (const Size& s : {Size{"per_page=0", 50}, Size{"per_page=201", 50}, Size{"per_page=abc", 50},
                        Size{"per_page=200", 200}, Size{"per_page=-1", 50}}) {
    EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query(s.q)).PageSize, s.want) << s.q;
  }
  for (const char* q : {"page=0", "page=-3", "page=x"}) {
    EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query(q)).Page, 1) << q;
  }
  // The number is readable but far past the end. The total must still be right and no next page
  // offered, since the count does not depend on the page.
  p = buildAuditPage(ctx(), pool(), t, "owner", query("page=99999999999999999"));
  EXPECT_TRUE(p.Entries.empty());
  EXPECT_EQ(p.Total, 51);
  EXPECT_FALSE(p.HasNext);
  // A page past the end is an empty page and not a failure, so no error text is set.
  p = buildAuditPage(ctx(), pool(), t, "owner", query("page=4"));
  EXPECT_TRUE(p.Entries.empty());
  EXPECT_EQ(p.Error, "");
}

TEST_F(PageDB, FiltersByActorActionAndWholeDays) {
  const UUID t = seed_tenant();
  const UUID u = seed_user({.tenant = t, .email = "Ops@Example.test"}).id;
  const UUID gone = seed_user({.tenant = t, .email = "gone@example.test"}).id;
  // The times sit on the edges of May 2024: its first instant, two within its last second, the
  // first instant of June and the last microsecond of April.
  append(t, "users.create", "{}", u, "192.0.2.1", at("2024-05-01T00:00:00Z"));
  append(t, "users.delete", "{}", u, "", at("2024-05-31T23:59:59Z"));
  append(t, "users.create", "{}", std::nullopt, "", at("2024-05-31T23:59:59.5Z"));
  append(t, "users.create", "{}", gone, "", at("2024-06-01T00:00:00Z"));
  append(t, "users.create", "{}", UUID(), "", at("2024-04-30T23:59:59.999999Z"));
  // Deleted after the entry was written, so the entry keeps an actor UUID that no user row matches
  // any more.
  exec(strf("DELETE FROM users WHERE id = '%s'", gone.str()));
  append(seed_tenant(), "users.create", "{}", u);

  // The e-mail is compared without regard to case and finds both entries of this tenant, but not
  // the one the same user has in the other tenant.
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query("actor=ops%40example.TEST")).Total, 2);
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query("actor=" + u.str())).Total, 2);
  std::string upper = u.str();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The UUID, in contrast, is compared as text with the lower-case form of the database, so the
  // upper-case spelling finds nothing.
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query("actor=" + upper)).Total, 0);
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query("action=users.delete")).Total, 1);
  // The action must match in full; a prefix is not enough.
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query("action=users")).Total, 0);

  // "to" includes its whole day, to the last microsecond.
  auditPageData may = buildAuditPage(ctx(), pool(), t, "owner", query("from=2024-05-01&to=2024-05-31"));
  // Counts the first instant of May and both entries in its last second; midnight of 1 June falls
  // outside.
  EXPECT_EQ(may.Total, 3);
  EXPECT_EQ(may.FilterFrom, "2024-05-01");
  EXPECT_EQ(may.FilterTo, "2024-05-31");
  EXPECT_EQ(may.QueryString, "&from=2024-05-01&to=2024-05-31");
  // Finds the entry one microsecond before May, since the bound is midnight of 1 May.
  EXPECT_EQ(buildAuditPage(ctx(), pool(), t, "owner", query("to=2024-04-30")).Total, 1);
  // An invalid date sets no bound but is echoed.
  auditPageData odd = buildAuditPage(ctx(), pool(), t, "owner", query("from=2024-02-30"));
  // 30 February does not exist, so no bound is set and all five entries remain.
  EXPECT_EQ(odd.Total, 5);
  EXPECT_EQ(odd.FilterFrom, "2024-02-30");

  // Actor display: e-mail, bare UUID of a deleted or all-zero actor, or
  // nothing for the system.
  auditPageData all = buildAuditPage(ctx(), pool(), t, "owner", {});
  ASSERT_EQ(all.Entries.size(), 5u);
  // Newest first puts the entry of 1 June on top. The join finds no user for it, so the UUID is
  // shown with an empty e-mail.
  EXPECT_EQ(all.Entries[0].Actor, gone.str());
  EXPECT_EQ(all.Entries[0].ActorEmail, "");
  EXPECT_EQ(all.Entries[1].Actor, "");
  EXPECT_EQ(all.Entries[2].ActorEmail, "Ops@Example.test");
  EXPECT_EQ(all.Entries[4].Actor, UUID().str());
  EXPECT_EQ(all.Entries[3].IPAddress, "192.0.2.1") << "ordered newest first";
  // Compared through localTime because the text depends on the zone of the machine running the
  // test.
  EXPECT_EQ(all.Entries[0].Time, localTime(at("2024-06-01T00:00:00Z")));
  EXPECT_EQ(all.Entries[0].Time.size(), 19u);
}

TEST_F(PageDB, LoadFailureGivesTheBanner) {
  const UUID t = seed_tenant();
  append(t, "act");
  // Renaming the table makes the count fail, so the listing is not reached and one line is logged.
  exec("ALTER TABLE audit_log RENAME TO audit_log_moved");
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  auditPageData p = buildAuditPage(ctx(), pool(), t, "owner", query("action=act"));
  log::set_sink({});
  EXPECT_EQ(p.Error, "Audit-Protokoll konnte nicht geladen werden.");
  EXPECT_EQ(p.Total, 0);
  EXPECT_TRUE(p.Entries.empty());
  // The query did ask for action=act; the empty field shows that a failure returns a fresh object
  // without the filter values.
  EXPECT_EQ(p.FilterAction, "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[audit] countAuditEntries: ", 0), 0u);
}

TEST_F(PageDB, StartupBackfillLogsFilledTenants) {
  const UUID legacy = seed_tenant();
  const UUID fresh = seed_tenant();
  append(fresh, "act");
  // Plain inserts bypass the code that computes hashes and so leave three rows for the backfill to
  // fill.
  exec(strf("INSERT INTO audit_log (tenant_id, action) SELECT '%s', 'old' FROM generate_series(1, 3)", legacy.str()));
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  Status st = BackfillAuditHashChain(ctx(), pool());
  // A second run must find nothing left to do, which is what allows the backfill to run at each
  // start.
  Status again = BackfillAuditHashChain(ctx(), pool());
  log::set_sink({});
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(again.ok());
  // One line in total: the tenant whose entry already had its hash is not mentioned, and the
  // second run logs nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{strf("[audit] hash chain backfill: 3 rows for tenant %s", legacy.str())}));
}

}  // namespace
}  // namespace pellomar::auditchain
