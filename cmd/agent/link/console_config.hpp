// The console's settings for this agent, as every heartbeat answer carries
// them, and the settings in force that the agent derives from them.
//
// validateConsoleConfig() mends a received configuration field by field:
// an invalid value is logged ("console-config: ...") and replaced, the rest
// is kept, so one bad field never rejects the whole configuration.
//
// consoleConfigStore holds the configuration in force. apply() replaces it
// with each answer; an answer without a configuration clears it, so every
// effective value falls back to the agent's own options until the console
// sends one again. The store is safe to use from several threads: apply()
// takes its write lock, every other operation its read lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::link {

namespace io = platform::io;

struct AgentClient;

struct consoleConfig {
  std::string profile;
  int64_t cores = 0;
  int64_t parallel_jobs = 0;
  std::string compression;
  int64_t compression_level = 0;
  // Absent means no instruction, which differs from false.
  std::optional<bool> wal_archive;
  // Engine key ("postgresql", "mysql") to a console database id.
  std::map<std::string, std::string> pitr_targets;

  bool operator==(const consoleConfig&) const = default;
};

// Checks and mends `c` in place, logging each replaced value.
void validateConsoleConfig(consoleConfig& c);

// A Writer that passes every write through to `w` and whose close() does
// nothing, so closing a compressor of "none" never closes the stream below.
class nopWriteCloser final : public io::Writer {
 public:
  explicit nopWriteCloser(io::Writer& w) : w_(w) {}
  Status write(std::string_view data) override { return w_.write(data); }
  Status close() override { return Status(); }

 private:
  io::Writer& w_;
};

class consoleConfigStore {
 public:
  // With a configuration: validates it, keeps it and marks it in force;
  // returns it as kept. Without one: clears the store and returns nothing.
  // `changed`, when given, tells whether what is in force is now different
  // (a configuration where there was none, or none where there was one,
  // counts).
  std::optional<consoleConfig> apply(std::optional<consoleConfig> c, bool* changed = nullptr);

  // The local worker count when `backup-workers` was given explicitly and is
  // above 0; else the console's parallel_jobs when above 0; else the local
  // count when above 0; else 1.
  int64_t effectiveParallelJobs(bool localSet, int64_t local) const;
  // The console's compression, or "zstd".
  std::string effectiveCompression() const;
  // The console's level while a configuration is in force, else 0.
  int64_t effectiveCompressionLevel() const;
  // The compression stage by the effective compression and level, for a
  // pipeline: gzip, or zstd on `threads` threads (1: single-threaded);
  // null for "none".
  Result<std::unique_ptr<io::Filter>> compressionFilter(int threads) const;
  // A compressor over `w` by the same rule, or `w` itself behind a
  // nopWriteCloser for "none". The caller closes it to end the compressed
  // stream, then closes `w` itself.
  Result<std::unique_ptr<io::Writer>> compressionWriter(io::Writer& w, int threads) const;
  // The console database id to archive for `engineKey`, trimmed; empty when
  // nothing is in force or the key is absent.
  std::string pitrTarget(std::string_view engineKey) const;

 private:
  mutable std::shared_mutex mu_;
  consoleConfig cfg_;
  bool set_ = false;
};

// --- The agent's own wrappers over its store ---------------------------------

// The store's compressionFilter and compressionWriter (zstd at the default
// level while the store is missing or empty), on the agent's compression
// threads (Config::compressionThreads).
Result<std::unique_ptr<io::Filter>> compressionFilter(const AgentClient& a);
Result<std::unique_ptr<io::Writer>> compressionWriter(const AgentClient& a, io::Writer& out);
// `plain` with ".gz", nothing or ".zst" after it by the effective
// compression (gzip, none, zstd).
std::string compressedExt(const AgentClient& a, std::string_view plain);
// The dump file's extension for `db`: compressedExt of ".sql" for MySQL
// and MariaDB; ".sql" with dedup or compressedExt of ".dump" without for
// PostgreSQL (and every other engine).
std::string effectiveBackupOutputExt(const AgentClient& a, const DatabaseInfo& db);

}  // namespace pellomar::agent::link
