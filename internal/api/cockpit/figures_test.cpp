// The figures that several pages show of one fleet: the cockpit, its
// history, the recoverability page and the status strip read the same rows
// by the same rule, so a DBA who compares them finds the same numbers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/api/cockpit/cockpit_testing.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::has;

// The number of a tile labelled `label` on a page.
int64_t tile(const std::string& body, const std::string& label) {
  std::smatch m;
  const std::regex re(label + R"(</div><div class="cp-tile-value[^"]*">(\d+)</div>)");
  if (!std::regex_search(body, m, re)) return -1;
  return std::stoll(m[1].str());
}

size_t occurrences(const std::string& body, const std::string& text) {
  size_t n = 0;
  for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
  return n;
}

class Figures : public testing::CockpitTest {
 protected:
  UUID database(const std::string& name) { return seed_database({.tenant = admin.tenant, .name = name}); }
  UUID backup(const UUID& db, const std::string& status, int minutesAgo) {
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at, completed_at) VALUES "
        "($1, $2, $3::text, 10, now() - make_interval(mins => $4::int), "
        "CASE WHEN $3::text = 'running' THEN NULL ELSE now() - make_interval(mins => $4::int) END) RETURNING id",
        db, admin.tenant, status, static_cast<int64_t>(minutesAgo));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID{};
  }
  void restoreTest(const UUID& backupID, bool ok) {
    exec(
        "INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) "
        "VALUES (gen_random_uuid(), $1, $2, $3, now() - interval '10 minutes')",
        admin.tenant, backupID, ok);
  }
  void drill(const std::string& name, const std::string& status, bool ok) {
    exec(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at) "
        "VALUES (gen_random_uuid(), $1, $2, $3, $4, now() - interval '1 hour')",
        admin.tenant, name, status, ok);
  }
};

TEST_F(Figures, EveryPageCountsTheSameRows) {
  // Proven by a restore test alone; by a drill alone; by nothing; a failed
  // drill beside a passed restore test.
  const UUID restored = database("restored"), drilled = database("drilled"), nothing = database("nothing"),
             mixed = database("mixed");
  restoreTest(backup(restored, "success", 120), true);
  backup(drilled, "success", 120);
  drill("drilled", "success", true);
  restoreTest(backup(mixed, "success", 120), true);
  drill("mixed", "failed", false);
  // A failure of the day that a later success settled.
  const UUID flaky = database("flaky");
  backup(flaky, "failed", 180);
  backup(flaky, "success", 60);
  // Running: a scheduled backup, a request that waits, a request whose
  // backup runs, and a queued drill.
  backup(nothing, "running", 5);
  exec(
      "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at) "
      "VALUES ($1, 'drilled', 'pending', now())",
      admin.tenant);
  const UUID requested = backup(restored, "running", 2);
  exec(
      "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at, backup_id) "
      "VALUES ($1, 'restored', 'claimed', now(), $2)",
      admin.tenant, requested);
  drill("nothing", "queued", false);

  auto b = signedIn(routes_, admin);
  const std::string cockpit = b.get("/admin/dashboard?days=7").body;
  const std::string evidence = b.get("/admin/recoverability").body;
  const auto strip = nlohmann::json::parse(b.get("/admin/status-strip").body);

  // Failures: the history shows the settled one, and the empty failures
  // panel says that it was settled rather than that there was none.
  EXPECT_EQ(tile(cockpit, "Fehlgeschlagen"), 1) << cockpit;
  EXPECT_FALSE(has(cockpit, "Keine Fehler in den letzten 24 Stunden."));
  EXPECT_TRUE(has(cockpit,
                  "Keine offenen Fehler in den letzten 24 Stunden: 1 fehlgeschlagene Backups sind durch ein "
                  "späteres erfolgreiches Backup behoben."));

  // Verified: the recoverability page's tiles, and the cockpit's
  // "ungeprüft" exactly where that page says "Nicht verifiziert".
  EXPECT_EQ(tile(evidence, "Wiederherstellbarkeit verifiziert"), 3);  // restored, drilled, mixed
  EXPECT_EQ(tile(evidence, "Nicht verifiziert"), 2);
  EXPECT_EQ(occurrences(cockpit, ">ungeprüft<"), 2u);
  EXPECT_EQ(occurrences(cockpit, ">kein Drill<"), 1u);

  // The strip of the settled database: twelve empty places, its failure,
  // then its success, as 4-wide bars 6 apart.
  std::string none;
  for (int x = 0; x < 72; x += 6) none += "M" + std::to_string(x) + " 2h4v12h-4z";
  EXPECT_TRUE(has(cockpit, R"(<path class="spark-none" d=")" + none +
                               R"("/><path class="spark-failed" d="M72 2h4v12h-4z"/>)"
                               R"(<path class="spark-success" d="M78 2h4v12h-4z"/>)"))
      << cockpit;

  // Running: the cockpit's chip and the strip count the same jobs.
  const int64_t running = strip["backups"]["running"];
  EXPECT_EQ(running, 4);
  EXPECT_TRUE(has(cockpit, ">4 laufend<")) << cockpit;
}

}  // namespace
}  // namespace pellomar::api
