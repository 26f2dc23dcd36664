#include "cmd/agent/link/instance_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_files.hpp"

namespace pellomar::agent::link {

namespace text = platform::text;
namespace pfs = platform::fs;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kKeyFile = "agent.key";
constexpr const char* kRecordFile = "instance";
constexpr size_t kSmallFileLimit = 4096;

std::string trimmedEnv(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? std::string(text::trim_space(*v)) : std::string();
}

using wire::instanceRecord;

std::optional<instanceRecord> readRecord(const std::string& dir) {
  auto content = pfs::read_file(dir + "/" + kRecordFile, kSmallFileLimit);
  if (!content.ok()) return std::nullopt;
  auto r = wire::decodeInstanceRecord(*content);
  if (!r.ok()) return std::nullopt;
  return *std::move(r);
}

// The key a key file holds; empty for a missing or empty file.
std::string heldKey(const std::string& path) {
  auto content = pfs::read_file(path, kSmallFileLimit);
  return content.ok() ? std::string(text::trim_space(*content)) : std::string();
}

// Moves `from` to `to` unless `to` exists; false when it does.
Result<bool> moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a second name first, which fails
    // when the target exists, then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) return errorf("unlink %s: %s", from, base::errno_text(errno));
      return true;
    }
    err = errno;
  }
  if (err == EEXIST) return false;
  return errorf("rename %s to %s: %s", from, to, base::errno_text(err));
}

// The directory of this machine's instance for the same installation at
// another console URL that holds a key; the one whose key is newest when
// there are several.
std::optional<std::string> earlierInstance(const std::string& dir, const instanceRecord& mine) {
  std::optional<std::string> found;
  struct timespec newest {};
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(pfs::dir_of(dir), ec)) {
    std::error_code tec;
    if (!e.is_directory(tec) || e.is_symlink(tec)) continue;
    const std::string other = e.path().string();
    if (other == dir) continue;
    const auto r = readRecord(other);
    if (!r || r->machineID != mine.machineID || r->installation != mine.installation ||
        r->serverURL == mine.serverURL) {
      continue;
    }
    const std::string key = other + "/" + kKeyFile;
    if (heldKey(key).empty()) continue;
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0) continue;
    if (!found || st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      found = other;
      newest = st.st_mtim;
    }
  }
  return found;
}

// The key of `from` moves into `dir` (whose key file is missing or empty),
// then the queued reports and records that `dir` does not hold; `from`
// goes when that leaves it empty.
Status takeOver(const std::string& from, const std::string& dir) {
  PLM_TRY(pfs::make_dirs(dir, 0700));
  const std::string to = dir + "/" + kKeyFile;
  const std::string key = from + "/" + kKeyFile;
  PLM_ASSIGN_OR_RETURN(bool moved, moveNoReplace(key, to));
  if (!moved) {
    // Only an empty key file gives way; the old key still being there
    // means no one else has moved it in meanwhile.
    if (!heldKey(to).empty()) return errorf("%s holds a key meanwhile", to);
    if (::rename(key.c_str(), to.c_str()) != 0) return errorf("rename %s to %s: %s", key, to, base::errno_text(errno));
  }
  // A key file of an older agent may have been written with looser bits.
  if (::chmod(to.c_str(), 0600) != 0) return errorf("chmod %s: %s", to, base::errno_text(errno));
  PLM_TRY(pfs::fsync_dir(dir));
  PLM_TRY(pfs::fsync_dir(from));
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(from, ec)) {
    std::error_code tec;
    const std::string name = e.path().filename().string();
    if (name == kRecordFile || e.is_symlink(tec) || (!e.is_regular_file(tec) && !e.is_directory(tec))) continue;
    names.push_back(name);
  }
  for (const auto& name : names) {
    auto m = moveNoReplace(from + "/" + name, dir + "/" + name);
    if (!m.ok()) log::printf("warning: agent state %s stays in %s: %v", name, from, m.error());
  }
  PLM_TRY(pfs::fsync_dir(dir));
  bool left = false;
  for (const auto& e : stdfs::directory_iterator(from, ec)) left = left || e.path().filename() != kRecordFile;
  if (!ec && !left) {
    (void)::unlink((from + "/" + kRecordFile).c_str());
    (void)::rmdir(from.c_str());
  }
  return Status();
}

}  // namespace

Result<std::string> backupCompletionQueueDir(const EnvLookup& env, const std::string& serverURL,
                                             const std::string& machineID, const std::string& apiKey) {
  std::string base = trimmedEnv(env, "PELLOMAR_COMPLETION_QUEUE_DIR");
  if (base.empty()) {
    std::string cache = env("XDG_CACHE_HOME").value_or("");
    if (cache.empty()) {
      const std::string home = env("HOME").value_or("");
      if (home.empty()) return Error("neither $XDG_CACHE_HOME nor $HOME are defined");
      cache = home + "/.cache";
    }
    base = cache + "/pellomar-agent/backup-completions";
  }
  std::string material = serverURL;
  material.push_back('\0');
  material += machineID.empty() ? apiKey : machineID;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + platform::crypto::sha256_hex(material).substr(0, 16);
}

Result<std::string> backupCompletionQueueDir(const AgentClient& a, const EnvLookup& env) {
  return backupCompletionQueueDir(env, a.cfg.ServerURL, a.machineID, a.cfg.APIKey);
}

}  // namespace pellomar::agent::link

namespace pellomar::agent::link {

Result<std::string> agentKeyFilePath(const AgentClient& a, const EnvLookup& env) {
  if (std::string p = trimmedEnv(env, "PELLOMAR_AGENT_KEY_FILE"); !p.empty()) return p;
  PLM_ASSIGN_OR_RETURN(const std::string dir, backupCompletionQueueDir(a, env));
  const std::string keyPath = dir + "/" + kKeyFile;
  if (a.cfg.APIKey.empty()) return keyPath;
  const instanceRecord mine{a.machineID, a.cfg.ServerURL, platform::crypto::sha256_hex(a.cfg.APIKey)};
  if (heldKey(keyPath).empty()) {
    if (auto from = earlierInstance(dir, mine)) {
      const std::string was = readRecord(*from).value_or(instanceRecord{}).serverURL;
      if (Status st = takeOver(*from, dir); !st.ok()) {
        log::printf("warning: agent key: could not take over this agent's key from %s: %v", *from, st.error());
      } else {
        log::printf("agent key: taken over from this agent's instance for %s (the console is now at %s)", was,
                    a.cfg.ServerURL);
      }
    }
  }
  const std::string record = wire::encodeInstanceRecord(mine);
  if (auto now = pfs::read_file(dir + "/" + kRecordFile, kSmallFileLimit); !now.ok() || *now != record) {
    Status st = pfs::make_dirs(dir, 0700);
    if (st.ok()) st = pfs::write_file_atomic(dir + "/" + kRecordFile, record, 0600);
    if (!st.ok()) log::printf("warning: agent instance record in %s: %v", dir, st.error());
  }
  return keyPath;
}

}  // namespace pellomar::agent::link
