// The console's controls of one job, as every strictly read claim answer
// (an on-demand backup request, a drill, a restore into a database) and
// the heartbeat's answer carry them. Read by fields::readJobControl alone,
// so that all of them check the same types the same way.
#pragma once

#include <string>

namespace pellomar::wire {

struct jobControl {
  bool cancel = false;
  bool paused = false;
  std::string priority;  // "low", "normal", "high"; empty: not named
  friend bool operator==(const jobControl&, const jobControl&) = default;
};

}  // namespace pellomar::wire
