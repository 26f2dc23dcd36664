// Latency of the merged job list against a real PostgreSQL.
//
//   pellomar-bench-jobs migrate <url>
//   pellomar-bench-jobs load <url> <rows> <older>
//       one tenant with one database and, in each of the eight job tables,
//       <rows> recent rows and <older> rows from a year before them;
//       prints "tenant <uuid>"
//   pellomar-bench-jobs list <url> <tenant> <calls>
//       ListRecentJobs that many times one after the other: p50_ms, p99_ms,
//       entries
//   pellomar-bench-jobs sql <tenant>
//       the eight statements with the tenant and the limit filled in, one
//       per line, as a pgbench script (the floor: the database alone)
//
// Output lines are "name value" pairs for bench/jobs/run to read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/authifadapter/job_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/setup/migrations.hpp"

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

void run(pg::Pool& pool, const std::string& sql, const UUID& tenant, int64_t n, const char* what) {
  auto r = pool.exec_params(Context::background(), sql, tenant, n);
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
}

void load(const std::string& url, int64_t rows, int64_t older) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  auto tenant = pool.query_value<UUID>(ctx,
                                       "INSERT INTO tenants (email, password_hash, name, api_key_hash) VALUES "
                                       "('bench-' || gen_random_uuid() || '@example.test', 'x', 'bench', "
                                       "encode(gen_random_bytes(32), 'hex')) RETURNING id");
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  auto db = pool.query_value<UUID>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'app', 'postgresql') RETURNING id", *tenant);
  if (!db.ok()) die("database: " + db.error().message());
  // Recent rows i seconds ago, older ones a year and i seconds ago; $2 the
  // count of each.
  const auto both = [&](const std::string& insert, const char* what) {
    for (const std::string base : {"now()", "now() - interval '1 year'"}) {
      std::string sql = insert;
      for (size_t at = sql.find("%s"); at != std::string::npos; at = sql.find("%s", at + base.size())) {
        sql.replace(at, 2, base);
      }
      run(pool, sql, *tenant, base == "now()" ? rows : older, what);
    }
  };
  both(strf("INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at, completed_at, created_at) "
            "SELECT '%s', $1, 'success', 1048576, %%s - make_interval(secs => i), %%s - make_interval(secs => i), "
            "%%s - make_interval(secs => i) FROM generate_series(1, $2) i",
            db->str()),
       "backups");
  both(strf("INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, status, created_at, "
            "updated_at) SELECT $1, '%s', 'app', %%s, 'success', %%s - make_interval(secs => i), "
            "%%s - make_interval(secs => i) FROM generate_series(1, $2) i",
            db->str()),
       "pitr_jobs");
  both(strf("INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_id, database_name, target_time, status, "
            "created_at, updated_at) SELECT $1, '%s', 'app', %%s, 'failed', %%s - make_interval(secs => i), "
            "%%s - make_interval(secs => i) FROM generate_series(1, $2) i",
            db->str()),
       "mysql_pitr_restore_jobs");
  both(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, completed_at, db_size_bytes, "
      "rto_ms) SELECT gen_random_uuid(), $1, 'app', 'success', %s - make_interval(secs => i), "
      "%s - make_interval(secs => i), 1048576, 1500 FROM generate_series(1, $2) i",
      "drill_runs");
  both(strf("INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) "
            "SELECT gen_random_uuid(), $1, (SELECT id FROM backups WHERE database_id = '%s' LIMIT 1), true, "
            "%%s - make_interval(secs => i) FROM generate_series(1, $2) i",
            db->str()),
       "restore_tests");
  both(strf("INSERT INTO pitr_basebackups (tenant_id, database_id, status, created_at, completed_at, bytes_uploaded) "
            "SELECT $1, '%s', 'uploaded', %%s - make_interval(secs => i), %%s - make_interval(secs => i), 4096 "
            "FROM generate_series(1, $2) i",
            db->str()),
       "pitr_basebackups");
  both(
      "INSERT INTO backup_requests (tenant_id, database_name, status, requested_by, requested_at, completed_at) "
      "SELECT $1, 'app', 'completed', 'bench', %s - make_interval(secs => i), %s - make_interval(secs => i) "
      "FROM generate_series(1, $2) i",
      "backup_requests");
  both(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, created_at, completed_at, "
      "table_count, total_rows) SELECT $1, 'app', 'copy_' || gen_random_uuid(), 'success', %s - make_interval(secs => "
      "i), "
      "%s - make_interval(secs => i), 12, 3400 FROM generate_series(1, $2) i",
      "restore_to_db_jobs");
  auto analyzed = pool.exec(ctx, "ANALYZE");
  if (!analyzed.ok()) die("analyze: " + analyzed.error().message());
  std::printf("tenant %s\n", tenant->str().c_str());
}

void list(const std::string& url, const std::string& tenantText, int calls) {
  pg::Pool pool = openPool(url);
  auto tenant = UUID::parse(tenantText);
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  const authifadapter::JobStore store(pool);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(calls));
  size_t entries = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = SteadyClock::now();
    auto r = store.ListRecentJobs(Context::background(), *tenant);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (!r.ok()) die("list: " + r.error().message());
    entries = r->size();
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("p50_ms %.2f\np99_ms %.2f\nentries %zu\n", at(0.50), at(0.99), entries);
}

void sql(const std::string& tenant) {
  for (std::string s : authifadapter::JobStore::recentJobStatements()) {
    for (const auto& [param, value] :
         {std::pair{std::string("$1"), "'" + tenant + "'::uuid"},
          std::pair{std::string("$2"), std::to_string(authifadapter::JobStore::kRecentJobs)},
          std::pair{std::string("$3"), std::string("NULL")}}) {
      for (size_t at = s.find(param); at != std::string::npos; at = s.find(param, at)) s.replace(at, 2, value);
    }
    std::printf("%s;\n", s.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "migrate") {
    if (Status st = setup::RunMigrations(a[1]); !st.ok()) die("migrate: " + st.error().message());
  } else if (a.size() == 4 && a[0] == "load") {
    load(a[1], std::stoll(a[2]), std::stoll(a[3]));
  } else if (a.size() == 4 && a[0] == "list") {
    list(a[1], a[2], std::stoi(a[3]));
  } else if (a.size() == 2 && a[0] == "sql") {
    sql(a[1]);
  } else {
    die("usage: migrate <url> | load <url> <rows> <older> | list <url> <tenant> <calls> | sql <tenant>");
  }
  return 0;
}
