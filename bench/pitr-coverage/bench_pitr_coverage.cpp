// Latency of a database's archive coverage as the coverage route computes
// and writes it, and of the PITR page's WAL ring drawn from it through the
// page templates, against a real PostgreSQL.
//
//   pellomar-bench-pitr-coverage migrate <url>
//   pellomar-bench-pitr-coverage load <url> <segments>
//       one tenant and database with that many segments archived a minute
//       apart up to now (so the last 10,080 lie in the 7-day window) and
//       five uploaded base backups; prints tenant and database
//   pellomar-bench-pitr-coverage coverage <url> <tenant> <database> <calls>
//       that many coverage loads written as the route's JSON: p50, p99
//   pellomar-bench-pitr-coverage page <url> <tenant> <database> <calls>
//       the same loads, each drawn as the page's ring through walRing:
//       p50, p99, and the ring alone (rendering only): p50, p99, arcs
//   pellomar-bench-pitr-coverage sql <tenant> <database>
//       the coverage's statements as one pgbench transaction
//
// Output lines are "name value" pairs for bench/pitr-coverage/run to read.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/pitr/wal_ring.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/setup/migrations.hpp"
#include "web/coverage_value.hpp"
#include "web/templates.hpp"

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

std::unique_ptr<api::ServerCore> consoleCore(const std::string& url) {
  const std::string configDir =
      std::filesystem::temp_directory_path() / ("plm-bench-coverage-" + std::to_string(getpid()));
  std::filesystem::create_directories(configDir);
  auto core = api::ServerCore::New(openPool(url), config::Config{}, configDir, {});
  if (!core.ok()) die("core: " + core.error().message());
  return std::move(*core);
}

struct latencies {
  std::vector<double> ms;
  void add(SteadyClock::time_point t0) {
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

// Segment i of timeline 1 covers [i * 16 MiB, (i + 1) * 16 MiB) and is
// archived (n - i) minutes before now.
constexpr std::string_view kSegments =
    "INSERT INTO wal_segments (id, tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, size_bytes, "
    "storage_key, sha256, archived_at, created_at) "
    "SELECT gen_random_uuid(), $1, $2, '00000001' || lpad(upper(to_hex(i / 256)), 8, '0') || "
    "lpad(upper(to_hex(i % 256)), 8, '0'), i * 16777216, (i + 1) * 16777216 - 1, 1, 16777216, 'k', '', "
    "now() - make_interval(mins => ($3::bigint - i)::int), now() FROM generate_series(1::bigint, $3::bigint) AS i";

void load(const std::string& url, int64_t segments) {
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
  auto n = pool.exec_params(ctx, kSegments, *tenant, *db, segments);
  if (!n.ok()) die("segments: " + n.error().message());
  // Five base backups in the window's last day, each ending in a segment.
  n = pool.exec_params(ctx,
                       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, "
                       "completed_at) SELECT $1, $2, 'uploaded', (($3::bigint - k * 60) * 16777216), "
                       "(($3::bigint - k * 60) * 16777216) + 40, now() - make_interval(hours => k) "
                       "FROM generate_series(1, 5) AS k",
                       *tenant, *db, segments);
  if (!n.ok()) die("basebackups: " + n.error().message());
  if (auto a = pool.exec(ctx, "ANALYZE"); !a.ok()) die("analyze: " + a.error().message());
  std::printf("tenant %s\ndatabase %s\n", tenant->str().c_str(), db->str().c_str());
}

// The PITR routes over `core` as the server builds them.
api::PITRRoutes pitrRoutes(api::ServerCore& core, const archiveingest::ArchiveIngest& ingest,
                           const archiveingest::BasebackupIngest& basebackups) {
  return api::PITRRoutes(core, pitrrequest::NewRestoreRequests(core.pool()), api::PITRArchiveStores(core.pool()),
                         ingest, basebackups);
}

void coverage(const std::string& url, const UUID& tenant, const UUID& db, int calls) {
  auto core = consoleCore(url);
  const archiveingest::ArchiveIngest ingest(api::archivePortsOf(*core));
  const archiveingest::BasebackupIngest basebackups = api::basebackupIngestOf(*core);
  api::PITRRoutes routes = pitrRoutes(*core, ingest, basebackups);
  latencies l;
  size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = SteadyClock::now();
    auto c = routes.loadCoverage(Context::background(), "postgresql", tenant, db);
    if (!c.ok()) die("coverage: " + c.error().message());
    bytes = api::coverageJSON(*c).size();
    l.add(t0);
  }
  std::printf("p50_ms %.2f\np99_ms %.2f\njson_bytes %zu\n", l.at(0.50), l.at(0.99), bytes);
}

void page(const std::string& url, const UUID& tenant, const UUID& db, int calls) {
  auto core = consoleCore(url);
  const archiveingest::ArchiveIngest ingest(api::archivePortsOf(*core));
  const archiveingest::BasebackupIngest basebackups = api::basebackupIngestOf(*core);
  api::PITRRoutes routes = pitrRoutes(*core, ingest, basebackups);
  auto set = web::ParseTemplatesForLocale("de");
  if (!set.ok()) die("templates: " + set.error().message());
  if (Status st = set->parse("ring.html", R"({{walRing .Coverage .DatabaseID .DatabaseName}})"); !st.ok()) {
    die("template: " + st.error().message());
  }
  latencies whole, ring;
  size_t arcs = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = SteadyClock::now();
    auto c = routes.loadCoverage(Context::background(), "postgresql", tenant, db);
    if (!c.ok()) die("coverage: " + c.error().message());
    std::string out;
    const auto data = platform::tmpl::Value::record(
        {{"Coverage", web::CoverageValue(*c)}, {"DatabaseID", db.str()}, {"DatabaseName", "app"}});
    if (Status st = set->execute(out, "ring.html", data); !st.ok()) die("render: " + st.error().message());
    whole.add(t0);
    const auto r0 = SteadyClock::now();
    const std::string alone = pitr::RenderWALRingHTML(db.str(), "app", *c, "de");
    ring.add(r0);
    arcs = c->Segments.size();
    if (alone.size() > out.size() + 1024 || out.size() > alone.size() + 1024) die("ring and page differ");
  }
  std::printf("p50_ms %.2f\np99_ms %.2f\nring_p50_ms %.2f\nring_p99_ms %.2f\narcs %zu\n", whole.at(0.50),
              whole.at(0.99), ring.at(0.50), ring.at(0.99), arcs);
}

