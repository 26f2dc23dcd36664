#include "cmd/agent/daemon/operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/road/completion.hpp"
#include "cmd/agent/road/road_testing.hpp"
#include "internal/wire/backup.hpp"

namespace pellomar::agent::daemon {
namespace {

using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;

bool empty(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) || ec;
}

// A report queued while the console was away goes out after the next
// heartbeat that reaches it, without a restart; a failed heartbeat sends
// nothing more.
TEST(DefaultOperations, AHeartbeatReplaysTheCompletionQueue) {
  ScratchDir queue;
  ScriptedConsole console({{503, ""}, {200, "{}"}, {200, "{}"}, {200, "{}"}});
  auto a = road::testing::roadAgent(console.url(),
                                    road::testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", queue.path()));
  wire::backupCompletion c;
  c.backup_id = "0b7e5bd0-4f0e-4f3c-9a51-5d1d8f0c1a09";
  c.status = "failed";
  c.error = "upload: console gone";
  ASSERT_TRUE(road::queueBackupCompletion(*a, c).ok());
  const std::string dir = *road::backupCompletionQueueDir(*a);

  Operations ops = defaultOperations(*a);
  EXPECT_FALSE(ops.heartbeat().ok());
  EXPECT_EQ(console.count(), 1u);
  EXPECT_FALSE(empty(dir));

  ASSERT_TRUE(ops.heartbeat().ok());
  auto got = console.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].path, wire::kAgentBackupCompletePath);
  EXPECT_EQ(got[2].body, link::mustJSON(c));
  EXPECT_TRUE(empty(dir));

  // An empty queue: the heartbeat alone.
  ASSERT_TRUE(ops.heartbeat().ok());
  EXPECT_EQ(console.count(), 4u);
}

}  // namespace
}  // namespace pellomar::agent::daemon
