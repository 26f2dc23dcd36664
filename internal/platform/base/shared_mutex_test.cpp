#include "internal/platform/base/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>

namespace pellomar::platform::base {
namespace {

// Waits (without a time bound) until `cond` holds.
template <class F>
void until(F cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(WriterPreferringMutexTest, AWaitingWriterHoldsBackNewReaders) {
  WriterPreferringMutex m;
  std::shared_lock first(m);

  std::atomic<bool> writerIn{false}, writerWaiting{false};
  std::jthread writer([&] {
    writerWaiting = true;
    std::unique_lock w(m);
    writerIn = true;
  });
  until([&] { return writerWaiting.load(); });
  // Once the writer waits, a new reader is refused (it may also be that
  // the writer has not reached its wait yet: then the reader may get in,
  // which is the one other legal outcome).
  until([&] {
    if (!m.try_lock_shared()) return true;
    m.unlock_shared();
    return false;
  });
  EXPECT_FALSE(writerIn.load());

  std::atomic<bool> laterReaderIn{false};
  std::jthread laterReader([&] {
    std::shared_lock r(m);
    // The writer went first.
    EXPECT_TRUE(writerIn.load());
    laterReaderIn = true;
  });
  first.unlock();
  writer.join();
  laterReader.join();
  EXPECT_TRUE(laterReaderIn.load());
}

TEST(WriterPreferringMutexTest, ReadersShareAndExcludeTheWriter) {
  WriterPreferringMutex m;
  {
    std::shared_lock a(m);
    ASSERT_TRUE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock());
    m.unlock_shared();
  }
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock();
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

}  // namespace
}  // namespace pellomar::platform::base
