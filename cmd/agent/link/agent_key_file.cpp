/*
 * Keeps one key both in memory and in a file, with a mutex over the two. open() reads the file
 * once, and current() then answers from memory. store() and forget() write the file first and
 * change the copy only after that succeeded.
 */
#include "cmd/agent/link/agent_key_file.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace fs = platform::fs;

// A key is a short line; anything much larger is not one of ours.
constexpr size_t kMaxKeyFileSize = 4096;

Result<std::shared_ptr<AgentKeyFile>> AgentKeyFile::open(const std::string& path) {
  PLM_TRY(fs::make_dirs(fs::dir_of(path), 0700));
  std::string key;
  auto content = fs::read_file(path, kMaxKeyFileSize);
  if (content.ok()) {
    key = std::string(platform::text::trim_space(*content));
  } else if (!is(content.error(), fs::ErrNotExist)) {
    return std::move(content).error();
  }
  return std::shared_ptr<AgentKeyFile>(new AgentKeyFile(path, std::move(key)));
}

std::string AgentKeyFile::current() const {
  std::lock_guard lock(mu_);
  return key_;
}

Status AgentKeyFile::store(const std::string& key) {
  std::lock_guard lock(mu_);
  // Storing the key already in force returns without touching the disk.
  if (key == key_) return {};
  PLM_TRY(fs::write_file_atomic(path_, key + "\n", 0600));
  key_ = key;
  return {};
}

Result<bool> AgentKeyFile::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  // The empty test is needed: with no key in force, an empty argument would equal key_ and be
  // reported as forgotten.
  if (key.empty() || key != key_) return false;
  PLM_TRY(fs::write_file_atomic(path_, "", 0600));
  key_.clear();
  return true;
}

}  // namespace pellomar::agent::link
