#include "test/faults/cutting_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellomar::faults {
namespace {

// A loopback server that keeps what each connection sent until its end,
// in the order they ended, and answers every connection with `answer`
// first; each connection has a thread of its own, so a stalled one holds
// up no other.
class Sink {
 public:
  explicit Sink(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::listen(fd_, 8) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : served_) t.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // What the `n`-th connection sent, once it ended.
  std::string received(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_.size() > n; });
    return ended_.size() > n ? ended_[n] : "(never ended)";
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    std::lock_guard lock(mu_);
    ended_.push_back(std::move(got));
    cv_.notify_all();
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
  std::vector<std::thread> served_;  // only the accepting thread adds
  std::thread thread_;
};

// Sends `data` through the proxy and closes its side; what came back
// before the end, and how it ended: a clean end of stream, or the errno of
// the read that failed (ECONNRESET for a reset).
struct exchange {
  std::string back;
  int error = 0;
  // A cut connection ends either way: the reset may reach the client
  // first, or the proxy's close of its side, as on a loaded machine.
  bool endedAsCut() const { return error == 0 || error == ECONNRESET; }
};
// A connection to the proxy; -1 with errno set when there is none.
int connectTo(const CuttingProxy& proxy) {
  const std::string url = proxy.url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

exchange through(const CuttingProxy& proxy, const std::string& data) {
  exchange out;
  const int fd = connectTo(proxy);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  // A cut may come while sending: the rest is lost, as on a broken link.
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.error = errno;
    if (n <= 0) break;
    out.back.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Both directions count towards the mark: the answer's bytes come first
// here, since the sink sends them at once and the sender waits for them.
// Whether a connection was cut shows in the bytes that crossed it, not in
// how the client saw it end: a reset and a clean end are both legal there.
TEST(CuttingProxy, CutsTheConnectionThatCarriesTheMarkAndPassesTheRest) {
  const std::string answer = "hello";
  Sink sink(answer);
  ASSERT_TRUE(sink.ok());
  auto proxy = CuttingProxy::start(sink.port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  const std::string data(200000, 'x');

  // No mark: everything passes, and the count is of both directions.
  exchange whole = through(**proxy, data);
  EXPECT_EQ(whole.back, answer);
  EXPECT_EQ(whole.error, 0) << ::strerror(whole.error);
  EXPECT_EQ(sink.received(0).size(), data.size());
  EXPECT_FALSE((*proxy)->cut());
  EXPECT_EQ((*proxy)->forwarded(), data.size() + answer.size());

  // A mark inside the answer: the bytes before it, nothing after.
  (*proxy)->cut_at(3);
  exchange early = through(**proxy, "");
  // What arrived before the reset may be dropped with it.
  EXPECT_LE(early.back.size(), 2u);
  EXPECT_EQ(early.back, answer.substr(0, early.back.size()));
  EXPECT_TRUE(early.endedAsCut()) << ::strerror(early.error);
  EXPECT_TRUE((*proxy)->cut());
  EXPECT_EQ((*proxy)->forwarded(), 2u);
  EXPECT_EQ(sink.received(1), "");

  // A mark deep in the request: the sink never gets more than the bytes
  // before it (less when the answer came last), and the next connection
  // passes whole.
  (*proxy)->cut_at(100000);
  exchange deep = through(**proxy, data);
  EXPECT_TRUE(deep.endedAsCut()) << ::strerror(deep.error);
  EXPECT_EQ(deep.back, answer.substr(0, deep.back.size()));
  EXPECT_TRUE((*proxy)->cut());
  EXPECT_LE(sink.received(2).size(), 99999u);
  EXPECT_EQ(sink.received(2), data.substr(0, sink.received(2).size()));
  exchange after = through(**proxy, data);
  EXPECT_EQ(after.back, answer);
  EXPECT_EQ(after.error, 0) << ::strerror(after.error);
  EXPECT_EQ(sink.received(3).size(), data.size());
}

// A stalled connection goes silent at its mark and stays open, with
// nothing more arriving, while another passes whole; it ends as a cut one
// does once the stall is over (here: the proxy goes).
TEST(CuttingProxy, AStalledConnectionGoesSilentWhileOthersPassThenIsCut) {
  const std::string answer = "hello";
  Sink sink(answer);
  ASSERT_TRUE(sink.ok());
  auto proxy = CuttingProxy::start(sink.port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  (*proxy)->stall_at(3, std::chrono::hours(1));
  const int stalled = connectTo(**proxy);
  ASSERT_GE(stalled, 0) << ::strerror(errno);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(*proxy)->cut() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE((*proxy)->cut()) << "the answer never reached the mark";

  const std::string data(200000, 'x');
  exchange other = through(**proxy, data);
  EXPECT_EQ(other.back, answer);
  EXPECT_EQ(other.error, 0) << ::strerror(other.error);
  EXPECT_EQ(sink.received(0).size(), data.size());

  // Still open: what is there is the bytes before the mark, then nothing.
  std::string back;
  char buf[64];
  ssize_t n = 0;
  while ((n = ::recv(stalled, buf, sizeof buf, MSG_DONTWAIT)) > 0) back.append(buf, static_cast<size_t>(n));
  const int err = errno;
  EXPECT_LT(n, 0) << "the stalled connection ended";
  EXPECT_TRUE(n >= 0 || err == EAGAIN || err == EWOULDBLOCK) << ::strerror(err);
  EXPECT_LE(back.size(), 2u);
  EXPECT_EQ(back, answer.substr(0, back.size()));

  proxy->reset();
  for (;;) {
    n = ::recv(stalled, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << ::strerror(errno);
  EXPECT_LE(back.size(), 2u);
  ::close(stalled);
}

// An answer of the console that names the needle never passes, and its
// connection is cut; the agent's own bytes that name it pass, and so does
// every later answer.
TEST(CuttingProxy, CutsTheAnswerThatHoldsTheNeedle) {
  const std::string answer = R"({"job_id":"j1","target_name":"app_copy"})";
  Sink sink(answer);
  ASSERT_TRUE(sink.ok());
  auto proxy = CuttingProxy::start(sink.port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();

  (*proxy)->cut_answer_with("app_copy");
  exchange lost = through(**proxy, "POST /claim app_copy");
  EXPECT_EQ(lost.back, "");
  EXPECT_TRUE(lost.endedAsCut()) << ::strerror(lost.error);
  EXPECT_TRUE((*proxy)->cut());
  // The request reached the console: it did the work.
  EXPECT_EQ(sink.received(0), std::string("POST /claim app_copy").substr(0, sink.received(0).size()));

  exchange later = through(**proxy, "again");
  EXPECT_EQ(later.back, answer);
  EXPECT_EQ(later.error, 0) << ::strerror(later.error);

  (*proxy)->cut_answer_with("no such name");
  exchange other = through(**proxy, "");
  EXPECT_EQ(other.back, answer);
  EXPECT_FALSE((*proxy)->cut());
}

}  // namespace
}  // namespace pellomar::faults
