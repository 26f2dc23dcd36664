// Test support for code over the identity tables: a migrated throwaway
// database, seeded accounts (a tenant, a user with a password and a
// membership) written with plain SQL as the setup tool would, and session
// rows to store for them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/authif/session.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/setup/migrations.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::authifadapter::testing {

struct SeededUser {
  UUID id;
  UUID tenant;
  std::string email;
};

// Inserts a tenant (when `tenant` is nil) and a user with `password_hash`
// (empty: none) and a membership with `role` (empty: none).
inline Result<SeededUser> seedUser(pg::Pool& pool, const Context& ctx, const std::string& email,
                                   const std::string& password_hash, const std::string& role, UUID tenant = UUID()) {
  if (tenant.is_nil()) {
    PLM_ASSIGN_OR_RETURN(auto t, pool.query(ctx,
                                            "INSERT INTO tenants (email, password_hash, name, api_key_hash, "
                                            "api_key_prefix) VALUES ($1, 'x', 'Test', "
                                            "encode(gen_random_bytes(32), 'hex'), 'regen-') RETURNING id::text",
                                            "tenant-" + email));
    PLM_ASSIGN_OR_RETURN(std::string tid, pg::scan_one<std::string>(t));
    PLM_ASSIGN_OR_RETURN(tenant, UUID::parse(tid));
  }
  const std::optional<std::string> ph = password_hash.empty() ? std::nullopt : std::optional(password_hash);
  PLM_ASSIGN_OR_RETURN(auto u, pool.query(ctx,
                                          "INSERT INTO users (tenant_id, email, password_hash, display_name) "
                                          "VALUES ($1, $2, $3, $4) RETURNING id::text",
                                          tenant.str(), email, ph, "Name of " + email));
  PLM_ASSIGN_OR_RETURN(std::string uid, pg::scan_one<std::string>(u));
  SeededUser out;
  PLM_ASSIGN_OR_RETURN(out.id, UUID::parse(uid));
  out.tenant = tenant;
  out.email = email;
  if (!role.empty()) {
    PLM_TRY(pool.exec_params(ctx, "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3)", uid,
                             tenant.str(), role));
  }
  return out;
}

// A session of `u` that is open until 2100, ready for CreateSession.
inline authif::Session sessionFor(const SeededUser& u, std::string refresh_hash, std::string ip = "") {
  authif::Session s;
  s.UserID = u.id;
  s.TenantID = u.tenant;
  s.RefreshHash = std::move(refresh_hash);
  s.ExpiresAt = s.IdleExpiresAt = base::TimePoint(std::chrono::seconds(4102444800));
  s.IP = std::move(ip);
  s.UserAgent = "curl/8";
  s.MFAPending = true;
  return s;
}

// Runs `concurrent` on a thread of its own while a transaction of this
// thread, opened by `holder` (which takes an advisory lock and changes rows
// without committing), is still open; commits that transaction once
// `concurrent` waits on an advisory lock (or has ended) and returns what
// `concurrent` returned. Shows that a change serialises with another one
// under way instead of deciding on rows that are about to change.
inline Status raceAgainstHeldLock(pg::Pool& pool, const Context& ctx, const std::function<Status(pg::Conn&)>& holder,
                                  const std::function<Status()>& concurrent) {
  auto conn = pool.acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return tx.error();
  if (Status st = holder(tx->conn()); !st.ok()) return st;
  std::atomic<bool> finished{false};
  Status result;
  std::thread t([&] {
    result = concurrent();
    finished = true;
  });
  while (!finished) {
    auto waiting = pool.query_value<int64_t>(ctx,
                                             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                             "AND wait_event_type = 'Lock' AND wait_event = 'advisory'");
    if (!waiting.ok() || *waiting > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Status committed = tx->commit(ctx);
  t.join();
  if (!committed.ok()) return committed;
  return result;
}

// A PgTest whose database carries the console's full schema.
class IdentityDB : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    if (HasFatalFailure()) return;
    auto st = setup::RunMigrations(db().url());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
};

// An IdentityDB with two tenants and an admin in each: `admin`
// (admin@example.com) and `other` (other@example.com), for rules that must
// hold inside a tenant or across tenants.
class TwoTenants : public IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    if (HasFatalFailure()) return;
    auto a = seedUser(pool(), ctx(), "admin@example.com", "h", "admin");
    ASSERT_TRUE(a.ok()) << a.error().message();
    admin = *a;
    auto o = seedUser(pool(), ctx(), "other@example.com", "h", "admin");
    ASSERT_TRUE(o.ok()) << o.error().message();
    other = *o;
  }

  SeededUser admin, other;
};

}  // namespace pellomar::authifadapter::testing
