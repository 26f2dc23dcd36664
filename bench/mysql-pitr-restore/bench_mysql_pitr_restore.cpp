// The agent's MySQL/MariaDB point-in-time restore, timed against a console
// stand-in in this process that serves one restore job, the encrypted base
// dump and the encrypted binlogs (encrypted before the clock starts).
//
//   pellomar-bench-mysql-pitr-restore job <dir> <schema> <base gtid> <target> <binlog>...
//       one whole job as the agent runs it: claim, throwaway server,
//       download and decryption, dump load, binlog staging, replay to the
//       target, proofs, data check, shutdown and removal, completion
//   pellomar-bench-mysql-pitr-restore replay <dir> <schema> <base gtid> <target> <binlog>...
//       the replay stage alone: a throwaway server with the dump loaded
//       (not timed), then the agent's decoder-to-client replay of the
//       plain binlogs to the target (timed) and its proof
//
// <dir>/base.sql is the plain dump; the target is RFC 3339. The restore
// base is <dir>/restore (made here, mode 0711). Output lines are "name
// value" pairs for bench/mysql-pitr-restore/run, with this process's peak
// RSS (VmHWM).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.hpp"
#include "bench/bench_standin.hpp"
#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/pitr/mysql_restore.hpp"
#include "cmd/agent/pitr/mysql_restore_replay.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;
namespace http = platform::http;
namespace fs = std::filesystem;

constexpr const char* kJob = "0b7c2f9e-1d2a-4c3b-8e5f-6a7b8c9d0e1f";
constexpr const char* kDatabase = "9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60";
constexpr std::string_view kBinlogs = "/api/v1/agent/pitr/mysql/binlogs";

struct binlogFile {
  std::string name;    // as the server named it
  std::string plain;   // path
  std::string sealed;  // encrypted copy
  int64_t seq = 0;
  std::string lastAt;  // RFC 3339, from the file's last write
};

// The console's side of the routes one restore uses.
struct standIn {
  std::string claim;
  std::string sealedDump;
  std::vector<binlogFile> binlogs;
  std::mutex mu;
  bool claimed = false;
  std::string completion;

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.path();
    auto body = r.read_body(1 << 20);
    auto answer = [&](int status, const std::string& text) {
      w.write_header(status);
      (void)w.write(text);
    };
    if (path == "/api/v1/agent/pitr/mysql/restores/claim") {
      std::lock_guard l(mu);
      if (claimed) return answer(204, "");
      claimed = true;
      return answer(200, claim);
    }
    if (path == "/api/v1/agent/pitr/mysql/restores/complete") {
      std::lock_guard l(mu);
      completion = body.ok() ? *body : "";
      return answer(200, R"({"status":"success"})");
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups/b1/download") {
      if (r.query().get("raw") == "1") return bench::sendFile(w, sealedDump);
      return answer(200, R"({"download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download?raw=1"})");
    }
    if (path == kBinlogs) {
      std::string list = "[";
      for (const auto& b : binlogs) {
        if (list.size() > 1) list += ",";
        list += "{\"binlog_file\":\"" + b.name + "\",\"file_seq\":" + std::to_string(b.seq) + ",\"last_event_at\":\"" +
                b.lastAt + "\"}";
      }
      return answer(200, list + "]");
    }
    if (path.starts_with(std::string(kBinlogs) + "/")) {
      const std::string name = path.substr(kBinlogs.size() + 1);
      for (const auto& b : binlogs) {
        if (b.name == name) return bench::sendFile(w, b.sealed);
      }
      return answer(404, "{}");
    }
    // The job's companions beat as the agent does.
    if (path == "/api/v1/agent/heartbeat") {
      return answer(200, R"({"accepted":true,"config":{},"job_controls":{},"lifecycle_status":"active"})");
    }
    answer(204, "");
  }
};

std::unique_ptr<agent::link::AgentClient> agentFor(const std::string& url, const std::string& dir) {
  auto a = bench::standInAgent(url);
  a->cfg.PITRRestoreDir = dir + "/restore";
  auto env = agent::dbclient::ToolEnvironment::fromProcess();
  env.entries.push_back("PELLOMAR_COMPLETION_QUEUE_DIR=" + dir + "/queue");
  a->tools = std::make_shared<const agent::dbclient::ToolEnvironment>(std::move(env));
  return a;
}

// Like the private restore base of a root agent: passable, not listable.
bool makeRestoreBase(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir + "/restore", ec);
  return !ec && ::chmod((dir + "/restore").c_str(), 0711) == 0;
}

std::string lastWrite(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return platform::text::format_rfc3339(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec + 1));
}

