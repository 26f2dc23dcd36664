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
//
// And the agent's whole verification of one fresh dump of DATABASE, as a
// backup run makes it (stored-form round trip, restore into a throwaway
// database, comparison with the backup-time counts, drop), against the
// servers the PG* and MYSQL_* variables name:
//
//   pellomar-bench-verify restore postgres|mariadb DATABASE DUMP
//
// printing verify_s (wall seconds of the verification alone, the counts
// taken before it), verify_tables and peak_rss_kb; a failed verification
// ends the program with its message. The instance state (the verification
// ledger) goes where PELLOMAR_COMPLETION_QUEUE_DIR points.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_memory.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/verify/gtid_purged_filter.hpp"
#include "cmd/agent/verify/psql_script_filter.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/io/filter.hpp"

namespace {

using namespace pellomar;
namespace link = pellomar::agent::link;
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

int restoreVerify(const std::string& engine, const std::string& database, const std::string& dump) {
  auto key = platform::crypto::random_hex(32);
  if (!key.ok()) die(key.error().message());
  link::AgentClient a;
  a.cfg.EncryptionKey = *key;
  a.encryption = std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, *key, crypto::StreamVersion::V3);
  a.tools = std::make_shared<const agent::dbclient::ToolEnvironment>(agent::dbclient::ToolEnvironment::fromProcess());
  a.machineID = "bench-verify";

  // The counts a backup run takes beside its dump.
  const auto manifest = engine == "postgres"
                            ? agent::rowcount::capturePostgresCustomDumpRowCountManifest(
                                  Context::background(), "pg_restore", dump, a.tools->childEnvironment())
                            : agent::rowcount::captureMySQLDumpRowCountManifest(dump);
  if (!manifest.ok()) die("row counts: " + manifest.error().message());

  const auto t0 = Clock::now();
  const agent::verify::verifyResult r = agent::verify::doRestoreVerifyWithOptions(
      a, Context::background(), {database, engine, std::nullopt}, dump, *manifest);
  const double s = seconds(t0);
  if (!r.ok) die("verification failed: " + r.message);
  std::printf("verify_s %.3f\n", s);
  std::printf("verify_tables %lld\n", static_cast<long long>(r.details.RestoredTableCount.value_or(-1)));
  std::printf("peak_rss_kb %ld\n", bench::vm_hwm_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "restore") return restoreVerify(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    die("usage: pellomar-bench-verify MYSQL_DUMP.sql PG_DUMP.sql.zst PG_DUMP.sql\n"
        "       pellomar-bench-verify restore postgres|mariadb DATABASE DUMP");
  }
  std::printf("gtid_mb_per_s %.1f\n", stageRate<agent::verify::mysqlDumpGTIDPurgedFilter>(argv[1], true));
  std::printf("psql_filter_mb_per_s %.1f\n", stageRate<agent::verify::psqlScriptFilter>(argv[3], false));

  auto z = agent::rowcount::openPostgresSQLDumpReader(argv[2], agent::rowcount::postgresDumpZstd);
  if (!z.ok()) die(z.error().message());
  CountingReader counted(**z);
  const auto t0 = Clock::now();
  auto m = agent::rowcount::parsePostgresPlainSQLRowCountManifest(counted);
  if (!m.ok()) die(m.error().message());
  std::printf("rowcount_mb_per_s %.1f\n", static_cast<double>(counted.bytes) / 1e6 / seconds(t0));

  std::printf("peak_rss_kb %ld\n", bench::vm_hwm_kib());
  return 0;
}
