// The compliance cells, CSV, PDF and the JSON reports as pure functions, then
// the routes over a migrated database: the page and its form, the
// downloads and the token API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/compliance/compliance_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/api/report/logo.hpp"
#include "internal/api/report/report_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Browser;

// Dereferences the parse result without a check, so it takes only literals known to be well-formed
// RFC 3339.
TimePoint utc(const char* text) { return *platform::text::parse_rfc3339(text); }
// Like utc(), it dereferences the result unchecked and so is for well-formed UUID literals only.
UUID id(const char* text) { return *UUID::parse(text); }

TEST(ComplianceCells, Formats) {
  // The bound is exclusive: 0.05 falls below it and gets the "<" form, while exactly 0.1 is
  // already printed as a number.
  EXPECT_EQ(formatHours(0.05), "< 0.1 h");
  EXPECT_EQ(formatHours(0.1), "0.1 h");
  EXPECT_EQ(formatMinutes(0.05), "< 0.1 min");
  EXPECT_EQ(formatMinutes(0.1), "0.1 min");
  EXPECT_EQ(formatMinutes(12.345), "12.3 min");
  // The bars are measured against the largest value: 2 of 8 is 25. 0.1 of 10 would be 1 and is
  // lifted to the floor of 5, so that a small value still shows a bar. With a largest value of 0
  // there is nothing to divide by and both get the floor; no input gives no points.
  const struct {
    std::vector<double> in;
    std::vector<int64_t> pct;
  } trends[] = {{{2, 4, 8}, {25, 50, 100}}, {{0.1, 10}, {5, 100}}, {{0, 0}, {5, 5}}, {{}, {}}};
  for (const auto& c : trends) {
    std::vector<int64_t> got;
    for (const complianceTrendPoint& p : buildTrendPoints(c.in)) got.push_back(p.BarPct);
    EXPECT_EQ(got, c.pct);
  }
  EXPECT_EQ(complianceEngineLabel("mariadb"), "MariaDB");
  // An absent engine becomes a dash, whereas an engine without a label of its own passes through
  // unchanged, so a new kind still shows up legibly.
  EXPECT_EQ(complianceEngineLabel(""), "—");
  EXPECT_EQ(complianceEngineLabel("oracle"), "oracle");
  // One row is filled in step by step from its defaults. The audit chain has three states, so an
  // unset value must not read as broken; only an explicit false does.
  ComplianceRow r;
  EXPECT_EQ(complianceAuditChainCell(r), "unknown");
  r.AuditChainOK = false;
  EXPECT_EQ(complianceAuditChainCell(r), "broken");
  // Without HasDrill the cell stays empty although DrillSuccess is false by default. Only once a
  // drill exists does the same false mean a failed one.
  EXPECT_EQ(complianceDrillResultCell(r), "");
  r.HasDrill = true;
  EXPECT_EQ(complianceDrillResultCell(r), "fehlgeschlagen");
  EXPECT_EQ(artifactLockUntilCell(r), "");
  r.ArtifactLockUntil = utc("2025-03-01T04:05:06Z");
  EXPECT_EQ(artifactLockUntilCell(r), "2025-03-01T04:05:06Z");
  // The last entry stands for the fallback: a status that is none of the three colours gets the
  // neutral tone and a dash.
  const struct {
    const char *status, *tone, *label;
  } pills[] = {{"red", "danger", "Verletzt"},
               {"green", "success", "Erfüllt"},
               {"yellow", "warning", "Ungeprüft"},
               {"", "neutral", "—"}};
  for (const auto& p : pills) {
    EXPECT_EQ(slaStatusToTone(p.status), p.tone);
    EXPECT_EQ(slaStatusLabel("de", p.status), p.label);
  }
}

// The 20 column names in their fixed order, with the closing line feed. It doubles as the whole
// expected file when there are no rows, and the row expectations below are appended to it, so a
// new or moved column has to be changed here and in both of them.
constexpr const char* kCSVHeader =
    "datenbank,engine,soll_rpo_h,soll_rto_min,ist_rpo_h,ist_rto_min,ist_rpo_min_drill,durchsatz_bytes_s,"
    "prognose_rto_min,rto_status,rpo_status,letztes_backup,letzter_drill,artifact_sha256,artifact_locked,"
    "artifact_lock_mode,artifact_lock_until,audit_chain_ok,drill_ergebnis,status\n";

