// The streaming stages of a verification restore over real dump files,
// one thread each:
//
//   pellomar-bench-verify MYSQL_DUMP.sql PG_DUMP.sql.zst PG_DUMP.sql
//
// Printed as "name value" lines for bench/verify/run:
//   gtid_mb_per_s         the GTID_PURGED stage over the MySQL dump
//   psql_filter_mb_per_s  the psql script stage over the plain PostgreSQL dump
//   rowcount_mb_per_s     the row-count parser over the zstd dump's text
//                         (decompression included, MB of text)
//   peak_rss_kb           the process's peak resident set
// MB is 10^6 bytes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/verify/gtid_purged_filter.hpp"
#include "cmd/agent/verify/psql_script_filter.hpp"
#include "internal/platform/io/filter.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pellomar-bench-verify: %s\n", what.c_str());
  std::exit(1);
}

class Counting final : public Writer {
 public:
  Status write(std::string_view d) override {
    n += d.size();
    return Status();
  }
  uint64_t n = 0;
};

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// MB/s of `stage` over the plain text of the MySQL or PostgreSQL dump.
template <class Stage>
double stageRate(const std::string& path, bool mysql) {
  auto r = mysql ? agent::rowcount::openMySQLDumpReader(path)
                 : agent::rowcount::openPostgresSQLDumpReader(path, agent::rowcount::postgresDumpPlain);
  if (!r.ok()) die(r.error().message());
  Counting sink;
  platform::io::FilterWriter w(std::make_unique<Stage>(), sink);
  const auto t0 = Clock::now();
  auto copied = platform::io::copy(**r, w, 1 << 20);
  if (!copied.ok()) die(copied.error().message());
  if (auto st = w.close(); !st.ok()) die(st.error().message());
  return static_cast<double>(sink.n) / 1e6 / seconds(t0);
}

// A reader that counts what passes.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto k = r_.read(buf, n);
    if (k.ok()) bytes += *k;
    return k;
  }
  uint64_t bytes = 0;

 private:
  Reader& r_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: pellomar-bench-verify MYSQL_DUMP.sql PG_DUMP.sql.zst PG_DUMP.sql");
  std::printf("gtid_mb_per_s %.1f\n", stageRate<agent::verify::mysqlDumpGTIDPurgedFilter>(argv[1], true));
  std::printf("psql_filter_mb_per_s %.1f\n", stageRate<agent::verify::psqlScriptFilter>(argv[3], false));

  auto z = agent::rowcount::openPostgresSQLDumpReader(argv[2], agent::rowcount::postgresDumpZstd);
  if (!z.ok()) die(z.error().message());
  CountingReader counted(**z);
  const auto t0 = Clock::now();
  auto m = agent::rowcount::parsePostgresPlainSQLRowCountManifest(counted);
  if (!m.ok()) die(m.error().message());
  std::printf("rowcount_mb_per_s %.1f\n", static_cast<double>(counted.bytes) / 1e6 / seconds(t0));

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak_rss_kb %ld\n", ru.ru_maxrss);
  return 0;
}
