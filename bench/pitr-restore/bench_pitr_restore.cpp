// The agent's PostgreSQL restore to a point in time, timed against a
// console stand-in in this process that serves a base backup and archived
// WAL segments in the agent's encrypted form from a directory:
//
//   <dir>/basebackup.enc   the encrypted outer base-backup archive
//   <dir>/wal-enc/<name>   the encrypted segments
//
//   pellomar-bench-pitr-restore basebackup <dir>
//       one base backup as a job takes it (pg_basebackup and packing) of
//       the server the PG* variables name; keeps the plain archive as
//       <dir>/basebackup.tar, writes its encrypted form and prints both
//       LSNs
//   pellomar-bench-pitr-restore encrypt-wal <plain dir> <dir>
//       every finished segment of <plain dir> encrypted into <dir>/wal-enc
//   pellomar-bench-pitr-restore restore <dir> <restore base> <target> <lsn end>
//       one restore job to <target> (RFC 3339) into a throwaway instance
//       below <restore base> (kept there, stopped), as the agent runs a
//       claim (the server
//       programs from PG_BINDIR when set); prints its wall time, what it
//       found and this process's peak RSS
//   pellomar-bench-pitr-restore download <dir> <out file>
//       the restore's download with decryption of the base backup alone
//   pellomar-bench-pitr-restore serve <dir>
//       the stand-in alone, for curl of the same route; prints its address
//       and the route, and serves until killed
//
// Output lines are "name value" pairs for bench/pitr-restore/run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_memory.hpp"
#include "bench/bench_standin.hpp"
#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/io/fd.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace http = platform::http;

constexpr const char* kDatabase = "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
constexpr const char* kBasebackup = "6a0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
constexpr const char* kWALPrefix = "/api/v1/agent/pitr/wal/";

std::string downloadRoute() { return std::string("/api/v1/agent/pitr/basebackups/") + kBasebackup + "/download"; }

