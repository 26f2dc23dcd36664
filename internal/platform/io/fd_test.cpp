/*
 * Runs the descriptor reader and writer on real pipes and /dev/full. One test streams 8 MiB
 * between two threads while a timer signal keeps interrupting, one compares exact error texts, and
 * one probes which descriptors are still open once their wrappers are gone. FdPair closes whatever
 * ends it still holds, so a test that gives an end to an owning wrapper, or closes it directly,
 * sets that field to -1.
 */
#include "internal/platform/io/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::platform::io {
namespace {

using testing::pattern;

struct FdPair {
  int r = -1, w = -1;
  FdPair() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~FdPair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// F_GETFD only reads the descriptor's flags, so probing changes nothing. The answer is about the
// old descriptor only while nothing else has been opened under the same number.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A signal that interrupts blocking calls (no SA_RESTART) arrives every
// millisecond while the guard lives, so reads and writes see EINTR and
// writes to a full pipe come back short.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_);
    itimerval t{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~Interrupts() {
    itimerval off{};
    // The timer stops before the old handler comes back: a SIGALRM under the default action would
    // end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

TEST(Fd, StreamsThroughAPipeUnderSignals) {
  // Far more than a pipe holds, written in pieces larger than it, so the
  // writer blocks, is interrupted, and must carry on after short writes.
  const std::string data = pattern(8 << 20);
  Interrupts interrupts;
  for (size_t piece : {size_t{1} << 20, size_t{3} << 20, data.size()}) {
    SCOPED_TRACE(strf("piece=%d", piece));
    FdPair p;
    std::string got;
    Status read_status;
    std::thread reader([&] {
      FdReader r(p.r, "pipe");
      char buf[10000];
      for (;;) {
        auto k = r.read(buf, sizeof buf);
        if (!k.ok()) {
          read_status = k.error();
          return;
        }
        if (*k == 0) return;
        got.append(buf, *k);
      }
    });
    Status wrote;
    Status closed;
    Status late;
    {
      FdWriter w(p.w, "pipe", FdMode::kOwn);
      p.w = -1;
      // With 3 MiB pieces `i` is 0, 3 and 6 MiB, and substr() cuts the last write to the 2 MiB
      // left.
      for (size_t i = 0; i < data.size() && wrote.ok(); i += piece)
        wrote = w.write(std::string_view(data).substr(i, piece));
      closed = w.close();
      late = w.write("x");
    }
    // `got` and `read_status` belong to the reader thread until this join. The thread ends because
    // the write end was closed above, which gives it a read of 0.
    reader.join();
    ASSERT_TRUE(wrote.ok()) << wrote.error().message();
    ASSERT_TRUE(closed.ok()) << closed.error().message();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "write pipe: closed");
    ASSERT_TRUE(read_status.ok()) << read_status.error().message();
    // Compared as a bool, so a mismatch doesn't print both long strings.
    EXPECT_TRUE(got == data);
  }
}

TEST(Fd, ErrorsNameTheDescriptorAndTheCause) {
  // By default SIGPIPE would end the process at the write to the pipe nobody reads; ignored, that
  // write fails with EPIPE. The setting outlasts this test.
  signal(SIGPIPE, SIG_IGN);
  FdPair closed_reader;
  ::close(closed_reader.r);
  closed_reader.r = -1;
  FdPair p;
  const int dev_full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(dev_full, 0);
  // The wrappers in these cases borrow, so each temporary leaves its descriptor open for the pair
  // or the close at the end.
  struct Case {
    const char* what;
    std::function<Status()> op;
    std::string error;
  } cases[] = {
      {"write to a pipe nobody reads", [&] { return FdWriter(closed_reader.w, "pipe").write("abc"); },
       "write pipe: Broken pipe"},
      {"write to a full device", [&] { return FdWriter(dev_full, "/dev/full").write("abc"); },
       "write /dev/full: No space left on device"},
      {"write to the read end", [&] { return FdWriter(p.r, "read end").write("abc"); },
       "write read end: Bad file descriptor"},
      {"read from the write end",
       [&] {
         char b[4];
         auto k = FdReader(p.w, "write end").read(b, sizeof b);
         return k.ok() ? Status() : Status(k.error());
       },
       "read write end: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = c.op();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  ::close(dev_full);
}

TEST(Fd, OwnershipDecidesWhoCloses) {
  FdPair p;
  { FdReader borrowed(p.r, "pipe"); }
  {
    FdWriter borrowed(p.w, "pipe");
    ASSERT_TRUE(borrowed.close().ok());
    // These 10 bytes fit in the pipe's buffer, so the write returns with no reader running; they
    // stay there for the owned reader below.
    ASSERT_TRUE(borrowed.write("still open").ok());
  }
  EXPECT_TRUE(is_open(p.r));
  EXPECT_TRUE(is_open(p.w));

  const int r = p.r, w = p.w;
  p.r = p.w = -1;
  { FdWriter owned(w, "pipe", FdMode::kOwn); }
  EXPECT_FALSE(is_open(w));
  // The writer is gone, so the owned reader sees the end.
  {
    FdReader owned(r, "pipe", FdMode::kOwn);
    char buf[32];
    // One read takes all 10 waiting bytes, as the buffer has room for 32, so the next one meets
    // the end.
    auto k = owned.read(buf, sizeof buf);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(std::string(buf, *k), "still open");
    EXPECT_EQ(*owned.read(buf, sizeof buf), 0u);
  }
  EXPECT_FALSE(is_open(r));
}

}  // namespace
}  // namespace pellomar::platform::io
