// The agent's tool dumps and its MySQL row-count capture, timed.
//
//   pellomar-bench-agent-dump dump <engine> <database> <out> <compression>
//       one dump through executeToolBackup, as a backup runs it: the
//       engine's program, the agent's compression (zstd, gzip, none; on
//       PELLOMAR_COMPRESSION_THREADS threads) and the row-count capture
//   pellomar-bench-agent-dump rowcount <dump file>
//       captureMySQLDumpRowCountManifest over a finished MySQL-family dump
//
// Connection settings come from the PG* and MYSQL_* variables, as for the
// agent. Output lines are "name value" pairs for bench/agent-dump/run:
// wall seconds, the dump's bytes, the tables and rows found, and this
// process's peak RSS (VmHWM; the dump program's own memory is not in it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_memory.hpp"
#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "internal/platform/base/log.hpp"

namespace {

using namespace pellomar;
using bench::vm_hwm_kib;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int dump(const std::string& engine, const std::string& database, const std::string& out,
         const std::string& compression) {
  agent::link::AgentClient a;
  a.tools = std::make_shared<const agent::dbclient::ToolEnvironment>(agent::dbclient::ToolEnvironment::fromProcess());
  a.consoleConfig = std::make_shared<agent::link::consoleConfigStore>();
  agent::link::consoleConfig cc;
  cc.compression = compression;
  a.consoleConfig->apply(cc);
  if (const char* t = std::getenv("PELLOMAR_COMPRESSION_THREADS")) a.cfg.CompressionThreads = std::atoll(t);
  agent::backup::backupExecutionResult r;
  const auto t0 = Clock::now();
  Status st = agent::backup::executeToolBackup(a, Context::background(), {database, engine, std::nullopt}, out, r);
  const double wall = seconds_since(t0);
  if (!st.ok()) {
    std::fprintf(stderr, "dump failed: %s\n", st.error().message().c_str());
    return 1;
  }
  const auto& m = r.RowCounts;
  int64_t rows = 0;
  if (m) {
    for (const auto& [table, n] : m->RowCounts) rows += n;
  }
  std::printf("wall_s %.3f\n", wall);
  std::printf("bytes %lld\n", static_cast<long long>(r.Size));
  std::printf("threads %d\n", a.cfg.compressionThreads());
  std::printf("tables %lld\n", static_cast<long long>(m ? m->TableCount : -1));
  std::printf("rows %lld\n", static_cast<long long>(rows));
  std::printf("vmhwm_kib %ld\n", vm_hwm_kib());
  return 0;
}

int rowcount(const std::string& path) {
  const auto t0 = Clock::now();
  auto m = agent::rowcount::captureMySQLDumpRowCountManifest(path);
  const double wall = seconds_since(t0);
  if (!m.ok()) {
    std::fprintf(stderr, "row count failed: %s\n", m.error().message().c_str());
    return 1;
  }
  int64_t rows = 0;
  for (const auto& [table, n] : m->RowCounts) rows += n;
  std::printf("wall_s %.3f\n", wall);
  std::printf("tables %lld\n", static_cast<long long>(m->TableCount));
  std::printf("rows %lld\n", static_cast<long long>(rows));
  std::printf("vmhwm_kib %ld\n", vm_hwm_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's own lines (backup via ..., row-count manifest ...) stay out
  // of the figures.
  log::set_sink([](std::string_view) {});
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump" && argc == 6) return dump(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "rowcount" && argc == 3) return rowcount(argv[2]);
  std::fprintf(stderr, "usage: %s dump <engine> <database> <out> <compression> | rowcount <dump file>\n", argv[0]);
  return 2;
}
