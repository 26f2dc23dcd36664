#include "cmd/agent/verify/dump_sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace pellomar::agent::verify {
namespace {

TEST(DumpSessions, UnitsOfKnownWeightAreDealtHeaviestFirstToTheLeastLoaded) {
  struct dealCase {
    std::vector<int64_t> weights;
    size_t sessions;
    std::vector<std::vector<size_t>> lists;
  };
  const std::vector<dealCase> cases = {
      {{}, 3, {{}, {}, {}}},
      {{5}, 2, {{0}, {}}},
      // Equal weights go round the sessions in their order.
      {{1, 1, 1, 1, 1, 1, 1, 1}, 4, {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
      // The heaviest first; each next one where the least weight is.
      {{10, 300, 20, 200, 140, 30}, 2, {{1, 5, 2}, {3, 4, 0}}},
      // Unknown weights (0) still spread out.
      {{0, 0, 0}, 2, {{0, 2}, {1}}},
      {{7, 7}, 0, {{0, 1}}},
  };
  for (const dealCase& c : cases) {
    EXPECT_EQ(dealUnits(c.weights, c.sessions), c.lists) << "sessions " << c.sessions;
  }
}

// A client that reads its whole input before it runs any of it, as a pipe
// and a client's buffers do for short statements: units from a shared
// cursor would all go to whichever session reads first.
TEST(DumpSessions, ShortUnitsOfKnownWeightReachEverySessionWhateverItReadsAhead) {
  char name[] = "/tmp/dump-sessions-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  const std::string text = "A;\nB;\nC;\nD;\nE;\nF;\nG;\nH;\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::vector<dumpUnit> units;
  for (int64_t i = 0; i < 8; ++i) units.push_back({{i * 3, i * 3 + 3}});
  const std::vector<int64_t> weights(8, 100);

  std::mutex mu;
  std::vector<std::string> read;
  const Status st = runDumpUnits(
      Context::background(), dumpText(fd), "-- open\n", units, 4,
      [&](const Context&, Reader& feed) -> Status {
        std::string all;
        char buf[4096];
        for (;;) {
          auto n = feed.read(buf, sizeof buf);
          if (!n.ok()) return n.error();
          if (*n == 0) break;
          all.append(buf, *n);
        }
        std::lock_guard lock(mu);
        read.push_back(all);
        return Status();
      },
      weights);
  ::close(fd);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::set<std::string> got(read.begin(), read.end());
  const std::set<std::string> want = {"-- open\nA;\nE;\n", "-- open\nB;\nF;\n", "-- open\nC;\nG;\n",
                                      "-- open\nD;\nH;\n"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pellomar::agent::verify
