// Latency of the point-in-time restore request's checks and of the agents'
// restore claim against a real PostgreSQL.
//
//   pellomar-bench-pitr-request migrate <url>
//   pellomar-bench-pitr-request load-request <url> <segments> [every]
//       one tenant and database with one base backup ending in segment 1
//       (and, with `every` above 0, one more ending in every `every`th
//       segment, completed when it was archived) and that many segments
//       archived a second apart; prints tenant, database and, for each of
//       three targets (middle: in the middle of the window; end: ten
//       segments before its end; fixed: in segment 5,000), the target, the
//       end LSN of the newest base backup before it and the name of the
//       segment the target falls in, as target_<case> and so on
//   pellomar-bench-pitr-request request <url> <tenant> <database> <target> <calls>
//       that many dry runs to the target (every check, one stored job
//       each): p50, p99
//   pellomar-bench-pitr-request sql-request <tenant> <database> <target> <from> <segment>
//       the same statements as one pgbench transaction, with the values
//       load-request printed
//   pellomar-bench-pitr-request load-claim <url> <agents> <jobs>
//       one tenant whose `jobs` databases are spread over `agents` agents,
//       each with an uploaded base backup and one pending restore; prints
//       the tenant
//   pellomar-bench-pitr-request claim <url> <tenant> <agents> <calls>
//       that many claims through the agents' route, the agents in turn:
//       p50, p99
//   pellomar-bench-pitr-request sql-claim <tenant> <agents>
//       the claim statement as a pgbench script, the agent drawn at random
//
// Output lines are "name value" pairs for bench/pitr-request/run to read.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/api_testing.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/text/time.hpp"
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

template <class... A>
void exec(pg::Pool& pool, const char* what, std::string_view sql, const A&... args) {
  auto r = pool.exec_params(Context::background(), sql, args...);
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
}

UUID newTenant(pg::Pool& pool) {
  auto tenant = pool.query_value<UUID>(Context::background(),
                                       "INSERT INTO tenants (email, password_hash, name, api_key_hash) VALUES "
                                       "('bench-' || gen_random_uuid() || '@example.test', 'x', 'bench', "
                                       "encode(gen_random_bytes(32), 'hex')) RETURNING id");
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  return *tenant;
}

void analyze(pg::Pool& pool) {
  if (auto a = pool.exec(Context::background(), "ANALYZE"); !a.ok()) die("analyze: " + a.error().message());
}

std::unique_ptr<api::ServerCore> consoleCore(const std::string& url) {
  const std::string configDir = std::filesystem::temp_directory_path() / ("plm-bench-pitr-" + std::to_string(getpid()));
  std::filesystem::create_directories(configDir);
  auto core = api::ServerCore::New(openPool(url), config::Config{}, configDir, {});
  if (!core.ok()) die("core: " + core.error().message());
  return std::move(*core);
}

struct latencies {
  std::vector<double> ms;
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

// Segment i of timeline 1 covers [i * 16 MiB, (i + 1) * 16 MiB); its name
// holds the log (i / 256) and the segment (i % 256).
constexpr std::string_view kSegments =
    "INSERT INTO wal_segments (id, tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, size_bytes, "
    "storage_key, sha256, archived_at, created_at) "
    "SELECT gen_random_uuid(), $1, $2, '00000001' || lpad(upper(to_hex(i / 256)), 8, '0') || "
    "lpad(upper(to_hex(i % 256)), 8, '0'), i * 16777216, (i + 1) * 16777216 - 1, 1, 16777216, 'k', '', "
    "$3::timestamptz + make_interval(secs => i), now() FROM generate_series(1::bigint, $4::bigint) AS i";

// 2025-01-01T00:00:00Z: the base backup's completion; segment i is
// archived i seconds later.
const TimePoint kBase = TimePoint{} + std::chrono::seconds(1735689600);

void loadRequest(const std::string& url, int64_t segments, int64_t every) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  const UUID tenant = newTenant(pool);
  auto db = pool.query_value<UUID>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'app', 'postgresql') RETURNING id", tenant);
  if (!db.ok()) die("database: " + db.error().message());
  auto n = pool.exec_params(ctx,
                            "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, "
                            "completed_at) VALUES ($1, $2, 'uploaded', 16777256, 16777528, $3)",
                            tenant, *db, kBase);
  if (!n.ok()) die("basebackup: " + n.error().message());
  if (every > 0) {
    n = pool.exec_params(ctx,
                         "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, "
                         "completed_at) SELECT $1, $2, 'uploaded', k * $4 * 16777216 + 40, k * $4 * 16777216 + 312, "
                         "$3::timestamptz + make_interval(secs => k * $4) FROM generate_series(1::bigint, $5::bigint) "
                         "AS k",
                         tenant, *db, kBase, every, segments / every);
    if (!n.ok()) die("basebackups: " + n.error().message());
  }
  n = pool.exec_params(ctx, kSegments, tenant, *db, kBase, segments);
  if (!n.ok()) die("segments: " + n.error().message());
  // As autovacuum leaves a table that has settled, so that index-only
  // scans need not visit the heap. The throwaway cluster commits without
  // waiting for the disk, and a row whose commit is not yet on disk cannot
  // be marked visible to all: the checkpoint puts it there first.
  for (const char* sql : {"CHECKPOINT", "VACUUM (ANALYZE) wal_segments"}) {
    if (auto v = pool.exec(ctx, sql); !v.ok()) die(std::string(sql) + ": " + v.error().message());
  }
  analyze(pool);
  std::printf("tenant %s\ndatabase %s\n", tenant.str().c_str(), db->str().c_str());
  // The targets: in the middle of the window, near its end (ten segments
  // before it) and, for a fixed number of needed segments whatever the
  // archive's length, in segment 5,000 (the middle of 10 k).
  const std::pair<const char*, int64_t> cases[] = {
      {"middle", segments / 2}, {"end", segments - 10}, {"fixed", std::min<int64_t>(5000, segments)}};
  for (const auto& [name, i] : cases) {
    const int64_t from = every > 0 && i >= every ? i / every * every * 16777216 + 312 : 16777528;
    char segment[25];
    std::snprintf(segment, sizeof segment, "00000001%08llX%08llX", static_cast<unsigned long long>(i / 256),
                  static_cast<unsigned long long>(i % 256));
    std::printf("target_%s %s\nfrom_%s %lld\nsegment_%s %s\n", name,
                platform::text::format_rfc3339(kBase + std::chrono::seconds(i)).c_str(), name,
                static_cast<long long>(from), name, segment);
  }
}

