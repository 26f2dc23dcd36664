// The agents' proofs over a real database: row-count manifests stored in
// canonical form on the caller's own backups, restore tests recorded once
// per report and ending a review only for the caller's databases, and
// drills claimed, completed once by their claimant, measured and audited.
#include <gtest/gtest.h>

#include "internal/api/agentreports/agentreports_testing.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::AgentReportTest;
using testing::Answer;

std::string jsonError(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

TEST(RestoreProof, ASuccessWithAFailedRowCountIsAFailure) {
  struct Case {
    bool success;
    std::string error;
    std::optional<bool> rowCountOK;
    bool wantSuccess;
    std::string wantError;
  };
  // Blank text, such as spaces, a tab and a newline, counts as no error and gets the standard
  // message. The last four rows must come back unchanged, spaces included, because no success is
  // overturned in them.
  const Case cases[] = {
      {true, "", false, false, "restore row count check failed"},
      {true, "  \t\n", false, false, "restore row count check failed"},
      {true, "  public.a: 3 != 4 \n", false, false, "public.a: 3 != 4"},
      {true, " kept ", std::nullopt, true, " kept "},
      {true, "", true, true, ""},
      {false, "  boom ", false, false, "  boom "},
      {false, "", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const restoreProofOutcome got = normalizeAgentRestoreProofSuccess(c.success, c.error, c.rowCountOK);
    EXPECT_EQ(got.success, c.wantSuccess);
    EXPECT_EQ(got.error, c.wantError);
  }
}

// Adds one database of agent a1 and a completed backup a1 made of it. The drill tests further down
// inherit both.
class Proofs : public AgentReportTest {
 protected:
  void SetUp() override {
    AgentReportTest::SetUp();
    if (HasFatalFailure()) return;
    salesDB = database("app", agent("a1"));
    mine = backup(salesDB, agent("a1"));
  }
  Answer manifest(const UUID& b, const std::string& body, const char* key = kKey1) {
    return agentCall("POST", "/api/v1/agent/backup/" + b.str() + "/row-count-manifest", body, key);
  }
  // Reads the column as text and turns SQL NULL into the word NULL, so that a missing manifest can
  // be compared like any other value.
  std::string stored(const UUID& b) {
    return value<std::string>("SELECT COALESCE(row_count_manifest::text, 'NULL') FROM backups WHERE id = $1", b);
  }
  UUID salesDB, mine;
};

TEST_F(Proofs, ManifestsAreValidatedAndStoredCanonicalOnTheCallersBackups) {
  const UUID pending = backup(salesDB, agent("a1"), "pending");
  // The database is bound to a1 but a2 made the backup. That binding is enough for a1 to download
  // a backup, yet the manifest is refused: here the maker counts.
  const UUID a2s = backup(database("orders", agent("a1")), agent("a2"));
  // Only the tenant is wrong here: the backup names a1 as its maker, but belongs to another
  // tenant.
  const UUID foreign = backup(database("x", "", "active", "postgresql", other), agent("a1"), "success", other);
  std::string many = R"({"version":1,"table_count":1,"tables":[)";
  // The loop runs to 50000 inclusive and so writes 50001 entries, one over the limit. The names t0
  // to t50000 all differ, so the count is the only thing wrong with the list.
  for (int i = 0; i <= 50000; ++i)
    many += std::string(i ? "," : "") + R"({"schema":"s","table":"t)" + std::to_string(i) + R"(","rows":1})";
  many += "]}";
  struct Case {
    const char* name;
    UUID backup;
    std::string body;
    int status;
    std::string answer;
  };
  // The entries are out of order, table_count says 7 for three tables, and x is an unknown key.
  // All of it is accepted: the entries come back sorted, and the 7 is kept.
  const std::string good = R"({"version":1,"table_count":7,"tables":[{"schema":"public","table":"b","rows":2},)"
                           R"({"schema":"public","table":"a","rows":1},{"schema":"app","table":"z","rows":0}],"x":1})";
  // The cases run in order and several share one backup, so the last accepted manifest for it
  // decides what the checks after the loop read back. A new accepted case for that backup has to
  // go before the last one.
  const Case cases[] = {
      {"version 2", mine, R"({"version":2,"table_count":0,"tables":[]})", 400,
       jsonError("unsupported row-count manifest version 2")},
      {"negative table count", mine, R"({"version":1,"table_count":-1})", 400,
       jsonError("row-count manifest table_count must be \\u003e= 0")},
      {"duplicate", mine,
       R"({"version":1,"tables":[{"schema":"public","table":"users","rows":1},{"schema":"public","table":"users","rows":2}]})",
       400, jsonError("row-count manifest has duplicate entry public.users")},
      {"one entry over the limit", mine, many, 400, jsonError("row-count manifest has 50001 tables, limit is 50000")},
      {"not JSON", mine, "{", 400, jsonError("invalid request body")},
      {"over 8 MiB", mine, R"({"version":1,"pad":")" + std::string(8 << 20, ' ') + "\"}", 400,
       jsonError("invalid request body")},
      {"another agent's backup", a2s, good, 404, jsonError("backup not found")},
      {"another tenant's backup", foreign, good, 404, jsonError("backup not found")},
      {"a pending backup of its own", pending, good, 200, "{\"status\":\"stored\"}\n"},
      {"bytes after the JSON value are not read", mine, R"({"version":1,"table_count":1,"tables":[]} {"version":2} x{)",
       200, "{\"status\":\"stored\"}\n"},
      {"a completed backup of its own", mine, good, 200, "{\"status\":\"stored\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = manifest(c.backup, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(stored(a2s), "NULL");
  // Parsed and encoded again before comparing, so the check does not depend on the spacing or key
  // order of the column's own text.
  auto back = wire::parseRowCountManifest(stored(mine), 1 << 20);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(wire::encodeRowCountManifest(*back),
            R"({"version":1,"table_count":7,"tables":[{"schema":"app","table":"z","rows":0},)"
            R"({"schema":"public","table":"a","rows":1},{"schema":"public","table":"b","rows":2}]})");
  // A later manifest replaces the earlier one.
  ASSERT_EQ(manifest(mine, R"({"version":1,"table_count":0,"tables":[]})").status, 200);
  EXPECT_EQ(wire::encodeRowCountManifest(*wire::parseRowCountManifest(stored(mine), 1 << 20)),
            R"({"version":1,"table_count":0,"tables":[]})");
  EXPECT_EQ(manifest(mine, "{}", "").status, 401);
}

// Databases that differ in agent and state show when a report changes one: needs_review becomes
// active only for a database bound to the caller.
TEST_F(Proofs, RestoreTestsAreRecordedOnceAndEndOnlyTheCallersReview) {
  database("review", agent("a1"), "needs_review");
  database("paused", agent("a1"), "paused");
  database("theirs", agent("a2"), "needs_review");
  const UUID a2s = backup(database("orders", agent("a2")), agent("a2"));
  const auto post = [&](const std::string& body, const char* key = kKey1) {
    return agentCall("POST", "/api/v1/agent/restore-test", body, key);
  };
  const auto lifecycle = [&](const std::string& name) {
    return value<std::string>("SELECT lifecycle_status::text FROM databases WHERE tenant_id = $1 AND name = $2", tenant,
                              name);
  };
  const auto rows = [&] { return value<int64_t>("SELECT count(*) FROM restore_tests WHERE tenant_id = $1", tenant); };
  const std::string recorded = "{\"status\":\"recorded\"}\n";

  // A failed test still ends the review of the caller's database.
  EXPECT_EQ(post(R"({"database_name":"review","success":false,"error":"boom","duration_ms":5})").body, recorded);
  EXPECT_EQ(lifecycle("review"), "active");
  // A report ends a review and nothing else, so a paused database stays paused.
  EXPECT_EQ(post(R"({"database_name":"paused","success":true})").status, 201);
  EXPECT_EQ(lifecycle("paused"), "paused");
  // The report itself is accepted and stored, since it names no backup, but the database bound to
  // a2 keeps its review.
  EXPECT_EQ(post(R"({"database_name":"theirs","success":true})").status, 201);
  EXPECT_EQ(lifecycle("theirs"), "needs_review");
  EXPECT_EQ(rows(), 3);

  // Success with a failed row count is stored as a failure; absent checks
  // are NULL, the backup as sent.
  const std::string rid = UUID::random()->str();
  // The success is overturned because row_count_ok is false. gin_indexes_ok and
  // restored_table_count are left out, to show that absent values stay NULL.
  const std::string body = R"({"report_id":")" + rid + R"(","backup_id":")" + mine.str() +
                           R"(","database_name":"app","success":true,"row_count_ok":false,"source_table_count":2})";
  EXPECT_EQ(post(body).status, 201);
  // concat_ws skips NULL arguments, so the columns expected to be NULL are coalesced to a word;
  // otherwise they would vanish from the result and the fields after them would move up. Booleans
  // print as t and f here.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', success, error, backup_id, row_count_ok, "
                               "COALESCE(gin_indexes_ok::text, 'null'), source_table_count, "
                               "COALESCE(restored_table_count::text, 'null')) FROM restore_tests WHERE id = $1::uuid",
                               rid),
            "f|restore row count check failed|" + mine.str() + "|f|null|2|null");
  // The same report again: 201, still one row.
  EXPECT_EQ(post(body).body, recorded);
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(value<std::string>("SELECT COALESCE(backup_id::text, 'null') FROM restore_tests WHERE database_name = "
                               "'review'"),
            "null");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // None of these may add a row. The backup check runs before anything is stored, and the
  // malformed id already fails in decoding. The duration 9999999999 fits 64 bits and so decodes;
  // it fails only when stored, which makes it a 500 and not a 400.
  const Case refused[] = {
      {"another agent's backup", R"({"backup_id":")" + a2s.str() + R"(","database_name":"orders","success":true})", 404,
       jsonError("backup not found")},
      {"an unknown backup", R"({"backup_id":")" + UUID::random()->str() + R"(","success":true})", 404,
       jsonError("backup not found")},
      {"a malformed backup id", R"({"backup_id":"x","success":true})", 400, jsonError("invalid request body")},
      {"not an object", "[]", 400, jsonError("invalid request body")},
      {"a duration beyond its column", R"({"database_name":"app","duration_ms":9999999999})", 500,
       jsonError("could not record restore test")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer a = post(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(rows(), 4);
}

// Adds helpers that queue drills straight in the table and claim and complete them through the
// agent routes. Tests set the order of the queue through the age given to each drill.
class Drills : public Proofs {
 protected:
  // A queued drill of `name` over `b`, queued `minutesAgo` minutes ago.
  UUID drill(const std::string& name, const UUID& b, int minutesAgo, const std::string& format = "",
             const std::string& engine = "") {
    const UUID id = *UUID::random();
    // The size of 1000000 bytes feeds the throughput check, and not_started is the clean-up state
    // that a blank report must leave in place. Where format and engine are empty, the answer to
    // the claim still names both.
    exec(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, started_at, db_size_bytes, "
        "backup_format, engine, cleanup_status) VALUES ($1, $2, $3, $4, 'queued', now() - make_interval(mins => $5), "
        "1000000, $6, $7, 'not_started')",
        id, tenant, name, b, static_cast<int64_t>(minutesAgo), format, engine);
    return id;
  }
  // Sends no token, so a repeated call takes the next drill instead of getting the last one back.
  Answer claim(const char* key) { return agentCall("POST", "/api/v1/agent/drill/claim", "{}", key); }
  Answer complete(const UUID& d, const std::string& body, const char* key) {
    return agentCall("POST", "/api/v1/agent/drill/" + d.str() + "/complete", body, key);
  }
};

TEST_F(Drills, ClaimsHandOutTheOldestDrillTheAgentMayRun) {
  const Answer empty = claim(kKey1);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");

  // Bound to no agent, and its backup was made by a2. a1 still gets its drill, so an unbound
  // database is not reserved for the agent that made the backup.
  const UUID unbound = database("shared", "", "active", "mariadb");
  const UUID theirs = database("theirs", agent("a2"));
  const UUID bShared = backup(unbound, agent("a2"));
  // The oldest drill in the queue at 50 minutes, yet a1 must be passed over for it because the
  // database is bound to a2.
  const UUID dTheirs = drill("theirs", backup(theirs, agent("a2")), 50);
  // A drill whose backup row is gone is never handed out.
  const UUID gone = backup(database("gone", ""), "");
  drill("gone", gone, 40);
  // Deleted only after the drill is queued, so the drill row stays behind without a backup.
  exec("DELETE FROM backups WHERE id = $1", gone);
  // At 30 minutes this is the oldest drill a1 may run: those at 50 and 40 minutes are ruled out,
  // and the one at 20 comes after it.
  const UUID dApp = drill("app", mine, 30, "chunked", "");
  const UUID dShared = drill("shared", bShared, 20);
  ASSERT_EQ(
      manifest(mine, R"({"version":1,"table_count":1,"tables":[{"schema":"public","table":"t","rows":3}]})").status,
      200);

  const Answer first = claim(kKey1);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  // The answer carries the start time in UTC at whole seconds, so the database is asked for the
  // same form.
  const std::string startedAt = value<std::string>(
      "SELECT to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
      "drill_runs WHERE drill_id = $1",
      dApp);
  // The whole body is compared, which fixes the key order too. The drill's empty engine comes out
  // as postgresql, and the chunk count, hash and object size that were not set come out as 0, an
  // empty string and 0.
  EXPECT_EQ(first.body, R"({"backup_format":"chunked","backup_id":")" + mine.str() +
                            R"(","cleanup_status":"not_started","database_name":"app","db_size_bytes":1000000,)"
                            R"("drill_id":")" +
                            dApp.str() +
                            R"(","engine":"postgresql","manifest_chunks":0,"manifest_sha256":"","object_size_bytes":0,)"
                            R"("row_count_manifest":{"version":1,"table_count":1,"tables":[{"schema":"public",)"
                            R"("table":"t","rows":3}]},"started_at":")" +
                            startedAt + "\"}\n");
  // Queued with neither format nor engine: the format falls back to blob, and the engine is that
  // of its database.
  const Answer second = claim(kKey1);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"("backup_format":"blob")"), std::string::npos) << second.body;
  EXPECT_NE(second.body.find(R"("engine":"mariadb")"), std::string::npos);
  EXPECT_NE(second.body.find(R"("row_count_manifest":null)"), std::string::npos);
  EXPECT_NE(second.body.find(dShared.str()), std::string::npos);
  // The drill of a2's database stays for a2, the one without a backup for
  // no one.
  EXPECT_EQ(claim(kKey1).status, 204);
  const Answer forA2 = claim(kKey2);
  ASSERT_EQ(forA2.status, 200);
  EXPECT_NE(forA2.body.find(dTheirs.str()), std::string::npos);
  EXPECT_EQ(value<std::string>("SELECT status || '|' || claimed_by FROM drill_runs WHERE drill_id = $1", dTheirs),
            "running|" + agent("a2"));
}

