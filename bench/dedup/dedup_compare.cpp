// How much of a second dump the agent's chunker finds already stored from a
// first one.
//
//   pellomar-bench-dedup OLD NEW
//
// Both files are cut with the agent's default chunk sizes. Printed as
// "name value" lines for bench/dedup/run:
//   old_bytes, old_chunks, new_bytes, new_chunks     sizes and chunk counts
//   new_unique_chunks                                distinct chunks of NEW
//   shared_chunks, shared_bytes                      NEW's chunks (counted
//                                                    with repeats) whose hash
//                                                    OLD already has
//   shared_count_pct, shared_bytes_pct               the same as shares of NEW
//   added_chunks, added_bytes                        what a store holding OLD
//                                                    must take for NEW: each
//                                                    distinct unseen chunk once
//   stored_bytes_pct                                 100 - added/new: the share
//                                                    a deduplicating store
//                                                    saves, as restic reports it
//   chunk_mb_per_s                                   read + cut + SHA-256 over
//                                                    both files, one thread
//   chunk_cpu_mb_per_s                               the same over the thread's
//                                                    CPU time, as openssl speed
//                                                    counts
// MB is 10^6 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "bench/bench_timer.hpp"
#include "internal/dedup/chunker.hpp"
#include "internal/platform/io/io.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pellomar-bench-dedup: %s\n", what.c_str());
  std::exit(1);
}

class FileReader final : public Reader {
 public:
  explicit FileReader(const char* path) : path_(path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) die(std::string("open ") + path + ": " + std::strerror(errno));
  }
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) die(std::string("read ") + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  const char* path_;
  int fd_ = -1;
};

// Calls `each(chunk)` for every chunk of the file at `path`.
template <typename F>
void chunk_file(const char* path, F each) {
  FileReader src(path);
  dedup::Chunker c = dedup::NewChunker(src, dedup::kDefaultMinSize, dedup::kDefaultAvgSize, dedup::kDefaultMaxSize);
  for (;;) {
    auto n = c.Next();
    if (!n.ok()) die(std::string(path) + ": " + n.error().message());
    if (!*n) return;
    each(**n);
  }
}

double pct(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OLD NEW\n", argv[0]);
    return 2;
  }
  const auto t0 = Clock::now();
  const double cpu0 = bench::thread_cpu_seconds();

  std::unordered_set<std::string> old_hashes;
  uint64_t old_bytes = 0, old_chunks = 0;
  chunk_file(argv[1], [&](const dedup::Chunk& c) {
    old_hashes.insert(c.Hash);
    old_bytes += static_cast<uint64_t>(c.Length);
    ++old_chunks;
  });

  std::unordered_set<std::string> new_hashes;
  uint64_t new_bytes = 0, new_chunks = 0, shared_chunks = 0, shared_bytes = 0, added_bytes = 0, added_chunks = 0;
  chunk_file(argv[2], [&](const dedup::Chunk& c) {
    const auto len = static_cast<uint64_t>(c.Length);
    new_bytes += len;
    ++new_chunks;
    const bool known = old_hashes.count(c.Hash) > 0;
    if (known) {
      ++shared_chunks;
      shared_bytes += len;
    }
    if (new_hashes.insert(c.Hash).second && !known) {
      added_bytes += len;
      ++added_chunks;
    }
  });

  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = bench::thread_cpu_seconds() - cpu0;
  std::printf("old_bytes %llu\nold_chunks %llu\n", static_cast<unsigned long long>(old_bytes),
              static_cast<unsigned long long>(old_chunks));
  std::printf("new_bytes %llu\nnew_chunks %llu\nnew_unique_chunks %zu\n", static_cast<unsigned long long>(new_bytes),
              static_cast<unsigned long long>(new_chunks), new_hashes.size());
  std::printf("shared_chunks %llu\nshared_bytes %llu\n", static_cast<unsigned long long>(shared_chunks),
              static_cast<unsigned long long>(shared_bytes));
  std::printf("shared_count_pct %.2f\nshared_bytes_pct %.2f\n", pct(double(shared_chunks), double(new_chunks)),
              pct(double(shared_bytes), double(new_bytes)));
  std::printf("added_chunks %llu\n", static_cast<unsigned long long>(added_chunks));
  std::printf("added_bytes %llu\nstored_bytes_pct %.2f\n", static_cast<unsigned long long>(added_bytes),
              100.0 - pct(double(added_bytes), double(new_bytes)));
  std::printf("chunk_mb_per_s %.1f\n", double(old_bytes + new_bytes) / s / 1e6);
  std::printf("chunk_cpu_mb_per_s %.1f\n", double(old_bytes + new_bytes) / cpu / 1e6);
  return 0;
}
