/*
 * Checks the sink decision as a plain table: a row gives six facts and the kind chooseSinkKind
 * must return for them, so no agent, console or dump is needed.
 */
#include "cmd/agent/backuprun/sink.hpp"

#include <gtest/gtest.h>

namespace pellomar::agent::road {
namespace {

// Several rows differ from another in one fact, which shows what that fact decides. With uploads
// on, a streaming dump and no target, setting only the last flag turns consoleStream into
// directFile.
TEST(SinkChoice, EachDestinationFromTheDecisionAndTheTarget) {
  const struct {
    const char* name;
    // The rows fill this by position and all six members are bool, so reordering the fields of
    // sinkFacts would still compile but change what the rows test.
    sinkFacts facts;
    sinkKind want;
  } cases[] = {
      // upload, dedup, streams, target, presigned, mandatory
      {"uploads off keep the dump", {false, false, true, false, false, false}, sinkKind::keptFile},
      {"uploads off keep it even with a target", {false, false, true, true, false, true}, sinkKind::keptFile},
      {"a streaming dump goes to the console", {true, false, true, false, false, false}, sinkKind::consoleStream},
      {"a file-only dump goes to the console", {true, false, false, false, false, false}, sinkKind::consoleFile},
      {"dedup takes the finished file", {true, true, true, false, false, false}, sinkKind::consoleFile},
      {"a target the agent writes takes the stream", {true, false, true, true, false, false}, sinkKind::directStream},
      {"an imposed target takes the stream", {true, false, true, true, false, true}, sinkKind::directStream},
      {"a presigned target takes the file", {true, false, true, true, true, false}, sinkKind::directFile},
      {"a vanished imposed target still needs the file", {true, false, true, false, false, true}, sinkKind::directFile},
      {"a file-only dump to a target", {true, false, false, true, false, false}, sinkKind::directFile},
      {"dedup tries the target first", {true, true, true, true, false, false}, sinkKind::directFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseSinkKind(c.facts), c.want);
  }
}

}  // namespace
}  // namespace pellomar::agent::road