// The answer to a claim lost on the way leaves the drill running under an
// agent that never heard of it: asked again with the same token, the agent
// gets that drill back, and only that one; another token gets the next
// drill as before, and no other agent gets it.
TEST_F(Drills, AClaimAskedAgainWithItsTokenGetsTheDrillWhoseAnswerWasLost) {
  const UUID lost = drill("app", mine, 30);
  const UUID unbound = database("shared", "", "active", "mariadb");
  const UUID forA2 = drill("shared", backup(unbound, agent("a2")), 20);
  const UUID later = drill("orders", backup(database("orders", agent("a1")), agent("a1")), 10);
  const auto claimWith = [&](const std::string& token, const char* key) {
    return agentCall("POST", "/api/v1/agent/drill/claim", R"({"claim_token":")" + token + R"("})", key);
  };
  const Answer first = claimWith("t1", kKey1);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_NE(first.body.find(lost.str()), std::string::npos) << first.body;
  // The token counts only together with its agent: a2 sends the same one and gets the unbound
  // drill at 20 minutes, not the one a1 is running.
  const Answer other = claimWith("t1", kKey2);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body.find(forA2.str()), std::string::npos) << "another agent's claim takes the next drill";
  const Answer again = claimWith("t1", kKey1);
  ASSERT_EQ(again.status, 200) << "the drill whose answer was lost is handed out again";
  EXPECT_EQ(again.body, first.body);
  // The drill claimed with t1 is still running, and t2 moves on to the one at 10 minutes, so an
  // agent can hold two drills at once.
  const Answer next = claimWith("t2", kKey1);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find(later.str()), std::string::npos) << "a new token takes the next drill";
  EXPECT_EQ(value<std::string>("SELECT status || '|' || claimed_by FROM drill_runs WHERE drill_id = $1", lost),
            "running|" + agent("a1"));
  // Settled: once the drill ended, the token hands out nothing.
  ASSERT_EQ(
      complete(lost, R"({"success":false,"rto_ms":0,"rows_asserted":0,"error":"x","cleanup_status":""})", kKey1).status,
      200);
  EXPECT_EQ(claimWith("t1", kKey1).status, 204);
  // Bodies an older agent sends, and ones that are no request.
  EXPECT_EQ(claim(kKey1).status, 204);
  // An empty body is a claim without a token, while broken JSON and a token that is not a string
  // are refused.
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/drill/claim", "", kKey1).status, 204);
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/drill/claim", "{", kKey1).status, 400);
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/drill/claim", R"({"claim_token":3})", kKey1).status, 400);
}

