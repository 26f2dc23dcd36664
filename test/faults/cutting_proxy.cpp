#include "test/faults/cutting_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::faults {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A reset instead of an orderly end once the socket is closed.
void resetOnClose(int fd) {
  const linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// One proxied connection; the last of its two threads to end closes it.
struct CuttingProxy::link {
  link(int a, int c) : agent(a), console(c) {}
  ~link() {
    ::close(agent);
    ::close(console);
  }
  // The agent's side is only shut for reading, which wakes its reader
  // without sending an orderly end: the reset at the close is the first
  // the agent hears of it.
  void cut() {
    cutDone = true;
    resetOnClose(agent);
    ::shutdown(agent, SHUT_RD);
    ::shutdown(console, SHUT_RDWR);
  }
  // At teardown a pump may be blocked sending to an agent that stopped
  // reading; only a full shutdown wakes it.
  void cutForGood() {
    cut();
    ::shutdown(agent, SHUT_RDWR);
  }
  const int agent;
  const int console;
  std::atomic<bool> cutDone{false};
  std::atomic<bool> stalled{false};  // the mark fell here with a stall
};

Result<std::unique_ptr<CuttingProxy>> CuttingProxy::start(int target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorf("cutting proxy: socket: %s", base::errno_text(errno));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return errorf("cutting proxy: listen: %s", base::errno_text(err));
  }
  return std::unique_ptr<CuttingProxy>(new CuttingProxy(fd, ntohs(a.sin_port), target));
}

CuttingProxy::CuttingProxy(int listener, int port, int target) : listener_(listener), port_(port), target_(target) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
  {
    std::lock_guard lock(stallMu_);
    stopping_ = true;
  }
  stallCv_.notify_all();
  // Wakes the blocked accept.
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::vector<worker> threads;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : links_) {
      if (auto l = weak.lock()) l->cutForGood();
    }
    threads.swap(threads_);
  }
  for (worker& w : threads) w.thread.join();
  ::close(listener_);
}

std::string CuttingProxy::url() const { return strf("http://127.0.0.1:%d", port_); }

void CuttingProxy::cut_at(uint64_t mark) { stall_at(mark, std::chrono::milliseconds(0)); }

void CuttingProxy::stall_at(uint64_t mark, std::chrono::milliseconds hold) {
  std::lock_guard lock(countMu_);
  forwarded_ = 0;
  mark_ = mark;
  needle_.clear();
  hold_ = hold;
  cut_ = false;
}

void CuttingProxy::cut_answer_with(std::string needle) {
  std::lock_guard lock(countMu_);
  forwarded_ = 0;
  mark_ = 0;
  needle_ = std::move(needle);
  hold_ = std::chrono::milliseconds(0);
  cut_ = false;
}

uint64_t CuttingProxy::forwarded() const {
  std::lock_guard lock(countMu_);
  return forwarded_;
}

bool CuttingProxy::cut() const {
  std::lock_guard lock(countMu_);
  return cut_;
}

size_t CuttingProxy::admit(std::string_view read, bool fromConsole, bool& cut, std::chrono::milliseconds& hold) {
  std::lock_guard lock(countMu_);
  cut = false;
  size_t n = read.size();
  if (!needle_.empty() && !cut_ && fromConsole && read.find(needle_) != std::string_view::npos) {
    cut_ = cut = true;
    hold = hold_;
    return 0;
  }
  if (mark_ != 0 && !cut_ && forwarded_ + n >= mark_) {
    n = static_cast<size_t>(mark_ - 1 - forwarded_);
    cut_ = cut = true;
    hold = hold_;
  }
  forwarded_ += n;
  return n;
}

void CuttingProxy::accept_loop() {
  while (!stopping_) {
    const int agent = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (agent < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int console = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(target_);
    if (console < 0 || ::connect(console, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      // No console behind: the agent sees its connection refused.
      if (console >= 0) ::close(console);
      resetOnClose(agent);
      ::close(agent);
      continue;
    }
    auto l = std::make_shared<link>(agent, console);
    std::lock_guard lock(mu_);
    if (stopping_) {
      l->cutForGood();
      return;
    }
    // Ended threads are joined as new ones come, so a long run of rounds
    // does not keep every finished connection's thread.
    std::erase_if(threads_, [](worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    std::erase_if(links_, [](const std::weak_ptr<link>& weak) { return weak.expired(); });
    links_.push_back(l);
    for (const bool towardsConsole : {true, false}) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, l, done, towardsConsole] {
                            pump(l, towardsConsole);
                            *done = true;
                          }),
                          done});
    }
  }
}

void CuttingProxy::stallOn(const std::shared_ptr<link>& l, std::chrono::milliseconds hold) {
  std::unique_lock lock(stallMu_);
  const auto over = [&] { return stopping_.load() || l->cutDone.load(); };
  if (hold.count() < 0) {
    stallCv_.wait(lock, over);
  } else {
    stallCv_.wait_for(lock, hold, over);
  }
}

void CuttingProxy::pump(const std::shared_ptr<link>& l, bool towardsConsole) {
  const int from = towardsConsole ? l->agent : l->console;
  const int to = towardsConsole ? l->console : l->agent;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // What the other direction's cut left queued here never passes.
    if (l->cutDone) return;
    if (n == 0) {
      // An orderly end of one direction passes on as one; after a cut
      // nothing does.
      if (!l->cutDone) ::shutdown(to, SHUT_WR);
      return;
    }
    if (n < 0) {
      l->cut();
      return;
    }
    // A stalled link drops what comes the other way until it is cut.
    if (l->stalled) {
      stallOn(l, std::chrono::milliseconds(-1));
      return;
    }
    bool cut = false;
    std::chrono::milliseconds hold{0};
    const size_t pass = admit(std::string_view(buf.data(), static_cast<size_t>(n)), !towardsConsole, cut, hold);
    if (!sendAll(to, buf.data(), pass) || cut) {
      if (cut && hold.count() > 0) {
        l->stalled = true;
        stallOn(l, hold);
      }
      {
        std::lock_guard lock(stallMu_);
        l->cut();
      }
      stallCv_.notify_all();
      return;
    }
  }
}

}  // namespace pellomar::faults
