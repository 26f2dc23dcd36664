// The agent instance's state directory: where queued backup completions
// wait for the console and where the agent keeps its own key.
//
// The base is PELLOMAR_COMPLETION_QUEUE_DIR (trimmed), else
// "pellomar-agent/backup-completions" in the user's cache directory
// (XDG_CACHE_HOME, else ".cache" under HOME); below it one directory per
// instance, named by the first 16 hex digits of SHA-256 over the server
// URL, a zero byte and the resolved machine id (or, without one, the API
// key). So two agents on one host that serve different consoles or
// machines never share it. Pure functions of their inputs.
#pragma once

#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

Result<std::string> backupCompletionQueueDir(const EnvLookup& env, const std::string& serverURL,
                                             const std::string& machineID, const std::string& apiKey);
Result<std::string> backupCompletionQueueDir(const AgentClient& a, const EnvLookup& env);

// PELLOMAR_AGENT_KEY_FILE (trimmed) when set, else "agent.key" in the
// instance directory.
Result<std::string> agentKeyFilePath(const AgentClient& a, const EnvLookup& env);

}  // namespace pellomar::agent::link
