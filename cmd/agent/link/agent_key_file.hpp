// The agent's own key on disk: one file ("agent.key" in the instance
// directory, or PELLOMAR_AGENT_KEY_FILE) of mode 0600 holding the key the
// console issued at first contact. store() replaces the file durably
// (temporary name, fsync, rename, directory fsync) before the key is put
// in force, so an agent that crashes right after never comes back without
// the key the console already counts as its own. forget() empties the file
// the same way when the console no longer knows the key.
//
// Safe to use from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

class AgentKeyFile final : public AgentKeyStore {
 public:
  // Creates the file's directory (mode 0700, parents included) and reads a
  // key kept there by an earlier run. A directory that cannot be made, or a
  // key file that exists but cannot be read, is an error.
  static Result<std::shared_ptr<AgentKeyFile>> open(const std::string& path);

  std::string current() const override;
  Status store(const std::string& key) override;
  // The file stays, empty, as a new installation's would be after open().
  Result<bool> forget(const std::string& key) override;
  const std::string& path() const { return path_; }

 private:
  explicit AgentKeyFile(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  const std::string path_;
  mutable std::mutex mu_;
  std::string key_;  // guarded by mu_
};

}  // namespace pellomar::agent::link
