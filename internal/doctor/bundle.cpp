#include "internal/doctor/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "internal/doctor/redact.hpp"
#include "internal/doctor/zip_writer.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/setup/migrations.hpp"

namespace pellomar::doctor {

namespace {

using platform::base::errno_text;

constexpr size_t kReadChunk = 64 << 10;
// A database that does not answer must not hold the bundle up for long.
constexpr Duration kPingTimeout = std::chrono::seconds(10);

bool isLogName(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".log.1") || name == "current";
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// Reads [from, to) of `fd` through the redactor into the open entry. A read
// error ends the file there: what was read stays in the bundle.
Status streamRedacted(const Context& ctx, zipWriter& zip, int fd, uint64_t from, uint64_t to) {
  lineRedactor r([&](std::string_view s) { return zip.write(s); });
  std::string buf(kReadChunk, '\0');
  uint64_t off = from;
  while (to == UINT64_MAX || off < to) {
    PLM_TRY(ctx.err());
    const size_t want = to == UINT64_MAX ? buf.size() : static_cast<size_t>(std::min<uint64_t>(buf.size(), to - off));
    const ssize_t k = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    off += static_cast<uint64_t>(k);
    PLM_TRY(r.write(std::string_view(buf.data(), static_cast<size_t>(k))));
  }
  return r.finish();
}

// Where the tail of a file of `size` bytes starts: at the first line that
// begins within its last kLogTailBytes (`size` when none does).
uint64_t tailStart(int fd, uint64_t size) {
  uint64_t pos = size - kLogTailBytes;
  char before = 0;
  if (::pread(fd, &before, 1, static_cast<off_t>(pos - 1)) == 1 && before == '\n') return pos;
  std::string buf(kReadChunk, '\0');
  while (pos < size) {
    const ssize_t k = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return size;
    const auto nl = std::string_view(buf.data(), static_cast<size_t>(k)).find('\n');
    if (nl != std::string_view::npos) return pos + nl + 1;
    pos += static_cast<uint64_t>(k);
  }
  return size;
}

}  // namespace

std::string safeHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

std::string bundleFileName(TimePoint t) { return "support-bundle-" + platform::text::file_stamp_utc(t) + ".zip"; }

Status writeHealth(const Context& ctx, zipWriter& zip, const std::string& databaseURL, const std::string& version,
                   const std::string& commit, const std::string& buildTime, TimePoint now) {
  std::string db;
  if (databaseURL.empty()) {
    db = "no DATABASE_URL";
  } else {
    platform::pg::PoolOptions o;
    o.max_conns = 1;
    auto pool = platform::pg::Pool::open(databaseURL, o);
    if (!pool.ok()) {
      db = "connect failed: " + pool.error().message();
    } else {
      auto [pctx, cancel] = ctx.with_timeout(kPingTimeout);
      Status st = pool->ping(pctx);
      db = st.ok() ? "ok" : "ping failed: " + st.error().message();
      pool->close();
    }
  }
  PLM_TRY(zip.begin("health.txt"));
  return zip.write(
      strf("Pellomar Viredevuru Support Bundle\n===================================\nGenerated:  %s\nVersion:    %s\n"
           "Commit:     %s\nBuild:      %s\nHostname:   %s\n\nDatabase:   %s\n",
           platform::text::format_rfc3339(now), version, commit, buildTime, safeHostname(), db));
}

Status writeMigrations(zipWriter& zip, const std::string& databaseURL) {
  std::string body;
  if (databaseURL.empty()) {
    body = "no DATABASE_URL configured";
  } else {
    auto v = setup::StoredVersion(databaseURL);
    if (v.ok()) {
      body = strf("Current version: %d\nDirty:           %v\n", v->version, v->dirty);
    } else if (is(v.error(), setup::ErrMigrationSource)) {
      body = strf("migration source error: %v\n", v.error());
    } else if (is(v.error(), setup::ErrMigrationInit)) {
      body = strf("migration init error: %v\n", v.error());
    } else {
      body = strf("migration version error: %v\n", v.error());
    }
  }
  PLM_TRY(zip.begin("migrations.txt"));
  return zip.write(body);
}

Status writeConfig(const Context& ctx, zipWriter& zip, const std::string& configPath) {
  const std::string path = configPath.empty() ? std::string(kDefaultConfigPath) : configPath;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = errno;
  fdCloser closer(fd);
  PLM_TRY(zip.begin("config.env"));
  if (fd < 0) return zip.write(strf("# config read error: open %s: %s\n", path, errno_text(err)));
  return streamRedacted(ctx, zip, fd, 0, UINT64_MAX);
}

Status writeLogs(const Context& ctx, zipWriter& zip, const std::string& logDir) {
  const std::string dir = logDir.empty() ? std::string(kDefaultLogDir) : logDir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    const int err = errno;
    PLM_TRY(zip.begin("logs/README.txt"));
    return zip.write(strf("log directory not accessible: open %s: %s\n", dir, errno_text(err)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !isLogName(name)) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    PLM_TRY(ctx.err());
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Read up to the size seen now: a log that grows while it is read
    // does not make the entry grow with it.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    PLM_TRY(zip.begin("logs/" + name));
    uint64_t start = 0;
    if (size > kLogTailBytes) {
      start = tailStart(fd, size);
      PLM_TRY(zip.write(strf("[%d earlier bytes omitted]\n", start)));
    }
    PLM_TRY(streamRedacted(ctx, zip, fd, start, size));
  }
  return Status();
}

Status RunDoctor(const Context& ctx, platform::io::Writer& out, const std::string& databaseURL,
                 const std::string& configPath, const std::string& logDir, const std::string& version,
                 const std::string& commit, const std::string& buildTime) {
  zipWriter zip(out);
  const TimePoint now = real_clock().now();
  if (Status st = writeHealth(ctx, zip, databaseURL, version, commit, buildTime, now); !st.ok()) {
    (void)zip.close();
    return errorf("health: %w", st.error());
  }
  if (Status st = writeMigrations(zip, databaseURL); !st.ok()) {
    (void)zip.close();
    return errorf("migrations: %w", st.error());
  }
  if (Status st = writeConfig(ctx, zip, configPath); !st.ok()) {
    (void)zip.close();
    return errorf("config: %w", st.error());
  }
  if (Status st = writeLogs(ctx, zip, logDir); !st.ok()) {
    (void)zip.close();
    return errorf("logs: %w", st.error());
  }
  // The central directory is part of the bundle: without it nothing can
  // read the file, so its failure is the bundle's.
  if (Status st = zip.close(); !st.ok()) return errorf("close: %w", st.error());
  return Status();
}

}  // namespace pellomar::doctor
