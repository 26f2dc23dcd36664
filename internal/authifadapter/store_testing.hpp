// Test support for code over the identity tables: a copy of the migrated
// console template per test, seeded accounts (a tenant, a user with a
// password and a membership) and session rows to store for them.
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
#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter::testing {

using test::SeededUser;

// Inserts a tenant (when `tenant` is nil) and a user with `password_hash`
// (empty: none) and a membership with `role` (empty: none).
inline Result<SeededUser> seedUser(pg::Pool& pool, const Context& ctx, const std::string& email,
                                   const std::string& password_hash, const std::string& role, UUID tenant = UUID()) {
  return test::seed_user(pool, ctx, {.tenant = tenant, .email = email, .password_hash = password_hash, .role = role});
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

// A test whose database carries the console's full schema: a copy of the
// migrated template.
class IdentityDB : public test::ConsoleDBTest {};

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