// The coverage's statements, as its stores send them.
void sql(const std::string& tenant, const std::string& db) {
  const std::string t = "'" + tenant + "'::uuid", d = "'" + db + "'::uuid";
  std::printf(
      "SELECT id, tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, size_bytes, archived_at, "
      "storage_key, created_at, sha256, xact_scanned, last_xact_at FROM wal_segments WHERE tenant_id = %s AND "
      "database_id = %s AND "
      "char_length(segment_name) = 24 AND archived_at >= now() - interval '7 days' ORDER BY segment_name;\n",
      t.c_str(), d.c_str());
  std::printf(
      "SELECT id, tenant_id, database_id, status, physical_engine, allow_existing_pgdata, bytes_uploaded, "
      "COALESCE(checksum, ''), COALESCE(error_message, ''), lsn_start, lsn_end, created_at, claimed_at, updated_at, "
      "completed_at FROM pitr_basebackups WHERE tenant_id = %s AND database_id = %s AND status = 'uploaded' "
      "ORDER BY completed_at DESC NULLS LAST LIMIT 5;\n",
      t.c_str(), d.c_str());
}

UUID uuidArg(const std::string& s) {
  auto u = UUID::parse(s);
  if (!u.ok()) die("not a UUID: " + s);
  return *u;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "migrate") {
    if (Status st = setup::RunMigrations(a[1]); !st.ok()) die("migrate: " + st.error().message());
  } else if (a.size() == 3 && a[0] == "load") {
    load(a[1], std::stoll(a[2]));
  } else if (a.size() == 5 && a[0] == "coverage") {
    coverage(a[1], uuidArg(a[2]), uuidArg(a[3]), std::stoi(a[4]));
  } else if (a.size() == 5 && a[0] == "page") {
    page(a[1], uuidArg(a[2]), uuidArg(a[3]), std::stoi(a[4]));
  } else if (a.size() == 3 && a[0] == "sql") {
    sql(a[1], a[2]);
  } else {
    die("usage: migrate <url> | load <url> <segments> | coverage <url> <tenant> <db> <calls> | "
        "page <url> <tenant> <db> <calls> | sql <tenant> <db>");
  }
  return 0;
}
