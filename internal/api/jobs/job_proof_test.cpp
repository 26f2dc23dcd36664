// The drill and restore proofs: their value formats, the sections built
// from stored rows, the byte format pinned once by a golden file, what the
// PDF tools read from them, and the proof route with a session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/api/jobs/drill_proof.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/api/jobs/jobs_testing.hpp"
#include "internal/api/report/report_testing.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/drill_proof_store.hpp"
#include "internal/platform/base/clock.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using authifadapter::testing::SeededUser;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::pdfFile;

// Midnight of the day plus 14h and 5min, so 14:05 UTC. The fixtures count their times back from it
// and the renderer gets it as the current time, which keeps the output the same in each run.
const TimePoint kAt =
    TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16).time_since_epoch()) + 14h + 5min;

TEST(DrillProofFormats, ValuesAndDurations) {
  // Zero and negative sizes have no value to show. The unit is picked before rounding: 1048575
  // bytes is still below 1 MiB, so it prints as 1024.00 KiB. GiB is the largest unit here, and 5
  // << 40 bytes become 5120.00 GiB instead of moving up.
  const struct {
    int64_t bytes;
    const char* want;
  } sizes[] = {{0, "—"},
               {-5, "—"},
               {1023, "1023 B"},
               {1024, "1.00 KiB"},
               {1536, "1.50 KiB"},
               {1048575, "1024.00 KiB"},
               {1048576, "1.00 MiB"},
               {int64_t{1} << 30, "1.00 GiB"},
               {int64_t{5} << 40, "5120.00 GiB"}};
  for (const auto& c : sizes) EXPECT_EQ(proofSize(c.bytes), c.want) << c.bytes;

  // Milliseconds are kept, unlike in proofDuration below: 62345 ms is one minute and 2.345 s.
  // Below one second the unit is ms, and a zero minute between hours and seconds is still written,
  // as in 1h0m5s.
  const struct {
    int64_t ms;
    const char* want;
  } rtos[] = {{1500, "1.5s"},      {0, "—"},           {-1, "—"}, {850, "850ms"}, {45000, "45s"},
              {62345, "1m2.345s"}, {3605000, "1h0m5s"}};
  for (const auto& c : rtos) EXPECT_EQ(proofRTO(c.ms), c.want) << c.ms;

  // Rounds to whole seconds with the half going up: 2500 ms gives 3s and 2499 ms gives 2s. An end
  // before the start is clamped to 0s, while a missing end shows the dash, so "took no time" and
  // "not finished" stay distinct.
  const struct {
    std::optional<Duration> span;
    const char* want;
  } spans[] = {{2500ms, "3s"}, {2499ms, "2s"}, {std::nullopt, "—"}, {-10s, "0s"},
               {0s, "0s"},     {120s, "2m0s"}, {3605s, "1h0m5s"},   {499ms, "0s"}};
  for (const auto& c : spans) {
    // The table stores spans, but proofDuration takes two moments, so the end is rebuilt from kAt;
    // a missing span becomes a missing end.
    const std::optional<TimePoint> end = c.span ? std::optional<TimePoint>(kAt + *c.span) : std::nullopt;
    EXPECT_EQ(proofDuration(kAt, end), c.want) << c.want;
  }

  // An absent id is the empty string here, not the dash. The second case shows that upper-case
  // input is printed in lower case.
  EXPECT_EQ(backupIDString(std::nullopt), "");
  EXPECT_EQ(backupIDString(*UUID::parse("0F8FAD5B-D9CB-469F-A165-70867728950E")),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
}

// One table for the job type words that the proof route and the detail
// page both read.
TEST(DrillProofFormats, CanonicalJobType) {
  // Case, outer blanks and the underscore spelling are folded into one canonical word. Unknown
  // words and the empty string come back unchanged instead of failing, so a caller has to compare
  // the result with the types it accepts.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"drill", "Drill"},
               {"Drill", "Drill"},
               {" DRILL ", "Drill"},
               {"restore_to_db", "Restore-to-DB"},
               {"RESTORE-TO-DB", "Restore-to-DB"},
               {"restore-to-db", "Restore-to-DB"},
               {"mysql_pitr", "MySQL-PITR"},
               {"backup_now", "Backup-Now"},
               {"Restore-Test", "Restore-Test"},
               {"", ""},
               {"bogus", "bogus"}};
  for (const auto& c : cases) EXPECT_EQ(canonicalJobType(c.in), c.want) << c.in;
}