// The PITR routes over `core` as the server builds them.
api::PITRRoutes pitrRoutes(api::ServerCore& core, const archiveingest::ArchiveIngest& ingest,
                           const archiveingest::BasebackupIngest& basebackups) {
  return api::PITRRoutes(core, pitrrequest::NewRestoreRequests(core.pool()), api::PITRArchiveStores(core.pool()),
                         ingest, basebackups);
}

void request(const std::string& url, const std::string& tenantText, const std::string& dbText,
             const std::string& target, int calls) {
  auto core = consoleCore(url);
  const archiveingest::ArchiveIngest ingest(api::archivePortsOf(*core));
  const archiveingest::BasebackupIngest basebackups = api::basebackupIngestOf(*core);
  api::PITRRoutes routes = pitrRoutes(*core, ingest, basebackups);
  const UUID tenant = *UUID::parse(tenantText);
  auto db = core->svc().databases().GetDatabaseForTenant(Context::background(), tenant, *UUID::parse(dbText));
  if (!db.ok()) die("database: " + db.error().message());
  const api::pitrRestoreRequest req{.TargetTime = target, .DryRun = true};
  latencies l;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = SteadyClock::now();
    const api::pitrRestoreOutcome o = routes.runPITRRestore(Context::background(), tenant, *db, req, true, "");
    l.ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (o.Status != 200) die("request: " + std::to_string(o.Status) + " " + o.Message);
  }
  std::printf("p50_ms %.2f\np99_ms %.2f\n", l.at(0.50), l.at(0.99));
}

