/*
 * Checks how controls change tracked jobs, through return values, pause state, cancel counters and
 * exact log lines. The waiting tests start real threads and do not wait for them to block, so
 * their expectations have to hold whether a thread reaches the wait before or after the control.
 * The last test covers the scoped holder, whose end both removes the job and cancels its context.
 */
#include "cmd/agent/link/job_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::link {
namespace {

TEST(NormalizeJobPriority, KeepsLowAndHigh) {
  struct Case {
    const char* in;
    // "lowest" shows that the whole word is compared, not a prefix, and "  High\t" that trimming
    // and lower-casing both come before the comparison.
    const char* want;
  } cases[] = {{"low", "low"},       {"HIGH", "high"},     {"  High\t", "high"}, {"", "normal"},
               {"normal", "normal"}, {"urgent", "normal"}, {"lowest", "normal"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeJobPriority(c.in), c.want) << c.in;
}

TEST(ActiveJobTracker, AppliesControlsToTrackedJobsOnly) {
  activeJobTracker t;
  int cancels = 0;
  t.registerJob("job-1", "drill", [&] { ++cancels; });
  base::testing::LogCapture logs;

  // Cancel and pause are both requested, yet the lookup fails before either is considered, so the
  // counter stays at 0.
  EXPECT_FALSE(t.applyControl("other", true, true, "high")) << "a job this agent does not run";
  EXPECT_EQ(cancels, 0);

  EXPECT_TRUE(t.applyControl("job-1", false, true, "normal"));
  EXPECT_TRUE(t.isPaused("job-1"));
  EXPECT_TRUE(t.applyControl("job-1", false, true, "normal")) << "a standing pause";
  EXPECT_TRUE(t.applyControl("job-1", false, false, "normal"));
  EXPECT_FALSE(t.isPaused("job-1"));
  EXPECT_TRUE(t.applyControl("job-1", false, false, "normal")) << "resume of a running job";

  EXPECT_TRUE(t.applyControl("job-1", true, true, "normal"));
  EXPECT_FALSE(t.isPaused("job-1")) << "cancel does not pause";
  EXPECT_TRUE(t.applyControl("job-1", true, false, "normal")) << "the console repeats a standing cancel";
  // Each of the two cancels calls the operation again: the tracker does not filter repeats, so the
  // operation itself has to tolerate them.
  EXPECT_EQ(cancels, 2);

  // Six accepted controls give four lines: the repeated pause and the resume of a running job
  // change nothing and log nothing, while both cancels are logged.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "job-control: pausing job job-1 (drill) at next safe boundary",
                              "job-control: resuming job job-1 (drill)",
                              "job-control: cancelling job job-1 (drill) — server requested cancel",
                              "job-control: cancelling job job-1 (drill) — server requested cancel",
                          }));

  t.unregisterJob("job-1");
  EXPECT_FALSE(t.applyControl("job-1", true, false, ""));
  EXPECT_EQ(cancels, 2);
}

TEST(ActiveJobTracker, PausedJobsMissingFromTheListAreResumed) {
  activeJobTracker t;
  for (const char* id : {"listed", "unlisted", "running"}) t.registerJob(id, "drill", [] {});
  t.applyControl("listed", false, true, "");
  t.applyControl("unlisted", false, true, "");
  // If the thread arrives before the resume it is woken by the signal; if it arrives later it
  // finds the job running. Both ways return true.
  std::thread waiter([&] { EXPECT_TRUE(t.waitWhilePaused("unlisted", Context::background())); });
  // Capturing starts after the two pauses, so only what resumeUnlisted logs is compared; "running"
  // is unlisted as well but yields no line because it was not paused.
  base::testing::LogCapture logs;
  t.resumeUnlisted({"listed", "elsewhere"});
  waiter.join();
  EXPECT_TRUE(t.isPaused("listed"));
  EXPECT_FALSE(t.isPaused("unlisted"));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"job-control: resuming job unlisted (drill)"});
}

TEST(ActiveJobTracker, ARegistrationReplacesTheJobOfTheSameId) {
  activeJobTracker t;
  int first = 0, second = 0;
  t.registerJob("j", "backup-request", [&] { ++first; });
  t.applyControl("j", false, true, "");
  t.registerJob("j", "backup-request", [&] { ++second; });
  // The replacement is a new entry with its own pause flag, so the pause of the first registration
  // does not carry over.
  EXPECT_FALSE(t.isPaused("j"));
  t.applyControl("j", true, false, "");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ActiveJobTracker, ResumeWakesEveryWaiter) {
  activeJobTracker t;
  t.registerJob("j", "basebackup", [] {});
  EXPECT_TRUE(t.waitWhilePaused("j", Context::background())) << "a running job does not wait";
  EXPECT_TRUE(t.waitWhilePaused("unknown", Context::background()));

  t.applyControl("j", false, true, "");
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (t.waitWhilePaused("j", Context::background())) ++woken;
    });
  }
  t.applyControl("j", false, false, "");
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);

  // A second pause has a fresh signal: it holds waiters again.
  t.applyControl("j", false, true, "");
  auto [ctx, cancel] = Context::background().with_cancel();
  // Starts as true so that the false expected below can only come from the wait.
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = t.waitWhilePaused("j", ctx); });
  // May run before the waiter has entered the wait; the loop checks the context before it sleeps,
  // so the result is false in either order.
  cancel();
  waiter.join();
  EXPECT_FALSE(result.load()) << "the wait ends with its context";
  EXPECT_TRUE(t.isPaused("j"));
}

TEST(TrackedJob, ControlsReachTheJobOnlyWhileItIsHeld) {
  activeJobTracker t;
  base::testing::LogCapture logs;
  auto [ctx, cancel] = Context::background().with_cancel();
  {
    const trackedJob held(&t, "job-1", "restore", cancel);
    EXPECT_FALSE(ctx.done());
    EXPECT_TRUE(t.applyControl("job-1", true, false, "normal"));
    EXPECT_TRUE(ctx.done()) << "the console's cancel ends the job's context";
  }
  EXPECT_FALSE(t.applyControl("job-1", true, false, "normal")) << "an ended job is no longer tracked";

  auto [other, stop] = Context::background().with_cancel();
  { const trackedJob held(&t, "job-2", "drill", stop); }
  // No control was sent for job-2, so only the holder's destructor can have ended this context.
  EXPECT_TRUE(other.done()) << "leaving the scope cancels what the job started";
  EXPECT_FALSE(t.isPaused("job-2"));
  { const trackedJob untracked(nullptr, "job-3", "drill", stop); }
}

}  // namespace
}  // namespace pellomar::agent::link