TEST(ComplianceCells, CSV) {
  EXPECT_EQ(complianceCSV({}), kCSVHeader);
  // Two separate rules meet here. A comma, quote, CR, LF or leading space puts the cell in quotes,
  // with inner quotes doubled. A leading =, - or @ gets an apostrophe in front, which by itself
  // does not cause quoting.
  const struct {
    const char *name, *cell;
  } names[] = {{"plain", "plain"},        {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"cr\rx", "\"cr\rx\""},    {"lf\nx", "\"lf\nx\""}, {" lead", "\" lead\""},
               {"=SUM(A1)", "'=SUM(A1)"}, {"-x", "'-x"},          {"@x", "'@x"}};
  for (const auto& c : names) {
    // The row has a name and statuses but no measurements. The targets fall back to 24 hours and
    // 60 minutes, missing measurements are empty cells rather than zeros, and the overall yellow
    // is written as "ungeprueft" while the two single statuses keep their colour word.
    ComplianceRow r;
    r.DatabaseName = c.name;
    r.RTOStatus = r.RPOStatus = r.SLAStatus = "yellow";
    EXPECT_EQ(complianceCSV({r}),
              std::string(kCSVHeader) + c.cell + ",—,24,60,,,,,,yellow,yellow,,,,,,,unknown,,ungeprueft\n");
  }
  // Every optional column is filled once. RTOMinutes is left at its default, hence the 60 in the
  // expected line. Designated initialisers must follow the declaration order of ComplianceRow, so
  // reordering its fields stops this from compiling.
  ComplianceRow full{.DatabaseName = "app",
                     .Engine = "postgresql",
                     .RPOHours = 1,
                     .HasBackup = true,
                     .LastBackupAt = utc("2025-03-01T04:05:06Z"),
                     .ActualRPOHrs = 0.26,
                     .HasDrill = true,
                     .LastDrillAt = utc("2025-03-01T05:00:00Z"),
                     .DrillSuccess = true,
                     .ActualRTOMin = 1.25,
                     .DrillRPOMs = 90000,
                     .ThroughputBps = 52428800,
                     .RTOStatus = "green",
                     .RPOStatus = "green",
                     .SLAStatus = "green",
                     .PrognosisRTOMin = 0.5,
                     .ArtifactSHA256 = "ab12",
                     .ArtifactLocked = "locked",
                     .ArtifactLockMode = "GOVERNANCE",
                     .ArtifactLockUntil = utc("2025-04-01T00:00:00Z"),
                     .AuditChainOK = true};
  // The number formats differ by column: 0.26 hours becomes 0.3, the exact tie 1.25 becomes 1.2
  // because printf-style rounding goes to the even digit, and 90000 ms become 1.50 minutes with
  // two decimals. The engine is written raw, not as its display label.
  EXPECT_EQ(complianceCSV({full}), std::string(kCSVHeader) +
                                       "app,postgresql,1,60,0.3,1.2,1.50,52428800,0.5,green,green,2025-03-01T04:05:06Z,"
                                       "2025-03-01T05:00:00Z,ab12,locked,GOVERNANCE,2025-04-01T00:00:00Z,ok,ok,ok\n");
}

TEST(ComplianceReports, RoundingAndNextDrill) {
  // Ties go away from zero: 2.25 becomes 22.5, then 23, then 2.3, and -0.05 becomes -0.1. This
  // differs from the CSV cells, where a tie such as 1.25 ends as 1.2; here it would give 1.3.
  const struct { double in, want; } rounding[] = {{0.04, 0}, {0.05, 0.1}, {2.25, 2.3}, {-0.05, -0.1}, {24, 24}};
  for (const auto& c : rounding) EXPECT_DOUBLE_EQ(roundToOneDecimal(c.in), c.want) << c.in;

  // The interval is counted in calendar days, so the zone is pinned to keep the expected times
  // independent of the machine's own zone and its clock changes.
  test::InZone zone("UTC0");
  const TimePoint gen = utc("2025-07-01T00:00:00Z");
  EXPECT_EQ(AutoDrillNextAt(gen, 14, utc("2025-06-01T10:00:00Z")), utc("2025-06-15T10:00:00Z"));
  // An interval of 0 counts as 7 days, so June 1 leads to June 8. In the next case the missing run
  // wins over the interval: the drill is due at the time of the report.
  EXPECT_EQ(AutoDrillNextAt(gen, 0, utc("2025-06-01T10:00:00Z")), utc("2025-06-08T10:00:00Z"));
  EXPECT_EQ(AutoDrillNextAt(gen, 14, std::nullopt), gen);
}