// The statements of one dry run that its checks admit, as its stores send
// them.
void sqlRequest(const std::string& tenant, const std::string& db, const std::string& target, const std::string& from,
                const std::string& segment) {
  const std::string t = "'" + tenant + "'::uuid", d = "'" + db + "'::uuid", at = "'" + target + "'::timestamptz";
  const std::string seg =
      "id, tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, size_bytes, archived_at, "
      "storage_key, created_at, sha256, xact_scanned, last_xact_at";
  const std::string bb =
      "id, tenant_id, database_id, status, physical_engine, allow_existing_pgdata, bytes_uploaded, "
      "COALESCE(checksum, ''), COALESCE(error_message, ''), lsn_start, lsn_end, created_at, claimed_at, updated_at, "
      "completed_at";
  const std::string where =
      " FROM wal_segments WHERE tenant_id = " + t + " AND database_id = " + d + " AND char_length(segment_name) = 24 ";
  // The segment the target falls in: the descent through the tallies of
  // name prefixes to the lowest name whose segment holds a moment at or
  // after the target, then its row; and the count of those named after it,
  // from the tallies of its prefixes' greater siblings and the names that
  // share its first 22 digits.
  std::printf(
      "SELECT %s FROM wal_segments WHERE tenant_id = %s AND database_id = %s AND segment_name = (WITH RECURSIVE "
      "d(prefix) AS (SELECT ''::text UNION ALL SELECT d.prefix || (SELECT min(t.digits) FROM wal_segment_tallies t "
      "WHERE t.tenant_id = %s AND t.database_id = %s AND t.parent = d.prefix AND t.restorable_until >= %s) FROM d "
      "WHERE char_length(d.prefix) < 22) SELECT min(s.segment_name) FROM d JOIN wal_segments s ON s.tenant_id = %s "
      "AND s.database_id = %s AND char_length(s.segment_name) = 24 AND s.segment_name >= d.prefix AND "
      "s.segment_name <= d.prefix || 'FF' AND ((NOT s.xact_scanned AND s.archived_at >= %s) OR (s.xact_scanned AND "
      "s.last_xact_at >= %s)) WHERE char_length(d.prefix) = 22);\n",
      seg.c_str(), t.c_str(), d.c_str(), t.c_str(), d.c_str(), at.c_str(), t.c_str(), d.c_str(), at.c_str(),
      at.c_str());
  std::printf(
      "SELECT (SELECT COALESCE(sum(t.segments), 0)::bigint FROM generate_series(0, 10) AS k JOIN "
      "wal_segment_tallies t ON t.tenant_id = %s AND t.database_id = %s AND t.parent = left('%s', 2 * k) AND "
      "t.digits > substr('%s', 2 * k + 1, 2)) + (SELECT count(*)%sAND segment_name > '%s' AND segment_name <= "
      "'%sFF');\n",
      t.c_str(), d.c_str(), segment.c_str(), segment.c_str(), where.c_str(), segment.c_str(),
      segment.substr(0, 22).c_str());
  std::printf(
      "SELECT %s FROM pitr_basebackups WHERE tenant_id = %s AND database_id = %s AND status = 'uploaded' "
      "AND lsn_end <> 0 AND completed_at IS NOT NULL AND completed_at <= %s ORDER BY completed_at DESC "
      "LIMIT 1;\n",
      bb.c_str(), t.c_str(), d.c_str(), at.c_str());
  // The run between them, proved from the tallies in one statement (the
  // archive holds plain segments of one timeline, none missing): the
  // whole archive and its timeline, and the names from the first segment
  // after the base backup's end to the one found.
  const unsigned long long first = (std::stoull(from) + 1) / 16777216;
  char firstName[25];
  std::snprintf(firstName, sizeof firstName, "00000001%08llX%08llX", first >> 8, first & 0xFF);
  auto namedAfter = [&](const std::string& name) {
    return "((SELECT COALESCE(sum(t.segments), 0)::bigint FROM generate_series(0, 10) AS k JOIN "
           "wal_segment_tallies t ON t.tenant_id = " +
           t + " AND t.database_id = " + d + " AND t.parent = left('" + name + "', 2 * k) AND t.digits > substr('" +
           name + "', 2 * k + 1, 2)) + (SELECT count(*)" + where + "AND segment_name > '" + name +
           "' AND segment_name <= '" + name.substr(0, 22) + "FF'))";
  };
  const std::string fromFirst = namedAfter(firstName), afterLast = namedAfter(segment);
  std::printf(
      "SELECT COALESCE(sum(segments) FILTER (WHERE parent = ''), 0)::bigint, COALESCE(sum(standard) FILTER "
      "(WHERE parent = ''), 0)::bigint, COALESCE(sum(segments) FILTER (WHERE parent = '000000' AND digits = "
      "'01'), 0)::bigint, (SELECT count(*) FROM wal_segments WHERE tenant_id = %s AND database_id = %s AND "
      "segment_name = '%s') + %s - %s FROM wal_segment_tallies WHERE tenant_id = %s AND database_id = %s AND "
      "(parent = '' OR parent = '000000');\n",
      t.c_str(), d.c_str(), firstName, fromFirst.c_str(), afterLast.c_str(), t.c_str(), d.c_str());
  std::printf(
      "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, lsn_start, lsn_end, "
      "wal_segment, estimated_rows_lost, dry_run, status, error_message, basebackup_id) VALUES (%s, %s, "
      "'app', %s, '0/0', '0/0', 'x', 0, true, 'dry_run_complete', '', NULL);\n",
      t.c_str(), d.c_str(), at.c_str());
}

