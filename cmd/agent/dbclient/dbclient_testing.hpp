// Test helpers for code that runs the database clients: tool environments
// for the customer servers of scripts/test-services (the customer
// PostgreSQL cluster, MariaDB), throwaway databases on them with names of
// a test's choosing, and a directory of fake client programs.
//
// A test that needs a server and does not find it fails with a message that
// says how to start it; it never skips.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::agent::dbclient::testing {

inline std::string requiredEnv(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

inline constexpr const char* kServersMissing =
    "the customer database servers are not set (PELLOMAR_TEST_CUSTOMER_PG_*, PELLOMAR_TEST_MARIADB_*): start the "
    "test services (scripts/test-services start DIR; . DIR/env)";

// The process environment without any PG* or MYSQL_* variable, with the
// given entries added.
inline ToolEnvironment environmentWith(const std::vector<std::pair<std::string, std::string>>& vars) {
  ToolEnvironment env;
  for (auto& e : platform::proc::environ_copy()) {
    if (e.starts_with("PG") || e.starts_with("MYSQL_")) continue;
    env.entries.push_back(std::move(e));
  }
  for (const auto& [k, v] : vars) env.entries = platform::proc::env_with(std::move(env.entries), k, v);
  // No socket of the host's own server is ever taken by mistake.
  env.defaultMySQLSocket = "/nonexistent/mysqld.sock";
  return env;
}

inline std::vector<std::pair<std::string, std::string>> customerPostgresVars() {
  return {{"PGHOST", requiredEnv("PELLOMAR_TEST_CUSTOMER_PG_HOST")},
          {"PGPORT", requiredEnv("PELLOMAR_TEST_CUSTOMER_PG_PORT")},
          {"PGUSER", "postgres"}};
}

inline std::vector<std::pair<std::string, std::string>> customerMariaDBVars() {
  return {{"MYSQL_HOST", requiredEnv("PELLOMAR_TEST_MARIADB_HOST")},
          {"MYSQL_PORT", requiredEnv("PELLOMAR_TEST_MARIADB_PORT")},
          {"MYSQL_USER", requiredEnv("PELLOMAR_TEST_MARIADB_USER")}};
}

// The customer MariaDB through its own socket, named by `variable`
// (MYSQL_SOCKET, or MYSQL_HOST holding the path), with no host or port.
inline std::vector<std::pair<std::string, std::string>> customerMariaDBSocketVars(const std::string& variable) {
  return {{variable, requiredEnv("PELLOMAR_TEST_MARIADB_SOCKET")},
          {"MYSQL_USER", requiredEnv("PELLOMAR_TEST_MARIADB_USER")}};
}

inline bool customerServersSet() {
  for (const char* n :
       {"PELLOMAR_TEST_CUSTOMER_PG_HOST", "PELLOMAR_TEST_CUSTOMER_PG_PORT", "PELLOMAR_TEST_MARIADB_HOST",
        "PELLOMAR_TEST_MARIADB_PORT", "PELLOMAR_TEST_MARIADB_USER", "PELLOMAR_TEST_MARIADB_SOCKET"}) {
    if (requiredEnv(n).empty()) return false;
  }
  return true;
}

inline ToolEnvironment customerPostgres() { return environmentWith(customerPostgresVars()); }
inline ToolEnvironment customerMariaDB() { return environmentWith(customerMariaDBVars()); }
inline ToolEnvironment customerServers() {
  auto vars = customerPostgresVars();
  for (auto& v : customerMariaDBVars()) vars.push_back(std::move(v));
  return environmentWith(vars);
}

// The base of a test that needs the customer servers: it fails at once,
// with how to start them, when they are not set.
class CustomerServersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(customerServersSet()) << kServersMissing; }
};

// A name no other test on the shared servers uses: `prefix` and random hex.
inline std::string uniqueName(std::string_view prefix) {
  auto hex = platform::crypto::random_hex(6);
  return std::string(prefix) + (hex.ok() ? *hex : std::string("0"));
}

