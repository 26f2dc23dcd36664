/*
 * Gives each test a database under a random name and drops it again. The three public create
 * functions check their arguments and meet in create_with, which issues CREATE DATABASE through
 * server_exec and then opens the pool on the new database. Administrative statements go over
 * short-lived connections to the server's URL, never through the pool, because a database cannot
 * be dropped from a session inside it. PgTest ties this to a test's life: SetUp creates, TearDown
 * destroys.
 */
#include "test/support/pg_fixture.hpp"

#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/quote.hpp"

namespace pellomar::test {

namespace pg = platform::pg;

namespace {

// One budget for a whole server_exec call: connecting, all attempts and the pauses between them.
constexpr platform::base::Duration kAdminTimeout = platform::base::seconds(60);
// "source database ... is being accessed by other users" and its kin.
constexpr std::string_view kObjectInUse = "55006";

}  // namespace

Status server_exec(const std::string& server_url, const std::string& sql) {
  auto [ctx, cancel] = Context::background().with_timeout(kAdminTimeout);
  PLM_ASSIGN_OR_RETURN(pg::Conn conn, pg::Conn::connect(ctx, server_url));
  // The server itself waits up to five seconds for other sessions to leave;
  // a few more rounds ride out a loaded machine.
  for (int attempt = 1;; ++attempt) {
    auto r = conn.exec(ctx, sql);
    if (r.ok()) return Status();
    // Only "object in use" is worth another try; other errors return at once. Three attempts of up
    // to five seconds and two pauses of 100 ms make about 15 seconds at most, well inside
    // kAdminTimeout.
    if (pg::sqlstate(r.error()) != kObjectInUse || attempt == 3) return r.error();
    if (!ctx.sleep_for(platform::base::milliseconds(100))) return ctx.err();
  }
}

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
  return create_with("", options);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create_from(std::string_view template_name,
                                                                const pg::PoolOptions& options) {
  // create_with takes an empty name to mean "no template", so without this check a forgotten name
  // would quietly yield an empty database.
  if (template_name.empty()) return Error("TestDatabase: no template named");
  return create_with(template_name, options);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create_on(const std::string& server_url,
                                                              const pg::PoolOptions& options) {
  // An empty URL would make create_with fall back to the shared cluster.
  if (server_url.empty()) return Error("TestDatabase: no server named");
  return create_with("", options, server_url);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create_with(std::string_view template_name,
                                                                const pg::PoolOptions& options, const std::string& on) {
  std::string server = on;
  if (server.empty()) {
    PLM_ASSIGN_OR_RETURN(server, test_server_url());
  }
  std::string source;
  if (!template_name.empty()) {
    // The template's name comes from the caller and is quoted; the generated t_<hex> name is
    // already a plain lowercase identifier.
    PLM_ASSIGN_OR_RETURN(std::string quoted, pg::quote_identifier(template_name));
    source = " TEMPLATE " + quoted;
  }
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->server_url_ = server;
  PLM_ASSIGN_OR_RETURN(const std::string suffix, platform::crypto::random_hex(8));
  db->name_ = "t_" + suffix;
  PLM_ASSIGN_OR_RETURN(db->url_, url_with(server, db->name_));
  // The test cluster runs without fsync, so the checkpoint a file copy
  // forces costs little, while the default strategy writes every page of
  // the source to the WAL: copying the files takes half the time.
  const std::string sql = "CREATE DATABASE " + db->name_ + source + " STRATEGY FILE_COPY";
  if (Status st = server_exec(server, sql); !st.ok()) {
    db->name_.clear();  // nothing to drop
    return platform::base::errorf(
        "cannot create a test database on PELLOMAR_TEST_PG_URL (is the cluster of "
        "scripts/test-services running?): %w",
        st.error());
  }
  // If the pool cannot be opened, db goes out of scope with its name still set, and the destructor
  // drops the database just created.
  PLM_ASSIGN_OR_RETURN(db->pool_, pg::Pool::open(db->url_, options));
  return db;
}

TestDatabase::~TestDatabase() {
  // The order matters: the pool's sessions end first, then the database goes, and the roles last,
  // since PostgreSQL refuses to drop a role that still owns objects or holds privileges in a
  // database. Failures are printed, as a destructor has no way to return them.
  pool_.close();
  if (!name_.empty()) {
    Status st = server_exec(server_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    if (!st.ok()) std::fprintf(stderr, "TestDatabase: drop %s: %s\n", name_.c_str(), st.error().message().c_str());
  }
  for (const auto& role : roles_) {
    Status st = server_exec(server_url_, "DROP ROLE IF EXISTS " + role);
    if (!st.ok()) std::fprintf(stderr, "TestDatabase: drop role %s: %s\n", role.c_str(), st.error().message().c_str());
  }
}

Result<TestDatabase::Role> TestDatabase::create_role(std::string_view attributes) {
  Role role;
  PLM_ASSIGN_OR_RETURN(const std::string suffix, platform::crypto::random_hex(8));
  role.name = "r_" + suffix;
  std::string sql = "CREATE ROLE " + role.name + " LOGIN";
  if (!attributes.empty()) sql += " " + std::string(attributes);
  PLM_TRY(server_exec(server_url_, sql));
  // Noted as soon as the role exists, before the URL is built, so that it is dropped even if the
  // next step fails. Roles belong to the whole server and would outlive the database.
  roles_.push_back(role.name);
  PLM_ASSIGN_OR_RETURN(role.url, url_with(url_, name_, role.name));
  return role;
}

void PgTest::SetUp() {
  // The five minutes start before the database is made, so its creation counts against the test's
  // deadline.
  auto [ctx, cancel] = Context::background().with_timeout(platform::base::kMinute * 5);
  ctx_ = ctx;
  cancel_ = cancel;
  auto db = new_database();
  // A fatal failure here makes GoogleTest skip the test body, so db() and pool() are not used
  // while db_ is null.
  ASSERT_TRUE(db.ok()) << db.error().message();
  db_ = std::move(*db);
}

// Each round runs its query on the test's own pool, so a connection must be free besides those
// that hold or await the lock. A failed query counts as "nobody waits yet" and polling goes on. A
// thread that finishes without blocking ends the wait early with false.
bool PgTest::lock_waiter_seen(const std::atomic<bool>* finished, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !(finished != nullptr && *finished)) {
    auto n = pool().query_value<int64_t>(ctx(),
                                         "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                         "AND wait_event_type = 'Lock'");
    if (n.ok() && *n > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace pellomar::test
