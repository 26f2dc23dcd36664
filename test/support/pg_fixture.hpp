// TestDatabase: a database of its own for one test, on the PostgreSQL
// cluster that scripts/test-services starts (PELLOMAR_TEST_PG_URL).
//
// create() makes a database t_<random hex>; the destructor closes the pool
// and drops the database (WITH (FORCE)) and the roles made by create_role.
// Without the cluster, create() fails with a message that says how to start
// it: a test that needs PostgreSQL fails, it never skips.
//
//   class MyTest : public pellomar::test::PgTest {};
//   TEST_F(MyTest, Works) { ASSERT_TRUE(pool().ping(ctx()).ok()); }
//
// One TestDatabase belongs to one test; its pool is safe for threads.
#pragma once

#include <gtest/gtest.h>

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

class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> create(const platform::pg::PoolOptions& options = {});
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

  TestDatabase& db() { return *db_; }
  platform::pg::Pool& pool() { return db_->pool(); }
  // A context with a generous deadline, so that a hung test fails.
  const Context& ctx() const { return ctx_; }

  std::unique_ptr<TestDatabase> db_;

 private:
  Context ctx_ = Context::background();
  Canceler cancel_;
};

}  // namespace pellomar::test
