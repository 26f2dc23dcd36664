// Latency of the MySQL point-in-time index against a real PostgreSQL.
//
//   pellomar-bench-mysql-pitr migrate <url>
//   pellomar-bench-mysql-pitr load <url> <files> <jobs>
//       one tenant with a database "shop" of <files> archived binlog files
//       and one uploaded base backup at its first file, and <jobs> further
//       databases with one pending base-backup job each; prints "tenant
//       <uuid>" and "database <uuid>"
//   pellomar-bench-mysql-pitr index <url> <tenant> <database> <calls>
//       each of: the full list, the list from the last 100 files (both
//       encoded as the list route answers), RestoreWindow, and the proofs
//       of one restore request, that many times: "<name>_p50_ms",
//       "<name>_p99_ms"
//   pellomar-bench-mysql-pitr addbase <url> <tenant> <database> <seq>
//       one more uploaded base backup, taken halfway through file <seq>
//   pellomar-bench-mysql-pitr dryrun <url> <tenant> <database> <calls> <seq>
//       the store calls of a dry run to 30 s before the end of file <seq>
//       (window, covering file, base backup, proof, the recorded job, the
//       count of later files), that many times: dryrun_p50_ms,
//       dryrun_p99_ms, and "needed" (the files from the base's to the
//       covering one) and "after" (the files after it)
//   pellomar-bench-mysql-pitr claims <url> <tenant> <agents>
//       that many threads claiming base-backup jobs until none is left:
//       claim_p50_ms, claim_p99_ms, claims; every thread's connection is
//       open before the first claim, as pgbench's clients are, so no claim
//       times a connection set-up
//
// Output lines are "name value" pairs for bench/mysql-pitr-index/run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/mysqlpitr/stores.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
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

// With `filled`, all `conns` connections are open on return.
pg::Pool openPool(const std::string& url, int conns = 4, bool filled = false) {
  pg::PoolOptions o;
  o.max_conns = conns;
  if (filled) o.min_conns = conns;
  auto p = pg::Pool::open(url, o);
  if (!p.ok()) die("open pool: " + p.error().message());
  if (filled) {
    if (Status st = p->fill(Context::background()); !st.ok()) die("fill pool: " + st.error().message());
  }
  return *p;
}

UUID parse(const std::string& s) {
  auto id = UUID::parse(s);
  if (!id.ok()) die("uuid: " + id.error().message());
  return *id;
}

void load(const std::string& url, int64_t files, int64_t jobs) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  auto tenant = pool.query_value<UUID>(ctx,
                                       "INSERT INTO tenants (email, password_hash, name, api_key_hash) VALUES "
                                       "('bench-' || gen_random_uuid() || '@example.test', 'x', 'bench', "
                                       "encode(gen_random_bytes(32), 'hex')) RETURNING id");
  if (!tenant.ok()) die("tenant: " + tenant.error().message());
  auto db = pool.query_value<UUID>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'shop', 'mysql') RETURNING id", *tenant);
  if (!db.ok()) die("database: " + db.error().message());
  // One file a minute, GTIDs running on from file to file.
  auto n = pool.exec_params(
      ctx,
      "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, gtid_first, gtid_last, "
      "size_bytes, first_event_at, last_event_at, archived_at, storage_key) SELECT $1, $2, "
      "'mysql-bin.' || lpad(i::text, greatest(6, length(i::text)), '0'), i, 'u:' || (i * 10 + 1), 'u:' || (i * 10 + "
      "10), 1048576, "
      "now() - make_interval(mins => ($3 - i + 1)::int), now() - make_interval(mins => ($3 - i)::int), "
      "now() - make_interval(mins => ($3 - i)::int), 'k/' || i FROM generate_series(1, $3) i",
      *tenant, *db, files);
  if (!n.ok()) die("segments: " + n.error().message());
  n = pool.exec_params(ctx,
                       "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, gtid_executed, "
                       "binlog_file, completed_at) VALUES ($1, $2, 'uploaded', 'u:1-10', 'mysql-bin.000001', "
                       "now() - make_interval(mins => $3::int))",
                       *tenant, *db, files);
  if (!n.ok()) die("basebackup: " + n.error().message());
  n = pool.exec_params(ctx,
                       "WITH d AS (INSERT INTO databases (tenant_id, name, engine) SELECT $1, 'db' || i, 'mysql' "
                       "FROM generate_series(1, $2) i RETURNING id) "
                       "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id) SELECT $1, id FROM d",
                       *tenant, jobs);
  if (!n.ok()) die("jobs: " + n.error().message());
  auto analyzed = pool.exec(ctx, "ANALYZE");
  if (!analyzed.ok()) die("analyze: " + analyzed.error().message());
  std::printf("tenant %s\ndatabase %s\n", tenant->str().c_str(), db->str().c_str());
}

