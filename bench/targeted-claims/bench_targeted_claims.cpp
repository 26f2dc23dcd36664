// Claims of restore-to-database and table-level jobs by many agents at once,
// against a real PostgreSQL and a real console.
//
//   pellomar-bench-targeted-claims migrate <url>
//   pellomar-bench-targeted-claims load <url> <agents> <per_agent> <keys_file>
//       one tenant with <agents> agents, each bound to <per_agent>
//       databases that have one pending restore-to-db and one pending
//       table-level job each; one more database "page" with 50 finished
//       restore-to-db jobs for the page. Writes the installation key and
//       then one agent key a line to <keys_file>; prints "tenant <uuid>"
//       and "page_database <uuid>". Agent n is "bench-agent-<n>".
//   pellomar-bench-targeted-claims claim <base_url> <keys_file> <route> <claims>
//       every agent of <keys_file> in a thread of its own, <claims> claims
//       one after the other on POST /api/v1/agent/<route>/claim: p50_ms,
//       p99_ms, claimed (answers 200), empty (204), failed
//   pellomar-bench-targeted-claims sql <tenant> <route>
//       the store's claim statement of <route> with the tenant filled in
//       and the agent of pgbench client n as "bench-agent-<n>", a pgbench
//       script (the floor: the database alone)
//
// Output lines are "name value" pairs for bench/targeted-claims/run to read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/restoretodb/store.hpp"
#include "internal/setup/migrations.hpp"
#include "internal/tablepitr/store.hpp"

namespace {

using namespace pellomar;
namespace pg = platform::pg;
using platform::id::UUID;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

pg::Pool openPool(const std::string& url) {
  auto p = pg::Pool::open(url);
  if (!p.ok()) die("open pool: " + p.error().message());
  return *p;
}

std::string randomKey(pg::Pool& pool) {
  auto k = pool.query_value<std::string>(Context::background(), "SELECT encode(gen_random_bytes(24), 'hex')");
  if (!k.ok()) die("key: " + k.error().message());
  return *k;
}

void load(const std::string& url, int agents, int64_t perAgent, const std::string& keysFile) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  const std::string installKey = randomKey(pool);
  auto tenant = pool.query_value<UUID>(ctx,
                                       "INSERT INTO tenants (email, password_hash, name, api_key_hash) VALUES "
                                       "('bench-' || gen_random_uuid() || '@example.test', 'x', 'bench', $1) "
                                       "RETURNING id",
                                       platform::crypto::sha256_hex(installKey));
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  std::ofstream keys(keysFile);
  keys << installKey << "\n";
  for (int n = 0; n < agents; ++n) {
    const std::string agent = "bench-agent-" + std::to_string(n);
    const std::string key = randomKey(pool);
    keys << key << "\n";
    auto st = pool.exec_params(ctx,
                               "INSERT INTO agents (id, tenant_id, agent_key_hash, agent_key_confirmed_at) "
                               "VALUES ($1, $2, $3, now())",
                               agent, *tenant, platform::crypto::sha256_hex(key));
    if (!st.ok()) die("agent: " + st.error().message());
    // Databases of the agent, each with one job of each kind, created a
    // second apart so the claims walk the queue oldest first.
    st = pool.exec_params(
        ctx,
        "WITH d AS (INSERT INTO databases (tenant_id, name, engine, agent_id) "
        "  SELECT $1, $2 || '_db_' || i, 'postgresql', $2 FROM generate_series(1, $3) i RETURNING id, name), "
        "r AS (INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, status, "
        "  created_at, updated_at) SELECT $1, id, name, 'postgresql', name || '_copy', 'pending', "
        "  now() - make_interval(secs => random() * 86400), now() FROM d) "
        "INSERT INTO table_pitr_jobs (tenant_id, database_id, database_name, engine, target_time, tables, "
        "  destination, target_name, status, created_at, updated_at) SELECT $1, id, name, 'postgresql', "
        "  now() - interval '1 hour', '[{\"schema\":\"public\",\"table\":\"orders\"}]'::jsonb, 'new_table', "
        "  '_restored', 'pending', now() - make_interval(secs => random() * 86400), now() FROM d",
        *tenant, agent, perAgent);
    if (!st.ok()) die("jobs: " + st.error().message());
  }
  auto page = pool.query_value<UUID>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'page', 'postgresql') RETURNING id", *tenant);
  if (!page.ok()) die("page database: " + page.error().message());
  auto st = pool.exec_params(ctx,
                             "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, "
                             "target_name, status, table_count, total_rows, created_at, completed_at, updated_at) "
                             "SELECT $1, $2, 'page', 'postgresql', 'page_copy_' || i, "
                             "CASE WHEN i % 5 = 0 THEN 'failed' ELSE 'success' END, 12, 3400, "
                             "now() - make_interval(mins => i), now() - make_interval(mins => i), now() "
                             "FROM generate_series(1, 50) i",
                             *tenant, *page);
  if (!st.ok()) die("page jobs: " + st.error().message());
  if (auto a = pool.exec(ctx, "ANALYZE"); !a.ok()) die("analyze: " + a.error().message());
  std::printf("tenant %s\npage_database %s\n", tenant->str().c_str(), page->str().c_str());
}

