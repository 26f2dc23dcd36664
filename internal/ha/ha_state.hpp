// haState: how request handling and workers see the leader election of this
// node. Implementations answer from memory, never waiting on the database,
// and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

namespace pellomar::ha {

class haState {
 public:
  virtual ~haState() = default;
  virtual int64_t Failovers() const = 0;
  virtual bool IsLeader() const = 0;
  virtual bool LeaderStale() const = 0;
  virtual std::string NodeID() const = 0;
  virtual bool ReadyWhenStandby() const = 0;
  virtual std::string Role() const = 0;  // "leader" or "standby"
};

}  // namespace pellomar::ha