TEST_F(Drills, OnlyTheClaimantCompletesADrillAndOnlyOnce) {
  // Puts the completion of the backup one hour before the drill, which makes the expected rpo_ms
  // about 3600000.
  exec("UPDATE backups SET completed_at = now() - interval '1 hour' WHERE id = $1", mine);
  const UUID d = drill("app", mine, 0);
  ASSERT_EQ(claim(kKey1).status, 200);
  const std::string ok =
      R"({"success":true,"rto_ms":4000,"rows_asserted":12,"error":"","cleanup_status":"  ","row_count_ok":true,)"
      R"("source_table_count":3})";

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    const char* key;
    int status;
    std::string answer;
  };
  const std::string path = "/api/v1/agent/drill/" + d.str() + "/complete";
  // Order matters. The first four cases are refused while the drill is running, so they show that
  // a wrong path, body or agent does not end it. The claimant's report then closes the drill, and
  // the same body sent again finds nothing running.
  const Case cases[] = {
      {"not a UUID", "/api/v1/agent/drill/xyz/complete", ok, kKey1, 400, jsonError("invalid drill ID")},
      {"a body that does not decode", path, R"({"success":"yes"})", kKey1, 400, jsonError("invalid request body")},
      {"another agent", path, ok, kKey2, 404, jsonError("drill not found or not running")},
      {"an unknown drill", "/api/v1/agent/drill/" + UUID::random()->str() + "/complete", ok, kKey1, 404,
       jsonError("drill not found or not running")},
      {"the claimant", path, ok, kKey1, 200, "{\"status\":\"recorded\"}\n"},
      {"the claimant again", path, ok, kKey1, 404, jsonError("drill not found or not running")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = agentCall("POST", c.path, c.body, c.key);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // Errors of this route carry their JSON text under a plain-text type, unlike those of the
    // download route, which are typed as JSON.
    if (c.status != 200) {
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Blank clean-up keeps the recorded state; the backup completed an hour
  // before the drill was queued; 1 000 000 bytes in 4 s.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, success, rto_ms, rows_asserted, cleanup_status, "
                               "row_count_ok, COALESCE(gin_indexes_ok::text, 'null'), rpo_ms BETWEEN 3590000 AND "
                               "3610000, throughput_bytes_per_sec) FROM drill_runs WHERE drill_id = $1",
                               d),
            "success|t|4000|12|not_started|t|null|t|250000");
  // Details are compared as jsonb, so key order does not matter but an extra or missing key fails.
  // The actor stays NULL for a drill that an agent completed.
  EXPECT_EQ(
      value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = "
                     "'restore_drill_completed' AND actor IS NULL AND details = $2::jsonb",
                     tenant, R"({"drill_id":")" + d.str() + R"(","success":true,"rto_ms":4000,"rows_asserted":12})"),
      1);

  // A failed drill: no metrics, still audited; its clean-up state is taken.
  const UUID f = drill("app", mine, 0);
  ASSERT_EQ(claim(kKey1).status, 200);
  ASSERT_EQ(complete(f, R"({"success":false,"rto_ms":0,"error":"restore failed","cleanup_status":" dropped "})", kKey1)
                .status,
            200);
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, success, cleanup_status, "
                               "COALESCE(rpo_ms::text, 'null'), COALESCE(throughput_bytes_per_sec::text, 'null')) "
                               "FROM drill_runs WHERE drill_id = $1",
                               f),
            "failed|f|dropped|null|null");
  // One entry for each of the two drills, so the refused second report of the first one added
  // none.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = "
                           "'restore_drill_completed'",
                           tenant),
            2);
}

