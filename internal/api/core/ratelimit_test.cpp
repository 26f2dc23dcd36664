#include "internal/api/core/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pellomar::api {
namespace {

struct FakeMono {
  base::MonoTime now = base::MonoTime() + std::chrono::hours(1);
  rateLimiter::MonoClock clock() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, FixedWindowFromTheFirstCountedAttempt) {
  FakeMono t;
  rateLimiter l(10, base::seconds(900), t.clock());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.allow("ip:203.0.113.7")) << i;
  EXPECT_FALSE(l.allow("ip:203.0.113.7"));  // the eleventh
  EXPECT_TRUE(l.allow("ip:198.51.100.2"));  // other keys are separate
  // Refused attempts do not prolong the window.
  t.now += base::seconds(899);
  EXPECT_FALSE(l.allow("ip:203.0.113.7"));
  t.now += base::seconds(1);
  EXPECT_TRUE(l.allow("ip:203.0.113.7"));  // new window, count 1
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(l.allow("ip:203.0.113.7"));
  EXPECT_FALSE(l.allow("ip:203.0.113.7"));
  l.resetKey("ip:203.0.113.7");
  EXPECT_TRUE(l.allow("ip:203.0.113.7"));
}

TEST(RateLimiter, ARefundFreesTheSlotOfItsOwnWindowOnly) {
  FakeMono t;
  rateLimiter l(2, base::seconds(900), t.clock());
  auto first = l.take("k");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(l.take("k").has_value());
  EXPECT_FALSE(l.take("k").has_value());
  l.refund(*first);
  EXPECT_TRUE(l.allow("k"));  // the slot given back
  EXPECT_FALSE(l.allow("k"));
  // An attempt of a window that has passed gives the new window nothing.
  t.now += base::seconds(900);
  ASSERT_TRUE(l.take("k").has_value());
  ASSERT_TRUE(l.take("k").has_value());
  l.refund(*first);
  EXPECT_FALSE(l.allow("k"));
  // Nor does one of a window that was reset.
  auto before = l.take("j");
  l.resetKey("j");
  ASSERT_TRUE(l.take("j").has_value());
  ASSERT_TRUE(l.take("j").has_value());
  l.refund(*before);
  EXPECT_FALSE(l.allow("j"));
}

TEST(RateLimiter, ZeroLimitAllowsEverythingAndStoresNothing) {
  rateLimiter l(0, base::seconds(900));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.allow("k"));
  EXPECT_EQ(l.size(), 0u);
}

TEST(RateLimiter, ExpiredBucketsAreSwept) {
  FakeMono t;
  rateLimiter l(10, base::seconds(900), t.clock());
  for (int i = 0; i < 1000; ++i) l.allow("email:user" + std::to_string(i) + "@example.com");
  EXPECT_EQ(l.size(), 1000u);
  t.now += base::seconds(900);
  EXPECT_TRUE(l.allow("ip:fresh"));
  EXPECT_EQ(l.size(), 1u);  // only the live bucket is left
}

TEST(RateLimiter, ConcurrentAttemptsNeverShareTheLastSlot) {
  rateLimiter l(10, base::seconds(900));
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        if (l.allow("mfa:x")) ++allowed;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(allowed.load(), 10);
}

}  // namespace
}  // namespace pellomar::api
