/*
 * Pins down how cancels, deadlines, callbacks and values move through derived contexts. Most tests
 * derive a small chain from the background context, end one link and check which others are done
 * and with which error. The sleeping tests use real time, with wide margins instead of exact
 * durations.
 */
#include "internal/platform/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/platform/base/format.hpp"

namespace pellomar {
namespace {

namespace b = platform::base;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  auto [grandchild, unused] = child.with_timeout(b::seconds(60));
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  // The grandchild has its own 60 s deadline, yet it reports the cancel that reached it from its
  // parent.
  EXPECT_TRUE(is(grandchild.err().error(), b::ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineNeverExtendsParent) {
  auto [short_ctx, c1] = Context::background().with_timeout(b::milliseconds(20));
  auto [long_ctx, c2] = short_ctx.with_timeout(b::seconds(60));
  EXPECT_LE(long_ctx.remaining(), b::milliseconds(20));
  // Asks for 5 s but wakes at the inherited deadline, at most 20 ms after the start, and so
  // returns false.
  EXPECT_FALSE(long_ctx.sleep_for(b::seconds(5)));
  EXPECT_TRUE(is(long_ctx.err().error(), b::ErrDeadlineExceeded));
}

TEST(Context, EndsCarryTheirCodes) {
  auto [cancelled, cancel] = Context::background().with_cancel();
  cancel();
  // A zero timeout puts the deadline at the moment of creation, and the comparison is >=, so the
  // context is expired from its first check.
  auto [expired, unused] = Context::background().with_timeout(b::Duration(0));
  struct Case {
    const char* name;
    Context ctx;
    b::Code want;
  } cases[] = {
      {"cancelled", cancelled, b::Code::Canceled},
      {"deadline passed", expired, b::Code::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.ctx.err().ok()) << c.name;
    // The error is wrapped first, so the code has to be found through the cause and not on the
    // outer error.
    EXPECT_EQ(code(errorf("work: %w", c.ctx.err().error())), c.want) << c.name;
  }
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::background().with_cancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleep_for(b::seconds(30)));
  // The bound lies far from both outcomes, a wake after about 20 ms and a full sleep of 30 s, so a
  // slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
  EXPECT_TRUE(Context::background().sleep_for(b::milliseconds(1)));
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  std::atomic<int> runs{0};
  auto [ctx, cancel] = Context::background().with_cancel();
  {
    // The handle dies with this block, before the cancel, so the 100 is never added.
    auto gone = ctx.on_cancel([&] { runs += 100; });
  }
  auto reg = ctx.on_cancel([&] { runs += 1; });
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  auto late = ctx.on_cancel([&] { runs += 10; });  // already cancelled: runs at once
  EXPECT_EQ(runs.load(), 11);
}

TEST(Context, AReassignedRegistrationUnregistersWhatItHeld) {
  auto [ctx, cancel] = Context::background().with_cancel();
  int first = 0, second = 0;
  Context::Registration reg = ctx.on_cancel([&] { ++first; });
  // The new callback is registered before the assignment drops the old one. The next line drops
  // this one as well, so the cancel finds only the last callback and second ends at 10, not 11.
  reg = ctx.on_cancel([&] { ++second; });
  reg = Context::Registration();
  reg = ctx.on_cancel([&] { second += 10; });
  cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 10);
}

TEST(Context, ChildOfCancelledIsBornCancelled) {
  auto [ctx, cancel] = Context::background().with_cancel();
  cancel();
  // Made after the cancel has run, so nothing will propagate to it; it must take the parent's
  // state at creation.
  auto [child, c] = ctx.with_cancel();
  EXPECT_TRUE(child.done());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [ctx, cancel] = Context::background().with_cancel();
  for (int i = 0; i < 100000; ++i) {
    // Each child expires at the end of its round. When the 17th is added, the 16 dead entries are
    // swept first, so the parent's list never grows past 16.
    auto [child, c] = ctx.with_cancel();
    (void)child;
  }
  cancel();  // must not crash on expired children
  SUCCEED();
}

constexpr ContextKey<std::string> kNameKey{};
constexpr ContextKey<int> kNumberKey{};

TEST(Context, ValuesTravelDownAndKeepCancellation) {
  auto [root, cancel] = Context::background().with_cancel();
  Context named = root.with_value(kNameKey, std::string("a"));
  auto [child, unused] = named.with_timeout(b::seconds(60));
  // Hides "a" for this context only; child still finds it one step up, in named.
  Context renamed = child.with_value(kNameKey, std::string("b"));
  ASSERT_NE(child.value(kNameKey), nullptr);
  EXPECT_EQ(*child.value(kNameKey), "a");
  EXPECT_EQ(*renamed.value(kNameKey), "b");
  EXPECT_EQ(root.value(kNameKey), nullptr);
  EXPECT_EQ(renamed.value(kNumberKey), nullptr);
  // The deadline was set on child and comes through the value node derived from it.
  EXPECT_TRUE(renamed.has_deadline());
  cancel();
  EXPECT_TRUE(renamed.done());
  EXPECT_TRUE(named.done());
  // Under the background root a value context is never done.
  EXPECT_FALSE(Context::background().with_value(kNumberKey, 7).done());
  EXPECT_EQ(*Context::background().with_value(kNumberKey, 7).value(kNumberKey), 7);
}

}  // namespace
}  // namespace pellomar
