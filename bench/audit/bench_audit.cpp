// Throughput and memory of the audit chain against a real PostgreSQL.
//
//   pellomar-bench-audit migrate <url>
//   pellomar-bench-audit append <url> <tenants> <writers> <seconds>
//       writers append concurrently for the given time, spread evenly over
//       the tenants; appends per second, and a check that every chain holds
//   pellomar-bench-audit load <url> <entries>
//       loads one new tenant's chain of that many hashed entries through
//       COPY (the hashes computed while the rows are generated)
//   pellomar-bench-audit verify <url> <tenant> <entries>
//       verifies that chain streamed from the database, in a fresh process:
//       time, entries per second, CPU time, peak RSS (VmHWM), and the same
//       hashing in memory without the database
//   pellomar-bench-audit read <url> <tenant> <entries>
//       the same stream without the check: reading and decoding alone
//   pellomar-bench-audit verify-both <url> <tenant> <entries>
//       as verify, then once more with the whole chain loaded into memory
//       first (peak RSS then includes the streamed pass)
//
// Output lines are "name value" pairs for bench/audit/run to read.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/setup/migrations.hpp"

namespace {

using namespace pellomar;
using bench::proc_status_kib;
namespace pg = platform::pg;
using auditchain::Entry;
using auditchain::UUID;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().message());
}

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// CPU time of this process (user and system), in seconds.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pg::Pool open_pool(const std::string& url, int conns) {
  pg::PoolOptions opts;
  opts.max_conns = conns;
  auto pool = pg::Pool::open(url, opts);
  if (!pool.ok()) die("pool: " + pool.error().message());
  return *pool;
}

UUID make_tenant(pg::Pool& pool, const Context& ctx, int n) {
  auto id = pool.query_value<UUID>(ctx,
                                   "INSERT INTO tenants (email, password_hash, name, api_key_hash) "
                                   "VALUES ($1, 'x', 'bench', encode(gen_random_bytes(32), 'hex')) RETURNING id",
                                   strf("bench-%d-%d@example.test", static_cast<int>(::getpid()), n));
  if (!id.ok()) die("tenant: " + id.error().message());
  return *id;
}

int run_append(const std::string& url, int tenants, int writers, double secs) {
  pg::Pool pool = open_pool(url, writers + 2);
  const Context ctx = Context::background();
  static int round = 0;
  std::vector<UUID> ids;
  for (int i = 0; i < tenants; ++i) ids.push_back(make_tenant(pool, ctx, ++round * 100 + i));

  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = SteadyClock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const UUID& t = ids[static_cast<size_t>(w % tenants)];
      int64_t k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto e = auditchain::Append(ctx, pool, t, std::nullopt, "bench.append",
                                    strf("{\"writer\": %d, \"k\": %d}", w, k++), "192.0.2.1", base::kZeroTime);
        if (!e.ok()) die("append: " + e.error().message());
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = seconds_since(t0);

  for (const UUID& t : ids) {
    auto b = auditchain::VerifyTenantChain(ctx, pool, t);
    if (!b.ok()) die("verify: " + b.error().message());
    if (b->has_value()) die(strf("chain broken at %d (%s)", (*b)->EntryID, (*b)->Reason));
  }
  std::printf("appends %lld\n", static_cast<long long>(done.load()));
  std::printf("appends_per_s %.0f\n", static_cast<double>(done.load()) / elapsed);
  return 0;
}

constexpr int64_t kFirstId = 1000000000;
const TimePoint kBase = TimePoint(std::chrono::seconds(1704067200));  // 2024-01-01

// The bench tenant's chain as COPY text, generated row by row with its
// hashes, so a million rows never sit in memory at once.
class ChainRows final : public platform::io::Reader {
 public:
  ChainRows(UUID tenant, int64_t first_id, int64_t count) : next_id_(first_id), end_id_(first_id + count) {
    e_.TenantID = tenant;
    e_.Action = "bench.verify";
    e_.IPAddress = "192.0.2.1";
  }

