// Each database's newest backups as the triggers on backups keep them in
// backup_latest, against a fresh reading of every backup after each kind of
// change, and with two writers of one database at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {
namespace {

class BackupLatest : public testing::AgentDB {
 protected:
  UUID db(const std::string& name) { return seed_database({.tenant = tenant, .name = name}); }

  // Kept rows that a fresh reading of the backups does not give, and the
  // other way round. The fresh reading ranks every backup of a database
  // under each ordering the pages use and takes the first.
  int64_t drift() {
    auto n = pool().query_value<int64_t>(
        ctx(),
        "WITH b AS (SELECT b.*, COALESCE(b.completed_at, b.started_at, b.created_at) AS at, "
        "  row_number() OVER (PARTITION BY b.database_id ORDER BY b.started_at DESC NULLS LAST) AS by_start, "
        "  row_number() OVER (PARTITION BY b.database_id, b.status = 'failed' "
        "    ORDER BY b.started_at DESC NULLS LAST) AS failed_by_start, "
        "  row_number() OVER (PARTITION BY b.database_id, b.status = 'failed' AND b.error_message <> '' "
        "    ORDER BY b.started_at DESC NULLS LAST) AS message_by_start, "
        "  row_number() OVER (PARTITION BY b.database_id, b.status = 'success' "
        "    ORDER BY b.completed_at DESC NULLS LAST) AS success_by_completion, "
        "  row_number() OVER (PARTITION BY b.database_id, b.status = 'success' "
        "    ORDER BY COALESCE(b.completed_at, b.started_at, b.created_at) DESC) AS success_by_attempt, "
        "  row_number() OVER (PARTITION BY b.database_id "
        "    ORDER BY COALESCE(b.completed_at, b.started_at, b.created_at) DESC) AS by_attempt, "
        "  row_number() OVER (PARTITION BY b.database_id, b.started_at IS NULL ORDER BY b.started_at DESC) AS started "
        "  FROM backups b JOIN databases d ON d.id = b.database_id AND d.tenant_id = b.tenant_id), "
        "fresh AS (SELECT database_id, format('%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L', "
        "  max(tenant_id::text), max(status) FILTER (WHERE by_start = 1), "
        "  max(id::text) FILTER (WHERE status = 'failed' AND failed_by_start = 1), "
        "  max(started_at) FILTER (WHERE status = 'failed' AND failed_by_start = 1), "
        "  max(started_at) FILTER (WHERE status = 'success'), "
        "  max(error_message) FILTER (WHERE status = 'failed' AND error_message <> '' AND message_by_start = 1), "
        "  max(started_at) FILTER (WHERE status = 'failed' AND error_message <> '' AND message_by_start = 1), "
        "  max(completed_at) FILTER (WHERE status = 'success' AND success_by_completion = 1), "
        "  max(size_bytes) FILTER (WHERE status = 'success' AND success_by_completion = 1), "
        "  max(id::text) FILTER (WHERE status = 'success' AND success_by_attempt = 1), "
        "  max(at) FILTER (WHERE status = 'success' AND success_by_attempt = 1), "
        "  max(size_bytes) FILTER (WHERE status = 'success' AND success_by_attempt = 1), "
        "  max(artifact_sha256) FILTER (WHERE status = 'success' AND success_by_attempt = 1), "
        "  max(id::text) FILTER (WHERE by_attempt = 1), max(status) FILTER (WHERE by_attempt = 1), "
        "  max(at) FILTER (WHERE by_attempt = 1), max(storage_path) FILTER (WHERE by_attempt = 1), "
        "  COALESCE(array_agg(started_at ORDER BY started_at DESC) "
        "    FILTER (WHERE started_at IS NOT NULL AND started <= 14), '{}'), "
        "  COALESCE(string_agg(CASE WHEN status = 'success' THEN 't' ELSE 'f' END, '' ORDER BY started_at DESC) "
        "    FILTER (WHERE started_at IS NOT NULL AND started <= 14), ''), "
        "  COALESCE(string_agg(status || ':' || COALESCE((EXTRACT(EPOCH FROM completed_at) * 1000000)::bigint::text, "
        "    ''), ',' ORDER BY at DESC) FILTER (WHERE by_attempt <= 14), '')) AS v "
        "  FROM b GROUP BY database_id), "
        "kept AS (SELECT database_id, format('%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L|%L', "
        "  tenant_id::text, newest_status, failed_id::text, failed_started_at, success_started_at, "
        "  failed_message, failed_message_at, "
        "  success_completed_at, success_completed_size, success_id::text, success_at, success_size, success_sha, "
        "  attempt_id::text, attempt_status, attempt_at, attempt_path, recent_started, recent_outcomes, "
        "  history) AS v "
        "  FROM backup_latest) "
        "SELECT (SELECT count(*) FROM (SELECT * FROM fresh EXCEPT SELECT * FROM kept) a) + "
        "(SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM fresh) b)");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }
  int64_t kept(const UUID& database) {
    auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM backup_latest WHERE database_id = $1", database);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }
};

TEST_F(BackupLatest, FollowsEveryChangeOfTheBackups) {
  const UUID app = db("app");
  const UUID shop = db("shop");
  // Every step binds the same four parameters: the tenant, the two
  // databases and the other tenant.
  const std::string bound =
      " AND $1::uuid IS NOT NULL AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL "
      "AND $4::uuid IS NOT NULL";
  const std::string add =
      "INSERT INTO backups (database_id, tenant_id, status, size_bytes, error_message, artifact_sha256, "
      "storage_path, started_at, completed_at) SELECT d, $1, s, z, e, 'sha-' || z, 'path-' || z, "
      "now() - make_interval(mins => m), now() - make_interval(mins => m - 5) FROM (VALUES ";
  const std::string steps[] = {
      // Successes, failures with and without a text, one still running and
      // one that never started, over both databases.
      add +
          "($2::uuid, 'success', 10::bigint, '', 300), ($2, 'failed', 0, 'disk full', 200), "
          "($2, 'failed', 0, '', 100), ($2, 'running', 0, '', 50), ($3, 'success', 20, '', 400), "
          "($3, 'failed', 0, 'timeout', 350)) v(d, s, z, e, m) WHERE true" +
          bound,
      "INSERT INTO backups (database_id, tenant_id, status) SELECT $2, $1, 'pending' WHERE true" + bound,
      // More started backups than the newest fourteen.
      "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at, completed_at) "
      "SELECT $3, $1, CASE WHEN i % 3 = 0 THEN 'failed' ELSE 'success' END, 100 + i, "
      "now() - make_interval(hours => i), now() - make_interval(hours => i) + interval '1 minute' "
      "FROM generate_series(1, 16) i WHERE true" +
          bound,
      // The running backup finishes; the newest text goes; a success is
      // stamped without a completion time.
      "UPDATE backups SET status = 'success', size_bytes = 30, completed_at = now() WHERE status = 'running'" + bound,
      "UPDATE backups SET error_message = '' WHERE error_message = 'disk full'" + bound,
      "UPDATE backups SET completed_at = NULL WHERE size_bytes = 20" + bound,
      // What the figures do not read changes nothing; a prune mark neither.
      "UPDATE backups SET duration_ms = duration_ms + 1, pruned_at = now() WHERE database_id = $2" + bound,
      // A backup moves database; one gets a new id.
      "UPDATE backups SET database_id = $3 WHERE database_id = $2 AND size_bytes = 10" + bound,
      "UPDATE backups SET id = gen_random_uuid() WHERE size_bytes = 30" + bound,
      // A row that names another tenant counts for no database.
      "INSERT INTO backups (database_id, tenant_id, status, started_at) SELECT $2, $4, 'success', now() WHERE true" +
          bound,
      // A database moves to the other tenant and back.
      "UPDATE databases SET tenant_id = $4 WHERE id = $2" + bound,
      "UPDATE databases SET tenant_id = $1 WHERE id = $2" + bound,
      "DELETE FROM backups WHERE database_id = $3 AND status = 'failed'" + bound,
      "DELETE FROM backups WHERE database_id = $2" + bound,
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    auto n = pool().exec_params(ctx(), step, tenant, app, shop, other);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(drift(), 0);
  }
  // The last step took every backup of "app": no row of it is left.
  EXPECT_EQ(kept(app), 0);
  // A database that goes takes its row along; emptying backups empties all.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", shop).ok());
  EXPECT_EQ(kept(shop), 0);
  EXPECT_EQ(drift(), 0);
  const UUID again = db("again");
  ASSERT_TRUE(pool()
                  .exec_params(ctx(), "INSERT INTO backups (database_id, tenant_id, status) VALUES ($1, $2, 'success')",
                               again, tenant)
                  .ok());
  EXPECT_EQ(kept(again), 1);
  ASSERT_TRUE(pool().exec(ctx(), "TRUNCATE backups CASCADE").ok());
  EXPECT_EQ(kept(again), 0);
}

// A writer that finds the database's row taken by an open change waits for
// it and then reads the backups as that change left them; reading before
// the wait would write back figures without the other's backup. The two
// backups start on different days, so that nothing else makes the second
// writer wait.
TEST_F(BackupLatest, ASecondWriterReadsWhatTheFirstCommitted) {
  const UUID app = db("app");
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backups (database_id, tenant_id, status, started_at, completed_at) "
                               "VALUES ($1, $2, 'success', now() - interval '3 days', now() - interval '3 days')",
                               app, tenant)
                  .ok());
  auto conn = pool().acquire(ctx());
  ASSERT_TRUE(conn.ok());
  auto tx = pg::Tx::begin(**conn, ctx());
  ASSERT_TRUE(tx.ok());
  // The open change: the newest backup, failed.
  ASSERT_TRUE(tx->conn()
                  .exec_params(ctx(),
                               "INSERT INTO backups (database_id, tenant_id, status, started_at, error_message) "
                               "VALUES ($1, $2, 'failed', now(), 'out of space')",
                               app, tenant)
                  .ok());
  std::atomic<bool> finished{false};
  Status second;
  std::thread t([&] {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO backups (database_id, tenant_id, status, started_at, completed_at) "
                                "VALUES ($1, $2, 'success', now() - interval '2 days', now() - interval '2 days')",
                                app, tenant);
    if (!n.ok()) second = n.error();
    finished = true;
  });
  (void)lock_waiter_seen(&finished);
  ASSERT_TRUE(tx->commit(ctx()).ok());
  t.join();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(drift(), 0);
  auto row = pool().query_value<std::string>(
      ctx(),
      "SELECT newest_status || '|' || failed_message || '|' || recent_outcomes FROM backup_latest "
      "WHERE database_id = $1",
      app);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(*row, "failed|out of space|ftt");
}

}  // namespace
}  // namespace pellomar::authifadapter
