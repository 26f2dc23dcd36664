/*
 * Keeps the console's latest settings and turns them into the worker count, the compression stage
 * and the dump file's extension. An answer enters through apply(), which mends it and then
 * replaces cfg_ and set_ together under the write lock; the accessors read both under the read
 * lock. The free functions at the end start from an AgentClient, whose store may be missing, and
 * then use zstd at the default level. Stream and file name both follow effectiveCompression(), so
 * a new compression has to be added to the validation, the filter choice and the extension alike.
 */
#include "cmd/agent/link/console_config.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/parallel_filter.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

// The replacements are the values that stand for "not set", so the accessors fall back by
// themselves. A value out of range is not moved to the nearest limit: level 12 becomes 0, not 9.
void validateConsoleConfig(consoleConfig& c) {
  if (!c.profile.empty() && c.profile != "turbo" && c.profile != "balanced" && c.profile != "performance") {
    log::printf("console-config: ignoring invalid profile %q", c.profile);
    c.profile.clear();
  }
  if (c.cores < 0 || c.cores > 256) {
    log::printf("console-config: ignoring invalid cores %d (must be 0-256)", c.cores);
    c.cores = 0;
  }
  if (c.parallel_jobs < 0) {
    log::printf("console-config: ignoring invalid parallel_jobs %d (must be >= 0)", c.parallel_jobs);
    c.parallel_jobs = 0;
  }
  // Tested before the general case, which would otherwise log lz4 as invalid and clear it.
  if (c.compression == "lz4") {
    log::line("console-config: lz4 compression not supported, falling back to zstd");
    c.compression = "zstd";
  } else if (!c.compression.empty() && c.compression != "gzip" && c.compression != "none" && c.compression != "zstd") {
    log::printf("console-config: ignoring invalid compression %q", c.compression);
    c.compression.clear();
  }
  if (c.compression_level < 0 || c.compression_level > 9) {
    log::printf("console-config: ignoring invalid compression_level %d (must be 0-9)", c.compression_level);
    c.compression_level = 0;
  }
}

std::optional<consoleConfig> consoleConfigStore::apply(std::optional<consoleConfig> c, bool* changed) {
  // Validated outside the lock: it only logs and touches the copy.
  if (c) validateConsoleConfig(*c);
  std::unique_lock lock(mu_);
  // Has to run before cfg_ and set_ are overwritten. Two answers in a row without a configuration
  // give false, as both sides are unset.
  if (changed != nullptr) *changed = c.has_value() != set_ || (c && *c != cfg_);
  if (!c) {
    cfg_ = consoleConfig{};
    set_ = false;
    return std::nullopt;
  }
  cfg_ = *c;
  set_ = true;
  return c;
}

// With a console value of 8, an explicit local 3 gives 3, a default local 1 gives 8, and an
// explicit 0 also gives 8.
int64_t consoleConfigStore::effectiveParallelJobs(bool localSet, int64_t local) const {
  if (localSet && local > 0) return local;
  {
    std::shared_lock lock(mu_);
    if (set_ && cfg_.parallel_jobs > 0) return cfg_.parallel_jobs;
  }
  return local > 0 ? local : 1;
}

std::string consoleConfigStore::effectiveCompression() const {
  std::shared_lock lock(mu_);
  if (set_ && !cfg_.compression.empty()) return cfg_.compression;
  return "zstd";
}

int64_t consoleConfigStore::effectiveCompressionLevel() const {
  std::shared_lock lock(mu_);
  return set_ ? cfg_.compression_level : 0;
}