TEST(ComplianceReports, RecoverabilityKeys) {
  test::InZone zone("UTC0");
  const TimePoint gen = utc("2025-07-01T00:00:00Z");
  // Three rows for three ways to a verdict: a failed restore test beside a good drill, neither of
  // them, and a good restore test alone. One success of either kind is enough, so the first and
  // third count as verified and the summary reads 2 of 3.
  std::vector<authifadapter::RecoverabilityRow> rows(3);
  rows[0].DatabaseID = id("11111111-1111-4111-8111-111111111111");
  rows[0].DatabaseName = "app";
  rows[0].HasRestoreTest = true;
  rows[0].RestoreTestAt = utc("2025-06-30T01:00:00Z");
  rows[0].RestoreError = "boom";
  rows[0].HasDrill = true;  // from a PITR restore: no drill id
  rows[0].DrillAt = utc("2025-06-30T02:00:00Z");
  rows[0].DrillOK = true;
  rows[0].HasBackup = true;
  rows[0].BackupID = id("22222222-2222-4222-8222-222222222222");
  rows[0].BackupAt = utc("2025-06-30T03:00:00Z");
  rows[0].BackupSize = 42;
  rows[0].AutoDrillEnabled = true;
  rows[0].AutoDrillInterval = 14;
  rows[0].LastAutoDrillAt = utc("2025-06-01T10:00:00Z");
  rows[1].DatabaseID = id("33333333-3333-4333-8333-333333333333");
  rows[1].DatabaseName = "sales";
  // Automatic drills are on, but the interval and the last run are left unset. The report then
  // shows an interval of 7, leaves out last_run_at and puts next_due_at at the generation time.
  rows[1].AutoDrillEnabled = true;
  rows[2].DatabaseID = id("44444444-4444-4444-8444-444444444444");
  rows[2].DatabaseName = "shop";
  rows[2].HasRestoreTest = true;
  rows[2].RestoreTestAt = utc("2025-06-30T01:00:00Z");
  rows[2].RestoreSuccess = true;
  const UUID tenant = id("55555555-5555-4555-8555-555555555555");
  // Comparing the whole text pins the key order as well as the values. Parts without data, such as
  // the backup of the second row or the automatic drill of the third, are missing altogether
  // instead of appearing as null.
  EXPECT_EQ(
      encodeRecoverabilityReport(buildRecoverabilityReport(gen, rows, tenant)),
      R"j({"report_type":"recoverability","generated_at":"2025-07-01T00:00:00Z",)j"
      R"j("tenant_id":"55555555-5555-4555-8555-555555555555","summary":{"total":3,"verified":2,"unverified":1},)j"
      R"j("databases":[{"database_id":"11111111-1111-4111-8111-111111111111","database_name":"app",)j"
      R"j("restore_test":{"tested_at":"2025-06-30T01:00:00Z","success":false,"error":"boom"},)j"
      R"j("drill":{"drill_id":"00000000-0000-0000-0000-000000000000","started_at":"2025-06-30T02:00:00Z","success":true},)j"
      R"j("backup":{"backup_id":"22222222-2222-4222-8222-222222222222","completed_at":"2025-06-30T03:00:00Z","size_bytes":42},)j"
      R"j("auto_drill":{"enabled":true,"interval_days":14,"last_run_at":"2025-06-01T10:00:00Z","next_due_at":"2025-06-15T10:00:00Z"},)j"
      R"j("is_verified":true},)j"
      R"j({"database_id":"33333333-3333-4333-8333-333333333333","database_name":"sales",)j"
      R"j("auto_drill":{"enabled":true,"interval_days":7,"next_due_at":"2025-07-01T00:00:00Z"},"is_verified":false},)j"
      R"j({"database_id":"44444444-4444-4444-8444-444444444444","database_name":"shop",)j"
      R"j("restore_test":{"tested_at":"2025-06-30T01:00:00Z","success":true},"is_verified":true}]})j");
  // A tenant without databases still gets the list key, as an empty array, so a reader of the
  // report need not handle its absence.
  EXPECT_EQ(encodeRecoverabilityReport(buildRecoverabilityReport(gen, {}, tenant)),
            R"j({"report_type":"recoverability","generated_at":"2025-07-01T00:00:00Z",)j"
            R"j("tenant_id":"55555555-5555-4555-8555-555555555555","summary":{"total":0,"verified":0,"unverified":0},)j"
            R"j("databases":[]})j");
}

