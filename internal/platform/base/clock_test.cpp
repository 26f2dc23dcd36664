/*
 * Checks the two ways a sleep on FakeClock ends, by time and by cancel. Each test sleeps on a
 * second thread and acts only once that thread is waiting.
 */
#include "internal/platform/base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pellomar {
namespace {

namespace b = platform::base;

TEST(FakeClock, SleepEndsWhenAdvancedPast) {
  FakeClock clock(TimePoint(b::seconds(1000)));
  bool finished = false;
  std::thread t([&] { finished = clock.sleep_for(Context::background(), b::seconds(30)); });
  // The sleeper takes its target from now() + 30, so advancing before it waits would move the
  // target past 1030 and join() would hang.
  ASSERT_TRUE(clock.await_waiters(1, b::seconds(10)));
  clock.advance(b::seconds(29));
  // Gives a sleeper woken too early real time to leave before the count is read; 1029 is still
  // short of 1030.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(clock.waiters(), 1);
  clock.advance(b::seconds(1));
  t.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(clock.now(), TimePoint(b::seconds(1030)));
}

TEST(FakeClock, SleepEndsOnCancel) {
  FakeClock clock(TimePoint(b::seconds(0)));
  auto [ctx, cancel] = Context::background().with_cancel();
  bool result = true;
  std::thread t([&, c = ctx] { result = clock.sleep_for(c, b::kHour); });
  ASSERT_TRUE(clock.await_waiters(1, b::seconds(10)));
  cancel();
  t.join();
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace pellomar
