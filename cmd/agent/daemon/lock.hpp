// The instance locks: two advisory whole-file locks (flock) keyed by the
// agent instance, so that two daemons of one instance never run together
// and a one-shot run never runs beside a daemon's backup loop.
//
// The lock files live in a directory of the agent's user alone (the TMPDIR
// value, or "/tmp", joined with "pellomar-agent-" and the user id), so
// that no other user can take or plant them, and are opened without
// following a final symbolic link. A lock lasts while its LockFile lives;
// the file itself is never truncated, written or removed.
//
// A lock file that cannot be opened is logged as a warning and the agent
// runs without that guard; a lock held elsewhere is an error. Functions
// here keep no state and are safe from any thread; a LockFile is owned by
// one.
#pragma once

#include <string>

#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::daemon {

// An open, locked lock file; closing it (destruction, release()) unlocks.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile() { release(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// The first 16 hex digits of SHA-256 over ServerURL, a zero byte, and the
// machine-id option as given (when non-empty) or else the API key.
std::string instanceKey(const link::Config& cfg);

// TMPDIR (unchanged; "/tmp" when empty) joined with "pellomar-agent-<uid>".
std::string lockDirectory(const platform::base::EnvLookup& env);

// LockFile of the options when not blank (used unchanged), else the lock
// directory joined with "pellomar-agent-heartbeat-<key>.lock".
std::string daemonLockFile(const link::Config& cfg, const platform::base::EnvLookup& env);
std::string backupLockFile(const link::Config& cfg, const platform::base::EnvLookup& env);

// Opens (creating with mode 0644, never following a final link) and locks
// `path`. Cannot open: logs "warning: could not open instance lock at %s:
// %v (skipping overlap guard)" and returns an unheld LockFile. Cannot lock:
// "%s is held (another agent instance)".
Result<LockFile> acquireLockFile(const std::string& path);
// acquireLockFile of the lock directory joined with `name`, after making
// sure the directory is the agent user's own (else the same warning).
Result<LockFile> acquireNamedLock(const std::string& name, const platform::base::EnvLookup& env);
Result<LockFile> acquireDaemonLock(const link::Config& cfg, const platform::base::EnvLookup& env);
Result<LockFile> acquireBackupLock(const link::Config& cfg, const platform::base::EnvLookup& env);

}  // namespace pellomar::agent::daemon