TEST(ComplianceReports, ComplianceKeysAndChecksum) {
  const UUID tenant = id("55555555-5555-4555-8555-555555555555");
  const TimePoint gen = utc("2025-07-01T00:00:00Z");
  auto empty = assembleComplianceReport({}, tenant, gen);
  ASSERT_TRUE(empty.ok());
  // The checksum exists for an empty list too: it is taken over the two bytes "[]", not over an
  // empty string.
  EXPECT_EQ(encodeComplianceReport(*empty),
            R"j({"report_type":"compliance","generated_at":"2025-07-01T00:00:00Z",)j"
            R"j("tenant_id":"55555555-5555-4555-8555-555555555555",)j"
            R"j("summary":{"total":0,"ok":0,"warn":0,"violated":0,"no_data":0},"databases":[],)j"
            R"j("checksum":{"algorithm":"sha-256","value":")j" +
                platform::crypto::sha256_hex("[]") + "\"}}");

  // Chosen for the edge cases of a drilled row. A drill time of 0 must still appear as
  // drill_rto_ms, because the drill took place. The forecast of 0.04 rounds to 0 and its key
  // disappears. ActualRPOHrs 1.26 is rounded to 1.3, yet the trend value 0.25 stays as it is. The
  // "<" in the name comes out as an escape sequence.
  ComplianceRow drilled{.DatabaseID = id("11111111-1111-4111-8111-111111111111"),
                        .DatabaseName = "a<b",
                        .Engine = "mariadb",
                        .HasBackup = true,
                        .LastBackupAt = utc("2025-06-30T03:00:00Z"),
                        .ActualRPOHrs = 1.26,
                        .HasDrill = true,
                        .LastDrillAt = utc("2025-06-30T02:00:00Z"),
                        .DrillSuccess = true,
                        .ActualRTOMin = 0,
                        .ThroughputBps = 7,
                        .PrognosisRTOMin = 0.04,
                        .TrendRTO = {0.25, 1.5},
                        .ArtifactSHA256 = "ab",
                        .ArtifactLocked = "n/a",
                        .AuditChainOK = true};
  // Fills in the statuses from the measurements and targets. It has to run before
  // complianceReportEntry, which takes the statuses over from the row.
  authifadapter::classifySLA(drilled);
  // Neither backup nor drill: both dimensions turn yellow, the status becomes "ungeprueft", and
  // the summary further down counts the row under no_data rather than warn.
  ComplianceRow bare{.DatabaseID = id("33333333-3333-4333-8333-333333333333"), .DatabaseName = "sales"};
  authifadapter::classifySLA(bare);
  bare.PrognosisRTOMin = 0.05;  // rounds to 0.1, so the key is there
  const std::vector<drillReportComplianceDB> dbs = {complianceReportEntry(drilled, "mariadb"),
                                                    complianceReportEntry(bare, "")};
  // The expected list has no white space between its parts. Any change to its formatting, key
  // order or escaping changes the checksum as well, even when the data stay the same.
  const std::string list =
      R"j([{"database_id":"11111111-1111-4111-8111-111111111111","database_name":"a\u003cb","engine":"mariadb",)j"
      R"j("rpo_hours_target":24,"rto_minutes_target":60,"actual_rpo_hours":1.3,"actual_rto_minutes":0,)j"
      R"j("last_backup_at":"2025-06-30T03:00:00Z","last_drill_at":"2025-06-30T02:00:00Z","drill_success":true,)j"
      R"j("drill_rto_ms":0,"throughput_bytes_per_sec":7,"rto_trend_minutes":[0.25,1.5],"status":"ok",)j"
      R"j("status_detail":"RPO 1.3h (Soll: 24h); RTO 0.0min (Soll: 60min)","sla_status":"green","rto_status":"green",)j"
      R"j("rpo_status":"green","artifact_sha256":"ab","artifact_locked":"n/a","audit_chain_ok":"ok"},)j"
      R"j({"database_id":"33333333-3333-4333-8333-333333333333","database_name":"sales","engine":"",)j"
      R"j("rpo_hours_target":24,"rto_minutes_target":60,"actual_rpo_hours":0,"actual_rto_minutes":0,)j"
      R"j("prognose_rto_minutes":0.1,"status":"ungeprueft","status_detail":"RPO: keine Daten; RTO: kein Drill",)j"
      R"j("sla_status":"yellow","rto_status":"yellow","rpo_status":"yellow","audit_chain_ok":"unknown"}])j";
  auto report = assembleComplianceReport(dbs, tenant, gen);
  ASSERT_TRUE(report.ok());
  // The stored list and the hashed text must be the same bytes, so the hash is checked against the
  // literal above and not against a second serialisation.
  EXPECT_EQ(report->Databases, list);
  EXPECT_EQ(report->Checksum.Value, platform::crypto::sha256_hex(list));
  const std::string doc = encodeComplianceReport(*report);
  // Searching for the list together with its neighbours shows that it is embedded verbatim,
  // neither escaped again nor reformatted. The counts come from one "ok" and one unchecked row.
  EXPECT_NE(doc.find(R"j("summary":{"total":2,"ok":1,"warn":0,"violated":0,"no_data":1},"databases":)j" + list +
                     R"j(,"checksum":{"algorithm":"sha-256","value":")j" + report->Checksum.Value + "\"}}"),
            std::string::npos)
      << doc;
}

