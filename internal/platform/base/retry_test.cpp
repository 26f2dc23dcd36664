/*
 * Checks both retry helpers on a clock that never really sleeps, so the tests compare exact waits
 * without taking that time. The table test counts tries and records what `again` was asked, then
 * compares both with the clock's list of waits. The other tests cover an empty wait list, a
 * context that ends, and the doubling and reset of the restart waits.
 */
#include "internal/platform/base/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::base {
namespace {

// A clock whose waits pass at once and are written down.
class RecordingClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  bool sleep_until(const Context& ctx, TimePoint t) const override {
    // A context that has ended leaves no entry, which is how the tests tell a refused wait from
    // one that passed.
    if (ctx.done()) return false;
    // Recorded before now_ moves; afterwards the difference would be zero.
    waits.push_back(t - now_);
    now_ = t;
    return true;
  }
  // Mutable because sleep_until() is const but has to write here.
  mutable std::vector<Duration> waits;

 private:
  mutable TimePoint now_{seconds(1000)};
};

// Two waits allow three tries at most.
constexpr Duration kWaits[] = {seconds(1), seconds(2)};

TEST(RetryWithWaits, TriesAgainAfterEachWaitUntilDoneOrOutOfWaits) {
  struct Case {
    const char* name;
    int succeedAt;  // 0: never
    int refuseAt;   // `again` answers false at this try; 0: never
    int wantTries;
    std::vector<Duration> wantWaits;
    std::vector<std::string> wantAsked;
    const char* wantError;  // "" for success
  } cases[] = {
      {"first try", 1, 0, 1, {}, {}, ""},
      {"third try", 3, 0, 3, {seconds(1), seconds(2)}, {"try 1 failed, 1, 1s", "try 2 failed, 2, 2s"}, ""},
      // The last failure is not followed by a wait, so nobody is asked.
      {"every try fails",
       0,
       0,
       3,
       {seconds(1), seconds(2)},
       {"try 1 failed, 1, 1s", "try 2 failed, 2, 2s"},
       "try 3 failed"},
      {"a failure not worth another try",
       0,
       2,
       2,
       {seconds(1)},
       {"try 1 failed, 1, 1s", "try 2 failed, 2, 2s"},
       "try 2 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    int tries = 0;
    std::vector<std::string> asked;
    Status st = retry_with_waits(
        Context::background(), clock, kWaits,
        [&](int n) -> Status {
          ++tries;
          // Tries are numbered from 1 without gaps.
          EXPECT_EQ(n, tries);
          if (n == c.succeedAt) return Status();
          return Error(strf("try %d failed", n));
        },
        [&](const Error& e, int n, Duration wait) {
          // Joins the failure, the try's number and the coming wait, so one string such as "try 2
          // failed, 2, 2s" checks all three arguments.
          asked.push_back(strf("%s, %d, %v", e.message(), n, wait));
          // Tries start at 1, so a refuseAt of 0 never matches and every retry is allowed.
          return n != c.refuseAt;
        });
    EXPECT_EQ(tries, c.wantTries);
    EXPECT_EQ(clock.waits, c.wantWaits);
    EXPECT_EQ(asked, c.wantAsked);
    if (*c.wantError == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.wantError);
    }
  }
}

TEST(RetryWithWaits, WithoutWaitsItTriesOnce) {
  RecordingClock clock;
  int tries = 0;
  // With no waits the first failure already has n = 1 > 0 and is returned at once.
  Status st = retry_with_waits(Context::background(), clock, {}, [&](int) -> Status {
    ++tries;
    return Error("down");
  });
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(clock.waits.empty());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "down");
}

TEST(RetryWithWaits, AnEndedContextEndsTheWait) {
  RecordingClock clock;
  auto [ctx, cancel] = Context::background().with_cancel();
  int tries = 0;
  Status st = retry_with_waits(ctx, clock, kWaits, [&](int) -> Status {
    ++tries;
    // Cancelling inside the attempt makes the wait after it fail, so the result is the context's
    // error and not "down".
    cancel.cancel();
    return Error("down");
  });
  EXPECT_EQ(tries, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().message();
}

TEST(RestartWaits, DoubleUpToTheMostAndStartOverOnReset) {
  RecordingClock clock;
  restart_waits waits(seconds(2), seconds(30));
  EXPECT_EQ(waits.next(), seconds(2));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(waits.wait(Context::background(), clock));
  // After 16 s the doubled 32 s is cut to 30 s, and it stays there.
  EXPECT_EQ(clock.waits,
            (std::vector<Duration>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)}));
  waits.reset();
  EXPECT_EQ(waits.next(), seconds(2));
  ASSERT_TRUE(waits.wait(Context::background(), clock));
  EXPECT_EQ(clock.waits.back(), seconds(2));
  // The reset restarts the doubling too: one wait of 2 s leads to 4 s.
  EXPECT_EQ(waits.next(), seconds(4));
}

TEST(RestartWaits, AnEndedContextEndsTheWait) {
  RecordingClock clock;
  auto [ctx, cancel] = Context::background().with_cancel();
  restart_waits waits(seconds(2), seconds(30));
  // Ended before the wait begins, so the clock refuses it and records nothing.
  cancel.cancel();
  EXPECT_FALSE(waits.wait(ctx, clock));
  EXPECT_TRUE(clock.waits.empty());
}

}  // namespace
}  // namespace pellomar::platform::base
