// The agent's MySQL/MariaDB point-in-time recovery archive, timed against
// a console stand-in in this process that takes the agent's routes (binlog
// files and base dumps are counted, not kept).
//
//   pellomar-bench-binlog-archive binlog <seconds> <rate seconds>
//       one archiver run for the given time; prints the files the console
//       received, their bytes per rate second (as the server wrote them), and
//       the lag from a file's last write in the spool to the console's
//       receipt (mean and maximum)
//   pellomar-bench-binlog-archive basedump <schema>
//       one base dump as a job runs it: the dump with its coordinate,
//       compression, encryption, checksum and upload
//
// Connection settings come from the MYSQL_* variables, as for the agent;
// the work directory from PELLOMAR_AGENT_WORK_DIR. Output lines are
// "name value" pairs for bench/binlog-archive/run, with this process's
// peak RSS (VmHWM).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_memory.hpp"
#include "bench/bench_standin.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;
namespace http = platform::http;

constexpr const char* kDatabase = "7a1c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
constexpr std::string_view kBinlogs = "/api/v1/agent/pitr/mysql/binlogs";

double nowUnix() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class discard final : public platform::io::Writer {
 public:
  Status write(std::string_view) override { return Status(); }
};

// The console's side of the routes the archive uses.
struct standIn {
  std::string spool;  // where a file's size and last write are read
  std::mutex mu;
  size_t files = 0;
  int64_t bytes = 0;
  double lagSum = 0, lagMax = 0;

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.path();
    if (r.method() == "PUT") {
      // A streamed base dump comes without a length: the body is read to
      // its end, as the console's upload routes read it.
      r.set_body_limit(uint64_t{1} << 40);
      discard sink;
      (void)platform::io::copy(r.body(), sink, size_t{1} << 20);
      if (path.starts_with(std::string(kBinlogs) + "/")) {
        const std::string name = path.substr(kBinlogs.size() + 1);
        struct stat st {};
        const double at = nowUnix();
        std::lock_guard l(mu);
        ++files;
        if (::stat((spool + "/" + name).c_str(), &st) == 0) {
          bytes += st.st_size;
          const double lag = at - (st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
          lagSum += lag;
          lagMax = std::max(lagMax, lag);
        }
      }
      w.write_header(201);
      (void)w.write("{}");
      return;
    }
    (void)r.read_body(1 << 20);
    if (r.method() == "GET" && path == kBinlogs) {
      w.write_header(200);
      (void)w.write("[]");
      return;
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups") {
      w.write_header(409);
      (void)w.write("{}");
      return;
    }
    w.write_header(204);
  }
};

int binlog(int seconds, int rateSeconds) {
  standIn s;
  s.spool = agent::pitr::mysqlBinlogSpoolDir(kDatabase);
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = bench::standInAgent(console.base);
  auto [ctx, cancel] = Context::background().with_cancel();
  Status ended;
  std::thread run([&, ctx = ctx] { ended = agent::pitr::runMySQLBinlogArchive(*a, ctx, kDatabase); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cancel.cancel();
  run.join();
  if (!ended.ok()) {
    std::fprintf(stderr, "archiver failed: %s\n", ended.error().message().c_str());
    return 1;
  }
  std::lock_guard l(s.mu);
  std::printf("files %zu\n", s.files);
  std::printf("bytes_per_s %.1f\n", static_cast<double>(s.bytes) / rateSeconds);
  std::printf("lag_mean_s %.3f\n", s.files == 0 ? 0.0 : s.lagSum / s.files);
  std::printf("lag_max_s %.3f\n", s.lagMax);
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

int basedump(const std::string& schema) {
  standIn s;
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = bench::standInAgent(console.base);
  const auto t0 = Clock::now();
  const auto up = agent::pitr::uploadMySQLBasebackupArchive(
      *a, Context::background(), "job", base::kHour, [&](agent::backup::artifactPipeline& plain) -> Status {
        auto c = agent::pitr::executeMySQLBasebackupDump(*a, Context::background(), schema, plain);
        return c.ok() ? Status() : Status(c.error());
      });
  if (!up.dump.ok()) {
    std::fprintf(stderr, "base dump failed: %s\n", up.dump.error().message().c_str());
    return 1;
  }
  if (!up.upload.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", up.upload.error().message().c_str());
    return 1;
  }
  std::printf("wall_s %.3f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("bytes %lld\n", static_cast<long long>(up.size));
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "binlog" && argc == 4) return binlog(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])));
  if (mode == "basedump" && argc == 3) return basedump(argv[2]);
  std::fprintf(stderr, "usage: pellomar-bench-binlog-archive binlog <seconds> <rate seconds> | basedump <schema>\n");
  return 2;
}
