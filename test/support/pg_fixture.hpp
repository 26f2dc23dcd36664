// TestDatabase: a database of its own for one test, on the PostgreSQL
// cluster that scripts/test-services starts (PELLOMAR_TEST_PG_URL).
//
// create() makes an empty database t_<random hex>, create_from() a copy of
// a template database; the destructor closes the pool and drops the
// database (WITH (FORCE)) and the roles made by create_role. Without the
// cluster, both fail with a message that says how to start it: a test that
// needs PostgreSQL fails, it never skips.
//
//   class MyTest : public pellomar::test::PgTest {};
//   TEST_F(MyTest, Works) { ASSERT_TRUE(pool().ping(ctx()).ok()); }
//
// One TestDatabase belongs to one test; its pool is safe for threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::test {

// The cluster's URL (its database "postgres", as superuser).
Result<std::string> test_server_url();

// Runs `sql` (DDL of test code's own making) on a fresh connection to
// `server_url`. While a database the statement needs to itself is still in
// use by another session (a backend that has not yet gone away after its
// client closed, say), it retries for a few seconds before it fails.
Status server_exec(const std::string& server_url, const std::string& sql);

class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> create(const platform::pg::PoolOptions& options = {});
  // A copy of `template_name`, which no session may be connected to; a
  // copy that finds one retries for a few seconds before it fails.
  static Result<std::unique_ptr<TestDatabase>> create_from(std::string_view template_name,
                                                           const platform::pg::PoolOptions& options = {});
  // An empty database on another server than the shared cluster (a
  // PgCluster of the test's own); `server_url` names its database
  // "postgres" as superuser.
  static Result<std::unique_ptr<TestDatabase>> create_on(const std::string& server_url,
                                                         const platform::pg::PoolOptions& options = {});
  ~TestDatabase();

  const std::string& name() const { return name_; }
  // postgres://... URL of this database (as superuser).
  const std::string& url() const { return url_; }
  const std::string& server_url() const { return server_url_; }
  platform::pg::Pool& pool() { return pool_; }

  struct Role {
    std::string name;
    std::string url;  // this database, as the role
  };
  // A LOGIN role r_<random hex> with the given extra attributes (SQL role
  // options such as "NOCREATEROLE"; test code's own constants only),
  // dropped with the database.
  Result<Role> create_role(std::string_view attributes = "");

 private:
  TestDatabase() = default;
  static Result<std::unique_ptr<TestDatabase>> create_with(std::string_view template_name,
                                                           const platform::pg::PoolOptions& options,
                                                           const std::string& server = "");
  std::string name_, url_, server_url_;
  platform::pg::Pool pool_;
  std::vector<std::string> roles_;
};

// A URL like `url` that names another database and, when `user` is not
// empty, another user.
Result<std::string> url_with(std::string_view url, std::string_view database, std::string_view user = "");

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  // The database SetUp gives the test: an empty one; fixtures over a
  // schema return a copy of their template.
  virtual Result<std::unique_ptr<TestDatabase>> new_database() { return TestDatabase::create(); }

  TestDatabase& db() { return *db_; }
  platform::pg::Pool& pool() { return db_->pool(); }
  // A context with a generous deadline, so that a hung test fails.
  const Context& ctx() const { return ctx_; }
  // Waits until a session of this database waits for a lock, `finished`
  // (when given) turns true, or `limit` has passed; whether one waited.
  // For tests that hold a lock open while another thread runs into it.
  bool lock_waiter_seen(const std::atomic<bool>* finished = nullptr,
                        std::chrono::milliseconds limit = std::chrono::seconds(4));

  std::unique_ptr<TestDatabase> db_;

 private:
  Context ctx_ = Context::background();
  Canceler cancel_;
};

}  // namespace pellomar::test