// A drill whose restored tables or rows differ from its backup is a failed
// drill, whatever its overall verdict: no metrics, audited as failed.
TEST_F(Drills, ASuccessWithAFailedCountCheckIsStoredFailed) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // status|success|error|rpo recorded|audited success
  };
  // An error sent with a failed check wins over the standard message and is trimmed; one holding
  // only a tab counts as empty. Rows whose verdict is not overturned keep their error as sent, so
  // " w " and " boom " keep their blanks.
  const Case cases[] = {
      {"row count failed, no error", R"({"success":true,"rows_asserted":5,"row_count_ok":false})",
       "failed|f|restore row count check failed|f|false"},
      {"both failed, with an error",
       R"({"success":true,"object_count_ok":false,"row_count_ok":false,)"
       R"("error":" PostgreSQL table public.a row count mismatch: source=0 restored=10 \n"})",
       "failed|f|PostgreSQL table public.a row count mismatch: source=0 restored=10|f|false"},
      {"object count failed, rows not compared", R"({"success":true,"object_count_ok":false,"error":"\t"})",
       "failed|f|restore object count check failed|f|false"},
      {"object count failed, rows matched", R"({"success":true,"object_count_ok":false,"row_count_ok":true})",
       "failed|f|restore object count check failed|f|false"},
      {"both passed", R"({"success":true,"rto_ms":10,"object_count_ok":true,"row_count_ok":true,"error":" w "})",
       "success|t| w |t|true"},
      {"not compared", R"({"success":true,"rto_ms":10})", "success|t||t|true"},
      {"a failure stays as sent", R"({"success":false,"row_count_ok":false,"error":" boom "})",
       "failed|f| boom |f|false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass has its own drill, claimed before it is reported, because a drill can be completed
    // only once.
    const UUID d = drill("app", mine, 0);
    ASSERT_EQ(claim(kKey1).status, 200);
    const Answer a = complete(d, c.body, kKey1);
    ASSERT_EQ(a.status, 200) << a.body;
    // The empty field in success|t||t|true shows that the error is stored as an empty string,
    // because concat_ws would skip a NULL. The inner select also makes the query fail if the drill
    // has more than one audit row.
    EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, success, error, rpo_ms IS NOT NULL, "
                                 "(SELECT details->>'success' FROM audit_log WHERE tenant_id = $1 AND "
                                 "action = 'restore_drill_completed' AND details->>'drill_id' = $2::text)) "
                                 "FROM drill_runs WHERE drill_id = $2",
                                 tenant, d),
              c.want);
  }
}

