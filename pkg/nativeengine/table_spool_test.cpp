/*
 * Checks the spool through its public calls against a scratch directory. The cases drain a table
 * after it is finished, while another thread still fills it, with a failing output, and under a
 * cancelled context. Comparing the output with a generated pattern shows lost or reordered bytes.
 */
#include "pkg/nativeengine/table_spool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

// The i / 13 term keeps the letters from simply repeating every 26 bytes, so a misplaced block
// shows. Index 1 gives 7, an 'h'; index 13 gives 92 % 26 = 14, an 'o'.
std::string spoolPattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// A table's bytes come out in order whatever part waited in memory and
// what in the file, and the directory holds no file during or after.
TEST(TableSpool, BytesKeepTheirOrderAcrossMemoryAndFile) {
  struct Case {
    const char* name;
    size_t memoryLimit;
    int64_t budget;
    size_t total;
    bool spills;
  } cases[] = {
      {"all in memory", TableSpool::kMemoryLimit, 64 << 20, 3 << 20, false},
      {"beyond the table's limit", 1 << 20, 64 << 20, 5 << 20, true},
      {"beyond the shared budget", TableSpool::kMemoryLimit, 1 << 20, 5 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    SpoolBudget budget(c.budget);
    TableSpool spool(dir.path(), budget, c.memoryLimit);
    const std::string data = spoolPattern(c.total);
    // Written in uneven pieces, all before the reader comes.
    for (size_t off = 0; off < data.size(); off += 777) {
      // A hand-over happens after 1350 pieces, at 1048950 bytes, so chunks do not end on a round
      // size. In the first case the 3 MiB stay below the 4 MiB limit.
      ASSERT_TRUE(spool.write(std::string_view(data).substr(off, 777)).ok());
    }
    // 42 is deliberately unrelated to the data: bytes() returns what finish was given, not a count
    // of its own.
    spool.finish(Status(), 42);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    platform::io::StringWriter out;
    // Starts as true to show that drainTo resets it.
    bool writerError = true;
    ASSERT_TRUE(spool.drainTo(Context::background(), out, writerError).ok());
    EXPECT_FALSE(writerError);
    // A plain comparison keeps a failure from printing megabytes of text.
    EXPECT_TRUE(out.str() == data);
    EXPECT_EQ(spool.bytes(), 42);
    EXPECT_EQ(budget.spooledBytes.load() > 0, c.spills);
  }
}

TEST(TableSpool, TheHeadIsStreamedWhileItsTableIsStillCopied) {
  test::TempDir dir;
  SpoolBudget budget(1 << 20);
  TableSpool spool(dir.path(), budget, 1 << 20);
  const std::string data = spoolPattern(9 << 20);
  std::thread writer([&] {
    // 256 pieces of 4096 bytes make exactly one chunk of 1 MiB, which fits the limit when memory
    // is empty. How much goes to the file depends on thread timing; the output must not.
    for (size_t off = 0; off < data.size(); off += 4096) {
      ASSERT_TRUE(spool.write(std::string_view(data).substr(off, 4096)).ok());
    }
    spool.finish(Error("copy failed"), 0);
  });
  platform::io::StringWriter out;
  bool writerError = false;
  Status st = spool.drainTo(Context::background(), out, writerError);
  // Joined before the assertions, because an early return with a running thread would terminate
  // the process.
  writer.join();
  // The table's own failure comes back after everything it wrote.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "copy failed");
  EXPECT_FALSE(writerError);
  EXPECT_TRUE(out.str() == data);
}

TEST(TableSpool, AFailingDumpWriterAndACancelEndTheDrain) {
  class failing final : public platform::io::Writer {
   public:
    Status write(std::string_view) override { return Error("disk full"); }
  } broken;
  test::TempDir dir;
  SpoolBudget budget(1 << 20);
  TableSpool spool(dir.path(), budget);
  // Four bytes stay in the writer's buffer until finish hands them over.
  ASSERT_TRUE(spool.write("rows").ok());
  spool.finish(Status(), 4);
  bool writerError = false;
  Status st = spool.drainTo(Context::background(), broken, writerError);
  EXPECT_TRUE(writerError);
  EXPECT_EQ(st.error().message(), "disk full");

  // Nothing arrives: the wait ends with the context.
  TableSpool waiting(dir.path(), budget);
  auto cancellable = Context::background().with_cancel();
  const Context ctx = cancellable.first;
  // With no deadline the drain sleeps until notified, so the cancel has to call wake. It may come
  // before or during the wait, and both must end the drain.
  auto reg = ctx.on_cancel([&] { waiting.wake(); });
  std::thread canceller([&] { cancellable.second.cancel(); });
  platform::io::StringWriter out;
  Status cs = waiting.drainTo(ctx, out, writerError);
  canceller.join();
  ASSERT_FALSE(cs.ok());
  EXPECT_TRUE(is(cs.error(), platform::base::ErrCanceled));
  // The first drain left this true, so the second one must have reset it.
  EXPECT_FALSE(writerError);
}

TEST(TableSpool, SpoolFilesHaveNoName) {
  test::TempDir dir;
  auto fd = openSpoolFile(dir.path());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ::close(*fd);
  // A missing directory is not a reason to try the named file, so the first open already fails.
  EXPECT_FALSE(openSpoolFile(dir.path() + "/missing").ok());
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