// The text drawn by the document as UTF-8: WinAnsi back to characters.
std::string fromWinAnsi(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // 0x97 and 0x96 are the em and en dash in WinAnsi. They lie in the range where its codes
    // differ from Unicode, so they need cases of their own.
    if (c == 0x97) {
      out += "—";
    } else if (c == 0x96) {
      out += "–";
    } else if (c >= 0xA0) {
      // From 0xA0 on, a WinAnsi code equals the Unicode code point, which takes two bytes in
      // UTF-8. For ü, 0xFC: the top two bits give 0xC3 and the low six give 0xBC.
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The key/value rows of a proof in drawing order: each key (F1 at x 42)
// with the value drawn after it on the same baseline (F3 at x 212).
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& doc) {
  // Matches the drawing operators in the raw bytes, which works only while the page content is
  // written uncompressed. The groups are font, x, y and the string body, where a backslash always
  // takes the next character with it. Changing the font size or the columns in the renderer means
  // changing this pattern too.
  static const std::regex line(R"(BT /(F1|F3) 8\.5 Tf (42\.0|212\.0) ([0-9.]+) Td \(((?:[^\\)]|\\.)*)\) Tj ET)");
  std::vector<std::pair<std::string, std::string>> out;
  std::string key, keyY;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string text;
    const std::string raw = m[4].str();
    // Drops the backslash and keeps the character after it, so \( becomes (. The pattern
    // guarantees that a character follows, which keeps ++i inside the string.
    for (size_t i = 0; i < raw.size(); ++i) text.push_back(raw[i] == '\\' ? raw[++i] : raw[i]);
    // A key is only remembered here; the pair is added once a value with the same y text follows.
    // A value on another baseline is skipped, and a key without a value yields no pair.
    if (m[1] == "F1" && m[2] == "42.0") {
      key = fromWinAnsi(text);
      keyY = m[3];
    } else if (m[1] == "F3" && m[2] == "212.0" && m[3] == keyY) {
      out.emplace_back(key, fromWinAnsi(text));
    }
  }
  return out;
}

// If a label is drawn twice, the later value replaces the earlier one.
std::map<std::string, std::string> mapOf(const std::string& doc) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : pairsOf(doc)) m[k] = v;
  return m;
}

// A finished, approved drill with fixed values. Fields not set here keep their defaults, which is
// how the dash for "Dump vollständig" gets tested.
DrillProof finishedDrill() {
  DrillProof d;
  d.DrillID = *UUID::parse("5b1c9d3e-0a7f-4c2e-9b8d-1f2e3d4c5b6a");
  d.DatabaseName = "app";
  d.BackupID = *UUID::parse("7c2d0e4f-1b8a-4d3f-8c9e-2a3b4c5d6e7f");
  d.BackupFormat = "custom";
  d.Engine = "postgresql";
  d.Status = "success";
  d.Success = true;
  d.StartedAt = kAt - 90s;
  // Started 90 s and completed 27.5 s before kAt, so the drill took 62.5 s, exactly on the
  // rounding half. RTOMs is a separate measurement and keeps its milliseconds.
  d.CompletedAt = kAt - 27500ms;
  d.RTOMs = 62345;
  d.RowsAsserted = 1200;
  d.DBSizeBytes = 5 << 20;
  d.ManifestSHA256 = std::string(64, 'a');
  d.ArtifactSHA256 = std::string(64, 'b');
  d.GinIndexesOK = true;
  d.SequencesOK = true;
  // One failed check beside Success = true: the proof shows this check as failed and the result
  // still as verified.
  d.FKConstraintsOK = false;
  d.RowCountOK = true;
  d.Approved = true;
  d.RequesterName = "Anna Antrag";
  d.ApproverName = "Bernd Freigabe";
  // Three minutes before kAt, so the decision lies 90 s before the start of the drill.
  d.DecidedAt = kAt - 3min;
  d.Reason = "Quartalsprüfung";
  d.CompletedHash = std::string(64, 'c');
  return d;
}