int64_t seqOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? 0 : std::atoll(name.c_str() + dot + 1);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int job(const std::string& dir, const std::string& schema, const std::string& gtid, const std::string& target,
        const std::vector<std::string>& files) {
  if (!makeRestoreBase(dir)) {
    std::fprintf(stderr, "cannot make %s/restore\n", dir.c_str());
    return 1;
  }
  standIn s;
  bench::servedStandIn console([&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  auto a = agentFor(console.base, dir);
  // What the console holds: the dump and the binlogs, sealed with the
  // agent's key, before the clock starts.
  s.sealedDump = dir + "/base.sql.enc";
  if (auto n = agent::road::encryptToTemp(*a, dir + "/base.sql", s.sealedDump); !n.ok()) {
    std::fprintf(stderr, "encrypt dump: %s\n", n.error().message().c_str());
    return 1;
  }
  for (const auto& f : files) {
    binlogFile b{fs::path(f).filename().string(), f, dir + "/" + fs::path(f).filename().string() + ".enc", seqOf(f),
                 lastWrite(f)};
    if (auto n = agent::road::encryptToTemp(*a, f, b.sealed); !n.ok()) {
      std::fprintf(stderr, "encrypt %s: %s\n", f.c_str(), n.error().message().c_str());
      return 1;
    }
    s.binlogs.push_back(std::move(b));
  }
  s.claim = std::string(R"({"job_id":")") + kJob + R"(","database_id":")" + kDatabase + R"(","database_name":")" +
            schema +
            R"(","basebackup_id":"b1","basebackup_download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download",)" +
            R"("base_gtid_executed":")" + gtid + R"(","target_time":")" + target + R"(","dry_run":false})";

  const auto t0 = Clock::now();
  agent::pitr::runPendingMySQLRestore(*a, Context::background());
  const double wall = since(t0);
  std::lock_guard l(s.mu);
  if (s.completion.find(R"("status":"success")") == std::string::npos) {
    std::fprintf(stderr, "restore did not succeed: %s\n", s.completion.c_str());
    return 1;
  }
  std::printf("wall_s %.3f\n", wall);
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return 0;
}

int replay(const std::string& dir, const std::string& schema, const std::string& gtid, const std::string& target,
           const std::vector<std::string>& files) {
  if (!makeRestoreBase(dir)) return 1;
  auto a = agentFor("http://127.0.0.1:1", dir);
  auto when = platform::text::parse_rfc3339(target);
  if (!when.ok()) {
    std::fprintf(stderr, "target: %s\n", when.error().message().c_str());
    return 1;
  }
  const std::string base = dir + "/restore";
  const std::string datadir = base + "/pellomar-mysql-pitr-restore-bench";
  auto sockDir = agent::pitr::newPITRRestoreSocketPath(base, "pmys-sock-");
  auto cred = agent::pitr::mysqlDropCredential(a->cfg.pitrRestoreMySQLUser());
  if (!sockDir.ok() || !cred.ok()) return 1;
  if (Status st = agent::pitr::prepareThrowawayMySQLDirs(datadir, datadir + ".scratch", *sockDir, *cred); !st.ok()) {
    std::fprintf(stderr, "directories: %s\n", st.error().message().c_str());
    return 1;
  }
  std::optional<agent::pitr::throwawayMySQL> server;
  if (Status st = agent::pitr::startThrowawayMySQL(*a, Context::background(), datadir, *sockDir + "/m.sock", 0, true,
                                                   datadir + ".scratch", a->cfg.pitrRestoreMySQLUser(), server);
      !st.ok()) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  int rc = 0;
  if (Status st = agent::pitr::loadMySQLDump(*a, Context::background(), *server, schema, dir + "/base.sql"); !st.ok()) {
    std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
    rc = 1;
  } else {
    const auto t0 = Clock::now();
    Status replayed = agent::pitr::replayMariaDBBinlogs(*a, Context::background(), server->clientBinary, server->sock,
                                                        gtid, files, *when, schema);
    const double took = since(t0);
    auto proven = replayed.ok() ? agent::pitr::proveMariaDBReplay(*a, Context::background(), server->clientBinary,
                                                                  server->sock, gtid, files.size())
                                : Result<std::string>(replayed.error());
    if (!proven.ok()) {
      std::fprintf(stderr, "replay: %s\n", proven.error().message().c_str());
      rc = 1;
    } else {
      std::printf("replay_s %.3f\n", took);
      std::printf("gtid_after %s\n", proven->c_str());
      // The same sum the script takes of the hand's restore.
      std::string sum = "SELECT SUM(k) FROM (";
      for (int t = 1; t <= 4; ++t) {
        sum += strf("%sSELECT SUM(k) AS k FROM %s.sbtest%d", t == 1 ? "" : " UNION ALL ",
                    agent::pitr::mysqlQuoteIdent(schema), t);
      }
      auto k = agent::pitr::mysqlThrowawayQuery(*a, Context::background(), server->clientBinary, server->sock, "",
                                                sum + ") s");
      std::printf("sum_k %s\n", k.ok() ? std::string(platform::text::trim_space(*k)).c_str() : "error");
    }
  }
  agent::pitr::stopThrowawayMySQL(*a, &*server);
  std::error_code ec;
  fs::remove_all(base, ec);
  std::printf("peak_rss_kib %ld\n", bench::vm_hwm_kib());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "job" || mode == "replay") && argc >= 7) {
    std::vector<std::string> files(argv + 6, argv + argc);
    return mode == "job" ? job(argv[2], argv[3], argv[4], argv[5], files)
                         : replay(argv[2], argv[3], argv[4], argv[5], files);
  }
  std::fprintf(stderr,
               "usage: pellomar-bench-mysql-pitr-restore job|replay <dir> <schema> <base gtid> <target> <binlog>...\n");
  return 2;
}
