#include "internal/platform/base/handoff.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellomar {
namespace {

using platform::base::Handoff;

TEST(Handoff, DeliversInOrderThenEndsAfterClose) {
  Handoff<int> q(2);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(i));
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(Handoff, ConsumerThatStopsReleasesAWaitingProducer) {
  Handoff<int> q(1);
  ASSERT_TRUE(q.push(1));
  bool second = true;
  // The queue is full: this push waits until the consumer closes it.
  std::thread producer([&] { second = q.push(2); });
  q.close();
  producer.join();
  EXPECT_FALSE(second);
  // What was pushed before the close is still handed out, then the end.
  EXPECT_EQ(q.pop(), std::optional<int>(1));
  EXPECT_EQ(q.pop(), std::nullopt);
}

}  // namespace
}  // namespace pellomar
