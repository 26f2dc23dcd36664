// The fixture of the whole-system agent tests: a console installation made
// by the setup tool and started, its administrator signed in, an
// installation key, and agent daemons started against it; and databases on
// the customer servers made fresh for one test and dropped at its end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/time.hpp"
#include "storage/s3.hpp"
#include "test/e2e/agent_process.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::e2e {

// The variable's value, "" when it is not set.
inline std::string envOr(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// Databases on the customer servers for one test, made fresh and dropped at
// its end.
class CustomerDatabases {
 public:
  ~CustomerDatabases() {
    for (const auto& n : pg_) {
      auto q = platform::pg::quote_identifier(n);
      if (q.ok()) (void)test::server_exec(pg_url(), "DROP DATABASE IF EXISTS " + *q + " WITH (FORCE)");
    }
    for (const auto& n : mariadb_) (void)mariadb("DROP DATABASE IF EXISTS " + backquoted(n));
  }
  Status postgres(const std::string& name) {
    PLM_ASSIGN_OR_RETURN(std::string q, platform::pg::quote_identifier(name));
    // A crashed earlier run may have left it behind.
    PLM_TRY(test::server_exec(pg_url(), "DROP DATABASE IF EXISTS " + q + " WITH (FORCE)"));
    PLM_TRY(test::server_exec(pg_url(), "CREATE DATABASE " + q));
    pg_.push_back(name);
    return Status();
  }
  Status mariadb_database(const std::string& name) {
    PLM_TRY(mariadb("DROP DATABASE IF EXISTS " + backquoted(name)));
    PLM_TRY(mariadb("CREATE DATABASE " + backquoted(name)));
    mariadb_.push_back(name);
    return Status();
  }

  // The customer PostgreSQL server's URL with `db` as its database.
  static std::string postgres_url(const std::string& db) {
    std::string url = pg_url();
    const size_t query = url.find('?');
    const size_t slash = url.rfind('/', query);
    if (slash == std::string::npos) return url;
    return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
  }
  static Status postgres_exec(const std::string& db, const std::string& sql) {
    return test::server_exec(postgres_url(db), sql);
  }
  static Result<std::string> postgres_value(const std::string& db, const std::string& sql) {
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
    PLM_ASSIGN_OR_RETURN(platform::pg::Conn conn, platform::pg::Conn::connect(ctx, postgres_url(db)));
    return conn.query_value<std::string>(ctx, sql);
  }
  // SQL that makes a restore of its database wait at an index build for as
  // long as role `role` exists (roles are seen from every database of the
  // server, throwaway ones included): the gate table's index calls hold(),
  // which sleeps while the role is there. An index expression must be
  // IMMUTABLE, and such a function keeps the snapshot its statement started
  // with, so it would never see the role go; the check runs in a VOLATILE
  // function of its own, which takes a fresh snapshot each time.
  static std::string held_restore_gate_sql(const std::string& role) {
    return "CREATE FUNCTION public.hold_role_exists() RETURNS boolean LANGUAGE sql VOLATILE AS $$ "
           "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = '" +
           role +
           "') $$; "
           "CREATE FUNCTION public.hold(n int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN "
           "WHILE public.hold_role_exists() LOOP PERFORM pg_catalog.pg_sleep(0.05); END LOOP; RETURN n; END $$; "
           "CREATE TABLE gate (id int); INSERT INTO gate VALUES (1); CREATE INDEX gate_hold ON gate "
           "((public.hold(id)))";
  }
  // Holds (on) or lets go (off) the restores of databases made with
  // held_restore_gate_sql(role).
  static Status hold_restores(const std::string& role, bool on) {
    return postgres_exec("postgres", std::string(on ? "CREATE ROLE " : "DROP ROLE IF EXISTS ") + role);
  }
  // Where a mariadb client reaches a server: over `socket` as root, or
  // (without one) over TCP at `host` and `port` as `user`.
  struct MariaDBServer {
    std::string socket;
    std::string host, port, user;
  };
  // The test services' archiving server (binary logs on), over its socket.
  static MariaDBServer mariadb_archive_server() { return {.socket = envOr("PELLOMAR_TEST_MARIADB_PITR_SOCKET")}; }
  // Runs `sql` on `server` in database `db` ("" for none); what it printed,
  // tab-separated without column names.
  static Result<std::string> mariadb_on(const MariaDBServer& server, const std::string& db, const std::string& sql) {
    platform::proc::Command cmd;
    if (!server.socket.empty()) {
      cmd.argv = {"mariadb", "--no-defaults", "--socket", server.socket, "--user", "root"};
    } else {
      cmd.argv = {"mariadb", "--host", server.host, "--port", server.port, "--protocol", "TCP", "--user", server.user};
    }
    cmd.argv.insert(cmd.argv.end(), {"-N", "-B"});
    if (!db.empty()) cmd.argv.push_back("--database=" + db);
    cmd.argv.insert(cmd.argv.end(), {"-e", sql});
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
    auto run = platform::proc::run_streaming(ctx, cmd, out);
    if (!run.status.ok()) return errorf("mariadb: %w: %s", run.status.error(), run.err);
    return out.str();
  }
  // mariadb_on the customer MariaDB server.
  static Result<std::string> mariadb_in(const std::string& db, const std::string& sql) {
    PLM_ASSIGN_OR_RETURN(auto env, customer_server_env());
    return mariadb_on({.host = env["MYSQL_HOST"], .port = env["MYSQL_PORT"], .user = env["MYSQL_USER"]}, db, sql);
  }

 private:
  static std::string pg_url() {
    const char* v = ::getenv("PELLOMAR_TEST_CUSTOMER_PG_URL");
    return v == nullptr ? "" : v;
  }
  static std::string backquoted(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }
  static Status mariadb(const std::string& sql) {
    PLM_TRY(mariadb_in("", sql));
    return Status();
  }
  std::vector<std::string> pg_, mariadb_;
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inst = Installation::prepare(console_server_url());
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    inst_ = std::move(*inst);
    auto started = inst_->start_console(0, console_env());
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto admin = inst_->sign_in();
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = std::make_unique<test::WebSession>(std::move(*admin));
    auto key = inst_->installation_key(*admin_);
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = *key;
    auto tenant = inst_->tenant_id();
    ASSERT_TRUE(tenant.ok()) << tenant.error().message();
    tenant_ = *tenant;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& a : agents_) std::cerr << "---- agent log ----\n" << a->log();
      if (inst_) std::cerr << "---- console log ----\n" << inst_->console_log();
    }
    agents_.clear();
    admin_.reset();
    inst_.reset();
  }

  // Settings the console starts with besides its console.env.
  virtual std::map<std::string, std::string> console_env() { return {}; }
  // The PostgreSQL server of the console's database; "" for the shared
  // test cluster.
  virtual std::string console_server_url() { return ""; }

  AgentOptions options(const std::string& machine_id) {
    AgentOptions o;
    o.server = inst_->console().base_url();
    o.api_key = key_;
    o.machine_id = machine_id;
    // One host: agents of a test share its lock directory and state.
    o.state_dir = inst_->dir() + "/host";
    return o;
  }
  // The agent of `o` on another host than the console's: it runs in a
  // host-name namespace of its own, under another name, so the console
  // offers it no directory target and it sends its artifacts through the
  // console, as an agent on another host does.
  static AgentOptions on_another_host(AgentOptions o) {
    std::vector<std::string> args = {"--uts",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "hostname e2e-another-host && exec \"$0\" \"$@\"",
                                     o.binary.empty() ? std::string(agent_binary()) : o.binary};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.binary = "/usr/bin/unshare";
    o.args = std::move(args);
    return o;
  }
  AgentProcess* start(const AgentOptions& o) {
    auto a = AgentProcess::start(o);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (!a.ok()) return nullptr;
    agents_.push_back(std::move(*a));
    return agents_.back().get();
  }
  // An agent that backs up `include` once and ends.
  AgentOptions once(const std::string& machine_id, const std::string& include) {
    AgentOptions o = options(machine_id);
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = include;
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.args = {"--once"};
    return o;
  }
  // The administrator's page `path`; "" (and a failure) unless it answers
  // 200.
  std::string page(const std::string& path) {
    auto r = admin_->get(path);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->body : "";
  }
  // The part of page `path` from `from` to the next `to`; "" without `from`.
  std::string page_part(const std::string& path, const std::string& from, const std::string& to) {
    const std::string body = page(path);
    const size_t at = body.find(from);
    if (at == std::string::npos) return "";
    return body.substr(at, body.find(to, at) - at);
  }
  // Agent `id`'s row of the agents list, from its row tag to the row's end.
  std::string agent_row(const std::string& id) {
    return page_part("/admin/agents", "<tr data-agent-id=\"" + id + "\">", "</tr>");
  }
  // A form of `page` posted by the administrator with the page's CSRF
  // token; the redirect's target, or the status and body when it did not
  // redirect.
  std::string submit(const std::string& page, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
    return test::submit_form(*admin_, page, action, fields);
  }
  // A restore of database `db` to `target` asked for by the administrator
  // through the PITR page's JSON route, confirmed with `confirmName`; the
  // job's id, or "" with the failure recorded. The form token comes from
  // whatever page the session read last.
  std::string requestPITRRestore(const std::string& db, const std::string& target, const std::string& confirmName) {
    auto asked = admin_->post_body("/admin/databases/" + db + "/pitr/restore",
                                   R"({"target_time":")" + target + R"(","confirm_database_name":")" + confirmName +
                                       R"(","csrf":")" + admin_->csrf() + R"("})",
                                   "application/json");
    if (!asked.ok()) {
      ADD_FAILURE() << asked.error().message();
      return "";
    }
    const std::string jobAt = R"("job_id":")";
    const size_t at = asked->body.find(jobAt);
    if (asked->status >= 300 || at == std::string::npos) {
      ADD_FAILURE() << asked->status << " " << asked->body;
      return "";
    }
    return asked->body.substr(at + jobAt.size(), 36);
  }
  // Makes the S3 test server's bucket the tenant's target on the storage
  // page; the page's redirect.
  std::string saveS3Target(const test::S3Server& s) {
    return submit("/admin/storage", "/admin/storage",
                  {{"kind", "s3"},
                   {"s3_endpoint", s.endpoint},
                   {"s3_bucket", s.bucket},
                   {"s3_region", "us-east-1"},
                   {"s3_access_key", s.access_key},
                   {"s3_secret_key", s.secret_key}});
  }
  // The stored file of a backup on the installation's directory target.
  std::string artifact(const std::string& backup_id) const {
    return inst_->dir() + "/backups/" + tenant_ + "/" + backup_id + ".backup";
  }
  // How the console names an agent: its tenant, a hyphen and its machine id.
  std::string agent_id(const std::string& machine_id) const { return tenant_ + "-" + machine_id; }

  Context ctx() const { return ctx_; }
  // An operator's API token of the tenant named `name`; its secret.
  std::string operatorToken(const std::string& name) {
    const std::string tok = "pmt_e2e_" + name;
    auto made =
        inst_->db().exec_params(ctx(),
                                "INSERT INTO api_tokens (tenant_id, name, token_hash, prefix, role, created_by) "
                                "SELECT $1::uuid, $3, $2, 'pmt_e2e_', 'operator', u.id FROM users u "
                                "WHERE u.tenant_id = $1::uuid ORDER BY u.created_at LIMIT 1",
                                tenant_, platform::crypto::sha256_hex(tok), name);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return tok;
  }
  // A request of the API with `token`; the status and the body.
  std::string call(const std::string& token, const std::string& method, const std::string& url,
                   const std::string& body) {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers.set("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    auto res = inst_->console().send(std::move(req));
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? std::to_string(res->status) + " " + res->body : std::string("error");
  }
  // One text from the console's database (the agent id as $1), "" when
  // the query fails or finds nothing.
  std::string value(const std::string& sql, const std::string& id) {
    auto v = inst_->db().query_value<std::string>(ctx(), sql, id);
    return v.ok() ? *v : "";
  }
  // Polls until `sql` yields `want`; the last value seen.
  std::string wait_value(const std::string& sql, const std::string& id, const std::string& want,
                         Duration deadline = kGenerousWait) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while ((seen = value(sql, id)) != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }

  // Polls while `sql` yields one of `passing` (the states of a job on its
  // way); the first other value, or the last one seen at the deadline.
  std::string wait_past(const std::string& sql, const std::string& id, const std::vector<std::string>& passing,
                        Duration deadline = kGenerousWait) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::find(passing.begin(), passing.end(), seen = value(sql, id)) != passing.end() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }
  // A target for a restore to a point in time: a whole second of the real
  // clock between a pause after what was done before and a pause before
  // what is done next, so that neither lies in the same second.
  static std::string pausedTarget() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string target = platform::text::format_rfc3339(
        TimePoint(std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch())));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return target;
  }

  // Runs a shell pipeline with its arguments as $1, $2, ...; its error
  // output on failure.
  static Status pipeline(const std::string& script, const std::vector<std::string>& args) {
    platform::proc::Command cmd;
    cmd.argv = {"bash", "-o", "pipefail", "-c", script, "bash"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto [c, cancel] = Context::background().with_timeout(base::seconds(300));
    auto run = platform::proc::run_streaming(c, cmd, out);
    if (!run.status.ok()) return errorf("%w: %s", run.status.error(), run.err);
    return Status();
  }
  // The PostgreSQL artifact `file`, decrypted with the agent's backup key
  // in `keyFile` and restored into the fresh database `fresh` (made in
  // `dbs`): the number of rows of `table` there, or what went wrong.
  static std::string restoredRows(CustomerDatabases& dbs, const std::string& keyFile, const std::string& file,
                                  const std::string& fresh, const std::string& table) {
    if (Status st = dbs.postgres(fresh); !st.ok()) return st.error().message();
    Status piped = pipeline("\"$1\" \"$2\" \"$3\" | pg_restore --no-owner --exit-on-error -d \"$4\"",
                            {decrypt_binary(), keyFile, file, CustomerDatabases::postgres_url(fresh)});
    if (!piped.ok()) return piped.error().message();
    auto n = CustomerDatabases::postgres_value(fresh, "SELECT count(*)::text FROM " + table);
    return n.ok() ? *n : n.error().message();
  }
  // The agent's own S3 client on the S3 test server `s`.
  Result<std::unique_ptr<agent::storage::S3>> s3Client(const test::S3Server& s) {
    agent::storage::Config cfg;
    cfg.Type = "s3";
    cfg.S3Endpoint = s.endpoint;
    cfg.S3Bucket = s.bucket;
    cfg.S3AccessKey = s.access_key;
    cfg.S3SecretKey = s.secret_key;
    agent::storage::S3Options so;
    so.spool_dir = inst_->dir();
    return agent::storage::NewS3(cfg, so);
  }
  // The object `key` as it lies on the S3 test server `s`, read with the
  // agent's own S3 client.
  Result<std::string> s3Object(const test::S3Server& s, const std::string& key) {
    PLM_ASSIGN_OR_RETURN(auto s3, s3Client(s));
    PLM_ASSIGN_OR_RETURN(auto object, s3->Read(ctx(), key));
    return platform::io::read_all(*object, size_t{64} << 20);
  }

  Result<platform::http::ClientResponse> heartbeat(const std::map<std::string, std::string>& headers,
                                                   const std::string& body) {
    platform::http::ClientRequest req;
    req.method = "POST";
    req.url = "/api/v1/agent/heartbeat";
    req.body = body;
    req.headers.set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return inst_->console().send(std::move(req));
  }

  std::unique_ptr<Installation> inst_;
  std::unique_ptr<test::WebSession> admin_;  // the administrator, signed in
  std::string key_, tenant_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;

 private:
  Context ctx_ = Context::background();
};

}  // namespace pellomar::e2e
