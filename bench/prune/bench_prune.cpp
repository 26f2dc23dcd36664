// Time and memory of the retention prune and the orphan sweep against a
// real PostgreSQL and a local directory target.
//
//   pellomar-bench-prune migrate <url>
//   pellomar-bench-prune load <url> <dir> <databases> <backups>
//       one tenant whose databases keep 1 day, each with that many backups
//       a day apart (the newest from now), and the artifact file of every
//       backup below <dir> (the console storage directory)
//   pellomar-bench-prune prune <url> <dir>
//       the dry run alone, then the prune run (which removes every expired
//       file and marks its row): time of each, pruned count, peak RSS
//   pellomar-bench-prune tree <dir> <files>
//       that many unreferenced artifact files laid out as the console
//       writes them (<uuid>/<uuid>.backup, 1,000 per directory), dated two
//       days back
//   pellomar-bench-prune sweep <url> <dir>
//       the orphan sweep over <dir> (the console storage directory): time,
//       files removed, peak RSS
//
// Output lines are "name value" pairs for bench/prune/run to read.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_memory.hpp"
#include "internal/api/retention/retention_routes.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/setup/migrations.hpp"
#include "internal/storage/artifact.hpp"

namespace {

using namespace pellomar;
namespace pg = platform::pg;
using platform::id::UUID;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().message());
}

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

pg::Pool openPool(const std::string& url) {
  auto p = pg::Pool::open(url);
  if (!p.ok()) die("open pool: " + p.error().message());
  return *p;
}

void touchFile(const std::string& path, time_t mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (fd < 0) die("create " + path);
  ::close(fd);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void load(const std::string& url, const std::string& dir, int databases, int backups) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  auto tenant = pool.query_value<UUID>(ctx,
                                       "INSERT INTO tenants (email, password_hash, name, api_key_hash) VALUES "
                                       "('bench-' || gen_random_uuid() || '@example.test', 'x', 'bench', "
                                       "encode(gen_random_bytes(32), 'hex')) RETURNING id");
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  auto n = pool.exec_params(ctx,
                            "INSERT INTO databases (tenant_id, name, engine, retention_days) "
                            "SELECT $1, 'db-' || lpad(i::text, 6, '0'), 'postgresql', 1 "
                            "FROM generate_series(1, $2) AS i",
                            *tenant, static_cast<int64_t>(databases));
  if (!n.ok()) die("databases: " + n.error().message());
  n = pool.exec_params(ctx,
                       "INSERT INTO backups (tenant_id, database_id, status, created_at, completed_at, format) "
                       "SELECT $1, d.id, 'success', now() - make_interval(days => i), "
                       "now() - make_interval(days => i), 'blob' "
                       "FROM databases d, generate_series(0, $2 - 1) AS i WHERE d.tenant_id = $1",
                       *tenant, static_cast<int64_t>(backups));
  if (!n.ok()) die("backups: " + n.error().message());
  auto rows = pool.query(ctx, "SELECT id FROM backups WHERE tenant_id = $1", *tenant);
  if (!rows.ok()) die("list backups: " + rows.error().message());
  const time_t now = std::time(nullptr);
  for (const pg::Row row : *rows) {
    touchFile(dir + "/" + storage::ObjectKey(*tenant, *row.get<UUID>(0)), now);
  }
  std::printf("tenant %s\nbackups %lld\n", tenant->str().c_str(), static_cast<long long>(rows->size()));
}

std::unique_ptr<api::ServerCore> consoleCore(const std::string& url, const std::string& dir) {
  config::Config cfg;
  cfg.StorageBasePath = dir;
  const std::string configDir = dir + "/.bench-config";
  std::filesystem::create_directories(configDir);
  auto core = api::ServerCore::New(openPool(url), cfg, configDir, {});
  if (!core.ok()) die("core: " + core.error().message());
  return std::move(*core);
}

void prune(const std::string& url, const std::string& dir) {
  auto core = consoleCore(url, dir);
  api::RetentionRoutes retention(*core, pitr::NewBasebackupStore(core->pool()));
  const Context ctx = Context::background();
  auto tenant = core->resolveTenantID(ctx);
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  auto t0 = SteadyClock::now();
  auto plan = retention.buildRetentionPrunePlan(ctx, *tenant);
  if (!plan.ok()) die("plan: " + plan.error().message());
  std::printf("plan_s %.3f\ncandidates %zu\n", secondsSince(t0), plan->Candidates.size());
  t0 = SteadyClock::now();
  auto res = retention.executeRetentionPrune(ctx, std::nullopt, *tenant);
  if (!res.ok()) die("run: " + res.error().message());
  std::printf("run_s %.3f\npruned %lld\nskipped %lld\npeak_rss_kib %ld\n", secondsSince(t0),
              static_cast<long long>(res->Pruned), static_cast<long long>(res->Skipped), bench::vm_hwm_kib());
}

void tree(const std::string& dir, long files) {
  const time_t old = std::time(nullptr) - 2 * 86400;
  std::string sub;
  for (long i = 0; i < files; ++i) {
    if (i % 1000 == 0) sub = UUID::random()->str();
    touchFile(dir + "/" + sub + "/" + UUID::random()->str() + ".backup", old);
  }
  std::printf("files %ld\n", files);
}

void sweep(const std::string& url, const std::string& dir) {
  auto core = consoleCore(url, dir);
  api::RetentionRoutes retention(*core, pitr::NewBasebackupStore(core->pool()));
  const auto t0 = SteadyClock::now();
  const int64_t removed = retention.runOrphanSweep(Context::background());
  std::printf("sweep_s %.3f\nremoved %lld\npeak_rss_kib %ld\n", secondsSince(t0), static_cast<long long>(removed),
              bench::vm_hwm_kib());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: pellomar-bench-prune migrate|load|prune|tree|sweep ...";
  if (argc < 3) die(usage);
  const std::string mode = argv[1];
  if (mode == "migrate") {
    check(setup::RunMigrations(argv[2]), "migrate");
  } else if (mode == "load" && argc == 6) {
    load(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  } else if (mode == "prune" && argc == 4) {
    prune(argv[2], argv[3]);
  } else if (mode == "tree" && argc == 4) {
    tree(argv[2], std::atol(argv[3]));
  } else if (mode == "sweep" && argc == 4) {
    sweep(argv[2], argv[3]);
  } else {
    die(usage);
  }
  return 0;
}