void claim(const std::string& base, const std::string& keysFile, const std::string& route, int claims) {
  std::ifstream in(keysFile);
  std::string installKey, line;
  std::getline(in, installKey);
  std::vector<std::string> agentKeys;
  while (std::getline(in, line)) {
    if (!line.empty()) agentKeys.push_back(line);
  }
  if (installKey.empty() || agentKeys.empty()) die("no keys in " + keysFile);
  std::mutex mu;
  std::vector<double> ms;
  std::atomic<int> claimed{0}, empty{0}, failed{0};
  std::vector<std::thread> threads;
  for (const std::string& key : agentKeys) {
    threads.emplace_back([&, key] {
      platform::http::Client client;
      std::vector<double> mine;
      for (int i = 0; i < claims; ++i) {
        platform::http::ClientRequest req;
        req.method = "POST";
        req.url = base + "/api/v1/agent/" + route + "/claim";
        req.body = "{}";
        req.headers.set("Content-Type", "application/json");
        req.headers.set("X-API-Key", installKey);
        req.headers.set("X-Agent-Key", key);
        const auto t0 = SteadyClock::now();
        auto r = client.send(Context::background(), req);
        mine.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (!r.ok()) {
          ++failed;
        } else if (r->status == 200) {
          ++claimed;
        } else if (r->status == 204) {
          ++empty;
        } else {
          ++failed;
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("p50_ms %.2f\np99_ms %.2f\nclaimed %d\nempty %d\nfailed %d\n", at(0.50), at(0.99), claimed.load(),
              empty.load(), failed.load());
}

void sql(const std::string& tenant, const std::string& route) {
  std::string s;
  if (route == "restore-to-db") {
    s = restoretodb::Store::claimStatement();
  } else if (route == "table-pitr") {
    s = tablepitr::Store::claimStatement();
  } else {
    die("unknown route " + route);
  }
  for (const auto& [param, value] : {std::pair{std::string("$1"), "'" + tenant + "'::uuid"},
                                     std::pair{std::string("$2"), std::string("('bench-agent-' || :client_id)")},
                                     std::pair{std::string("$3"), std::string("''")}}) {
    for (size_t at = s.find(param); at != std::string::npos; at = s.find(param, at + value.size())) {
      s.replace(at, 2, value);
    }
  }
  std::printf("%s;\n", s.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "migrate") {
    if (Status st = setup::RunMigrations(a[1]); !st.ok()) die("migrate: " + st.error().message());
  } else if (a.size() == 5 && a[0] == "load") {
    load(a[1], std::stoi(a[2]), std::stoll(a[3]), a[4]);
  } else if (a.size() == 5 && a[0] == "claim") {
    claim(a[1], a[2], a[3], std::stoi(a[4]));
  } else if (a.size() == 3 && a[0] == "sql") {
    sql(a[1], a[2]);
  } else {
    die("usage: migrate <url> | load <url> <agents> <per_agent> <keys_file> | "
        "claim <base_url> <keys_file> <route> <claims> | sql <tenant> <route>");
  }
  return 0;
}
