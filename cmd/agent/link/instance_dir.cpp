#include "cmd/agent/link/instance_dir.hpp"

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace text = platform::text;

namespace {

std::string trimmedEnv(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? std::string(text::trim_space(*v)) : std::string();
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

Result<std::string> agentKeyFilePath(const AgentClient& a, const EnvLookup& env) {
  if (std::string p = trimmedEnv(env, "PELLOMAR_AGENT_KEY_FILE"); !p.empty()) return p;
  PLM_ASSIGN_OR_RETURN(std::string dir, backupCompletionQueueDir(a, env));
  return dir + "/agent.key";
}

}  // namespace pellomar::agent::link
