// The single-database scope steps of a native MySQL dump, timed.
//
//   pellomar-bench-native-scope check <dump file>
//       assertMySQLNativeDumpSingleDatabase over the file
//   pellomar-bench-native-scope rewrite <dump file> <database>
//       rewriteMySQLNativeSingleDatabaseDump of the file (replaced in place)
//
// Output lines are "name value" pairs for bench/native-scope/run: wall
// seconds, the file's bytes, whether a database-scope statement was found
// (check), and this process's peak RSS (VmHWM), which stays flat because
// both steps stream.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_memory.hpp"
#include "cmd/agent/native/single_db_scope.hpp"

namespace {

using namespace pellomar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: pellomar-bench-native-scope check <dump file>\n"
               "       pellomar-bench-native-scope rewrite <dump file> <database>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1], path = argv[2];
  const long long bytes = fileSize(path);
  const auto t0 = Clock::now();
  if (mode == "check" && argc == 3) {
    Status st = agent::native::assertMySQLNativeDumpSingleDatabase(path);
    const double wall = seconds_since(t0);
    if (!st.ok() && !is(st.error(), agent::native::errNativeMySQLDumpDatabaseScope)) {
      std::fprintf(stderr, "check failed: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("wall_s %.3f\nbytes %lld\nfound %d\n", wall, bytes, st.ok() ? 0 : 1);
  } else if (mode == "rewrite" && argc == 4) {
    Status st = agent::native::rewriteMySQLNativeSingleDatabaseDump(path, argv[3]);
    const double wall = seconds_since(t0);
    if (!st.ok()) {
      std::fprintf(stderr, "rewrite failed: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("wall_s %.3f\nbytes %lld\n", wall, bytes);
  } else {
    return usage();
  }
  std::printf("vmhwm_kib %lld\n", static_cast<long long>(bench::vm_hwm_kib()));
  return 0;
}
