// The drill and restore-to-database runners of the main loop's call
// points: each call starts the job's handling as a task of its own and
// returns at once, at most one task of each kind at a time (a call while
// one runs does nothing), so the loop goes on with its heartbeats, backups
// and polls while a long drill or restore runs. wait() (shutdown; also the
// destructor) returns once both tasks have ended, their reports sent or
// queued. Safe from several threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"

namespace pellomar::agent::verify {

class jobRunners {
 public:
  explicit jobRunners(link::AgentClient& a) : a_(a) {}
  ~jobRunners() { wait(); }
  jobRunners(const jobRunners&) = delete;
  jobRunners& operator=(const jobRunners&) = delete;

  void startDrill(const Context& ctx, std::vector<link::DatabaseInfo> databases);
  void startRestoreToDB(const Context& ctx);
  void wait();

 private:
  struct slot {
    std::thread task;
    std::atomic<bool> running{false};
  };
  // Starts `job` on `s` unless its task still runs.
  void start(slot& s, std::function<void()> job);

  link::AgentClient& a_;
  std::mutex mu_;  // guards the slots' tasks
  slot drill_, restore_;
};

}  // namespace pellomar::agent::verify