void report(const std::string& name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%s_p50_ms %.3f\n%s_p99_ms %.3f\n", name.c_str(), at(0.50), name.c_str(), at(0.99));
}

void timed(const std::string& name, int calls, const std::function<void()>& fn) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = SteadyClock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  report(name, std::move(ms));
}

// The list route's answer for `segs`.
size_t encode(const std::vector<mysqlpitr::MySQLBinlogSegmentRecord>& segs) {
  platform::json::Writer j;
  j.begin_array();
  for (const auto& s : segs) {
    j.begin_object();
    j.field("archived_at", platform::text::format_rfc3339(s.ArchivedAt));
    j.field("binlog_file", s.BinlogFile);
    j.key("file_seq");
    j.int64(s.FileSeq);
    j.field("gtid_first", s.GTIDFirst);
    j.field("gtid_last", s.GTIDLast);
    j.key("size_bytes");
    j.int64(s.SizeBytes);
    j.end_object();
  }
  j.end_array();
  return j.take().size();
}

void index(const std::string& url, const UUID& tenant, const UUID& db, int calls) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  const mysqlpitr::MySQLBinlogStore store(pool);
  const mysqlpitr::MySQLBasebackupStore bases(pool);
  auto all = store.ListSegments(ctx, tenant, db);
  if (!all.ok() || all->empty()) die("list: no files");
  const int64_t last = all->back().FileSeq;
  timed("list_full", calls, [&] {
    auto l = store.ListSegments(ctx, tenant, db);
    if (!l.ok()) die("list: " + l.error().message());
    encode(*l);
  });
  timed("list_from_seq", calls, [&] {
    auto l = store.ListSegmentsFromSeq(ctx, tenant, db, last - 99);
    if (!l.ok()) die("list from: " + l.error().message());
    encode(*l);
  });
  timed("window", calls, [&] {
    auto w = store.RestoreWindow(ctx, tenant, db);
    if (!w.ok() || !w->ok()) die("window");
  });
  const TimePoint target = (*all)[static_cast<size_t>(all->size() / 2)].LastEventAt.value();
  timed("request", calls, [&] {
    auto w = store.RestoreWindow(ctx, tenant, db);
    auto found = store.FindSegmentForTime(ctx, tenant, db, target);
    auto base = bases.LatestUploadedBeforeTime(ctx, tenant, db, target);
    if (!w.ok() || !found.ok() || !base.ok()) die("request lookups");
    auto proof = mysqlpitr::ProveRestoreChain(ctx, store, tenant, db, *base, found->Covering);
    if (proof.Failed != mysqlpitr::restoreChainProof::Failure::None) die("proof: " + proof.Detail);
    auto after = store.CountSegmentsAfter(ctx, tenant, db, proof.Seqs.Target);
    if (!after.ok()) die("count");
  });
}

// A base backup taken halfway through the file of `seq`, uploaded.
void addBase(const std::string& url, const UUID& tenant, const UUID& db, int64_t seq) {
  pg::Pool pool = openPool(url);
  auto n = pool.exec_params(Context::background(),
                            "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, gtid_executed, "
                            "binlog_file, completed_at) SELECT $1, $2, 'uploaded', 'u:1-' || (file_seq * 10), "
                            "binlog_file, first_event_at + interval '30 seconds' FROM mysql_binlog_segments "
                            "WHERE tenant_id = $1 AND database_id = $2 AND file_seq = $3",
                            tenant, db, seq);
  if (!n.ok() || *n != 1) die("add base: no file " + std::to_string(seq));
}

