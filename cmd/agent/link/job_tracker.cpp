/*
 * Keeps a table of running jobs by id and turns cancel, pause and resume controls into effects on
 * them. Controls, queries and waits look a job up under the table lock, release that lock and then
 * work on the job itself, which the shared pointer keeps alive even if it is unregistered
 * meanwhile. Pausing only sets a flag; a job stops when it calls waitWhilePaused, and resume
 * releases it by firing the signal the waiter took.
 */
#include "cmd/agent/link/job_tracker.hpp"

#include <algorithm>
#include <vector>

#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

std::string normalizeJobPriority(std::string_view priority) {
  const std::string p = platform::text::ascii_lower(platform::text::trim_space(priority));
  if (p == "low" || p == "high") return p;
  return "normal";
}

void activeJobTracker::registerJob(const std::string& id, std::string label, std::function<void()> cancel) {
  auto job = std::make_shared<activeJob>();
  job->id = id;
  job->label = std::move(label);
  job->cancel = std::move(cancel);
  job->resume = std::make_shared<resumeSignal>();
  std::lock_guard lock(mu_);
  jobs_[id] = std::move(job);
}

void activeJobTracker::unregisterJob(const std::string& id) {
  std::lock_guard lock(mu_);
  jobs_.erase(id);
}

std::shared_ptr<activeJobTracker::activeJob> activeJobTracker::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

bool activeJobTracker::applyControl(const std::string& id, bool cancel, bool paused, std::string_view) {
  const std::shared_ptr<activeJob> job = find(id);
  if (!job) return false;
  if (cancel) {
    log::printf("job-control: cancelling job %s (%s) — server requested cancel", job->id, job->label);
    if (job->cancel) job->cancel();
    return true;
  }
  if (paused) {
    std::lock_guard lock(job->pauseMu);
    if (!job->paused) {
      log::printf("job-control: pausing job %s (%s) at next safe boundary", job->id, job->label);
      job->paused = true;
    }
    return true;
  }
  // Also reached for a job that already runs: the result of resume is dropped, because the return
  // value here only says whether the id is tracked.
  resume(*job);
  return true;
}

bool activeJobTracker::resume(activeJob& job) {
  std::shared_ptr<resumeSignal> fired;
  {
    std::lock_guard lock(job.pauseMu);
    if (!job.paused) return false;
    log::printf("job-control: resuming job %s (%s)", job.id, job.label);
    job.paused = false;
    // Swapping the signal under pauseMu ties each waiter to the pause it saw: if the job is paused
    // again at once, waiters of the old signal still find it fired.
    fired = std::move(job.resume);
    job.resume = std::make_shared<resumeSignal>();
  }
  {
    // Waiters hold this mutex from their check of fired until wait_for releases it, so the
    // notification cannot fall between the two and be lost.
    std::lock_guard lock(fired->mu);
    fired->fired = true;
  }
  fired->cv.notify_all();
  return true;
}

void activeJobTracker::resumeUnlisted(const std::set<std::string, std::less<>>& listed) {
  std::vector<std::shared_ptr<activeJob>> jobs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_) {
      if (!listed.contains(id)) jobs.push_back(job);
    }
  }
  for (const auto& job : jobs) resume(*job);
}

bool activeJobTracker::isPaused(const std::string& id) const {
  const std::shared_ptr<activeJob> job = find(id);
  if (!job) return false;
  std::lock_guard lock(job->pauseMu);
  return job->paused;
}

bool activeJobTracker::waitWhilePaused(const std::string& id, const Context& ctx) const {
  const std::shared_ptr<activeJob> job = find(id);
  if (!job) return true;
  std::shared_ptr<resumeSignal> signal;
  {
    std::lock_guard lock(job->pauseMu);
    if (!job->paused) return true;
    signal = job->resume;
  }
  // A cancel wakes the wait at once; a deadline is noticed within a slice.
  auto reg = ctx.on_cancel([signal] {
    std::lock_guard lock(signal->mu);
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mu);
  while (!signal->fired) {
    if (ctx.done()) return false;
    // With 200 ms remaining the wait lasts at most 200 ms, with an hour at most one second; then
    // fired and ctx are checked again.
    signal->cv.wait_for(lock, std::min<Duration>(ctx.remaining(), base::seconds(1)));
  }
  return true;
}

trackedJob::trackedJob(activeJobTracker* tracker, std::string id, std::string label, Canceler cancel)
    : tracker_(tracker), id_(std::move(id)), cancel_(std::move(cancel)) {
  // The lambda owns a copy of the canceler, so a control that found the job just before it was
  // unregistered can still call it after this object is gone.
  if (tracker_ != nullptr) tracker_->registerJob(id_, std::move(label), [c = cancel_]() mutable { c.cancel(); });
}

trackedJob::~trackedJob() {
  if (tracker_ != nullptr) tracker_->unregisterJob(id_);
  cancel_.cancel();
}

}  // namespace pellomar::agent::link