// The control row must go once the claimant has reported, even when the report itself is refused,
// but another agent's report must not remove it.
TEST_F(Drills, TheClaimantsReportEndsTheDrillsControl) {
  const UUID running = drill("app", mine, 0);
  ASSERT_EQ(claim(kKey1).status, 200);
  const auto controls = [&] {
    return value<int64_t>("SELECT count(*) FROM job_control WHERE tenant_id = $1 AND job_id = $2", tenant, running);
  };
  // A cancel of a running drill flags it for its agent.
  exec("INSERT INTO job_control (tenant_id, job_type, job_id, cancel) VALUES ($1, 'Drill', $2, true)", tenant, running);
  const std::string report = R"({"success":false,"error":"cancelled by server"})";
  EXPECT_EQ(complete(running, report, kKey2).status, 404);
  EXPECT_EQ(controls(), 1) << "another agent's report leaves the control";
  EXPECT_EQ(complete(running, report, kKey1).status, 200);
  EXPECT_EQ(controls(), 0);

  // A drill the watchdog ended first: the late report is refused and still
  // ends the control.
  const UUID late = drill("app", mine, 0);
  ASSERT_EQ(claim(kKey1).status, 200);
  // The flag is set while the drill is running, and the next statement ends the drill directly in
  // the table, so the control is still there when the report arrives.
  exec("INSERT INTO job_control (tenant_id, job_type, job_id, cancel) VALUES ($1, 'Drill', $2, true)", tenant, late);
  exec("UPDATE drill_runs SET status = 'timed_out', completed_at = now() WHERE drill_id = $1", late);
  // The refusal must not undo the removal of the control: the agent gets a 404, and the row is
  // gone all the same.
  EXPECT_EQ(complete(late, report, kKey1).status, 404);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM job_control WHERE job_id = $1", late), 0);
}

// An agent that died during a drill reports it at its next start with the
// body its claim record holds: the drill ends "failed" at once, its stored
// cleanup status stays, and the database takes its next drill.
TEST_F(Drills, ARestartedAgentsReportFreesTheDatabaseForTheNextDrill) {
  const UUID cut = drill("app", mine, 10);
  ASSERT_EQ(claim(kKey1).status, 200);
  // The body has no cleanup_status at all, which is treated like a blank one: not_started stays.
  EXPECT_EQ(
      complete(cut, R"({"success":false,"rto_ms":0,"rows_asserted":0,"error":"agent restarted during the job"})", kKey1)
          .status,
      200);
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, success, error, cleanup_status) FROM drill_runs "
                               "WHERE drill_id = $1",
                               cut),
            "failed|f|agent restarted during the job|not_started");
  // Queued for the same database only after the report, so the claim below shows that the ended
  // drill no longer holds the database back.
  const UUID next = drill("app", mine, 0);
  const Answer again = claim(kKey1);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(next.str()), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
