// The agent's PostgreSQL point-in-time recovery archive, timed against a
// console stand-in in this process that takes the agent's routes and
// stores what it is sent (segments are only counted; base backups are
// written to a file).
//
//   pellomar-bench-wal-archive wal <spool dir> <seconds> [<drain seconds>]
//       one archiver run (slot pellomar_bench) for the given time and the
//       drain after it (default 0), so that segments finished near the end
//       of the window, which the archiver uploads in batches, still arrive;
//       prints the segments the console received, their rate over the
//       window, and the lag from a segment's completion in the spool (its
//       file's modification time) to the console's receipt (mean, maximum)
//   pellomar-bench-wal-archive basebackup <work dir> <out file>
//       one base backup as a job runs it: pg_basebackup, packing,
//       encryption, checksum and upload; the console writes it to <out>
//   pellomar-bench-wal-archive serve <out file>
//       the stand-in alone, for curl -T of the comparison; prints its
//       address and serves until killed
//
// Connection settings come from the PG* variables, as for the agent.
// Output lines are "name value" pairs for bench/wal-archive/run, with this
// process's peak RSS (VmHWM).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_memory.hpp"
#include "bench/bench_standin.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "cmd/agent/pitr/wal_archive.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/io/fd.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;
namespace http = platform::http;

constexpr const char* kDatabase = "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";

double nowUnix() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class discard final : public platform::io::Writer {
 public:
  Status write(std::string_view) override { return Status(); }
};

// The console's side of the routes the archive uses.
struct standIn {
  std::string spool;    // where the lag of a segment is read
  std::string outFile;  // where an uploaded base backup goes
  std::mutex mu;
  std::vector<std::string> names;
  double lagSum = 0, lagMax = 0;

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.path();
    if (r.method() == "PUT" &&
        (path.ends_with("/upload") || path.starts_with("/api/v1/agent/pitr/wal/") || path.starts_with("/upload"))) {
      const bool segment = path.starts_with("/api/v1/agent/pitr/wal/");
      discard sink;
      std::unique_ptr<platform::io::FdWriter> file;
      if (!segment && !outFile.empty()) {
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        file = std::make_unique<platform::io::FdWriter>(fd, outFile, platform::io::FdMode::kOwn);
      }
      (void)platform::io::copy(r.body(), file ? static_cast<platform::io::Writer&>(*file) : sink, size_t{1} << 20);
      if (file) (void)file->close();
      if (segment) {
        const std::string name = path.substr(std::string("/api/v1/agent/pitr/wal/").size());
        struct stat st {};
        const double at = nowUnix();
        std::lock_guard l(mu);
        names.push_back(name);
        if (::stat((spool + "/" + name).c_str(), &st) == 0) {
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
    if (path == "/api/v1/agent/pitr/wal/segments") {
      w.write_header(200);
      (void)w.write("[]");
      return;
    }
    if (path == "/api/v1/agent/pitr/basebackups") {
      w.write_header(409);
      (void)w.write("{}");
      return;
    }
    w.write_header(204);
  }
};

std::unique_ptr<agent::link::AgentClient> agentFor(const std::string& url) {
  auto a = bench::standInAgent(url);
  a->cfg.WALSlot = "pellomar_bench";
  return a;
}

int wal(const std::string& spool, int seconds, int drain) {
  standIn s;
  s.spool = spool;
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = agentFor(console.base);
  a->cfg.WALSpoolDir = spool;
  auto [ctx, cancel] = Context::background().with_cancel();
  agent::pitr::walArchiveTiming t;
  Status ended;
  std::thread run([&, ctx = ctx] { ended = agent::pitr::runWALArchive(*a, ctx, kDatabase, t); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds + drain));
  cancel.cancel();
  run.join();
  agent::pitr::dropWALSlot(*a, Context::background());
  if (!ended.ok()) {
    std::fprintf(stderr, "archiver failed: %s\n", ended.error().message().c_str());
    return 1;
  }
  std::lock_guard l(s.mu);
  std::printf("segments %zu\n", s.names.size());
  for (const auto& name : s.names) std::printf("segment %s\n", name.c_str());
  std::printf("segments_per_s %.3f\n", s.names.size() / static_cast<double>(seconds));
  std::printf("lag_mean_s %.3f\n", s.names.empty() ? 0.0 : s.lagSum / s.names.size());
  std::printf("lag_max_s %.3f\n", s.lagMax);
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

int basebackup(const std::string& work, const std::string& out) {
  standIn s;
  s.outFile = out;
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = agentFor(console.base);
  a->cfg.MultipartThreshold = 0;  // one PUT, as curl -T sends it
  ::setenv("PELLOMAR_AGENT_WORK_DIR", work.c_str(), 1);
  const auto t0 = Clock::now();
  // As the job runs it: the output packed on its way into the encryption.
  auto art = agent::pitr::executeBasebackup(*a, Context::background(), "5f0c9f7e-0000-4d8e-9a51-2b4f0c1d2e3f", false);
  if (!art.ok()) {
    std::fprintf(stderr, "basebackup failed: %s\n", art.error().message().c_str());
    return 1;
  }
  auto up = agent::pitr::uploadBasebackupArtifact(*a, Context::background(), "job", *art);
  std::error_code ec;
  std::filesystem::remove_all(art->directory, ec);
  if (!up.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", up.error().message().c_str());
    return 1;
  }
  std::printf("wall_s %.3f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("bytes %lld\n", static_cast<long long>(up->size));
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

int serve(const std::string& out) {
  standIn s;
  s.outFile = out;
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  std::printf("address %s\n", console.base.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wal" && (argc == 4 || argc == 5)) {
    return wal(argv[2], std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0);
  }
  if (mode == "basebackup" && argc == 4) return basebackup(argv[2], argv[3]);
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  std::fprintf(stderr,
               "usage: pellomar-bench-wal-archive wal <spool> <seconds> [<drain>] | basebackup <work dir> <out> | "
               "serve <out>\n");
  return 2;
}
