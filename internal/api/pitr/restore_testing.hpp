// The fixture of the restore and activation routes' tests: the PITR routes'
// fixture, an operator signed in to the tenant with a form token, an
// operator's API token, and an archive of database "pg" that makes every
// window case: one base backup completed at kT0 ending in segment 1, and
// segments 1, 2 and 3 archived 10, 20 and 30 seconds later (window kT0 to
// kT0 + 30 s).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/pitr/pitr_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api::testing {

class PITRRestoreTest : public PITRRoutesTest {
 protected:
  void SetUp() override {
    PITRRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    auto u = authifadapter::testing::seedUser(pool(), ctx(), "op@example.test", testPasswordHash(), "operator", tenant);
    ASSERT_TRUE(u.ok()) << u.error().message();
    op = *u;
    token = apiToken("operator");
    for (int i = 1; i <= 3; ++i) segment(dbID, i, kT0 + std::chrono::seconds(10 * i));
    basebackupID = basebackup(dbID, 0x1000028, 0x1000138, kT0);
  }

  // 2024-10-04T10:00:00Z.
  static constexpr TimePoint kT0 = TimePoint{} + std::chrono::hours(24 * 20000 + 10);
  static std::string at(Duration d) { return platform::text::format_rfc3339(kT0 + d); }

  // Segment `n` of timeline 1 of `db`, archived at `archived`.
  void segment(const UUID& db, int n, TimePoint archived) {
    char name[25];
    std::snprintf(name, sizeof name, "0000000100000000%08X", n);
    auto info = pitr::ParseWALName(name);
    ASSERT_TRUE(info.ok());
    auto r = pitr::NewWALSegmentStore(pool()).IngestSegment(ctx(), tenant, db, name, info->LSNStart, info->LSNEnd, 1,
                                                            16, "k", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto set = pool().exec_params(ctx(), "UPDATE wal_segments SET archived_at = $2 WHERE id = $1", r->ID, archived);
    ASSERT_TRUE(set.ok() && *set == 1);
  }
  // An uploaded base backup of `db`; its id.
  UUID basebackup(const UUID& db, int64_t lsnStart, int64_t lsnEnd, TimePoint completed,
                  const std::string& status = "uploaded") {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, "
                                       "lsn_end, completed_at) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                                       tenant, db, status, lsnStart, lsnEnd, completed);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  std::string apiToken(const std::string& role) {
    const std::string text = "plm-api-" + std::string(64, role[0] == 'o' ? 'a' : 'b');
    auto t = core().svc().apiTokens().CreateAPIToken(ctx(), tenant, role, platform::crypto::sha256_hex(text),
                                                     text.substr(0, 12), role, op.id, std::nullopt);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return text;
  }

  // A browser of the operator holding a valid form token.
  Browser session(const std::string& lang = "") {
    Browser b = signedIn(routes_, op);
    if (!lang.empty()) b.jar["lang"] = lang;
    Recorder w;
    http::Request r = make_request({.headers = {{"Cookie", "pellomar_session=" + b.jar["pellomar_session"]}}});
    auto csrf = core().csrfTokenForRequest(w, r);
    EXPECT_TRUE(csrf.ok()) << csrf.error().message();
    b.csrf = csrf.ok() ? *csrf : "";
    return b;
  }
  // The page's restore request with the form token in its header.
  Answer restore(Browser& b, const std::string& body, const UUID* db = nullptr) {
    return b.send("POST", "/admin/databases/" + (db ? *db : dbID).str() + "/pitr/restore", body,
                  {{"Content-Type", "application/json"}, {"X-CSRF-Token", b.csrf}});
  }
  Answer tokenCall(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& bearer = "") {
    Browser script(routes_);
    return script.send(
        method, path, body,
        {{"Authorization", "Bearer " + (bearer.empty() ? token : bearer)}, {"Content-Type", "application/json"}});
  }
  static nlohmann::json json(const Answer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  std::string jobRow(const std::string& id) {
    return value<std::string>("SELECT status || '|' || error_message FROM pitr_jobs WHERE id = $1::uuid", id);
  }
  int64_t audits(const std::string& action) {
    auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = $2",
                                         tenant, action);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  authifadapter::testing::SeededUser op;
  std::string token;
  UUID basebackupID;
};

}  // namespace pellomar::api::testing