void loadClaim(const std::string& url, int64_t agents, int64_t jobs) {
  pg::Pool pool = openPool(url);
  const UUID tenant = newTenant(pool);
  exec(pool, "databases",
       "INSERT INTO databases (tenant_id, name, engine, agent_id) SELECT $1, 'db-' || i, 'postgresql', "
       "'agent-' || (i % $2) FROM generate_series(1, $3) AS i",
       tenant, agents, jobs);
  exec(pool, "basebackups",
       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, completed_at) "
       "SELECT $1, id, 'uploaded', 16777256, 16777528, now() - interval '1 hour' FROM databases WHERE tenant_id = $1",
       tenant);
  // One pending restore per database, a second apart.
  exec(pool, "jobs",
       "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, dry_run, status, basebackup_id, "
       "created_at) SELECT $1, d.id, d.name, now(), false, 'pending', b.id, "
       "now() - make_interval(secs => row_number() OVER (ORDER BY d.name)) "
       "FROM databases d JOIN pitr_basebackups b ON b.database_id = d.id WHERE d.tenant_id = $1",
       tenant);
  analyze(pool);
  std::printf("tenant %s\n", tenant.str().c_str());
}

class noBody final : public platform::http::detail::Exchange {
 public:
  Result<size_t> read_body(char*, size_t) override { return size_t{0}; }
  void lift_deadlines(Duration) override {}
  void abandon_body() override {}
};

void claim(const std::string& url, const std::string& tenantText, int agents, int calls) {
  auto core = consoleCore(url);
  const archiveingest::ArchiveIngest ingest(api::archivePortsOf(*core));
  const archiveingest::BasebackupIngest basebackups = api::basebackupIngestOf(*core);
  api::PITRRoutes routes = pitrRoutes(*core, ingest, basebackups);
  const UUID tenant = *UUID::parse(tenantText);
  latencies l;
  int claimed = 0;
  for (int i = 0; i < calls; ++i) {
    platform::http::RequestParts p;
    p.method = "POST";
    p.target = p.raw_path = p.path = "/api/v1/agent/pitr/restores/claim";
    noBody ex;
    platform::http::Request r(std::move(p), &ex);
    api::withAgentTenantID(r, tenant);
    api::withAgentIDCtx(r, "agent-" + std::to_string(i % agents));
    api::testing::Recorder w;
    const auto t0 = SteadyClock::now();
    routes.handleAgentPITRRestoreClaim(w, r);
    l.ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (w.code() == 200) {
      ++claimed;
    } else if (w.code() != 204) {
      die("claim: " + std::to_string(w.code()) + " " + w.body);
    }
  }
  std::printf("p50_ms %.2f\np99_ms %.2f\nclaimed %d\n", l.at(0.50), l.at(0.99), claimed);
}

// The claim's statement; pgbench draws the agent.
void sqlClaim(const std::string& tenant, int agents) {
  std::printf("\\set a random(0, %d)\n", agents - 1);
  std::printf(
      "WITH orphans AS (UPDATE pitr_jobs SET status = 'failed', error_message = 'database deleted', "
      "updated_at = NOW() WHERE tenant_id = '%s' AND status = 'pending' AND NOT dry_run AND database_id IS NULL) "
      "UPDATE pitr_jobs j SET status = 'running', claimed_at = NOW(), updated_at = NOW(), claimed_by = 'agent-' || :a "
      "WHERE j.id = (SELECT p.id FROM pitr_jobs p JOIN databases d ON d.id = p.database_id "
      "WHERE p.tenant_id = '%s' AND p.status = 'pending' AND NOT p.dry_run "
      "AND (COALESCE(d.agent_id, '') = '' OR d.agent_id = 'agent-' || :a) "
      "ORDER BY p.created_at ASC LIMIT 1 FOR UPDATE OF p SKIP LOCKED) AND j.status = 'pending' RETURNING j.*;\n",
      tenant.c_str(), tenant.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "migrate") {
    if (Status st = setup::RunMigrations(a[1]); !st.ok()) die("migrate: " + st.error().message());
  } else if ((a.size() == 3 || a.size() == 4) && a[0] == "load-request") {
    loadRequest(a[1], std::stoll(a[2]), a.size() == 4 ? std::stoll(a[3]) : 0);
  } else if (a.size() == 6 && a[0] == "request") {
    request(a[1], a[2], a[3], a[4], std::stoi(a[5]));
  } else if (a.size() == 6 && a[0] == "sql-request") {
    sqlRequest(a[1], a[2], a[3], a[4], a[5]);
  } else if (a.size() == 4 && a[0] == "load-claim") {
    loadClaim(a[1], std::stoll(a[2]), std::stoll(a[3]));
  } else if (a.size() == 5 && a[0] == "claim") {
    claim(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
  } else if (a.size() == 3 && a[0] == "sql-claim") {
    sqlClaim(a[1], std::stoi(a[2]));
  } else {
    die("usage: migrate <url> | load-request <url> <segments> [every] | request <url> <tenant> <db> <target> <calls> | "
        "sql-request <tenant> <db> <target> <from> <segment> | load-claim <url> <agents> <jobs> | claim <url> "
        "<tenant> <agents> "
        "<calls> | sql-claim <tenant> <agents>");
  }
  return 0;
}
