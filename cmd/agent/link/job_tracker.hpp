// activeJobTracker: the claimed jobs this agent runs, on which the console's
// controls (cancel, pause, resume) act as heartbeat answers deliver them.
//
// Every claimed job registers under its job id with its kind as label and
// its context's cancel operation, and unregisters on every way out. A
// control for an id the tracker does not hold is ignored: it belongs to a
// job this agent does not run. The console repeats a standing control on
// every heartbeat, so a cancel may arrive several times; cancelling is
// idempotent.
//
// A paused job keeps running until it reaches a boundary where it asks
// waitWhilePaused(); resuming wakes every such waiter. A resume arrives as
// a control with paused false, or as the absence of the job's control from
// an answer that lists the controls (the console lists only standing ones).
//
// Safe to use from several threads: one lock guards the table, each job's
// pause state has a lock of its own, and a job's cancel operation is called
// with no lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/platform/base/context.hpp"

namespace pellomar::agent::link {

// Trimmed and lower-cased; "low" and "high" stay, everything else becomes
// "normal".
std::string normalizeJobPriority(std::string_view priority);

class activeJobTracker {
 public:
  // Tracks `id` (replacing a job of the same id), running and not paused.
  void registerJob(const std::string& id, std::string label, std::function<void()> cancel);
  void unregisterJob(const std::string& id);

  // Applies the console's control for `id`; false when no such job runs
  // here. Cancel wins over pause; pause and resume change only a job that
  // is not already in that state (and log only then). `priority` has no
  // effect.
  bool applyControl(const std::string& id, bool cancel, bool paused, std::string_view priority);

  // Resumes every paused job whose id is not in `listed`: the console lists
  // the standing controls of this agent's jobs, so a paused job it no longer
  // lists has been resumed (or its control removed).
  void resumeUnlisted(const std::set<std::string, std::less<>>& listed);

  // Whether `id` is tracked and paused.
  bool isPaused(const std::string& id) const;
  // Returns once `id` is not paused (at once when it is not tracked or
  // running): true, or false when `ctx` ended the wait first.
  bool waitWhilePaused(const std::string& id, const Context& ctx) const;

 private:
  // One-shot event: fired once, it wakes every waiter for good; a paused
  // job gets a fresh one for its next pause.
  struct resumeSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  struct activeJob {
    std::string id;
    std::string label;
    std::function<void()> cancel;
    mutable std::mutex pauseMu;
    bool paused = false;                   // guarded by pauseMu
    std::shared_ptr<resumeSignal> resume;  // guarded by pauseMu
  };

  std::shared_ptr<activeJob> find(const std::string& id) const;
  // Clears the pause of `job` and wakes its waiters; false when it was not
  // paused.
  static bool resume(activeJob& job);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<activeJob>, std::less<>> jobs_;  // guarded by mu_
};

// A claimed job registered in `tracker` for the holder's lifetime (no
// tracker: nothing registered). On every way out the job leaves the tracker
// and its context is cancelled, so a control that arrives later finds no
// job and nothing the job started outlives it.
class trackedJob {
 public:
  trackedJob(activeJobTracker* tracker, std::string id, std::string label, Canceler cancel);
  ~trackedJob();
  trackedJob(const trackedJob&) = delete;
  trackedJob& operator=(const trackedJob&) = delete;

 private:
  activeJobTracker* tracker_;
  std::string id_;
  Canceler cancel_;
};

}  // namespace pellomar::agent::link
