/*
 * Checks the console test databases against a real PostgreSQL cluster. The template tests look at
 * the cluster through its "postgres" database: copies must be migrated and independent, and a
 * sweep must drop just the leftovers it is meant to. The seed tests run on the fixture's own
 * database and read each inserted row back as one joined string, so that defaults and given values
 * are compared together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/setup/migrations.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::test {
namespace {

namespace pg = platform::pg;

// A value of the cluster's "postgres" database.
template <class T>
T server_value(std::string_view sql, const std::string& arg) {
  // Opens a connection of its own for each call. The checks are EXPECTs because ASSERT returns
  // without a value, which a function with a result cannot do.
  auto server = test_server_url();
  EXPECT_TRUE(server.ok());
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto conn = pg::Conn::connect(ctx, *server);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  auto v = conn->query_value<T>(ctx, sql, arg);
  EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
  // A failed query has already been recorded as a test failure; the caller goes on with a default
  // value.
  return v.ok() ? *v : T{};
}

bool database_exists(const std::string& name) {
  // pg_database is shared by the whole cluster, so the lookup works from any database in it.
  return server_value<bool>("SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", name);
}

TEST(ConsoleTemplate, CopiesCarryTheNewestSchemaAndShareNothing) {
  auto name = console_template();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*console_template(), *name) << "looked up once per process";
  // Nobody can connect to it, so no copy ever finds a session in it.
  EXPECT_EQ(server_value<std::string>(
                "SELECT datistemplate || '|' || datallowconn || '|' || "
                "(SELECT count(*) FROM pg_stat_activity a WHERE a.datname = d.datname) FROM pg_database d "
                "WHERE datname = $1",
                *name),
            "true|false|0");

  auto a = new_console_database();
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = new_console_database();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE((*a)->name(), (*b)->name());
  const auto latest = setup::LatestVersion();
  ASSERT_TRUE(latest.ok());
  // Nothing here migrates the copies, so a current and clean version must have come with the
  // template.
  for (const auto* db : {a->get(), b->get()}) {
    auto v = setup::CurrentVersion(db->url());
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->version, *latest);
    EXPECT_FALSE(v->dirty);
  }
  const Context ctx = Context::background();
  // Writes to one copy and counts in both. The 1 also shows that the template brought no tenants
  // along.
  ASSERT_TRUE(seed_tenant((*a)->pool(), ctx, {.email = "only-in-a@example.test"}).ok());
  EXPECT_EQ(*(*a)->pool().query_value<int64_t>(ctx, "SELECT count(*) FROM tenants"), 1);
  EXPECT_EQ(*(*b)->pool().query_value<int64_t>(ctx, "SELECT count(*) FROM tenants"), 0);

  // The name is copied because the next line destroys the object that holds it.
  const std::string dropped = (*a)->name();
  // Resets the unique_ptr inside the result; destroying the TestDatabase is what drops the
  // database.
  a->reset();
  EXPECT_FALSE(database_exists(dropped));
  EXPECT_TRUE(database_exists(*name));
}

TEST(ConsoleTemplate, SweepDropsDeadBuildsAndOldTemplatesOfOtherMigrations) {
  auto current = console_template();
  ASSERT_TRUE(current.ok()) << current.error().message();
  auto server = test_server_url();
  ASSERT_TRUE(server.ok());
  // Unix seconds, the unit in which a template's name carries its build time.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Hashes no migration set will have, so that parallel runs never take
  // these for their own.
  struct Case {
    std::string name;
    bool is_template;
    bool swept;
  };
  // The first goes by its build prefix alone, whatever its age. The second reads as built at
  // second 1, far more than 24 hours ago, so it goes; the third is 3600 seconds old against a
  // limit of 86400 and stays. In the last, "scratch" is too short for a hash and a time, so it is
  // no template name and stays.
  const Case cases[] = {
      {"plm_console_build_00000000000000ff", false, true},                 // a build that died
      {"plm_console_0000000000000000_1", true, true},                      // other migrations, built long ago
      {strf("plm_console_0000000000000000_%d", now - 3600), true, false},  // other migrations, built recently
      {"plm_console_scratch", false, false},                               // not a name of ours
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_exec(*server, "DROP DATABASE IF EXISTS " + c.name).ok());
    ASSERT_TRUE(server_exec(*server, "CREATE DATABASE " + c.name).ok());
    // Marked the way a finished template is, so the sweep has to take the mark off before it can
    // drop one.
    if (c.is_template) {
      ASSERT_TRUE(
          server_exec(*server, "ALTER DATABASE " + c.name + " WITH IS_TEMPLATE true ALLOW_CONNECTIONS false").ok());
    }
  }
  // Waits for the lock that builders hold, so a build in a parallel run is not disturbed.
  Status st = sweep_console_templates();
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (const auto& c : cases) {
    EXPECT_EQ(database_exists(c.name), !c.swept) << c.name;
    if (!c.swept) {
      // Survivors are removed by hand, and PostgreSQL refuses to drop a database still marked as a
      // template.
      if (c.is_template) {
        ASSERT_TRUE(server_exec(*server, "ALTER DATABASE " + c.name + " IS_TEMPLATE false").ok());
      }
      ASSERT_TRUE(server_exec(*server, "DROP DATABASE " + c.name).ok());
    }
  }
  EXPECT_TRUE(database_exists(*current)) << "the template of these migrations stays";
}

class Seeds : public ConsoleDBTest {
 protected:
  // Reads one text value from the fixture's database. A failure is recorded and gives "", so the
  // comparison at the call fails too.
  std::string value(const std::string& sql, const std::string& arg) {
    auto v = pool().query_value<std::string>(ctx(), sql, arg);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : std::string();
  }
};

TEST_F(Seeds, UsersTenantsAndDatabasesAsGiven) {
  // 48 hours back, while the query below asks for more than 47: the spare hour absorbs a
  // difference between this clock and the server's.
  const TimePoint old = real_clock().now() - std::chrono::hours(48);
  const UUID t = seed_tenant({.name = "Alt", .email = "old@example.test", .tier = "enterprise", .created_at = old});
  // A boolean joined to text reads "true" or "false". The pattern fits 32 random bytes written as
  // 64 hex digits.
  EXPECT_EQ(value("SELECT email || '|' || name || '|' || tier || '|' || (created_at < now() - interval '47 hours') "
                  "|| '|' || (api_key_hash ~ '^[0-9a-f]{64}$') FROM tenants WHERE id = $1",
                  t.str()),
            "old@example.test|Alt|enterprise|true|true");

  struct Case {
    // What to seed, followed by what the database must then hold.
    UserSeed seed;
    std::string tenant_email;  // of the user's tenant
    std::string row;           // password hash or "-", display name, role or "-"
  };
  // The first user names no tenant, so one is made with "tenant-" before the address; without
  // password and role both read "-". The second gives an empty display name, which must be stored
  // as it is and not replaced by the default, hence the two bars in a row.
  const Case cases[] = {
      {{.email = "Alone@Example.test"}, "tenant-Alone@Example.test", "-|Name of Alone@Example.test|-"},
      {{.tenant = t, .email = "ops@example.test", .password_hash = "$2b$10$h", .display_name = "", .role = "admin"},
       "old@example.test",
       "$2b$10$h||admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed.email);
    const SeededUser u = seed_user(c.seed);
    EXPECT_EQ(u.email, c.seed.email);
    EXPECT_EQ(value("SELECT email FROM tenants WHERE id = $1", u.tenant.str()), c.tenant_email);
    // Joining NULL to text gives NULL for the whole string, so the columns that may be missing are
    // turned into "-" first.
    EXPECT_EQ(value("SELECT COALESCE(u.password_hash, '-') || '|' || u.display_name || '|' || "
                    "COALESCE((SELECT role FROM memberships m WHERE m.user_id = u.id AND m.tenant_id = u.tenant_id), "
                    "'-') FROM users u WHERE u.id = $1",
                    u.id.str()),
              c.row);
  }

  // No lifecycle is given, so the "active" expected below is the seed's default.
  const UUID db = seed_database({.tenant = t, .name = "shop", .engine = "mariadb", .is_fixture = true});
  EXPECT_EQ(value("SELECT tenant_id || '|' || name || '|' || engine || '|' || lifecycle_status || '|' || is_fixture "
                  "FROM databases WHERE id = $1",
                  db.str()),
            t.str() + "|shop|mariadb|active|true");

  // A row the schema refuses comes back as the server's error.
  auto twice = test::seed_user(pool(), ctx(), {.tenant = t, .email = "ops@example.test"});
  // The second case above already used this address. The free function is called because the
  // fixture's method would record a test failure instead of handing the error back.
  ASSERT_FALSE(twice.ok());
  // 23505 is PostgreSQL's unique_violation.
  EXPECT_EQ(pg::sqlstate(twice.error()), "23505") << twice.error().message();
}

}  // namespace
}  // namespace pellomar::test
