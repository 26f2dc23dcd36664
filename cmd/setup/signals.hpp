// SIGINT and SIGTERM, taken by a thread of their own: each cancels the
// tool's signal context instead of ending the process. Build it before any
// other thread starts, so that every thread inherits the blocked mask.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/platform/base/context.hpp"

namespace pellomar::setupcmd {

class SignalWatcher {
 public:
  explicit SignalWatcher(Canceler cancel);
  // Releases the signal notification.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace pellomar::setupcmd
