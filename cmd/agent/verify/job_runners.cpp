/*
 * Runs drills and restores on one thread per slot; that thread clears the slot's flag as its last
 * step, which is how start() tells a finished job from a busy one.
 */
#include "cmd/agent/verify/job_runners.hpp"

#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"

namespace pellomar::agent::verify {

void jobRunners::start(slot& s, std::function<void()> job) {
  std::lock_guard l(mu_);
  if (s.running.load()) return;
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread
  // terminates the process.
  if (s.task.joinable()) s.task.join();
  s.running = true;
  s.task = std::thread([&s, job = std::move(job)] {
    job();
    s.running = false;
  });
}

void jobRunners::startDrill(const Context& ctx, std::vector<link::DatabaseInfo> databases) {
  start(drill_, [this, ctx, databases = std::move(databases)] { runPendingDrill(a_, ctx, databases); });
}

void jobRunners::startRestoreToDB(const Context& ctx) {
  start(restore_, [this, ctx] { runPendingRestoreToDB(a_, ctx); });
}

void jobRunners::wait() {
  std::lock_guard l(mu_);
  for (slot* s : {&drill_, &restore_}) {
    if (s->task.joinable()) s->task.join();
  }
}

}  // namespace pellomar::agent::verify
