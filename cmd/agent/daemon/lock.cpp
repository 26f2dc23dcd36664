/*
 * Turns an agent's options into a lock path and a held flock. The acquire functions hash the
 * options into a key, build a file name from it, check the lock directory and end in
 * acquireLockFile, which hands the descriptor to a LockFile. Callers meet three outcomes: a held
 * lock, an error when locking fails, or an ok result that holds nothing, so ok() alone does not
 * prove exclusion.
 */
#include "cmd/agent/daemon/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/private_dir.hpp"

namespace pellomar::agent::daemon {

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  // Without this check a self-move would close the descriptor and drop the lock.
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string instanceKey(const link::Config& cfg) {
  std::string material = cfg.ServerURL;
  // The zero byte marks where the URL ends, so "ab" with "c" and "a" with "bc" hash differently.
  material.push_back('\0');
  material += cfg.MachineID.empty() ? cfg.APIKey : cfg.MachineID;
  return platform::crypto::sha256_hex(material).substr(0, 16);
}

std::string lockDirectory(const platform::base::EnvLookup& env) { return workdir::userTempDir(env); }

std::string daemonLockFile(const link::Config& cfg, const platform::base::EnvLookup& env) {
  if (cfg.LockFile.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return cfg.LockFile;
  return lockDirectory(env) + "/pellomar-agent-heartbeat-" + instanceKey(cfg) + ".lock";
}

std::string backupLockFile(const link::Config& cfg, const platform::base::EnvLookup& env) {
  return lockDirectory(env) + "/pellomar-agent-backup-" + instanceKey(cfg) + ".lock";
}

namespace {

void warnSkipped(const std::string& path, const Error& err) {
  log::printf("warning: could not open instance lock at %s: %v (skipping overlap guard)", path, err);
}

}  // namespace

Result<LockFile> acquireLockFile(const std::string& path) {
  // O_CLOEXEC keeps programs the agent executes from inheriting the descriptor, which would hold
  // the lock after this process closes it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int e = errno;
    warnSkipped(path, errorf("open %s: %s", path,
                             e == ELOOP ? std::string("refusing to follow a symbolic link") : base::errno_text(e)));
    return LockFile();
  }
  LockFile lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    lock.release();
    return errorf("%s is held (another agent instance)", path);
  }
  return lock;
}

Result<LockFile> acquireNamedLock(const std::string& name, const platform::base::EnvLookup& env) {
  const std::string dir = lockDirectory(env);
  const std::string path = dir + "/" + name;
  if (auto st = platform::fs::ensure_private_dir(dir); !st.ok()) {
    warnSkipped(path, st.error());
    return LockFile();
  }
  return acquireLockFile(path);
}

Result<LockFile> acquireDaemonLock(const link::Config& cfg, const platform::base::EnvLookup& env) {
  const std::string path = daemonLockFile(cfg, env);
  // Equal only when the option was used: a blank option never matches a built path. A given path
  // skips the private directory check.
  if (path == cfg.LockFile) return acquireLockFile(path);
  return acquireNamedLock("pellomar-agent-heartbeat-" + instanceKey(cfg) + ".lock", env);
}

Result<LockFile> acquireBackupLock(const link::Config& cfg, const platform::base::EnvLookup& env) {
  return acquireNamedLock("pellomar-agent-backup-" + instanceKey(cfg) + ".lock", env);
}

}  // namespace pellomar::agent::daemon
