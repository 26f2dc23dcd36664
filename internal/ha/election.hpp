// Election: leader election among console nodes that share one database.
//
// Leadership is a session-level advisory lock held on one pool connection for
// as long as this node leads; the database guarantees a single holder and
// frees the lock when the holder's session dies. The lease row (ha_lease)
// only names the leader, counts generations and carries heartbeats for
// operators and the health answer; it never decides who leads.
//
// Readers (IsLeader, Role, LeaderStale, ...) answer from atomics and never
// wait for a pass that is talking to the database, so a stalled election
// connection cannot stall requests. Every statement on the held connection
// runs under a deadline, and the pool's TCP keepalives make a vanished peer
// visible; a statement that fails or hangs makes the node step down.
//
// Start() is run by one thread; ReleaseLeadership() may come from another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/ha/ha_state.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::ha {

inline constexpr Sentinel errLockHeld{"ha: another node holds the leadership lock"};
inline constexpr Sentinel errFencedOut{"ha: fenced out of leadership"};
inline constexpr Sentinel errKeyMismatch{"ha: key files differ from the lease holder's"};

inline constexpr int64_t kDefaultLockKey = 380771537570718;

class Election final : public haState {
 public:
  // Defaults: node id "node-unknown", key 380771537570718, poll 2 s, lease
  // TTL 15 s, ready mode "leader" unless exactly "any". `key_fingerprint`
  // identifies the key files every node must share ("" skips the check).
  static std::unique_ptr<Election> New(platform::pg::Pool pool, std::string nodeID, int64_t lockKey, Duration poll,
                                       Duration leaseTTL, std::string readyMode, std::string key_fingerprint = "",
                                       const Clock& clock = real_clock());

  void Start(const Context& ctx);
  Result<int64_t> AcquireLeadership(const Context& ctx);
  Status Heartbeat(const Context& ctx);
  void ReleaseLeadership();

  bool IsLeader() const override;
  std::string Role() const override;
  std::string NodeID() const override { return nodeID_; }
  int64_t Generation() const;
  int64_t Failovers() const override;
  TimePoint LastHeartbeat() const;
  bool LeaderStale() const override;
  bool ReadyWhenStandby() const override { return readyMode_ == "any"; }

  Duration poll() const { return poll_; }
  Duration leaseTTL() const { return leaseTTL_; }
  const std::string& readyMode() const { return readyMode_; }

 private:
  Election(platform::pg::Pool pool, std::string nodeID, int64_t lockKey, Duration poll, Duration leaseTTL,
           std::string readyMode, std::string fingerprint, const Clock& clock);

  struct Claim {
    std::string previous;
    int64_t generation = 0;
  };
  Result<Claim> claimLease(const Context& ctx, platform::pg::Conn& conn);
  void dropLeadershipLocked(const std::string& reason);
  void appendHistory(const std::string& event, int64_t generation, const std::string& previous);
  // A deadline for one statement on the held connection.
  std::pair<Context, Canceler> statement_ctx(const Context& parent) const;

  platform::pg::Pool pool_;
  const std::string nodeID_;
  const int64_t lockKey_;
  const Duration poll_;
  const Duration leaseTTL_;
  const std::string readyMode_;
  const std::string fingerprint_;
  const Clock& clock_;

  std::mutex mu_;  // serialises transitions; readers use the atomics
  std::optional<platform::pg::PooledConn> conn_;
  std::atomic<bool> leader_{false};
  std::atomic<int64_t> gen_{0};
  std::atomic<int64_t> failovers_{0};
  std::atomic<int64_t> lastBeatNs_{0};  // 0: zero time
  bool mismatch_logged_ = false;
};

}  // namespace pellomar::ha