bool isSegmentName(const std::string& n) {
  if (n.size() != 24) return false;
  for (char c : n) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The console's side of the routes a restore uses, read from `dir`.
struct standIn {
  std::string dir;

  void serve(http::ResponseWriter& w, http::Request& r) {
    (void)r.read_body(1 << 20);
    const std::string path = r.path();
    if (path == downloadRoute()) {
      if (r.raw_query() == "raw=1") return bench::sendFile(w, dir + "/basebackup.enc");
      w.write_header(200);
      (void)w.write(R"({"download_url":")" + path + R"(?raw=1","expires_at":""})");
      return;
    }
    if (path == "/api/v1/agent/pitr/wal/segments") {
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir + "/wal-enc", ec)) {
        if (isSegmentName(e.path().filename().string())) names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      std::string list = "[";
      for (const auto& n : names) list += std::string(list.size() > 1 ? "," : "") + R"({"segment_name":")" + n + "\"}";
      w.write_header(200);
      (void)w.write(list + "]");
      return;
    }
    if (path.starts_with(kWALPrefix)) {
      const std::string name = path.substr(std::string(kWALPrefix).size());
      if (isSegmentName(name)) return bench::sendFile(w, dir + "/wal-enc/" + name);
    }
    w.write_header(200);  // heartbeats of the job's companion
    (void)w.write("{}");
  }
};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int basebackup(const std::string& dir) {
  auto a = bench::standInAgent("http://127.0.0.1:1");
  ::setenv("PELLOMAR_AGENT_WORK_DIR", dir.c_str(), 1);
  auto art = agent::pitr::executeBasebackup(*a, Context::background(), kBasebackup);
  if (!art.ok()) {
    std::fprintf(stderr, "basebackup failed: %s\n", art.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  fs::rename(art->archivePath, dir + "/basebackup.tar", ec);
  if (ec) {
    std::fprintf(stderr, "keep the archive: %s\n", ec.message().c_str());
    return 1;
  }
  auto n = agent::road::encryptToTemp(*a, dir + "/basebackup.tar", dir + "/basebackup.enc");
  if (!n.ok()) {
    std::fprintf(stderr, "encrypt: %s\n", n.error().message().c_str());
    return 1;
  }
  std::printf("lsn_start %s\nlsn_end %s\nbytes %lld\n", art->lsnStart.c_str(), art->lsnEnd.c_str(),
              static_cast<long long>(*n));
  return 0;
}

int encryptWAL(const std::string& plain, const std::string& dir) {
  auto a = bench::standInAgent("http://127.0.0.1:1");
  fs::create_directories(dir + "/wal-enc");
  int count = 0;
  for (const auto& e : fs::directory_iterator(plain)) {
    const std::string name = e.path().filename().string();
    if (!isSegmentName(name)) continue;
    auto n = agent::road::encryptToTemp(*a, e.path().string(), dir + "/wal-enc/" + name);
    if (!n.ok()) {
      std::fprintf(stderr, "encrypt %s: %s\n", name.c_str(), n.error().message().c_str());
      return 1;
    }
    ++count;
  }
  std::printf("segments %d\n", count);
  return 0;
}

int restore(const std::string& dir, const std::string& restoreBase, const std::string& target,
            const std::string& lsnEnd) {
  standIn s{dir};
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = bench::standInAgent(console.base);
  a->cfg.PITRRestore = true;
  a->cfg.PITRRestoreDir = restoreBase;
  // The data directory stays for the script to remove: its removal is no
  // part of a restore by hand either.
  a->cfg.PITRRestoreKeep = true;
  if (const char* bin = ::getenv("PG_BINDIR")) a->cfg.PGBindir = bin;
  agent::pitr::restoreClaim c;
  c.JobID = "bench";
  c.DatabaseID = kDatabase;
  c.DatabaseName = "bench_restore";
  c.BasebackupJobID = kBasebackup;
  c.BasebackupEngine = "postgresql";
  c.BasebackupDownloadURL = downloadRoute();
  c.BasebackupLSNEnd = lsnEnd;
  c.RecoveryTargetTime = target;
  c.RecoveryTargetAction = "promote";
  const auto t0 = Clock::now();
  auto out = agent::pitr::executeRestore(*a, Context::background(), c);
  const double wall = since(t0);
  if (!out.ok()) {
    std::fprintf(stderr, "restore failed: %s\n", out.error().message().c_str());
    return 1;
  }
  std::printf("wall_s %.3f\n", wall);
  std::printf("target_reached %s\n", out->TargetReached ? "true" : "false");
  std::printf("tables %lld\n", static_cast<long long>(out->UserTableCount));
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

int download(const std::string& dir, const std::string& out) {
  standIn s{dir};
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = bench::standInAgent(console.base);
  const auto t0 = Clock::now();
  Status st = agent::pitr::downloadBasebackupAndDecrypt(*a, Context::background(), downloadRoute(), out);
  const double wall = since(t0);
  if (!st.ok()) {
    std::fprintf(stderr, "download failed: %s\n", st.error().message().c_str());
    return 1;
  }
  struct stat enc {};
  (void)::stat((dir + "/basebackup.enc").c_str(), &enc);
  std::printf("wall_s %.3f\n", wall);
  std::printf("bytes %lld\n", static_cast<long long>(enc.st_size));
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

int serve(const std::string& dir) {
  standIn s{dir};
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  std::printf("address %s\nroute %s?raw=1\n", console.base.c_str(), downloadRoute().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "basebackup" && argc == 3) return basebackup(argv[2]);
  if (mode == "encrypt-wal" && argc == 4) return encryptWAL(argv[2], argv[3]);
  if (mode == "restore" && argc == 6) return restore(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "download" && argc == 4) return download(argv[2], argv[3]);
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  std::fprintf(stderr,
               "usage: pellomar-bench-pitr-restore basebackup <dir> | encrypt-wal <plain dir> <dir> | restore <dir> "
               "<restore base> <target> <lsn end> | download <dir> <out> | serve <dir>\n");
  return 2;
}
