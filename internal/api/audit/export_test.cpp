// The audit log downloads through the console's route table: the period,
// the files as a reader takes them apart, the chain recomputed from a
// downloaded file by a script of its own, and the PDF as qpdf and
// pdftotext see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/api/report/report_testing.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auth/auth_testing.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::CoreTest;
using testing::pdfFile;

using testing::at;
// Midnight UTC; entries are placed as offsets from it, so at(kDay, 10h + 250ms) reads
// 2026-03-01T10:00:00.250000Z in the CSV.
const auto kDay = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// Recomputes the chain from a CSV download in the order of its ids, as an
// auditor would, from the record's own cells: SHA-256 over tenant|id|
// created_at|action|actor|address|details, followed by the previous hash.
// Prints "ok <n>" or the first mismatch.
constexpr const char* kVerifyScript = R"(
import csv, hashlib, sys
tenant, path = sys.argv[1], sys.argv[2]
with open(path, newline="") as f:
    rows = list(csv.DictReader(f))
prev = ""
for r in sorted(rows, key=lambda r: int(r["id"])):
    canon = "|".join([tenant, r["id"], r["created_at"], r["action"], r["actor"], r["ip_address"], r["details"]])
    h = hashlib.sha256((canon + prev).encode()).hexdigest()
    if r["prev_hash"] != prev or r["entry_hash"] != h:
        print("break at", r["id"], h, r["entry_hash"])
        sys.exit(0)
    prev = h
print("ok", len(rows))
)";

// The route table holds only the audit routes. Every append goes to the tenant of owner_, whoever
// the actor is, so that tenant's log is what the test itself has written.
class AuditDownloads : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base only leaves the base's SetUp; going on would use a core_ that
    // may not have been built.
    if (HasFatalFailure()) return;
    audit_ = std::make_unique<AuditRoutes>(*core_, pool());
    owner_ = seed("owner@example.com", "owner");
  }
  void TearDown() override {
    // The routes were built on *core_ and the pool, so they go before the base fixture takes its
    // own parts down.
    audit_.reset();
    CoreTest::TearDown();
  }
  Browser as(const authifadapter::testing::SeededUser& u) { return signedIn(routesOf({audit_->routes()}), u); }
  void append(std::optional<UUID> actor, const std::string& action, TimePoint when, const std::string& details = "{}",
              const std::string& ip = "") {
    auto e = auditchain::Append(ctx(), pool(), owner_.tenant, actor, action, details, ip, when);
    ASSERT_TRUE(e.ok()) << e.error().message();
  }
  // The ids of a CSV download's records, in file order.
  static std::vector<std::string> ids(const std::string& csv) {
    // Starts at the header's line break and takes each line up to its first comma. For
    // "id,x\n12,a\n7,b\n" the breaks sit at 4, 9 and 13: from 4 the comma at 7 gives 7 - 4 - 1 = 2
    // characters, "12"; from 9 comes "7"; after 13 nothing follows. A line break inside a cell
    // would count as a new record.
    std::vector<std::string> out;
    size_t line = csv.find('\n');
    while (line != std::string::npos && line + 1 < csv.size()) {
      const size_t next = csv.find('\n', line + 1);
      out.push_back(csv.substr(line + 1, csv.find(',', line + 1) - line - 1));
      line = next;
    }
    return out;
  }
  std::string file(const std::string& name, const std::string& body) {
    const std::string path = configDir_ + "/" + name;
    // The stream is a temporary, closed and flushed at the end of this statement, so a program
    // started next reads the whole file.
    std::ofstream(path) << body;
    written_.push_back(path);
    return path;
  }

  std::unique_ptr<AuditRoutes> audit_;
  authifadapter::testing::SeededUser owner_;
  std::vector<std::string> written_;

  void cleanUp() {
    for (const auto& p : written_) ::unlink(p.c_str());
  }
  // What kVerifyScript says of a CSV download.
  std::string recomputed(const std::string& csv) {
    const std::string path = file("audit-log.csv", csv);
    // The script exits with 0 on a broken chain too, so "break at ..." comes back as output. A run
    // that fails outright becomes "run: ...", and the caller's comparison prints the cause.
    auto out = auth::testing::run_output({"python3", "-c", kVerifyScript, owner_.tenant.str(), path});
    cleanUp();
    return out.ok() ? *out : "run: " + out.error().message();
  }
};