// The store calls of one dry run to 30 s before the end of the file of
// `targetSeq`, in the order the request takes them.
void dryRun(const std::string& url, const UUID& tenant, const UUID& db, int calls, int64_t targetSeq) {
  pg::Pool pool = openPool(url);
  const Context ctx = Context::background();
  const mysqlpitr::MySQLBinlogStore store(pool);
  const mysqlpitr::MySQLBasebackupStore bases(pool);
  const mysqlpitr::MySQLRestoreJobStore jobs(pool);
  auto end = pool.query_value<TimePoint>(ctx,
                                         "SELECT last_event_at FROM mysql_binlog_segments WHERE tenant_id = $1 "
                                         "AND database_id = $2 AND file_seq = $3",
                                         tenant, db, targetSeq);
  if (!end.ok()) die("target: no file " + std::to_string(targetSeq));
  const TimePoint target = *end - std::chrono::seconds(30);
  int64_t needed = 0, after = 0;
  timed("dryrun", calls, [&] {
    auto w = store.RestoreWindow(ctx, tenant, db);
    if (!w.ok() || !w->ok() || target < w->Start || target > w->End) die("dry run: target outside the window");
    auto any = store.HasSegments(ctx, tenant, db);
    auto found = store.FindSegmentForTime(ctx, tenant, db, target);
    if (!any.ok() || !*any || !found.ok() || !found->Covering) die("dry run: no covering file");
    auto base = bases.LatestUploadedBeforeTime(ctx, tenant, db, target);
    if (!base.ok()) die("dry run: no base backup");
    auto proof = mysqlpitr::ProveRestoreChain(ctx, store, tenant, db, *base, found->Covering);
    if (proof.Failed != mysqlpitr::restoreChainProof::Failure::None) die("dry run proof: " + proof.Detail);
    auto job = jobs.CreateJob(ctx, {.TenantID = tenant,
                                    .DatabaseID = db,
                                    .DatabaseName = "shop",
                                    .TargetTime = target,
                                    .BaseGTIDExecuted = base->GTIDExecuted,
                                    .BasebackupID = base->ID,
                                    .DryRun = true,
                                    .Status = "dry_run_complete"});
    if (!job.ok()) die("dry run job: " + job.error().message());
    auto n = store.CountSegmentsAfter(ctx, tenant, db, proof.Seqs.Target);
    if (!n.ok()) die("dry run count: " + n.error().message());
    needed = proof.Seqs.Target - proof.Seqs.Base + 1;
    after = *n;
  });
  std::printf("needed %lld\nafter %lld\n", static_cast<long long>(needed), static_cast<long long>(after));
}

void claims(const std::string& url, const UUID& tenant, int agents) {
  pg::Pool pool = openPool(url, agents, true);
  const mysqlpitr::MySQLBasebackupStore store(pool);
  std::mutex mu;
  std::vector<double> ms;
  {
    std::vector<std::jthread> workers;
    for (int a = 0; a < agents; ++a) {
      workers.emplace_back([&, a] {
        const std::string agent = strf("agent-%d", a);
        for (;;) {
          const auto t0 = SteadyClock::now();
          auto b = store.Claim(Context::background(), tenant, agent);
          const double took = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
          if (!b.ok()) {
            if (!is(b.error(), pg::ErrNoRows)) die("claim: " + b.error().message());
            return;
          }
          std::lock_guard lock(mu);
          ms.push_back(took);
        }
      });
    }
  }
  if (ms.empty()) die("claims: none");
  const size_t n = ms.size();
  report("claim", std::move(ms));
  std::printf("claims %zu\n", n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "migrate") {
    if (Status st = setup::RunMigrations(a[1]); !st.ok()) die("migrate: " + st.error().message());
  } else if (a.size() == 4 && a[0] == "load") {
    load(a[1], std::stoll(a[2]), std::stoll(a[3]));
  } else if (a.size() == 5 && a[0] == "index") {
    index(a[1], parse(a[2]), parse(a[3]), std::stoi(a[4]));
  } else if (a.size() == 5 && a[0] == "addbase") {
    addBase(a[1], parse(a[2]), parse(a[3]), std::stoll(a[4]));
  } else if (a.size() == 6 && a[0] == "dryrun") {
    dryRun(a[1], parse(a[2]), parse(a[3]), std::stoi(a[4]), std::stoll(a[5]));
  } else if (a.size() == 4 && a[0] == "claims") {
    claims(a[1], parse(a[2]), std::stoi(a[3]));
  } else {
    die("usage: migrate <url> | load <url> <files> <jobs> | index <url> <tenant> <db> <calls> | "
        "claims <url> <tenant> <agents> | addbase <url> <tenant> <db> <seq> | "
        "dryrun <url> <tenant> <db> <calls> <target-seq>");
  }
  return 0;
}
