// The agent's chunked backup download against a loopback stand-in of the
// console's manifest and chunk routes.
//
//   pellomar-bench-drill serve <data file> <chunk bytes> <url list>
//       serves the file as one chunked backup ("bench"): its manifest and
//       every chunk by hash, each read from the file when asked; writes the
//       chunk URLs in order to <url list> (for curl -K) and prints
//       "address URL" once listening, then serves until killed
//   pellomar-bench-drill fetch <url>
//       the agent's parallel chunked download of "bench" from <url> into
//       its work directory (TMPDIR), checked as a drill checks it, then
//       removed: seconds, bytes and peak RSS
//
// Output lines are "name value" pairs for bench/drill/run to read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;
namespace http = platform::http;
namespace crypto = platform::crypto;

constexpr const char* kBackup = "bench";
constexpr const char* kChunksPath = "/api/v1/agent/chunks/";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

struct span {
  int64_t offset = 0;
  int64_t length = 0;
};

// The console's two routes over one file: nothing but the manifest is
// held in memory.
struct chunkServer {
  int fd = -1;
  std::string manifest;
  std::map<std::string, span> byHash;

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.path();
    (void)r.read_body(1 << 16);
    if (path == std::string("/api/v1/agent/backups/") + kBackup + "/manifest") {
      w.set("Content-Type", "application/json");
      w.write_header(200);
      (void)w.write(manifest);
      return;
    }
    auto it = path.starts_with(kChunksPath) ? byHash.find(path.substr(std::strlen(kChunksPath))) : byHash.end();
    if (it == byHash.end()) {
      w.write_header(404);
      (void)w.write("not found");
      return;
    }
    std::string buf(static_cast<size_t>(it->second.length), '\0');
    if (::pread(fd, buf.data(), buf.size(), it->second.offset) != static_cast<ssize_t>(buf.size())) {
      w.write_header(500);
      return;
    }
    w.set("Content-Type", "application/octet-stream");
    w.set("Content-Length", std::to_string(buf.size()));
    w.write_header(200);
    (void)w.write(buf);
  }
};

int serve(const std::string& file, int64_t chunkBytes, const std::string& urlList) {
  chunkServer s;
  s.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) die("open " + file);
  struct stat st {};
  if (::fstat(s.fd, &st) != 0 || st.st_size <= 0) die("empty " + file);
  const int64_t total = st.st_size;
  crypto::Sha256 whole;
  std::string chunks = "[";
  std::vector<std::string> hashes;
  std::string buf;
  for (int64_t off = 0, idx = 0; off < total; off += chunkBytes, ++idx) {
    const int64_t n = std::min(chunkBytes, total - off);
    buf.resize(static_cast<size_t>(n));
    if (::pread(s.fd, buf.data(), buf.size(), off) != static_cast<ssize_t>(n)) die("read " + file);
    whole.update(buf);
    const std::string h = crypto::sha256_hex(buf);
    s.byHash[h] = {off, n};
    hashes.push_back(h);
    if (idx > 0) chunks += ",";
    chunks += "{\"idx\":" + std::to_string(idx) + ",\"hash\":\"" + h + "\",\"offset\":" + std::to_string(off) +
              ",\"length\":" + std::to_string(n) + "}";
  }
  chunks += "]";
  s.manifest = std::string("{\"backup_id\":\"") + kBackup + "\",\"tenant_id\":\"" + kBackup +
               "\",\"chunk_count\":" + std::to_string(hashes.size()) + ",\"total_size\":" + std::to_string(total) +
               ",\"sha256\":\"" + crypto::digest_hex(whole.finish()) + "\",\"chunks\":" + chunks + "}";

  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  http::Server server(o, [&s](http::ResponseWriter& w, http::Request& r) { s.serve(w, r); });
  if (!server.listen().ok()) die("listen");
  const std::string base = "http://" + server.local_address();
  {
    std::ofstream list(urlList);
    for (const std::string& h : hashes)
      list << "url = \"" << base << kChunksPath << h << "\"\noutput = \"/dev/null\"\n";
  }
  std::printf("address %s\nchunks %zu\nbytes %lld\n", base.c_str(), hashes.size(), static_cast<long long>(total));
  std::fflush(stdout);
  (void)server.serve();
  return 0;
}

int fetch(const std::string& url) {
  agent::link::AgentClient a;
  a.cfg.ServerURL = url;
  a.cfg.APIKey = "bench";
  a.client = std::make_shared<http::Client>();
  const auto t0 = Clock::now();
  auto got = agent::verify::downloadChunkedBackupParallel(a, Context::background(), kBackup);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!got.ok()) die("chunked download: " + got.error().message());
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(*got, ec);
  std::filesystem::remove(*got, ec);
  std::printf("seconds %.3f\nbytes %llu\npeak_rss_kib %ld\n", secs, static_cast<unsigned long long>(bytes),
              bench::vm_hwm_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv[2], std::atoll(argv[3]), argv[4]);
  if (mode == "fetch" && argc == 3) return fetch(argv[2]);
  std::fprintf(stderr, "usage: pellomar-bench-drill serve <data file> <chunk bytes> <url list> | fetch <url>\n");
  return 2;
}