TEST_F(AuditDownloads, CSVHoldsTheWholeDayOfThePeriod) {
  // The four times sit on both sides of the day's limits: 28 February 23:59:59.5, 1 March 00:00:00
  // and 23:59:59.5, 2 March 00:00:00. An end taken as 23:59:59 would lose the third.
  append(owner_.id, "before", at(kDay, -500ms));
  append(owner_.id, "first", at(kDay, 0s));
  append(owner_.id, "last", at(kDay, 23h + 59min + 59s + 500ms));
  append(owner_.id, "after", at(kDay, 24h));
  auto rows = pool().query(ctx(), "SELECT id, action FROM audit_log ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::map<std::string, std::string> idOf;
  // The database gives the ids, so the cases name actions and look the ids up here; each action
  // must occur only once.
  for (const auto row : *rows) idOf[*row.get<std::string>(1)] = std::to_string(*row.get<int64_t>(0));

  Browser b = as(owner_);
  struct Case {
    const char* query;
    std::vector<std::string> actions;  // newest first
  };
  // A period that ends before it starts is empty, not an error: the header alone, with 200. A from
  // in another date form is dropped while the to still holds, so the third case lets "before" in
  // but not "after".
  const Case cases[] = {
      {"?from=2026-03-01&to=2026-03-01", {"last", "first"}},
      {"?from=2026-03-02&to=2026-03-01", {}},
      {"?from=01.03.2026&to=2026-03-01", {"last", "first", "before"}},
      {"", {"after", "last", "first", "before"}},
  };
  for (const Case& c : cases) {
    Answer a = b.get(std::string("/admin/audit/export.csv") + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"audit-log.csv\"");
    EXPECT_FALSE(a.headers.has("Cache-Control"));
    EXPECT_EQ(a.body.substr(0, a.body.find('\n')),
              "id,created_at,action,actor,actor_email,ip_address,details,prev_hash,entry_hash");
    std::vector<std::string> want;
    for (const auto& act : c.actions) want.push_back(idOf[act]);
    EXPECT_EQ(ids(a.body), want) << c.query;
  }
  // Nothing of the download is recorded.
  auto count = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log");
  EXPECT_EQ(*count, 4);
}

TEST_F(AuditDownloads, CSVRecomputesToTheStoredChain) {
  auto mallory = seed("=cmd@example.com", "admin", testing::testPasswordHash());
  // The formula user sits in a tenant of its own; its actions go to ours.
  append(owner_.id, "users.create", at(kDay, 10h), R"({"email": "a@b.c", "note": "x, \"y\""})", "10.0.0.7");
  append(mallory.id, "branding.save", at(kDay, 11h), R"({"org": "<b>Acme</b> & Co"})", "::1");
  append(std::nullopt, "retention.prune", at(kDay, 12h));
  Answer a = as(owner_).get("/admin/audit/export.csv");
  ASSERT_EQ(a.status, 200) << a.body;
  // The apostrophe keeps a spreadsheet from taking the cell as a formula. It alters only
  // actor_email, which the script leaves out of the hashed text, so the record still recomputes.
  EXPECT_NE(a.body.find(",'=cmd@example.com,"), std::string::npos) << a.body;
  // JSON inside a CSV cell: each quote is doubled and the JSON backslash stays, so \" becomes \"".
  // The keys come back in the order of PostgreSQL's jsonb, shorter ones first: note before email,
  // though email was written first.
  EXPECT_NE(a.body.find(R"(,"{""note"": ""x, \""y\"""", ""email"": ""a@b.c""}",)"), std::string::npos) << a.body;
  // The system's entry: empty actor and e-mail.
  EXPECT_NE(a.body.find(",retention.prune,,,,{},"), std::string::npos) << a.body;

  EXPECT_EQ(recomputed(a.body), "ok 3");
}

// Entries are written at any fraction of a second; every record of the
// download must recompute to its hash and link to the one before it.
TEST_F(AuditDownloads, CSVRecomputesAtEveryFractionOfASecond) {
  // Microseconds are the finest PostgreSQL stores. 999999us would show a rounding up into the next
  // second, and the whole second at 10h + 5s shows whether a zero fraction is kept.
  const Duration times[] = {
      10h + 250ms, 10h + 1s + 1us, 10h + 2s + 999999us, 10h + 3s + 123456us, 10h + 4s + 500000us, 10h + 5s,
  };
  for (size_t i = 0; i < std::size(times); ++i) {
    append(owner_.id, "step." + std::to_string(i), at(kDay, times[i]), R"({"n": )" + std::to_string(i) + "}");
  }
  // And one at the database's own clock, as the console's entries are.
  append(owner_.id, "step.now", TimePoint{});
  Answer a = as(owner_).get("/admin/audit/export.csv");
  ASSERT_EQ(a.status, 200) << a.body;
  // The hash covers the time as text, so the cell needs all six digits: 10:00:00.25Z is the same
  // moment but would give another hash.
  EXPECT_NE(a.body.find(",2026-03-01T10:00:00.250000Z,step.0,"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(",2026-03-01T10:00:02.999999Z,step.2,"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(",2026-03-01T10:00:05.000000Z,step.5,"), std::string::npos) << a.body;

  EXPECT_EQ(recomputed(a.body), "ok 7");
}

TEST_F(AuditDownloads, JSONParsesWithTheMembersInOrder) {
  append(owner_.id, "users.create", at(kDay, 10h + 250ms), R"({"org": "<b>Acme</b> & Co"})", "10.0.0.7");
  append(std::nullopt, "retention.prune", at(kDay, 12h));
  // Written past Append, so the row gets no hashes. It borrows its tenant from an entry already in
  // the log and has to follow the appends; at 13:00 it is the newest and comes first.
  auto legacy = pool().exec(ctx(),
                            "INSERT INTO audit_log (tenant_id, action, created_at) SELECT tenant_id, "
                            "'legacy', '2026-03-01 13:00:00+00' FROM audit_log LIMIT 1");
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();

  Browser b = as(owner_);
  Answer a = b.get("/admin/audit/export.json");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"audit-log.json\"");
  EXPECT_EQ(a.body.find('<'), std::string::npos);
  EXPECT_NE(a.body.find(R"("org": "\u003cb\u003eAcme\u003c/b\u003e \u0026 Co")"), std::string::npos) << a.body;

  const std::string path = file("audit-log.json", a.body);
  auto tool = auth::testing::run_output({"python3", "-m", "json.tool", path});
  // Before the ASSERT, which would return from the test and leave the file behind.
  cleanUp();
  ASSERT_TRUE(tool.ok()) << tool.error().message();

  // ordered_json keeps the members as they stand in the text; plain nlohmann::json sorts them by
  // key and would hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(a.body);
  ASSERT_EQ(doc.size(), 3u);
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (const auto& [name, v] : o.items()) k.push_back(name);
    return k;
  };
  // Not yet chained: no hashes; no actor: no actor keys.
  EXPECT_EQ(keys(doc[0]), (std::vector<std::string>{"id", "created_at", "action", "details"}));
  // The 12:00 entry was appended without an address, and that leaves its key out too. It has a
  // prev_hash because users.create was chained before it.
  EXPECT_EQ(keys(doc[1]),
            (std::vector<std::string>{"id", "created_at", "action", "details", "prev_hash", "entry_hash"}));
  // The first of the chain has no predecessor: no prev_hash.
  EXPECT_EQ(keys(doc[2]), (std::vector<std::string>{"id", "created_at", "action", "actor", "actor_email", "ip_address",
                                                    "details", "entry_hash"}));
  EXPECT_EQ(doc[2]["details"]["org"], "<b>Acme</b> & Co");
  EXPECT_TRUE(doc[2]["id"].is_number());

  Answer none = b.get("/admin/audit/export.json?from=2026-03-02&to=2026-03-01");
  EXPECT_EQ(none.body, "[]\n");
}

TEST_F(AuditDownloads, PDFReportsTheWholeLog) {
  Browser b = as(owner_);
  Answer empty = b.get("/admin/audit/export.pdf");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(empty.headers.get("Content-Disposition"), "attachment; filename=\"audit-log.pdf\"");
  const std::string none = pdfFile(empty.body).text();
  for (const char* want : {"Audit-Protokoll", "Audit-Einträge", "Keine Audit-Einträge in dieser Organisation."}) {
    EXPECT_NE(none.find(want), std::string::npos) << want << "\n" << none;
  }

  // auditEntryRow takes only time, action, actor, e-mail and address, so the details must not show
  // up in the PDF.
  append(owner_.id, "users.create", at(kDay, 10h + 30s), R"({"secret": "not-in-the-report"})", "10.0.0.7");
  append(std::nullopt, "retention.prune", at(kDay, 12h));
  // The period is for CSV and JSON; the report always holds every entry.
  Answer a = b.get("/admin/audit/export.pdf?from=2027-01-01&to=2027-01-01");
  ASSERT_EQ(a.status, 200) << a.body;
  const pdfFile f(a.body);
  const auto check = f.check();
  EXPECT_TRUE(check.ok) << check.out;
  const std::string text = f.text();
  // Newest first; the actor's UUID is cut to its column.
  const size_t prune = text.find("2026-03-01 12:00");
  const size_t create = text.find("2026-03-01 10:00");
  ASSERT_NE(prune, std::string::npos) << text;
  ASSERT_NE(create, std::string::npos) << text;
  EXPECT_LT(prune, create);
  for (const std::string& want :
       {std::string("users.create"), std::string("retention.prune"), std::string("owner@example.com"),
        std::string("10.0.0.7"), owner_.id.str().substr(0, 17) + "..."}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("not-in-the-report"), std::string::npos);
  EXPECT_EQ(text.find("Nur die neuesten"), std::string::npos);
  auto count = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log");
  EXPECT_EQ(*count, 2);
}

TEST_F(AuditDownloads, PDFHoldsTheNewestTenThousand) {
  // The 9,999 bulk entries run from 00:00:01 to 02:46:39, and the one from February makes 10,000,
  // exactly the cap. It stands last in the statement, so it is the first to be cut only if the
  // report orders by time and not by insertion.
  auto fill = pool().exec_params(ctx(),
                                 "INSERT INTO audit_log (tenant_id, action, created_at) "
                                 "SELECT $1::uuid, 'bulk', timestamptz '2026-03-01 00:00:00+00' + g * interval '1 s' "
                                 "FROM generate_series(1, 9999) g "
                                 "UNION ALL SELECT $1::uuid, 'oldest.entry', timestamptz '2026-02-01 00:00:00+00'",
                                 owner_.tenant.str());
  ASSERT_TRUE(fill.ok()) << fill.error().message();
  Browser b = as(owner_);
  // Must match kNewestOnly in export.cpp. The text names the number itself, so a change of the cap
  // has to change both.
  const std::string notice = "Nur die neuesten 10.000 Einträge; vollständige Daten im CSV- oder JSON-Export.";
  struct Case {
    const char* newest;  // an entry added before the download, or none
    bool cut;
  };
  // The order matters, as both rounds share one log. With 10,000 entries the report is whole;
  // newest.entry makes 10,001, the handler's one extra row brings the notice, and oldest.entry
  // falls out.
  for (const Case& c : {Case{nullptr, false}, Case{"newest.entry", true}}) {
    if (c.newest) append(std::nullopt, c.newest, at(kDay, 24h));
    Answer a = b.get("/admin/audit/export.pdf");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string text = pdfFile(a.body).text();
    EXPECT_EQ(text.find(notice) != std::string::npos, c.cut) << c.cut;
    EXPECT_EQ(text.find("oldest.entry") == std::string::npos, c.cut) << c.cut;
    if (c.newest) {
      EXPECT_NE(text.find(c.newest), std::string::npos);
    }
  }
}

TEST_F(AuditDownloads, GuardsAndLoadFailure) {
  auto viewer = seed("viewer@example.com", "viewer");
  EXPECT_EQ(as(viewer).get("/admin/audit/export.csv").status, 403);
  EXPECT_EQ(as(viewer).get("/admin/audit/export.json").status, 403);
  EXPECT_EQ(as(viewer).get("/admin/audit/export.pdf").status, 403);
  auto auditor = seed("auditor@example.com", "auditor");
  EXPECT_EQ(as(auditor).get("/admin/audit/export.csv").status, 200);
  EXPECT_EQ(Browser(routesOf({audit_->routes()})).get("/admin/audit/export.csv").status, 303);

  // Renaming the table makes the audit query fail while session and role still load, so the 500 is
  // the handlers' own.
  auto moved = pool().exec(ctx(), "ALTER TABLE audit_log RENAME TO audit_log_moved");
  ASSERT_TRUE(moved.ok());
  for (const char* path : {"/admin/audit/export.csv", "/admin/audit/export.json", "/admin/audit/export.pdf"}) {
    Answer a = as(owner_).get(path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.body, "Audit-Protokoll konnte nicht geladen werden.\n") << path;
    // A download's headers are set with its first row, or for the PDF once it is assembled. On an
    // error they would make the browser save the message as if it were the log.
    EXPECT_FALSE(a.headers.has("Content-Disposition")) << path;
  }
  // The checks in the loop are EXPECTs and do not return, so the table gets its name back even
  // after a failed one.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE audit_log_moved RENAME TO audit_log").ok());
}

}  // namespace
}  // namespace pellomar::api