// Runs the real route table against a seeded tenant with two users, an admin who may change
// targets and an auditor who may only read. The helpers write databases, backups and tokens
// directly, past the pages under test.
class CompliancePage : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion in the base SetUp ends only that function, not this one. Without the
    // check, seeding would go on with a core that may not exist.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    // The auditor joins the admin's tenant, so both see the same databases and differ only in
    // their role.
    auto a = authifadapter::testing::seedUser(pool(), ctx(), "auditor@example.com", testing::testPasswordHash(),
                                              "auditor", admin.tenant);
    ASSERT_TRUE(a.ok()) << a.error().message();
    auditor = *a;
    // Holds a reference to the core, so it can be built only after the base class has set the core
    // up.
    compliance_ = std::make_unique<ComplianceRoutes>(core());
    routes_ = routesOf({compliance_->routes()});
  }
  // Takes things down in the reverse order of SetUp: the handler that calls into the routes, then
  // the routes that refer to the core, and the core with the base class last.
  void TearDown() override {
    routes_ = nullptr;
    compliance_.reset();
    CoreTest::TearDown();
  }
  // The tenant is a parameter so that a test can also create a database the signed-in user must
  // not reach.
  UUID db(const std::string& name, const UUID& tenant) {
    return value<UUID>("INSERT INTO databases (tenant_id, name, engine) VALUES ($1, $2, 'postgresql') RETURNING id",
                       tenant, name);
  }
  // `ago` is a PostgreSQL interval such as "2 hours". All three timestamps get the same moment, so
  // the age of the backup is exactly that interval. The row is booked under the admin's tenant, so
  // the database must belong to it.
  void backup(const UUID& database, const std::string& ago) {
    exec(
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
        "VALUES ($1, $2, 'success', now() - $3::interval, now() - $3::interval, now() - $3::interval, 1048576)",
        admin.tenant, database, ago);
  }
  // The store receives only the SHA-256 of the token, while the caller gets the plain text to
  // send. The text depends on the role alone, so a second call with the same role would yield the
  // same token.
  std::string token(const std::string& role) {
    const std::string t = "pmt_compliance_" + role;
    auto made = core().svc().apiTokens().CreateAPIToken(
        ctx(), admin.tenant, "c " + role, platform::crypto::sha256_hex(t), "pmt_comp", role, admin.id, std::nullopt);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return t;
  }
  // Uses a fresh browser without a session, so the bearer token is the only thing that can grant
  // access.
  Answer api(const std::string& path, const std::string& tok) {
    Browser script(routes_);
    return script.get(path, {{"Authorization", "Bearer " + tok}});
  }
  // Counts within the admin's tenant only; entries of other seeded tenants do not disturb the
  // numbers.
  int64_t audits(const std::string& action) {
    return value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = $2", admin.tenant, action);
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }
  // Takes the numbers as text so that the tests can send what a browser form could: blanks,
  // fractions, signs and nothing at all.
  static http::Values targets(const std::string& database, const std::string& rpo, const std::string& rto) {
    http::Values v;
    v.add("database_id", database);
    v.add("rpo_hours", rpo);
    v.add("rto_minutes", rto);
    return v;
  }

  authifadapter::testing::SeededUser admin, auditor;
  // Must outlive routes_, whose handlers call into it.
  std::unique_ptr<ComplianceRoutes> compliance_;
  http::Handler routes_;
};

TEST_F(CompliancePage, ShowsRowsAndTheEditFormOnlyForAListedDatabase) {
  const UUID app = db("app", admin.tenant);
  db("sales", admin.tenant);
  // Belongs to another tenant, so its id is well-formed and exists, yet must not open a form here.
  const UUID foreign = db("foreign", seed("other@example.com", "admin").tenant);
  // Three minutes are 0.05 hours, which is below the 0.1 bound and brings up the "<" form that the
  // page has to escape.
  backup(app, "3 minutes");

  Browser b = signedIn(routes_, admin);
  const Answer page = b.get("/admin/compliance");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "<th>Aktionen</th>"));
  EXPECT_TRUE(has(page.body, "/admin/compliance?edit=" + app.str()));
  EXPECT_TRUE(has(page.body, "&lt; 0,1 h")) << page.body;  // the German decimal mark
  EXPECT_TRUE(has(page.body, "RTO: Ungeprüft"));
  // A backup alone does not settle the verdict: app has no drill and therefore counts as unchecked
  // together with sales. The other tenant's database is not in the count.
  EXPECT_TRUE(has(page.body, "2 Ungeprüft"));
  EXPECT_FALSE(has(page.body, "compliance-edit"));
  // An unreadable id and another tenant's id are treated alike: the page appears without a form
  // and gives no hint that the second one exists.
  for (const std::string& edit : {std::string("nonsense"), foreign.str()}) {
    EXPECT_FALSE(has(b.get("/admin/compliance?edit=" + edit).body, "compliance-edit")) << edit;
  }
  const Answer form = b.get("/admin/compliance?edit=" + app.str());
  EXPECT_TRUE(has(form.body, "Sollwerte bearbeiten — app"));
  // Nothing has been saved for this database yet, so the form starts with the default target of 24
  // hours.
  EXPECT_TRUE(has(form.body, R"j(name="rpo_hours" min="1" step="1" required value="24")j"));

  // A reader sees the form of a listed database but no editing column, and
  // the guard refuses its save.
  Browser reader = signedIn(routes_, auditor);
  const Answer read = reader.get("/admin/compliance?edit=" + app.str());
  ASSERT_EQ(read.status, 200);
  EXPECT_FALSE(has(read.body, "Aktionen"));
  EXPECT_FALSE(has(read.body, "Bearbeiten"));
  EXPECT_TRUE(has(read.body, "compliance-edit"));
  // Both numbers are valid, so the refusal cannot stem from the value checks.
  EXPECT_EQ(reader.submit("/admin/compliance/targets/save", targets(app.str(), "2", "2")).status, 403);

  const Answer en = b.get("/admin/compliance?lang=en");
  EXPECT_EQ(en.status, 200);
  EXPECT_TRUE(has(en.body, "RPO/RTO per database"));
  EXPECT_TRUE(has(en.body, "RTO: Unchecked"));
}

