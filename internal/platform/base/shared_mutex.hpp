// WriterPreferringMutex: a readers-writer lock under which a waiting
// writer holds back new readers, so a steady flow of readers (one backup
// after another in a cycle) cannot keep a writer (an on-demand backup)
// waiting for ever. The readers already inside finish; then the writer
// goes, then the readers that queued behind it.
//
// It meets the standard SharedMutex requirements (lock, try_lock, unlock,
// lock_shared, try_lock_shared, unlock_shared), so std::unique_lock and
// std::shared_lock work with it. Not recursive.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pellomar::platform::base {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    writer_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    if (writers_waiting_ > 0) writer_cv_.notify_one();
    reader_cv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock l(mu_);
    reader_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) writer_cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable reader_cv_, writer_cv_;
  int readers_ = 0;          // guarded by mu_
  int writers_waiting_ = 0;  // guarded by mu_
  bool writer_ = false;      // guarded by mu_
};

}  // namespace pellomar::platform::base