// A database on the customer PostgreSQL cluster, dropped by the destructor.
class CustomerPgDatabase {
 public:
  explicit CustomerPgDatabase(std::string name) : name_(std::move(name)) {
    auto q = platform::pg::quote_identifier(name_);
    if (!q.ok()) {
      ADD_FAILURE() << q.error().message();
      return;
    }
    quoted_ = *q;
    auto st = test::server_exec(serverURL(), "CREATE DATABASE " + quoted_);
    if (!st.ok()) ADD_FAILURE() << "create database " << name_ << ": " << st.error().message();
  }
  ~CustomerPgDatabase() {
    if (!quoted_.empty()) (void)test::server_exec(serverURL(), "DROP DATABASE IF EXISTS " + quoted_ + " WITH (FORCE)");
  }
  CustomerPgDatabase(const CustomerPgDatabase&) = delete;
  CustomerPgDatabase& operator=(const CustomerPgDatabase&) = delete;
  const std::string& name() const { return name_; }

  static std::string serverURL() { return requiredEnv("PELLOMAR_TEST_CUSTOMER_PG_URL"); }

 private:
  std::string name_, quoted_;
};

// `name` as a MariaDB identifier in backquotes (test code's own names).
inline std::string mariadbIdentifier(std::string_view name) { return mysqlQuoteIdentifier(name); }

// A database on the customer MariaDB, dropped by the destructor.
class CustomerMariaDBDatabase {
 public:
  explicit CustomerMariaDBDatabase(std::string name) : name_(std::move(name)) {
    auto r = mysqlQuery(Context::background(), customerMariaDB(), "", "CREATE DATABASE " + mariadbIdentifier(name_));
    if (!r.ok()) ADD_FAILURE() << "create database " << name_ << ": " << r.error().message();
  }
  ~CustomerMariaDBDatabase() {
    (void)mysqlQuery(Context::background(), customerMariaDB(), "",
                     "DROP DATABASE IF EXISTS " + mariadbIdentifier(name_));
  }
  CustomerMariaDBDatabase(const CustomerMariaDBDatabase&) = delete;
  CustomerMariaDBDatabase& operator=(const CustomerMariaDBDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A directory for fake programs, removed with its contents.
class ToolDir : public link::testing::ScratchDir {
 public:
  // An executable shell script `relative` (directories created) with `body`
  // after its #! line; its path.
  std::string script(const std::string& relative, const std::string& body) const {
    std::filesystem::create_directories(std::filesystem::path(path() + "/" + relative).parent_path());
    const std::string p = write(relative, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

// Runs a client program of the test's own (restores, checks) within five
// minutes; its output, or a failure that carries its error output.
inline Result<std::string> runTool(const ToolEnvironment& env, std::vector<std::string> argv) {
  platform::proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = env.childEnvironment();
  cmd.stderr_mode = platform::proc::Stdio::Pipe;
  platform::io::StringWriter out;
  auto [ctx, cancel] = Context::background().with_timeout(base::kMinute * 5);
  const platform::proc::StreamedRun run = platform::proc::run_streaming(ctx, cmd, out);
  if (!run.status.ok()) return errorf("%s: %w: %s", cmd.argv[0], run.status.error(), run.err);
  return out.str();
}

// `sql` run in `db` by the test (seeds, checks), its output without the
// surrounding white space; a failure is the test's and gives "".
inline std::string psqlOrFail(const ToolEnvironment& env, const std::string& db, const std::string& sql) {
  auto out = psqlQueryWithMajor(Context::background(), env, db, sql, 0);
  EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
  return out.ok() ? std::string(platform::text::trim_space(*out)) : "";
}

inline std::string mariadbOrFail(const ToolEnvironment& env, const std::string& db, const std::string& sql) {
  auto out = mysqlQuery(Context::background(), env, db, sql);
  EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
  return out.ok() ? std::string(platform::text::trim_space(*out)) : "";
}

}  // namespace pellomar::agent::dbclient::testing
