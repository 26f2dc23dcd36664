/*
 * Runs an archiver function on a detached thread and lets callers start, cancel, retarget and
 * query that run. Thread and supervisor share one State through a shared_ptr, and its mutex guards
 * the fields that change after construction. start() marks the run and stores its canceler, which
 * cancelRunning() takes for both forms of stop(). Only the thread clears the running mark, once
 * the archiver has returned, so a cancel is a request and code that needs the run to be over polls
 * isRunning().
 */
#include "cmd/agent/link/archive_supervisor.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::link {

// Shared with the archiver's task, which may outlive the supervisor (tasks
// are not awaited at shutdown).
struct archiveSupervisor::State {
  std::string tag;
  Context parent = Context::background();
  ArchiverFn archiver;

  mutable std::mutex mu;
  // A run that ends by itself leaves its canceler here until the next start() overwrites it, so
  // cancelRunning() checks the running mark as well.
  std::optional<Canceler> cancel;
  bool running = false;
  std::string lastError;
  std::string databaseID;
  bool switchedOff = false;
};

archiveSupervisor::archiveSupervisor(std::string_view tag, Context parent, ArchiverFn archiver)
    : state_(std::make_shared<State>()) {
  state_->tag = std::string(tag);
  state_->parent = std::move(parent);
  if (archiver) {
    state_->archiver = std::move(archiver);
  } else {
    // Calling an empty std::function would throw on the detached thread and end the process; this
    // replacement returns an error, which ends up in lastError.
    state_->archiver = [](const Context&, const std::string&) -> Status {
      return Error("archiver not available in this build");
    };
  }
}

archiveSupervisor::~archiveSupervisor() = default;

void archiveSupervisor::start(const std::string& databaseID) {
  std::shared_ptr<State> s = state_;
  Context ctx = Context::background();
  {
    std::lock_guard lock(s->mu);
    // Check and mark share one lock, so of two concurrent calls only one launches a thread.
    if (s->running) return;
    auto [c, cancel] = s->parent.with_cancel();
    ctx = c;
    s->cancel = cancel;
    s->running = true;
    s->lastError.clear();
    s->databaseID = databaseID;
    s->switchedOff = false;
  }
  // The captured shared_ptr keeps the mutex and the archiver alive if the supervisor is destroyed
  // during the run. The archiver is called without the lock, which would otherwise block
  // isRunning() and cancelRunning() until it returned.
  std::thread([s, ctx, databaseID] {
    Status st = s->archiver(ctx, databaseID);
    std::lock_guard lock(s->mu);
    if (!st.ok()) {
      log::printf("%s: STOPPED with fatal condition: %v", s->tag, st.error());
      s->lastError = st.error().message();
    }
    s->running = false;
  }).detach();
}

// A second call while the run is still winding down finds no canceler but returns true all the
// same, so that its caller can wait too.
bool archiveSupervisor::cancelRunning() {
  std::optional<Canceler> cancel;
  bool running = false;
  {
    std::lock_guard lock(state_->mu);
    cancel = std::move(state_->cancel);
    state_->cancel.reset();
    running = state_->running;
  }
  if (running && cancel) cancel->cancel();
  return running;
}

void archiveSupervisor::stop() { cancelRunning(); }

void archiveSupervisor::switchOff() {
  {
    std::lock_guard lock(state_->mu);
    state_->switchedOff = true;
  }
  // Called after the lock is released, because stop() takes the same non-recursive mutex.
  stop();
}

void archiveSupervisor::switchOn() {
  std::lock_guard lock(state_->mu);
  state_->switchedOff = false;
}

bool archiveSupervisor::switchedOff() const {
  std::lock_guard lock(state_->mu);
  return state_->switchedOff;
}

void archiveSupervisor::retarget(const std::string& databaseID) {
  std::string current;
  bool running = false;
  {
    std::lock_guard lock(state_->mu);
    running = state_->running;
    current = state_->databaseID;
  }
  if (running && current == databaseID) return;
  if (running) {
    log::printf("%s: PITR target changed %s → %s, restarting archiver", state_->tag, current, databaseID);
    stop();
    // If the old run outlasts these 200 steps (about 2 s), start() below finds it still running
    // and returns, leaving the old id in place.
    for (int i = 0; i < 200 && isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  start(databaseID);
}

bool archiveSupervisor::isRunning() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::string archiveSupervisor::lastError() const {
  std::lock_guard lock(state_->mu);
  return state_->lastError;
}

void archiveSupervisor::setLastError(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->lastError = std::move(text);
}

std::string archiveSupervisor::databaseID() const {
  std::lock_guard lock(state_->mu);
  return state_->databaseID;
}

walArchiveSupervisor::walArchiveSupervisor(Context parent, ArchiverFn archiver, std::function<void()> dropSlot)
    : archiveSupervisor("wal-archive", std::move(parent), std::move(archiver)), dropSlot_(std::move(dropSlot)) {}

void walArchiveSupervisor::stop() {
  if (!cancelRunning()) return;
  // The slot goes once the run has ended: a drop while its receiver still
  // streams is refused, and one while it is still creating the slot would
  // leave that slot behind, pinning WAL. The receiver gets SIGTERM and,
  // after its grace of 15 s, SIGKILL; the drop follows in any case.
  for (int i = 0; i < 2000 && isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (dropSlot_) dropSlot_();
}

mysqlBinlogSupervisor::mysqlBinlogSupervisor(Context parent, ArchiverFn archiver)
    : archiveSupervisor("mysql-binlog-archive", std::move(parent), std::move(archiver)) {}

}  // namespace pellomar::agent::link
