// The engine choice of real agents against the real console: without a
// native engine in the build, mode "prefer" takes the engines' tools and
// says why, mode "require" fails the backup before any dump; a role that
// cannot read every table fails its PostgreSQL backup with the fix named;
// and every successful backup carries its backup-time row counts, stored
// by the console in canonical order.
#include <map>
#include <string>
#include <vector>

#include "internal/platform/crypto/random.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class NativeEngineRoad : public AgentFixture {
 protected:
  struct backupRow {
    std::string status, error, engineUsed, fallbackReason;
  };
  // The agent's backups by database name (the last of each).
  std::map<std::string, backupRow> backupsByName(const std::string& agent) {
    std::map<std::string, backupRow> out;
    auto rows = inst_->db().query(ctx(),
                                  "SELECT d.name, b.status, COALESCE(b.error_message, ''), "
                                  "COALESCE(b.engine_used, ''), COALESCE(b.engine_fallback_reason, '') "
                                  "FROM backups b JOIN databases d ON d.id = b.database_id "
                                  "WHERE d.agent_id = $1 ORDER BY b.created_at",
                                  agent);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return out;
    for (const auto row : *rows) {
      out[row.get<std::string>(0).value_or("?")] = {
          row.get<std::string>(1).value_or("?"), row.get<std::string>(2).value_or("?"),
          row.get<std::string>(3).value_or("?"), row.get<std::string>(4).value_or("?")};
    }
    return out;
  }
  // Whether the database's last backup holds exactly `manifest` (JSON).
  bool manifestIs(const std::string& agent, const std::string& database, const std::string& manifest) {
    auto v = inst_->db().query_value<std::string>(
        ctx(),
        "SELECT COALESCE((b.row_count_manifest = $3::jsonb)::text, 'none') FROM backups b "
        "JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 AND d.name = $2 "
        "ORDER BY b.created_at DESC LIMIT 1",
        agent, database, manifest);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() && *v == "true";
  }
  // Runs one agent over `include` with the engine mode and extra settings.
  AgentProcess* runOnce(const std::string& machine, const std::string& include, const std::string& mode,
                        const std::map<std::string, std::string>& env = {}) {
    AgentOptions o = once(machine, include);
    o.env["PELLOMAR_AGENT_NATIVE_ENGINE"] = mode;
    for (const auto& [k, v] : env) o.env[k] = v;
    AgentProcess* a = start(o);
    if (a == nullptr) return nullptr;
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    return a;
  }
};

TEST_F(NativeEngineRoad, PreferFallsBackRequireFailsAndEachBackupCarriesItsRowCounts) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("nat_app").ok());
  ASSERT_TRUE(dbs.postgres("nat_req").ok());
  ASSERT_TRUE(dbs.mariadb_database("nat_shop").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "nat_app",
                  "CREATE SCHEMA billing; CREATE TABLE items (id int PRIMARY KEY); "
                  "INSERT INTO items SELECT generate_series(1, 1000); CREATE TABLE billing.invoices (id int); "
                  "INSERT INTO billing.invoices SELECT generate_series(1, 42); CREATE TABLE notes (x text)")
                  .ok());
  auto seeded = CustomerDatabases::mariadb_in("nat_shop",
                                              "CREATE TABLE products (id INT PRIMARY KEY); "
                                              "INSERT INTO products SELECT seq FROM seq_1_to_300; "
                                              "CREATE TABLE carts (id INT)");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();

  AgentProcess* a = runOnce("e2e-native-prefer", "nat_app,nat_shop", "prefer");
  ASSERT_NE(a, nullptr);
  const std::string prefer = agent_id("e2e-native-prefer");
  auto rows = backupsByName(prefer);
  ASSERT_EQ(rows.size(), 2u) << a->log();
  for (const auto& [name, engine] :
       std::map<std::string, std::string>{{"nat_app", "pg_dump"}, {"nat_shop", "mariadb-dump"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rows[name].status, "success") << rows[name].error;
    EXPECT_EQ(rows[name].engineUsed, engine);
    EXPECT_EQ(rows[name].fallbackReason, "native_preflight_unavailable");
  }
  EXPECT_TRUE(manifestIs(prefer, "nat_app",
                         R"({"version":1,"table_count":3,"tables":[)"
                         R"({"schema":"billing","table":"invoices","rows":42},)"
                         R"({"schema":"public","table":"items","rows":1000},)"
                         R"({"schema":"public","table":"notes","rows":0}]})"))
      << a->log();
  EXPECT_TRUE(manifestIs(prefer, "nat_shop",
                         R"({"version":1,"table_count":2,"tables":[)"
                         R"({"schema":"nat_shop","table":"carts","rows":0},)"
                         R"({"schema":"nat_shop","table":"products","rows":300}]})"))
      << a->log();

  AgentProcess* r = runOnce("e2e-native-require", "nat_req", "require");
  ASSERT_NE(r, nullptr);
  rows = backupsByName(agent_id("e2e-native-require"));
  ASSERT_EQ(rows.size(), 1u) << r->log();
  EXPECT_EQ(rows["nat_req"].status, "failed");
  EXPECT_EQ(rows["nat_req"].error.rfind("native engine preflight: ", 0), 0u) << rows["nat_req"].error;
  EXPECT_EQ(rows["nat_req"].fallbackReason, "");
}

TEST_F(NativeEngineRoad, ARoleThatCannotReadATableFailsThePostgresBackupWithTheFix) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("nat_priv").ok());
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  const std::string role = "nat_reader_" + *suffix;
  ASSERT_TRUE(CustomerDatabases::postgres_exec("nat_priv", "CREATE ROLE " + role + " LOGIN PASSWORD 'reader-pw'").ok());
  // The role's grants go with it, before the database does.
  struct dropRole {
    std::string role;
    ~dropRole() {
      (void)CustomerDatabases::postgres_exec("nat_priv", "DROP OWNED BY " + role);
      (void)CustomerDatabases::postgres_exec("postgres", "DROP ROLE IF EXISTS " + role);
    }
  } dropped{role};
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "nat_priv",
                  "CREATE TABLE readable (id int); CREATE TABLE secret (id int); GRANT SELECT ON readable TO " + role)
                  .ok());
  AgentProcess* a = runOnce("e2e-native-priv", "nat_priv", "off",
                            {{"PGUSER", role}, {"PGPASSWORD", "reader-pw"}, {"PGDATABASE", "postgres"}});
  ASSERT_NE(a, nullptr);
  auto rows = backupsByName(agent_id("e2e-native-priv"));
  ASSERT_EQ(rows.size(), 1u) << a->log();
  EXPECT_EQ(rows["nat_priv"].status, "failed");
  EXPECT_EQ(rows["nat_priv"].error, "PGUSER " + role +
                                        " lacks read privilege on nat_priv (2 tables, e.g. public.secret); "
                                        "fix: GRANT pg_read_all_data TO " +
                                        role);
  // The password never reaches the console.
  EXPECT_EQ(rows["nat_priv"].error.find("reader-pw"), std::string::npos);
}

}  // namespace
}  // namespace pellomar::e2e
