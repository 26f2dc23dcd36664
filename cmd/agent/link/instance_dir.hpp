// The agent instance's state directory: where queued backup completions
// wait for the console and where the agent keeps its own key.
//
// The base is PELLOMAR_COMPLETION_QUEUE_DIR (trimmed), else
// "pellomar-agent/backup-completions" in the user's cache directory
// (XDG_CACHE_HOME, else ".cache" under HOME); below it one directory per
// instance, named by the first 16 hex digits of SHA-256 over the server
// URL, a zero byte and the resolved machine id (or, without one, the API
// key). So two agents on one host that serve different consoles or
// machines never share it. backupCompletionQueueDir() is a pure function of
// its inputs.
//
// The agent's own key must outlive a move of the console to another URL,
// which names another directory. So each instance directory carries a
// record ("instance": the machine id, the server URL and a digest of the
// installation key), and agentKeyFilePath() lets a directory without a
// key take over the key of this machine's directory for the same
// installation at the URL it had before: the key file is renamed across
// (it is never copied, so it lies in exactly one place at every moment),
// the queued reports follow it, and the old directory goes when nothing is
// left in it. The installation key names the console's installation (a
// console elsewhere has its own), so one console's agent key never reaches
// another. A directory of an agent older than the record gets its record
// at the first start of this one at the same URL.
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
// instance directory, after that directory has taken over this agent's key
// from the directory of an earlier console URL when it holds none, and has
// its record. Only a path that cannot be resolved is an error; a failed
// take-over or record is logged, and the agent goes on as without them.
Result<std::string> agentKeyFilePath(const AgentClient& a, const EnvLookup& env);

}  // namespace pellomar::agent::link