TEST_F(CompliancePage, SavingTargetsValidatesAndAudits) {
  const UUID app = db("app", admin.tenant);
  const UUID foreign = db("foreign", seed("other@example.com", "admin").tenant);
  Browser b = signedIn(routes_, admin);
  ASSERT_EQ(b.get("/admin/compliance").status, 200);
  // In each case one field is wrong and the other is a valid 5, so the message shows which field
  // was refused. Zero, negative, fractional and empty input are tried for both.
  const struct {
    const char *rpo, *rto, *message;
  } refused[] = {{"0", "5", "Ungültiger Wert für RPO (Stunden)."},   {"-5", "5", "Ungültiger Wert für RPO (Stunden)."},
                 {"1.5", "5", "Ungültiger Wert für RPO (Stunden)."}, {"", "5", "Ungültiger Wert für RPO (Stunden)."},
                 {"5", "0", "Ungültiger Wert für RTO (Minuten)."},   {"5", "-5", "Ungültiger Wert für RTO (Minuten)."},
                 {"5", "1.5", "Ungültiger Wert für RTO (Minuten)."}, {"5", "", "Ungültiger Wert für RTO (Minuten)."}};
  for (const auto& c : refused) {
    const Answer a = b.submit("/admin/compliance/targets/save", targets(app.str(), c.rpo, c.rto));
    EXPECT_EQ(a.status, 400) << c.rpo << "/" << c.rto;
    EXPECT_EQ(a.text(), c.message);
  }
  EXPECT_EQ(b.submit("/admin/compliance/targets/save", targets("x", "1", "1")).text(), "Ungültige Datenbank-ID.");
  // Another tenant's database gets the same answer as one that does not exist, so the reply does
  // not reveal it.
  const Answer other = b.submit("/admin/compliance/targets/save", targets(foreign.str(), "1", "1"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.text(), "Datenbank nicht gefunden.");
  // After ten refusals neither a target nor an audit entry may exist: the checks come before the
  // first write.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM compliance_targets WHERE tenant_id = $1", admin.tenant), 0);
  EXPECT_EQ(audits("compliance.target_update"), 0);

  // Blanks around a number are accepted and trimmed, so 12 is what reaches both the table and the
  // audit entry.
  const Answer ok = b.submit("/admin/compliance/targets/save", targets(app.str(), " 12 ", "30"));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.location(), "/admin/compliance?success=saved");
  EXPECT_EQ(
      value<std::string>("SELECT rpo_hours || '/' || rto_minutes FROM compliance_targets WHERE database_id = $1", app),
      "12/30");
  EXPECT_EQ(value<std::string>("SELECT (details->>'database_id') || '/' || (details->>'rpo_hours') || '/' || "
                               "(details->>'rto_minutes') FROM audit_log WHERE tenant_id = $1 AND "
                               "action = 'compliance.target_update'",
                               admin.tenant),
            app.str() + "/12/30");
  EXPECT_TRUE(has(b.get("/admin/compliance?success=saved").body, "RPO/RTO-Sollwerte wurden gespeichert."));

  // A scope that leaves the database out refuses the save as for a
  // missing database.
  const UUID sales = db("sales", admin.tenant);
  // Narrows the admin to sales alone. From here on app is out of scope, although it was saved
  // successfully a moment ago.
  ASSERT_TRUE(core().svc().scopes().SetUserScopes(ctx(), admin.id, admin.tenant, {sales}).ok());
  const Answer scoped = b.submit("/admin/compliance/targets/save", targets(app.str(), "5", "5"));
  EXPECT_EQ(scoped.status, 404);
  EXPECT_EQ(scoped.text(), "Datenbank nicht gefunden.");
  // The earlier 12 is still there and the audit count is still the single successful save, so the
  // refused request left no trace.
  EXPECT_EQ(value<int64_t>("SELECT rpo_hours FROM compliance_targets WHERE database_id = $1", app), 12);
  EXPECT_EQ(audits("compliance.target_update"), 1);
}

