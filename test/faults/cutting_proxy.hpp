// A loopback TCP proxy between the agents and the console that cuts one
// connection at a byte the test chooses: every byte passes as it came,
// in both directions, until the bytes forwarded since the last cut_at()
// (both directions of every connection counted together) reach the mark;
// then the connection that carries the mark's byte is cut with a reset
// towards the agent and a close towards the console, as a broken network
// would. Later connections, and the others open then, pass on untouched.
// A connection the console refuses is closed at once. stall_at() makes
// the connection that carries the mark go silent instead, as a route
// that black-holes its packets: nothing more passes either way on it for
// a while, and then it is cut, as the peers' TCP would give up on it.
//
// Each connection is served by two threads of its own (one a direction),
// with blocking reads and writes, so a peer that stops reading stalls
// only its own connection. The destructor cuts whatever is still open
// and joins every thread. Methods are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::faults {

class CuttingProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:`target`.
  static Result<std::unique_ptr<CuttingProxy>> start(int target);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // "http://127.0.0.1:port".
  std::string url() const;
  // Counts from zero again and cuts at byte `mark` (1 is the first byte),
  // which, as every later byte of its connection, never arrives; 0: no
  // cut.
  void cut_at(uint64_t mark);
  // As cut_at(), but the connection with byte `mark` stalls for `hold`
  // first: neither its byte nor anything after it passes, either way.
  void stall_at(uint64_t mark, std::chrono::milliseconds hold);
  // As cut_at(), but what is cut is the console's first read that holds
  // `needle` (an answer naming one job, say), none of which passes: the
  // console did the work, the agent never hears of it.
  void cut_answer_with(std::string needle);
  // The bytes forwarded since the last cut_at().
  uint64_t forwarded() const;
  // Whether the mark was reached since the last cut_at().
  bool cut() const;

 private:
  struct link;
  CuttingProxy(int listener, int port, int target);
  void accept_loop();
  void pump(const std::shared_ptr<link>& l, bool towardsConsole);
  // How many of the `n` bytes now read may pass; sets `cut` when the mark
  // falls among them, and `hold` to the stall before the cut.
  size_t admit(std::string_view read, bool fromConsole, bool& cut, std::chrono::milliseconds& hold);
  // Waits until `l` is cut or the proxy stops, at most `hold` (forever
  // when negative).
  void stallOn(const std::shared_ptr<link>& l, std::chrono::milliseconds hold);

  const int listener_;
  const int port_;
  const int target_;
  mutable std::mutex countMu_;  // guards the five below
  uint64_t forwarded_ = 0;
  uint64_t mark_ = 0;
  std::string needle_;
  std::chrono::milliseconds hold_{0};
  bool cut_ = false;
  std::mutex stallMu_;
  std::condition_variable stallCv_;  // a stalled link was cut, or the proxy stops
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards links_ and threads_
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<std::weak_ptr<link>> links_;
  std::vector<worker> threads_;
  std::thread acceptor_;
};

}  // namespace pellomar::faults