namespace {

// The zstd level of each speed class the console's 1-9 scale names: 1-2
// fastest, 3-5 default, 6-9 better compression; 0 keeps the default.
int zstdLevel(int64_t level) {
  if (level <= 0) return 0;
  if (level <= 2) return 1;
  if (level <= 5) return 3;
  return 7;
}

// A gzip member per this much input: deflate looks back 32 KiB only, so
// the members cost next to nothing in size.
constexpr size_t kGzipBlockSize = size_t{1} << 20;

// A null filter is a success and means no compression, so callers have to test for it before use.
Result<std::unique_ptr<io::Filter>> compressionFilterFor(std::string_view compression, int64_t level, int threads) {
  if (compression == "none") return std::unique_ptr<io::Filter>();
  if (compression == "gzip") {
    // The level is captured by value because the ParallelFilter receives this function and
    // outlives the call. Unlike zstd, gzip gets the console's level unmapped.
    auto make = [level]() -> Result<std::unique_ptr<io::Filter>> {
      auto f = platform::io::GzipFilter::create(static_cast<int>(level));
      if (!f.ok()) return errorf("create gzip writer: %w", f.error());
      return std::unique_ptr<io::Filter>(std::move(f).value());
    };
    if (threads <= 1) return make();
    // zlib has no workers of its own: blocks become gzip members on the
    // agent's threads, which every gzip reader reads as one stream.
    return std::unique_ptr<io::Filter>(std::make_unique<platform::io::ParallelFilter>(make, threads, kGzipBlockSize));
  }
  if (compression == "zstd") {
    auto f = platform::io::ZstdFilter::create(zstdLevel(level), threads, platform::io::kZstdFrameSize);
    if (!f.ok()) return errorf("create zstd writer: %w", f.error());
    return std::unique_ptr<io::Filter>(std::move(f).value());
  }
  return errorf("unsupported compression %q", compression);
}

// The returned writer refers to `w` and does not own it, so `w` has to outlive it.
Result<std::unique_ptr<io::Writer>> writerOver(Result<std::unique_ptr<io::Filter>> f, io::Writer& w) {
  if (!f.ok()) return f.error();
  if (*f == nullptr) return std::unique_ptr<io::Writer>(std::make_unique<nopWriteCloser>(w));
  return std::unique_ptr<io::Writer>(std::make_unique<platform::io::FilterWriter>(std::move(f).value(), w));
}

}  // namespace

Result<std::unique_ptr<io::Filter>> consoleConfigStore::compressionFilter(int threads) const {
  return compressionFilterFor(effectiveCompression(), effectiveCompressionLevel(), threads);
}

Result<std::unique_ptr<io::Writer>> consoleConfigStore::compressionWriter(io::Writer& w, int threads) const {
  return writerOver(compressionFilter(threads), w);
}

std::string consoleConfigStore::pitrTarget(std::string_view engineKey) const {
  std::shared_lock lock(mu_);
  if (!set_) return "";
  // Keys match exactly. The console's key is "postgresql", so the canonical engine name "postgres"
  // would find nothing.
  const auto it = cfg_.pitr_targets.find(std::string(engineKey));
  if (it == cfg_.pitr_targets.end()) return "";
  return std::string(platform::text::trim_space(it->second));
}

Result<std::unique_ptr<io::Filter>> compressionFilter(const AgentClient& a) {
  const int threads = a.cfg.compressionThreads();
  if (a.consoleConfig) return a.consoleConfig->compressionFilter(threads);
  return compressionFilterFor("zstd", 0, threads);
}

Result<std::unique_ptr<io::Writer>> compressionWriter(const AgentClient& a, io::Writer& out) {
  return writerOver(compressionFilter(a), out);
}

// The names tested here have to stay in step with compressionFilterFor(), or a file's extension
// would not tell how it is compressed.
std::string compressedExt(const AgentClient& a, std::string_view plain) {
  const std::string c = a.consoleConfig ? a.consoleConfig->effectiveCompression() : "zstd";
  if (c == "gzip") return std::string(plain) + ".gz";
  if (c == "none") return std::string(plain);
  return std::string(plain) + ".zst";
}

// MariaDB under gzip gives ".sql.gz", and PostgreSQL under zstd ".dump.zst". Dedup changes only
// the second kind, to a plain ".sql" without a compression suffix.
std::string effectiveBackupOutputExt(const AgentClient& a, const DatabaseInfo& db) {
  const std::string engine = canonicalDatabaseEngine(db.Engine);
  if (engine == "mysql" || engine == "mariadb") return compressedExt(a, ".sql");
  return a.cfg.Dedup ? ".sql" : compressedExt(a, ".dump");
}

}  // namespace pellomar::agent::link