TEST_F(CompliancePage, DownloadsOfAnEmptyAndAFilledTenant) {
  Browser b = signedIn(routes_, admin);
  // The tenant has no databases yet, and the download still succeeds with just the header line.
  const Answer csv = b.get("/admin/compliance/export.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.get("Content-Disposition"), "attachment; filename=\"compliance-report.csv\"");
  EXPECT_EQ(csv.body, kCSVHeader);
  const Answer emptyPDF = b.get("/admin/compliance/export.pdf");
  ASSERT_EQ(emptyPDF.status, 200);
  testing::pdfFile emptyDoc(emptyPDF.body);
  EXPECT_TRUE(emptyDoc.check().ok);
  EXPECT_TRUE(has(emptyDoc.text(), "Noch keine Datenbanken erfasst."));
  const Answer emptyJSON = b.get("/admin/compliance/export.json");
  EXPECT_TRUE(has(emptyJSON.body, platform::crypto::sha256_hex("[]")));

  backup(db("app", admin.tenant), "2 hours");
  // A name that a spreadsheet would run as a formula. The CSV must guard it with an apostrophe,
  // while the PDF shows it unchanged.
  db("=cmd", admin.tenant);
  const Answer pdf = b.get("/admin/compliance/export.pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.headers.get("Content-Disposition"), "attachment; filename=\"compliance-report.pdf\"");
  testing::pdfFile doc(pdf.body);
  const auto check = doc.check();
  EXPECT_TRUE(check.ok) << check.out;
  const std::string text = doc.text();
  for (const char* want : {"Compliance-Report", "app", "=cmd", "Ungeprüft"}) EXPECT_TRUE(has(text, want)) << want;
  // The leading line feed ties the match to the start of a row, so the apostrophe is shown to be
  // the first character of the cell.
  EXPECT_TRUE(has(b.get("/admin/compliance/export.csv").body, "\n'=cmd,postgresql,24,60,"));
  // Two downloads of each kind have run by now, one for the empty and one for the filled tenant.
  // Another download placed above would change these counts.
  EXPECT_EQ(audits("compliance.export_csv"), 2);
  EXPECT_EQ(audits("compliance.export_pdf"), 2);

  // The checksum is that of the exact bytes of the list.
  const Answer json = b.get("/admin/compliance/export.json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.headers.get("Content-Disposition"), "attachment; filename=\"compliance-report.json\"");
  EXPECT_EQ(json.headers.get("Cache-Control"), "no-store");
  // The 12 is the length of the key with its quotes and colon, so the cut begins at the opening
  // bracket. It ends before the comma that precedes the checksum, which is how someone would check
  // a saved file by hand.
  const size_t from = json.body.find("\"databases\":") + 12, to = json.body.find(",\"checksum\":");
  ASSERT_LT(from, to);
  EXPECT_TRUE(has(json.body, "\"value\":\"" + platform::crypto::sha256_hex(json.body.substr(from, to - from)) + "\""));
  EXPECT_EQ(json.body.back(), '\n');
  // Two JSON downloads have happened in this test, and neither leaves an audit entry.
  EXPECT_EQ(audits("compliance.export_json"), 0);
}

