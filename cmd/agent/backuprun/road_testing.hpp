// Test support for the backup road: an agent wired to a console stand-in
// with a pre-shared key, its tool environment (and so the completion
// queue's base) under the test's control, and retry waits that pass at
// once.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/backuprun/completion.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::road::testing {

inline constexpr const char* kTestKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// `serverURL`'s agent with the test key and `env` as what it took at start.
inline std::unique_ptr<link::AgentClient> roadAgent(const std::string& serverURL, dbclient::ToolEnvironment env) {
  auto a = link::testing::testAgent(serverURL);
  a->cfg.EncryptionKey = kTestKeyHex;
  a->encryption =
      std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, kTestKeyHex, crypto::StreamVersion::V3);
  // What the agent keeps between runs stays out of the user's own cache
  // directory unless the test names a directory.
  if (!env.get("PELLOMAR_COMPLETION_QUEUE_DIR")) {
    env.entries.push_back("PELLOMAR_COMPLETION_QUEUE_DIR=" + link::testing::testStateDir());
  }
  a->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  return a;
}

// The process environment with `name` set to `value`.
inline dbclient::ToolEnvironment processEnvWith(const std::string& name, const std::string& value) {
  dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
  env.entries = platform::proc::env_with(std::move(env.entries), name, value);
  return env;
}

// Whether a captured line holds `part`.
inline bool logged(platform::base::testing::LogCapture& logs, std::string_view part) {
  for (const auto& l : logs.lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// The plaintext of a stored artifact, read with the agent's own key; the
// error's text in its place when it does not decrypt.
inline std::string decryptedArtifact(const link::AgentClient& a, const std::string& stored) {
  platform::io::StringReader src(stored);
  auto dec = a.encryption->newDecryptReader(src);
  if (!dec.ok()) return "decrypt: " + dec.error().message();
  auto back = platform::io::read_all(**dec, size_t{64} << 20);
  return back.ok() ? *back : "decrypt: " + back.error().message();
}

// Retries whose waits pass at once on `clock`.
inline completionRetry instantRetry(link::testing::InstantClock& clock, link::testing::FixedRandom& random) {
  completionRetry r;
  r.waits.clock = &clock;
  r.waits.random = &random;
  return r;
}

}  // namespace pellomar::agent::road::testing