  Result<size_t> read(char* buf, size_t n) override {
    while (pending_.size() - pos_ < n && next_id_ < end_id_) produce();
    const size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    return k;
  }

  double canonical_bytes() const { return canon_bytes_; }

 private:
  void produce() {
    e_.ID = next_id_++;
    e_.CreatedAt = kBase + std::chrono::microseconds(e_.ID * 1000 + 123);
    // The database's own rendering of the jsonb value.
    e_.Details = strf("{\"i\": %d, \"k\": \"v\"}", e_.ID);
    e_.PrevHash = prev_;
    e_.EntryHash = auditchain::Hash(e_, prev_);
    canon_bytes_ += static_cast<double>(auditchain::canonical(e_).size() + prev_.size());
    pending_ += strf("%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", e_.ID, e_.TenantID.str(), e_.Action, e_.Details, e_.IPAddress,
                     auditchain::canonicalTime(e_.CreatedAt), e_.PrevHash, e_.EntryHash);
    prev_ = e_.EntryHash;
  }

  Entry e_;
  std::string prev_;
  int64_t next_id_, end_id_;
  std::string pending_;
  size_t pos_ = 0;
  double canon_bytes_ = 0;
};

int run_load(const std::string& url, int64_t entries) {
  pg::Pool pool = open_pool(url, 2);
  const Context ctx = Context::background();
  const UUID tenant = make_tenant(pool, ctx, 999999);
  const auto t_load = SteadyClock::now();
  ChainRows rows(tenant, kFirstId, entries);
  {
    auto conn = pool.acquire(ctx);
    if (!conn.ok()) die("acquire: " + conn.error().message());
    auto n = (*conn)->copy_from(ctx,
                                "COPY audit_log (id, tenant_id, action, details, ip_address, created_at, "
                                "prev_hash, entry_hash) FROM STDIN",
                                rows);
    if (!n.ok()) die("copy: " + n.error().message());
    if (*n != entries) die(strf("copy: %d rows", *n));
  }
  // Vacuumed as autovacuum leaves a settled log (hint bits and visibility
  // map set), so the first verification does not pay for that.
  if (auto an = pool.exec(ctx, "VACUUM ANALYZE audit_log"); !an.ok()) die("vacuum: " + an.error().message());
  // Nothing left for the checkpointer to write while the bench measures.
  if (auto cp = pool.exec(ctx, "CHECKPOINT"); !cp.ok()) die("checkpoint: " + cp.error().message());
  std::printf("tenant %s\n", tenant.str().c_str());
  std::printf("load_s %.2f\n", seconds_since(t_load));
  std::printf("hashed_bytes_per_entry %.0f\n", rows.canonical_bytes() / static_cast<double>(entries));
  std::printf("load_vmhwm_kib %ld\n", proc_status_kib("VmHWM:"));
  return 0;
}