TEST_F(CompliancePage, PDFEmbedsAnOlderLogoInAFormMadeOnceAndWaitsForASlot) {
  // A logo saved before reports kept their own form.
  const std::string png = testing::solidPNG(4096, 2048, 200, 30, 30, 255);
  exec("UPDATE branding SET logo = $1, report_logo = NULL WHERE id = 1", platform::pg::BytesView{png});
  Browser b = signedIn(routes_, admin);
  const Answer first = b.get("/admin/compliance/export.pdf");
  ASSERT_EQ(first.status, 200) << first.body;
  // The 4096 by 2048 upload is scaled down to 192 by 96, keeping its two-to-one shape.
  EXPECT_TRUE(has(first.body, "/Subtype /Image /Width 192 /Height 96 "));
  // Makes the report form a second time in the test. The comparison with the stored bytes relies
  // on the same upload yielding the same JPEG.
  const auto made = reportLogo(png);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(value<bool>("SELECT report_logo = $1 FROM branding WHERE id = 1", platform::pg::BytesView{made->JPEG}));
  // Later reports embed the stored form and decode the upload no more.
  exec("UPDATE branding SET logo = '\\x89504e470d0a1a0a'::bytea WHERE id = 1");
  const Answer later = b.get("/admin/compliance/export.pdf");
  ASSERT_EQ(later.status, 200);
  // The JPEG must stand directly before the end of its stream, so the stored bytes went into the
  // PDF unchanged.
  EXPECT_TRUE(has(later.body, made->JPEG + "endstream"));

  // With every slot taken a report waits, then is told to come back; it
  // builds nothing and records nothing.
  std::vector<renderGate::Slot> taken;
  for (size_t i = 0; i < kReportRenderSlots; ++i) {
    auto slot = core().reportRenders().acquire(ctx(), base::seconds(30));
    ASSERT_TRUE(slot.has_value());
    // A slot is held for as long as its object lives. Moving it into the vector keeps it taken
    // beyond this pass of the loop.
    taken.push_back(std::move(*slot));
  }
  // The successful downloads above have already been recorded, so the busy request is compared
  // with this count and not with zero.
  const int64_t before = audits("compliance.export_pdf");
  const Answer busy = b.get("/admin/compliance/export.pdf");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.get("Retry-After"), "5");
  EXPECT_TRUE(has(busy.body, "zu viele Berichte")) << busy.body;
  EXPECT_EQ(audits("compliance.export_pdf"), before);
  // Destroying the slots hands them back, and the next report goes through.
  taken.clear();
  EXPECT_EQ(b.get("/admin/compliance/export.pdf").status, 200);
}

TEST_F(CompliancePage, TokenRoutesAndAFailingEvaluation) {
  const UUID app = db("app", admin.tenant);
  // The run carries the database's name and no id, so 'app' must match the name given above. Its
  // 60000 ms are one minute, well within the default target of 60, which is why the report shows a
  // green RTO.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at, rto_ms) "
      "VALUES (uuid_generate_v4(), $1, 'app', 'success', true, now() - interval '1 hour', 60000)",
      admin.tenant);
  // No automatic run has happened yet, so the expected text goes from the interval straight to
  // next_due_at without a last_run_at.
  exec("UPDATE databases SET auto_drill_enabled = true, auto_drill_interval_days = 14 WHERE id = $1", app);
  const std::string reader = token("operator"), viewer = token("viewer");

  const Answer rec = api("/api/v1/recoverability", reader);
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(rec.headers.get("Content-Disposition"), "");
  // The drill follows the name directly, which shows that the restore test, for which there are no
  // data, is left out.
  EXPECT_TRUE(has(rec.body, R"j("database_name":"app","drill":{)j"));
  EXPECT_TRUE(has(rec.body, R"j("auto_drill":{"enabled":true,"interval_days":14,"next_due_at":)j"));
  EXPECT_TRUE(has(rec.body, R"j("is_verified":true)j"));
  const Answer rep = api("/api/v1/compliance-report", reader);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(has(rep.body, R"j("report_type":"compliance")j"));
  EXPECT_TRUE(has(rep.body, R"j("rto_status":"green")j"));
  for (const char* path : {"/api/v1/recoverability", "/api/v1/compliance-report"}) {
    EXPECT_EQ(api(path, viewer).status, 403) << path;
  }
  Browser b = signedIn(routes_, admin);
  // The same report requested with a session arrives as a file, whereas the token answer above has
  // no Content-Disposition.
  EXPECT_EQ(b.get("/admin/recoverability/export.json").headers.get("Content-Disposition"),
            "attachment; filename=\"recoverability-report.json\"");

  // Takes away a table the evaluation reads, so its query fails. Whatever follows sees the failing
  // state, and checks of normal answers belong above this line.
  exec("ALTER TABLE drill_runs RENAME TO drill_runs_gone");
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/recoverability", "Recoverability-Daten konnten nicht geladen werden."},
           {"/api/v1/compliance-report", "Compliance-Daten konnten nicht geladen werden."}}) {
    const Answer a = api(path, reader);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.body, R"j({"error":{"code":"internal","message":")j" + message +
                          R"j(","retryable":false}})j"
                          "\n");
  }
  EXPECT_EQ(b.get("/admin/compliance/export.json").status, 500);
  EXPECT_EQ(b.get("/admin/compliance/export.csv").status, 500);
  // Unlike the downloads, the page still answers 200 and puts the message in its body, so the user
  // keeps the console around it.
  const Answer page = b.get("/admin/compliance");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Compliance-Daten konnten nicht geladen werden."));
  // The one CSV request of this test failed, and a download that delivered nothing must not be
  // recorded as an export.
  EXPECT_EQ(audits("compliance.export_csv"), 0);
}

}  // namespace
}  // namespace pellomar::api
