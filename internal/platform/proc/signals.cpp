/*
 * Blocks SIGINT and SIGTERM and has a dedicated thread collect them with sigwait and call the
 * given canceler, until the destructor wakes that thread and joins it.
 */
#include "internal/platform/proc/signals.hpp"

#include <pthread.h>

namespace pellomar::platform::proc {

SignalWatcher::SignalWatcher(Canceler cancel) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this, cancel] {
    int sig = 0;
    while (sigwait(&set_, &sig) == 0) {
      if (stopping_) return;
      cancel();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // Set before the signal is sent, so the woken thread returns instead of cancelling.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace pellomar::platform::proc
