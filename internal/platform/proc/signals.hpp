// SIGINT and SIGTERM taken by a thread of their own: the first cancels the
// command's context; signals during the orderly end are absorbed. Build it
// before any other thread starts, so that every thread inherits the mask.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/platform/base/context.hpp"

namespace pellomar::platform::proc {

class SignalWatcher {
 public:
  explicit SignalWatcher(Canceler cancel);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace pellomar::platform::proc
