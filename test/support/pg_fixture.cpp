#include "test/support/pg_fixture.hpp"

#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/quote.hpp"

namespace pellomar::test {

namespace pg = platform::pg;

namespace {

std::string random_hex() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += platform::base::strf("%04x", rd() & 0xffff);
  return out;
}

constexpr platform::base::Duration kAdminTimeout = platform::base::seconds(60);

Status admin_exec(const std::string& server_url, const std::string& sql) {
  auto [ctx, cancel] = Context::background().with_timeout(kAdminTimeout);
  PLM_ASSIGN_OR_RETURN(pg::Conn conn, pg::Conn::connect(ctx, server_url));
  PLM_TRY(conn.exec(ctx, sql));
  return Status();
}

}  // namespace

Result<std::string> test_server_url() {
  const char* v = std::getenv("PELLOMAR_TEST_PG_URL");
  if (v == nullptr || *v == '\0') {
    return Error(
        "PELLOMAR_TEST_PG_URL is not set: this test needs the throwaway PostgreSQL cluster; start it "
        "with `scripts/test-services start DIR` and `. DIR/env` before running the tests");
  }
  return std::string(v);
}

Result<std::string> url_with(std::string_view url, std::string_view database, std::string_view user) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(platform::base::strf("not a URL: %s", parsed.error().message()));
  boost::urls::url u = *parsed;
  u.set_path(std::string("/") + std::string(database));
  if (!user.empty()) u.set_user(user);
  return std::string(u.buffer());
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create(const pg::PoolOptions& options) {
  PLM_ASSIGN_OR_RETURN(std::string server, test_server_url());
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->server_url_ = server;
  db->name_ = "t_" + random_hex();
  PLM_ASSIGN_OR_RETURN(db->url_, url_with(server, db->name_));
  if (Status st = admin_exec(server, "CREATE DATABASE " + db->name_); !st.ok()) {
    db->name_.clear();  // nothing to drop
    return platform::base::errorf(
        "cannot create a test database on PELLOMAR_TEST_PG_URL (is the cluster of "
        "scripts/test-services running?): %w",
        st.error());
  }
  PLM_ASSIGN_OR_RETURN(db->pool_, pg::Pool::open(db->url_, options));
  return db;
}

TestDatabase::~TestDatabase() {
  pool_.close();
  if (!name_.empty()) {
    Status st = admin_exec(server_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    if (!st.ok()) std::fprintf(stderr, "TestDatabase: drop %s: %s\n", name_.c_str(), st.error().message().c_str());
  }
  for (const auto& role : roles_) {
    Status st = admin_exec(server_url_, "DROP ROLE IF EXISTS " + role);
    if (!st.ok()) std::fprintf(stderr, "TestDatabase: drop role %s: %s\n", role.c_str(), st.error().message().c_str());
  }
}

Result<TestDatabase::Role> TestDatabase::create_role(std::string_view attributes) {
  Role role;
  role.name = "r_" + random_hex();
  std::string sql = "CREATE ROLE " + role.name + " LOGIN";
  if (!attributes.empty()) sql += " " + std::string(attributes);
  PLM_TRY(admin_exec(server_url_, sql));
  roles_.push_back(role.name);
  PLM_ASSIGN_OR_RETURN(role.url, url_with(url_, name_, role.name));
  return role;
}

void PgTest::SetUp() {
  auto [ctx, cancel] = Context::background().with_timeout(platform::base::kMinute * 5);
  ctx_ = ctx;
  cancel_ = cancel;
  auto db = TestDatabase::create();
  ASSERT_TRUE(db.ok()) << db.error().message();
  db_ = std::move(*db);
}

}  // namespace pellomar::test