// Runs in a process of its own, so that its peak RSS is the verifier's.
int run_verify(const std::string& url, const UUID& tenant, int64_t entries, bool compare_loaded) {
  // As many connections as the console's pool has: the verification reads
  // a long chain in several ranges at once.
  pg::Pool pool = open_pool(url, pg::PoolOptions{}.max_conns);
  const Context ctx = Context::background();
  const long rss_before = proc_status_kib("VmRSS:");
  const auto t_verify = SteadyClock::now();
  const double cpu_verify = cpu_seconds();
  auto verified = auditchain::VerifyTenantChain(ctx, pool, tenant);
  const double verify_s = seconds_since(t_verify);
  const double verify_cpu_s = cpu_seconds() - cpu_verify;
  const long peak = proc_status_kib("VmHWM:");
  if (!verified.ok()) die("verify: " + verified.error().message());
  if (*verified) die(strf("chain broken at %d (%s)", (*verified)->EntryID, (*verified)->Reason));
  auto seen = pool.query_value<int64_t>(ctx, "SELECT count(*) FROM audit_log WHERE tenant_id = $1", tenant);
  if (!seen.ok() || *seen != entries) die(strf("verified a chain of %d entries, not %d", seen.value_or(-1), entries));

  // The same hashing without the database, one thread: the floor of what
  // verification can cost.
  Entry e;
  e.TenantID = tenant;
  e.Action = "bench.verify";
  e.IPAddress = "192.0.2.1";
  std::string prev;
  const auto t_hash = SteadyClock::now();
  for (int64_t i = 0; i < entries; ++i) {
    e.ID = kFirstId + i;
    e.CreatedAt = kBase + std::chrono::microseconds(e.ID * 1000 + 123);
    e.Details = strf("{\"i\": %d, \"k\": \"v\"}", e.ID);
    prev = auditchain::Hash(e, prev);
  }
  const double hash_s = seconds_since(t_hash);

  // For comparison: the whole chain read into memory first.
  int64_t loaded_n = 0;
  double loaded_s = 0;
  long loaded_peak = 0;
  if (compare_loaded) {
    const auto t_loaded = SteadyClock::now();
    auto chain = auditchain::LoadChain(ctx, pool, tenant);
    if (!chain.ok()) die("load chain: " + chain.error().message());
    if (auditchain::VerifyChain(*chain)) die("loaded chain broken");
    loaded_s = seconds_since(t_loaded);
    loaded_n = static_cast<int64_t>(chain->size());
    loaded_peak = proc_status_kib("VmHWM:");
  }

  std::printf("verify_s %.2f\n", verify_s);
  if (compare_loaded) {
    std::printf("loaded_entries %lld\n", static_cast<long long>(loaded_n));
    std::printf("loaded_verify_s %.2f\n", loaded_s);
    std::printf("loaded_vmhwm_kib %ld\n", loaded_peak);
  }
  std::printf("verify_entries_per_s %.0f\n", static_cast<double>(entries) / verify_s);
  std::printf("verify_cpu_s %.2f\n", verify_cpu_s);
  std::printf("hash_only_s %.2f\n", hash_s);
  std::printf("rss_start_kib %ld\n", rss_before);
  std::printf("verify_vmhwm_kib %ld\n", peak);
  return 0;
}

// The stream of run_verify without the check: what reading the rows into
// entries costs by itself.
int run_read(const std::string& url, const UUID& tenant, int64_t entries) {
  pg::Pool pool = open_pool(url, 2);
  const Context ctx = Context::background();
  const auto t0 = SteadyClock::now();
  const double cpu0 = cpu_seconds();
  int64_t seen = 0;
  check(auditchain::StreamChain(ctx, pool, tenant,
                                [&](const Entry&) {
                                  ++seen;
                                  return true;
                                }),
        "stream");
  const double read_s = seconds_since(t0);
  const double read_cpu_s = cpu_seconds() - cpu0;
  if (seen != entries) die(strf("read %d of %d entries", seen, entries));
  std::printf("read_s %.2f\n", read_s);
  std::printf("read_cpu_s %.2f\n", read_cpu_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: pellomar-bench-audit migrate|append|load|verify|read <url> ...");
  const std::string mode = argv[1], url = argv[2];
  if (mode == "migrate") {
    check(setup::RunMigrations(url), "migrate");
    return 0;
  }
  if (mode == "append" && argc == 6) {
    return run_append(url, std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (mode == "verify-both" && argc == 5) {
    auto tenant = UUID::parse(argv[3]);
    if (!tenant.ok()) die("verify: tenant is no UUID");
    return run_verify(url, *tenant, std::atoll(argv[4]), true);
  }
  if (mode == "load" && argc == 4) return run_load(url, std::atoll(argv[3]));
  if (mode == "read" && argc == 5) {
    auto tenant = UUID::parse(argv[3]);
    if (!tenant.ok()) die("read: tenant is no UUID");
    return run_read(url, *tenant, std::atoll(argv[4]));
  }
  if (mode == "verify" && argc == 5) {
    auto tenant = UUID::parse(argv[3]);
    if (!tenant.ok()) die("verify: tenant is no UUID");
    return run_verify(url, *tenant, std::atoll(argv[4]), false);
  }
  die("usage: pellomar-bench-audit migrate|append|load|verify|read <url> ...");
}
