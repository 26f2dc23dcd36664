/*
 * Checks the substitution of values into route patterns and the shape of the route table. The
 * first test compares filled paths with literals; the second walks the table for prefix,
 * duplicates and placeholder placement.
 */
#include "internal/wire/routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellomar::wire {
namespace {

TEST(AgentRoutes, PatternsFillInOrder) {
  struct Case {
    std::string_view pattern;
    // The list's backing array lives as long as `cases` because it is initialized in place;
    // copying a Case into a longer-lived container would leave it dangling.
    std::initializer_list<std::string_view> values;
    std::string want;
  } cases[] = {
      {kAgentBackupUploadPattern, {"b1"}, "/api/v1/agent/backup/b1/upload"},
      {kAgentBasebackupUploadPartPattern, {"j", "7"}, "/api/v1/agent/pitr/basebackups/j/upload/part/7"},
      {kAgentUpgradeManifestSigPattern, {"1.2.3"}, "/api/v1/agent/upgrade/1.2.3/SHA256SUMS.sig"},
      {kHeartbeatPath, {"ignored"}, "/api/v1/agent/heartbeat"},
      // Too few values: the rest of the pattern stays as it is.
      {kAgentBasebackupUploadPartPattern, {"j"}, "/api/v1/agent/pitr/basebackups/j/upload/part/{partNumber}"},
      {kAgentChunkPattern, {""}, "/api/v1/agent/chunks/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agentPath(c.pattern, c.values), c.want) << c.pattern;
  }
  EXPECT_EQ(agentBackupRequestCompletePath("abc"), "/api/v1/agent/backup-requests/abc/complete");
  EXPECT_EQ(agentRestoreToDBCompletePath("j"), "/api/v1/agent/restore-to-db/j/complete");
  EXPECT_EQ(routeOf("PUT", kAgentBackupUploadPattern), "PUT /api/v1/agent/backup/{id}/upload");
}

TEST(AgentRoutes, EveryRouteIsListedOnceUnderTheAgentPrefix) {
  std::set<std::string_view> seen;
  for (std::string_view p : agentRoutes()) {
    // rfind with position 0 can match only at the start, so 0 means the prefix is there.
    EXPECT_EQ(p.rfind("/api/v1/agent/", 0), 0u) << p;
    // Compares text, so two differently named constants with the same path are caught too.
    EXPECT_TRUE(seen.insert(p).second) << p << " is listed twice";
    // A pattern's placeholders are whole segments, as the router takes them.
    for (size_t open = p.find('{'); open != std::string_view::npos; open = p.find('{', open + 1)) {
      EXPECT_EQ(p[open - 1], '/') << p;
      const size_t close = p.find('}', open);
      // Must stop the test: npos + 1 wraps to 0, and the next check would look at the wrong place.
      ASSERT_NE(close, std::string_view::npos) << p;
      EXPECT_TRUE(close + 1 == p.size() || p[close + 1] == '/') << p;
    }
  }
}

}  // namespace
}  // namespace pellomar::wire
