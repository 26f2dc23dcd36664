// Test support for the job stores: a copy of the console template with two
// tenants and seed helpers for the job tables, each row inserted with bound
// parameters and dated relative to the database's clock (seconds ago), so
// that no test waits for time to pass.
#pragma once

#include <optional>
#include <string>

#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter::testing {

class JobsDB : public AgentDB {
 protected:
  // A database of `tenant` served by `agent` (empty: none).
  UUID database(const std::string& name, const std::string& agent = "", const std::string& lifecycle = "active",
                bool fixture = false, const UUID* inTenant = nullptr) {
    const UUID id = seed_database(
        {.tenant = inTenant ? *inTenant : tenant, .name = name, .lifecycle = lifecycle, .is_fixture = fixture});
    if (!agent.empty()) exec("UPDATE databases SET agent_id = $2 WHERE id = $1", id, agent);
    return id;
  }
  // An agent of `tenant` last seen `secondsAgo` ago by the database's clock.
  void agentSeen(const std::string& id, int secondsAgo) {
    exec(
        "INSERT INTO agents (id, tenant_id, last_seen_at) VALUES ($1, $2, now() - make_interval(secs => $3)) "
        "ON CONFLICT (id) DO UPDATE SET last_seen_at = EXCLUDED.last_seen_at",
        id, tenant, secondsAgo);
  }
  UUID backupRequest(const std::string& db, const std::string& status = "pending", int ageSeconds = 0,
                     const std::string& error = "") {
    return returning<UUID>(
        "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at, error, requested_by) "
        "VALUES ($1, $2, $3, now() - make_interval(secs => $4), $5, 'tester') RETURNING request_id",
        tenant, db, status, ageSeconds, error);
  }
  UUID drill(const std::string& db, const std::string& status = "queued", int ageSeconds = 0,
             const std::string& error = "", int64_t size = 0) {
    return returning<UUID>(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, error, db_size_bytes, "
        "completed_at) VALUES (gen_random_uuid(), $1, $2, $3, now() - make_interval(secs => $4), $5, $6, "
        "CASE WHEN $3 IN ('queued', 'running') THEN NULL ELSE now() END) RETURNING drill_id",
        tenant, db, status, ageSeconds, error, size);
  }
  // A backup of the database with id `db`, its times `ageSeconds` ago.
  UUID backup(const UUID& db, const std::string& status = "success", int ageSeconds = 0, int64_t size = 0) {
    return returning<UUID>(
        "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at, completed_at, created_at) "
        "SELECT $1, tenant_id, $2, $3, now() - make_interval(secs => $4), "
        "CASE WHEN $2 = 'success' THEN now() - make_interval(secs => $4) END, now() - make_interval(secs => $4) "
        "FROM databases WHERE id = $1 RETURNING id",
        db, status, size, ageSeconds);
  }
  std::string column(const std::string& sql, const UUID& id) {
    auto v = pool().query_value<std::string>(ctx(), sql, id);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().message();
    return v.ok() ? *v : std::string();
  }

  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  template <class T, class... A>
  T returning(const std::string& sql, const A&... args) {
    auto v = pool().query_value<T>(ctx(), sql, args...);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().message();
    return v.ok() ? *v : T();
  }
};

}  // namespace pellomar::authifadapter::testing
