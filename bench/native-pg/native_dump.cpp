// native-dump: the agent's native engine as a program, for comparing it
// with the dump tools on one database. The dump goes to standard output (or
// --out); "name value" lines go to standard error.
//
//   native-dump --type pg --host H --port P --user U --db D [--parallel N]
//               [--temp-dir DIR] [--schema-only] [--data-only] [--no-owner]
//               [--sslmode M] [--out FILE] [--zstd] [--skip-count]
//   native-dump --type mariadb|mysql --host H --port P --user U --db D
//               [--socket PATH] [--sslmode M] [--out FILE] [--zstd]
//
// --zstd compresses the dump as the agent does (its zstd writer at the
// default level, one worker per core).
// The password comes from PGPASSWORD (MYSQL_PWD for the MySQL family).
// --skip-count leaves out the COUNT pass before each COPY (and the check it
// allows), so its cost can be measured; the agent never does. For
// PostgreSQL the figures also give the bytes spooled to disk and the
// statements sent on the connection that reads the catalogue.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bench/bench_memory.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/filter.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace ne = pellomar::pkg::nativeengine;
namespace io = pellomar::platform::io;

namespace {

// Batches the dump's small writes into large ones.
class bufferedWriter final : public io::Writer {
 public:
  explicit bufferedWriter(io::Writer& w) : w_(w) {}
  pellomar::Status write(std::string_view data) override {
    buf_.append(data);
    bytes_ += static_cast<int64_t>(data.size());
    if (buf_.size() >= (1 << 20)) return flush();
    return pellomar::Status();
  }
  pellomar::Status flush() {
    pellomar::Status st = w_.write(buf_);
    buf_.clear();
    return st;
  }
  int64_t bytes() const { return bytes_; }

 private:
  io::Writer& w_;
  std::string buf_;
  int64_t bytes_ = 0;
};

int usage(const char* msg) {
  std::fprintf(stderr, "native-dump: %s\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ne::BackupOptions o;
  std::string out;
  bool skipCount = false, zstd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--schema-only") {
      o.SchemaOnly = true;
    } else if (a == "--data-only") {
      o.DataOnly = true;
    } else if (a == "--no-owner") {
      o.NoOwner = true;
    } else if (a == "--skip-count") {
      skipCount = true;
    } else if (a == "--zstd") {
      zstd = true;
    } else if ((v = value()) == nullptr) {
      return usage("a flag lacks its value");
    } else if (a == "--type") {
      o.DatabaseType = v;
    } else if (a == "--host") {
      o.Host = v;
    } else if (a == "--port") {
      o.Port = std::atoi(v);
    } else if (a == "--user") {
      o.User = v;
    } else if (a == "--db") {
      o.Database = v;
    } else if (a == "--parallel") {
      o.Parallel = std::atoi(v);
    } else if (a == "--temp-dir") {
      o.TempDir = v;
    } else if (a == "--socket") {
      o.Socket = v;
    } else if (a == "--sslmode") {
      o.SSLMode = v;
    } else if (a == "--out") {
      out = v;
    } else {
      return usage("unknown flag");
    }
  }
  const bool mysqlFamily = ne::canonicalDatabaseType(o.DatabaseType) == ne::DatabaseTypeMySQL ||
                           ne::canonicalDatabaseType(o.DatabaseType) == ne::DatabaseTypeMariaDB;
  if (const char* pw = std::getenv(mysqlFamily ? "MYSQL_PWD" : "PGPASSWORD")) o.Password = pw;
  if (o.Host.empty() && o.Socket.empty()) o.Host = "localhost";

  int fd = 1;
  if (!out.empty()) {
    fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return usage("cannot create --out");
  }
  io::FdWriter file(fd, out.empty() ? "stdout" : out, out.empty() ? io::FdMode::kBorrow : io::FdMode::kOwn);
  std::unique_ptr<io::FilterWriter> compressed;
  if (zstd) {
    auto f = io::ZstdFilter::create(3, static_cast<int>(std::thread::hardware_concurrency()));
    if (!f.ok()) return usage(f.error().message().c_str());
    compressed = std::make_unique<io::FilterWriter>(std::move(f).value(), file);
  }
  bufferedWriter w(compressed ? static_cast<io::Writer&>(*compressed) : file);
  o.Writer = &w;

  const auto start = std::chrono::steady_clock::now();
  pellomar::Status st;
  int64_t spooled = 0;
  uint64_t commands = 0;
  if (mysqlFamily) {
    auto r = ne::Backup(pellomar::Context::background(), o);
    if (!r.ok()) st = r.error();
  } else {
    // The engine itself, as the entry drives it, for the figures and the
    // one switch the entry does not carry.
    if (pellomar::Status v = ne::validateBackupOptions(o); !v.ok()) return usage(v.error().message().c_str());
    const ne::PostgreSQLNativeConfig c = ne::postgresConfigFor(o);
    ne::PostgreSQLNativeEngine eng(c, nullptr);
    eng.skipRowCount = skipCount;
    st = eng.ValidateConfiguration();
    if (st.ok()) st = eng.Connect(pellomar::Context::background());
    if (st.ok()) {
      auto r = eng.Backup(pellomar::Context::background(), w);
      if (!r.ok()) st = r.error();
    }
    spooled = eng.spooledBytes;
    if (eng.conn) commands = eng.conn->commands_sent();
    (void)eng.Close();
  }
  if (st.ok()) st = w.flush();
  if (st.ok() && compressed) st = compressed->close();
  if (st.ok()) st = file.close();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st.ok()) {
    std::fprintf(stderr, "native-dump: %s\n", st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "bytes %lld\nseconds %.3f\nmb_per_s %.1f\npeak_rss_kib %ld\n", static_cast<long long>(w.bytes()),
               secs, static_cast<double>(w.bytes()) / 1e6 / secs, pellomar::bench::vm_hwm_kib());
  if (!mysqlFamily) {
    std::fprintf(stderr, "spool_bytes %lld\ncatalogue_statements %llu\n", static_cast<long long>(spooled),
                 static_cast<unsigned long long>(commands));
  }
  return 0;
}