const authifadapter::brandingConfig kBranding{
    .OrgName = "Beispiel GmbH", .InstanceLabel = "prod-eu", .SupportContact = "ops@example.com"};
constexpr std::string_view kTenant = "8d3e1f2a-4b5c-4d6e-8f7a-9b0c1d2e3f4a";

// Compares whole bytes, so the renderer's output may depend only on its arguments; a clock read or
// a random id inside it would break this test on each run.
TEST(DrillProofDocument, GoldenFile) {
  const std::string doc = renderDrillProofPDF(kAt, kTenant, finishedDrill(), "de", kBranding);
  // With the variable set, the file is written first and then read back, so the comparison passes
  // in that run. The content checks below still apply to the new document.
  if (std::getenv("PELLOMAR_UPDATE_GOLDEN") != nullptr) test::writeFile(PELLOMAR_DRILL_PROOF_GOLDEN, doc);
  const std::string golden = test::slurp(PELLOMAR_DRILL_PROOF_GOLDEN);
  ASSERT_FALSE(golden.empty()) << "missing " << PELLOMAR_DRILL_PROOF_GOLDEN;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary documents on a
  // mismatch.
  EXPECT_TRUE(doc == golden) << "the document differs from " << PELLOMAR_DRILL_PROOF_GOLDEN
                             << "; PELLOMAR_UPDATE_GOLDEN=1 rewrites it after a deliberate change";

  // Equal bytes prove nothing about a freshly rewritten golden file, so the document is also
  // validated and its text is searched.
  const pdfFile f(doc);
  const auto check = f.check();
  EXPECT_TRUE(check.ok) << check.out;
  const std::string text = f.text();
  for (const char* want : {"Restore-Drill-Nachweis", "Nachweis über einen durchgeführten Restore-Drill",
                           "DRILL-NACHWEIS", "Beispiel GmbH", "verified", "Vier-Augen", "Anna Antrag", "Bernd Freigabe",
                           "Quartalsprüfung", "Chain-Hash (E33)", "Page 1 of 2", "Page 2 of 2"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The five sections hold 28 rows, more than one A4 page takes: the
  // reason of the approval opens the second page below its header.
  EXPECT_LT(text.find("Page 1 of 2"), text.find("Quartalsprüfung"));

  // at() throws for a label that is gone, so a renamed row fails the test by itself.
  const auto m = mapOf(doc);
  EXPECT_EQ(m.at("Dauer"), "1m3s");  // 62.5 s rounds up
  EXPECT_EQ(m.at("RTO"), "1m2.345s");
  EXPECT_EQ(m.at("Datenvolumen"), "5.00 MiB");
  // The start is 14:03:30; the document cuts the seconds and does not round to 14:04.
  EXPECT_EQ(m.at("Gestartet"), "2026-12-16 14:03 UTC");
  EXPECT_EQ(m.at("Fremdschlüssel"), "fehlgeschlagen");
  EXPECT_EQ(m.at("Dump vollständig"), "—");
  EXPECT_EQ(m.at("Abschluss-Eintrag"), "restore_drill_completed");
}

// Same drill and branding as in the golden test, only the locale differs. The result word stays
// "verified" in both languages.
TEST(DrillProofDocument, EnglishLabels) {
  const std::string doc = renderDrillProofPDF(kAt, kTenant, finishedDrill(), "en", kBranding);
  const auto m = mapOf(doc);
  EXPECT_EQ(m.at("Approval type"), "Four-eyes");
  EXPECT_EQ(m.at("Foreign keys"), "failed");
  EXPECT_EQ(m.at("Result"), "verified");
  const std::string text = pdfFile(doc).text();
  EXPECT_NE(text.find("Restore drill evidence"), std::string::npos) << text;
  EXPECT_NE(text.find("not legal advice"), std::string::npos);
}

// Proofs built from the rows a console stores: drills in their states and
// with or without an approval, restores into a new database.
class ProofRows : public testing::JobsDBTest {
 protected:
  // A failed ASSERT in the base SetUp only leaves that function, so without the HasFatalFailure
  // check this one would go on with an unset a_. Here b_ serves as the second person who decides
  // requests of a_, and other_ belongs to a different tenant.
  void SetUp() override {
    JobsDBTest::SetUp();
    if (HasFatalFailure()) return;
    b_ = member("b@example.com", "admin");
    other_ = seed("o@example.com", "admin");
    app_ = seed_database({.tenant = a_.tenant, .name = "app"});
    // Format and checksum are set to values that the drills do not carry themselves, so a proof
    // showing "blob" or the row of e must have read the backup.
    backup_ = value<UUID>(
        "INSERT INTO backups (database_id, tenant_id, status, format, artifact_sha256) "
        "VALUES ($1, $2, 'success', 'blob', $3) RETURNING id",
        app_, a_.tenant, std::string(64, 'e'));
  }
  // A drill of `app` on the seeded backup in `status`; finished ones with
  // their completion entry in the chain.
  UUID drill(const std::string& status, const std::string& database = "app") {
    // now() is fixed within one statement, so a finished drill lasts exactly ten minutes. A drill
    // that is neither success nor failed has NULL for completed_at and success, which the proof
    // must show as dashes. backup_format stays empty to make the proof fall back to the backup's
    // format.
    const UUID id = value<UUID>(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, backup_format, engine, "
        "started_at, completed_at, success, rto_ms, rows_asserted, db_size_bytes, row_count_ok) "
        "VALUES (gen_random_uuid(), $1, $2, $3, $4, '', 'postgresql', now() - interval '10 minutes', "
        "CASE WHEN $4 IN ('success', 'failed') THEN now() ELSE NULL END, "
        "CASE WHEN $4 = 'success' THEN true WHEN $4 = 'failed' THEN false END, 1500, 42, 2048, "
        "CASE WHEN $4 = 'success' THEN true END) RETURNING drill_id",
        a_.tenant, database, backup_, status);
    if (status == "success" || status == "failed") {
      // The hash of the entry is kept under the drill's id, to be compared with the chain hash
      // that the proof prints.
      completion_[id.str()] = append(a_.tenant, "restore_drill_completed", {{"drill_id", id.str()}});
    }
    return id;
  }
  // Returns the hash of the new entry, or an empty string after a recorded failure. It uses EXPECT
  // because ASSERT needs a function that returns void.
  std::string append(const UUID& tenant, const std::string& action, const nlohmann::json& details) {
    auto e =
        auditchain::Append(ctx(), pool(), tenant, std::nullopt, action, details.dump(), "", platform::base::kZeroTime);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    return e.ok() ? e->EntryHash : "";
  }
  // An approved drill request of a_, decided by `decider` (self-approved
  // when it is a_), and the entry that queued `drill` for it.
  void approve(const UUID& drill, const SeededUser& decider, const std::string& reason) {
    // The request is created through the store but decided by SQL, so no executor runs and the
    // test itself supplies the drill and its audit entry.
    auto req = core().svc().approvals().CreateApprovalRequest(ctx(), a_.tenant, a_.id, "drill", "database", app_.str(),
                                                              nlohmann::json::object());
    ASSERT_TRUE(req.ok()) << req.error().message();
    // self_approved is computed from the two user ids, so passing a_ as decider is enough to get a
    // self-approval.
    exec(
        "UPDATE approval_requests SET status = 'approved', approver_id = $2, reason = $3, decided_at = now(), "
        "self_approved = ($2 = requester_id) WHERE id = $1",
        req->ID, decider.id, reason);
    // Ties the two together: job_id names the drill and request_id the approval. The request row
    // alone does not mention the drill.
    append(
        a_.tenant, "approval.execute.drill",
        {{"request_id", req->ID.str()}, {"database_id", app_.str()}, {"job_id", drill.str()}, {"status", "executed"}});
  }
  // Returns an empty map when the proof is missing or fails to load. Callers read with [], which
  // then gives an empty string, and that matches neither a real value nor the dash.
  std::map<std::string, std::string> proofOf(const UUID& id) {
    auto p = core().svc().drillProofs().GetDrillProof(ctx(), a_.tenant, id);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (!p.ok() || !p->has_value()) return {};
    const std::string doc = renderDrillProofPDF(kAt, a_.tenant.str(), **p, "de", {});
    const auto check = pdfFile(doc).check();
    EXPECT_TRUE(check.ok) << check.out;
    return mapOf(doc);
  }

  SeededUser b_, other_;
  UUID app_, backup_;
  std::map<std::string, std::string> completion_;
  // Stands still at kAt. ProofRoute installs it, so two requests for one drill can be compared
  // byte for byte.
  platform::base::FakeClock clock_{kAt};
};

// Covers a drill approved by a second person, one approved by its requester, one still queued and
// one without a request, then the loss of the backup row and a read from another tenant.
TEST_F(ProofRows, DrillSectionsFromStoredRows) {
  const UUID approved = drill("success");
  approve(approved, b_, "Quartal");
  const UUID selfApproved = drill("failed");
  approve(selfApproved, a_, "allein im Dienst");
  // Approved but not finished, so its proof has an approval section while the completion hash
  // stays a dash.
  const UUID queued = drill("queued");
  approve(queued, b_, "bitte");
  const UUID scheduled = drill("success", "sched");
  // An approval of another drill, and another tenant's entry naming this
  // one, say nothing about it.
  append(other_.tenant, "approval.execute.drill", {{"request_id", UUID().str()}, {"job_id", scheduled.str()}});
  // Written after the drill's own completion entry, so a lookup that ignored the tenant could pick
  // this hash and fail the comparison below.
  append(other_.tenant, "restore_drill_completed", {{"drill_id", scheduled.str()}});

  const std::string dash = "—";
  auto m = proofOf(approved);
  EXPECT_EQ(m["Ergebnis"], "verified");
  EXPECT_EQ(m["Status"], "success");
  EXPECT_EQ(m["Dauer"], "10m0s");
  EXPECT_EQ(m["RTO"], "1.5s");
  EXPECT_EQ(m["Zeilen verifiziert"], "42");
  EXPECT_EQ(m["Datenvolumen"], "2.00 KiB");
  EXPECT_EQ(m["Zeilenanzahl"], "ok");
  // No value was stored for this check, and that reads as a dash, neither ok nor failed.
  EXPECT_EQ(m["GIN-Indizes"], dash);
  EXPECT_EQ(m["Backup-ID"], backup_.str());
  EXPECT_EQ(m["Format"], "blob");  // the drill names none: the backup's
  EXPECT_EQ(m["Artefakt-SHA256"], std::string(64, 'e'));
  EXPECT_EQ(m["Freigabeart"], "Vier-Augen");
  EXPECT_EQ(m["Antragsteller"], "Name of a@example.com");
  EXPECT_EQ(m["Freigeber"], "Name of b@example.com");
  EXPECT_EQ(m["Begründung"], "Quartal");
  EXPECT_NE(m["Freigegeben am"], dash);
  EXPECT_EQ(m["Chain-Hash (E33)"], completion_[approved.str()]);
  // [] yields an empty string for a missing row, and completion_ does the same for a failed
  // append. The length check keeps two empty strings from passing as a match.
  EXPECT_EQ(m["Chain-Hash (E33)"].size(), 64u);

  m = proofOf(selfApproved);
  EXPECT_EQ(m["Ergebnis"], "failed");
  EXPECT_EQ(m["Freigabeart"], "Selbstfreigabe (Ein-Personen-Betrieb)");
  EXPECT_EQ(m["Freigeber"], "Name of a@example.com");

  m = proofOf(queued);
  EXPECT_EQ(m["Ergebnis"], dash);  // nothing has happened yet
  EXPECT_EQ(m["Status"], "queued");
  EXPECT_EQ(m["Abgeschlossen"], dash);
  EXPECT_EQ(m["Dauer"], dash);
  EXPECT_EQ(m["Chain-Hash (E33)"], dash);
  EXPECT_EQ(m["Freigabeart"], "Vier-Augen");

  m = proofOf(scheduled);
  // Only entries of the other tenant name this drill in an approval, so the proof must say that it
  // ran without one.
  EXPECT_EQ(m["Freigabeart"], "ohne Freigabe (Zeitplan oder API)");
  for (const char* k : {"Antragsteller", "Freigeber", "Freigegeben am", "Begründung"}) EXPECT_EQ(m[k], dash) << k;
  EXPECT_EQ(m["Chain-Hash (E33)"], completion_[scheduled.str()]);

  // The backup row goes: the drill keeps its own format, nothing else.
  exec("UPDATE drill_runs SET backup_format = 'custom' WHERE drill_id = $1", approved);
  // The proof must still load without its backup. The id and checksum become dashes, and the
  // format now comes from the drill row updated above.
  exec("DELETE FROM backups WHERE id = $1", backup_);
  m = proofOf(approved);
  EXPECT_EQ(m["Backup-ID"], dash);
  EXPECT_EQ(m["Artefakt-SHA256"], dash);
  EXPECT_EQ(m["Format"], "custom");

  // Another tenant's drill is an empty result, not an error; the route turns the first into 404
  // and the second into 500.
  auto none = core().svc().drillProofs().GetDrillProof(ctx(), other_.tenant, approved);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Drives the route through signed-in browsers: valid proofs first, then the requests that must
// look like a missing page, and last the lookups that break.
TEST_F(ProofRows, ProofRoute) {
  // Set before the stores are built, since they take core().clock() in their constructors.
  core().setClock(clock_);
  JobsRoutes jobs(core(), restoretodb::Store(pool(), core().clock()), tablepitr::Store(pool(), core().clock()));
  const auto handler = routesOf({jobs.routes()});
  Browser b = signedIn(handler, a_);
  const UUID d = drill("success");
  // The row names its database 'sales' while database_id points at app_. The scope check goes by
  // the id and the proof prints the target name.
  const UUID restore = value<UUID>(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, backup_id, status, "
      "table_count, total_rows, completed_at) VALUES ($1, $2, 'sales', 'postgresql', 'sales_copy', $3, 'success', 4, "
      "1234, now()) RETURNING id",
      a_.tenant, app_, backup_);
  const std::string restoreHash = append(a_.tenant, "restore_to_db.completed", {{"job_id", restore.str()}});
  // Leaves out the database id, the backup and the results, so the route has to cope with the zero
  // UUID in the scope check and with absent evidence.
  const UUID pending = value<UUID>(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name) VALUES ($1, 'sales', 'sales_b') "
      "RETURNING id",
      a_.tenant);

  const Answer drill1 = b.get("/admin/jobs/" + d.str() + "/proof.pdf?type=drill");
  ASSERT_EQ(drill1.status, 200) << drill1.body;
  EXPECT_EQ(drill1.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(drill1.headers.get("Content-Disposition"), "attachment; filename=\"drill-" + d.str() + ".pdf\"");
  EXPECT_EQ(mapOf(drill1.body)["Drill-ID"], d.str());
  // %20 decodes to a blank, so the second spelling arrives as " DRILL ". The third sends type
  // twice and shows that the first value counts.
  for (const char* type : {"Drill", "%20DRILL%20", "drill&type=Backup"}) {
    EXPECT_EQ(b.get("/admin/jobs/" + d.str() + "/proof.pdf?type=" + type).body, drill1.body) << type;
  }

  const Answer r = b.get("/admin/jobs/" + restore.str() + "/proof.pdf?type=restore_to_db");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"restore-" + restore.str() + ".pdf\"");
  auto m = mapOf(r.body);
  EXPECT_EQ(m["Ziel"], "sales_copy");
  EXPECT_EQ(m["Ergebnis"], "verified");
  EXPECT_EQ(m["Tabellen"], "4");
  EXPECT_EQ(m["Zeilen"], "1234");
  EXPECT_EQ(m["Artefakt-SHA256"], std::string(64, 'e'));
  EXPECT_EQ(m["Chain-Hash (E33)"], restoreHash);
  const pdfFile file(r.body);
  const auto check = file.check();
  EXPECT_TRUE(check.ok) << check.out;
  const std::string text = file.text();
  EXPECT_NE(text.find("Restore-Nachweis"), std::string::npos) << text;
  EXPECT_NE(text.find("sales_copy"), std::string::npos) << text;

  m = mapOf(b.get("/admin/jobs/" + pending.str() + "/proof.pdf?type=Restore-to-DB").body);
  // An error page would contain no rows and give an empty string here, so the dash also proves
  // that a document was rendered.
  EXPECT_EQ(m["Ergebnis"], "—");
  EXPECT_EQ(m["Tabellen"], "—");
  EXPECT_EQ(m["Backup-ID"], "—");
  EXPECT_EQ(m["Chain-Hash (E33)"], "—");

  Browser stranger = signedIn(handler, other_);
  // The cases must be indistinguishable from outside: same status, same body. who is a pointer so
  // that the cases share two sessions instead of signing in again.
  const struct {
    const char* name;
    Browser* who;
    std::string target;
  } missing[] = {
      {"type Backup", &b, "/admin/jobs/" + d.str() + "/proof.pdf?type=Backup"},
      {"type Restore-Test", &b, "/admin/jobs/" + d.str() + "/proof.pdf?type=Restore-Test"},
      {"no type", &b, "/admin/jobs/" + d.str() + "/proof.pdf"},
      {"malformed id", &b, "/admin/jobs/not-a-uuid/proof.pdf?type=drill"},
      {"unknown drill", &b, "/admin/jobs/" + UUID().str() + "/proof.pdf?type=drill"},
      {"a restore asked as a drill", &b, "/admin/jobs/" + restore.str() + "/proof.pdf?type=drill"},
      {"another tenant's drill", &stranger, "/admin/jobs/" + d.str() + "/proof.pdf?type=drill"},
      {"another tenant's restore", &stranger, "/admin/jobs/" + restore.str() + "/proof.pdf?type=restore_to_db"},
  };
  for (const auto& c : missing) {
    const Answer a = c.who->get(c.target);
    EXPECT_EQ(a.status, 404) << c.name;
    EXPECT_EQ(a.text(), "404 page not found") << c.name;
  }

  // A drill whose approval entry names no request id that reads: the
  // lookup fails, and the route says so instead of guessing.
  append(a_.tenant, "approval.execute.drill", {{"request_id", "garbage"}, {"job_id", d.str()}});
  // The same request gave 200 above, when no approval entry named this drill; the bad entry alone
  // makes it fail.
  const Answer failed = b.get("/admin/jobs/" + d.str() + "/proof.pdf?type=drill");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.text(), "Drill-Nachweis konnte nicht geladen werden.");

  // Lookups that fail outright answer 500 as well, never 404.
  exec("ALTER TABLE drill_runs RENAME TO drill_runs_gone");
  // Renaming the tables makes the queries themselves fail. It has to stay at the end, because
  // nothing after it can read a job.
  exec("ALTER TABLE restore_to_db_jobs RENAME TO restore_to_db_jobs_gone");
  // The id is unknown, yet the answer is 500: a query that failed cannot tell that a job is
  // missing.
  const Answer drillDown = b.get("/admin/jobs/" + UUID().str() + "/proof.pdf?type=drill");
  EXPECT_EQ(drillDown.status, 500);
  EXPECT_EQ(drillDown.text(), "Drill-Nachweis konnte nicht geladen werden.");
  const Answer restoreDown = b.get("/admin/jobs/" + restore.str() + "/proof.pdf?type=restore_to_db");
  EXPECT_EQ(restoreDown.status, 500);
  EXPECT_EQ(restoreDown.text(), "Restore-Nachweis konnte nicht geladen werden.");
}

}  // namespace
}  // namespace pellomar::api
