/*
 * Keeps a node's leadership state in step with a database advisory lock. Start runs a pass per
 * poll: a standby tries AcquireLeadership, a leader sends a Heartbeat, and a failed heartbeat
 * turns the node back into a standby that competes again on a later pass. The connection that won
 * the lock stays in conn_ for the whole term, because the lock belongs to that session.
 * Transitions happen under mu_ and are published through atomics.
 */
#include "internal/ha/election.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"
#include "internal/platform/pg/lock.hpp"

namespace pellomar::ha {

namespace pg = platform::pg;

// The constructor is private, so an Election always starts from these normalised settings. The
// clock is kept by reference and must outlive the object.
std::unique_ptr<Election> Election::New(pg::Pool pool, std::string nodeID, int64_t lockKey, Duration poll,
                                        Duration leaseTTL, std::string readyMode, std::string key_fingerprint,
                                        const Clock& clock) {
  if (nodeID.empty()) nodeID = "node-unknown";
  if (lockKey == 0) lockKey = kDefaultLockKey;
  if (poll.count() <= 0) poll = base::seconds(2);
  if (leaseTTL.count() <= 0) leaseTTL = base::seconds(15);
  if (readyMode != "any") readyMode = "leader";
  return std::unique_ptr<Election>(new Election(std::move(pool), std::move(nodeID), lockKey, poll, leaseTTL,
                                                std::move(readyMode), std::move(key_fingerprint), clock));
}

Election::Election(pg::Pool pool, std::string nodeID, int64_t lockKey, Duration poll, Duration leaseTTL,
                   std::string readyMode, std::string fingerprint, const Clock& clock)
    : pool_(std::move(pool)),
      nodeID_(std::move(nodeID)),
      lockKey_(lockKey),
      poll_(poll),
      leaseTTL_(leaseTTL),
      readyMode_(std::move(readyMode)),
      fingerprint_(std::move(fingerprint)),
      clock_(clock) {}

bool Election::IsLeader() const { return leader_.load(); }
std::string Election::Role() const { return leader_.load() ? "leader" : "standby"; }
int64_t Election::Generation() const { return gen_.load(); }
int64_t Election::Failovers() const { return failovers_.load(); }

TimePoint Election::LastHeartbeat() const {
  const int64_t ns = lastBeatNs_.load();
  return ns == 0 ? TimePoint{} : TimePoint(Duration(ns));
}

bool Election::LeaderStale() const {
  if (!leader_.load()) return false;
  const int64_t ns = lastBeatNs_.load();
  // A step-down between the two loads can leave this reader with a true flag and a zero heartbeat;
  // without the check the age would count from the epoch and look stale.
  if (ns == 0) return false;
  return clock_.now() - TimePoint(Duration(ns)) > leaseTTL_;
}

std::pair<Context, Canceler> Election::statement_ctx(const Context& parent) const {
  // Bounded so that a statement that hangs (a dead host, a stuck server)
  // makes the node step down within a few polls instead of holding on, yet
  // loose enough that a busy database does not make the leader flap.
  Duration limit = poll_ * 5;
  // A poll of 2 s gives 10 s; 50 ms is raised to 5 s, and 4 s is capped at 15 s.
  if (limit < base::seconds(5)) limit = base::seconds(5);
  if (limit > base::seconds(15)) limit = base::seconds(15);
  return parent.with_timeout(limit);
}

// Must run on the connection that has just won the lock: other nodes claim the row only after
// winning it, so no claim can slip in between the read and the upsert.
Result<Election::Claim> Election::claimLease(const Context& ctx, pg::Conn& conn) {
  Claim claim;
  auto rows = conn.query(ctx, "SELECT node_id, key_fingerprint FROM ha_lease WHERE id = 1");
  if (!rows.ok()) return std::move(rows).error();
  // With no row yet, previous stays empty, which the caller does not count as a failover.
  if (!rows->empty()) {
    PLM_ASSIGN_OR_RETURN(claim.previous, rows->get<std::string>(0, 0));
    PLM_ASSIGN_OR_RETURN(std::string stored, rows->get<std::string>(0, 1));
    if (!fingerprint_.empty() && !stored.empty() && stored != fingerprint_) return Error(errKeyMismatch);
  }
  // The first claim gets generation 1 and each later one adds 1, even for the same node. A node
  // without a fingerprint keeps the stored one, so that it still binds later nodes.
  auto gen = conn.query_value<int64_t>(
      ctx,
      "INSERT INTO ha_lease (id, node_id, generation, acquired_at, last_heartbeat, key_fingerprint) "
      "VALUES (1, $1, 1, now(), now(), $2) "
      "ON CONFLICT (id) DO UPDATE SET node_id = EXCLUDED.node_id, generation = ha_lease.generation + 1, "
      "acquired_at = now(), last_heartbeat = now(), "
      "key_fingerprint = CASE WHEN EXCLUDED.key_fingerprint = '' THEN ha_lease.key_fingerprint "
      "ELSE EXCLUDED.key_fingerprint END "
      "RETURNING generation",
      nodeID_, fingerprint_);
  if (!gen.ok()) return std::move(gen).error();
  claim.generation = *gen;
  return claim;
}

Result<int64_t> Election::AcquireLeadership(const Context& ctx) {
  // Held across the database calls, so a release from another thread waits for this pass to end.
  std::lock_guard<std::mutex> lock(mu_);
  if (leader_.load()) return gen_.load();
  auto [sctx, cancel] = statement_ctx(ctx);
  auto conn = pool_.acquire(sctx);
  if (!conn.ok()) return std::move(conn).error();
  auto won = pg::try_advisory_lock(conn->conn(), sctx, lockKey_);
  if (!won.ok()) return std::move(won).error();
  if (!*won) return Error(errLockHeld);
  auto claim = claimLease(sctx, conn->conn());
  if (!claim.ok()) {
    // Uses a fresh context because sctx may have expired, which can be why the claim failed.
    // Without the unlock, a pooled session that lives on would keep the lock with no node leading.
    auto [uctx, ucancel] = Context::background().with_timeout(base::seconds(5));
    (void)pg::advisory_unlock(conn->conn(), uctx, lockKey_);
    if (is(claim.error(), errKeyMismatch)) {
      // The loop retries on each poll, so a lasting mismatch is logged once; winning a claim
      // rearms the message.
      if (!mismatch_logged_) {
        log::printf(
            "[ha] node=%s refuses leadership: its key files differ from those of the installation's leader; "
            "make the configuration directories identical (or, after changing the keys on every node, clear "
            "ha_lease.key_fingerprint)",
            nodeID_);
        mismatch_logged_ = true;
      }
    }
    return std::move(claim).error();
  }
  mismatch_logged_ = false;
  // If the row names node-a and node-b wins, that is a failover; node-b winning again after its
  // own release is not.
  const bool failover = !claim->previous.empty() && claim->previous != nodeID_;
  if (failover) failovers_.fetch_add(1);
  // The connection, generation and heartbeat are in place before leader_ turns true, so a reader
  // that sees a leader also finds its data.
  conn_.emplace(std::move(*conn));
  gen_.store(claim->generation);
  lastBeatNs_.store(clock_.now().time_since_epoch().count());
  leader_.store(true);
  appendHistory("acquired", claim->generation, claim->previous);
  if (failover) {
    log::printf("[ha] node=%s TOOK OVER leadership from %s (generation=%d)", nodeID_, claim->previous,
                claim->generation);
  } else {
    log::printf("[ha] node=%s acquired leadership (generation=%d)", nodeID_, claim->generation);
  }
  return claim->generation;
}

Status Election::Heartbeat(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!leader_.load() || !conn_) return Error(errLockHeld);
  auto [sctx, cancel] = statement_ctx(ctx);
  // Proves that the session holding the lock is still alive; the update on its own row below then
  // shows whether the lease still names this node.
  auto one = (*conn_)->query_value<int32_t>(sctx, "SELECT 1");
  if (!one.ok()) {
    dropLeadershipLocked("heartbeat_lost");
    return std::move(one).error();
  }
  auto updated =
      (*conn_)->exec_params(sctx, "UPDATE ha_lease SET last_heartbeat = NOW() WHERE id = 1 AND node_id = $1", nodeID_);
  if (!updated.ok()) {
    dropLeadershipLocked("heartbeat_lost");
    return std::move(updated).error();
  }
  // The session works but no row matches this node's name, so the node gives up the lock as well.
  if (*updated == 0) {
    dropLeadershipLocked("fenced_out");
    return Error(errFencedOut);
  }
  lastBeatNs_.store(clock_.now().time_since_epoch().count());
  return Status();
}

// The caller must hold mu_. Without a held connection nothing happens, so releasing twice or as a
// standby adds no history row.
void Election::dropLeadershipLocked(const std::string& reason) {
  if (!conn_) return;
  // Read before the reset below, because the history row needs the generation of the term that
  // ended.
  const int64_t gen = gen_.load();
  // Readers see a standby at once, before the unlock talks to the server.
  leader_.store(false);
  gen_.store(0);
  lastBeatNs_.store(0);
  {
    auto [uctx, cancel] = Context::background().with_timeout(base::seconds(5));
    (void)pg::advisory_unlock(conn_->conn(), uctx, lockKey_);
  }
  // Let go only after the unlock attempt, which needs this very session.
  conn_.reset();
  appendHistory(reason, gen, "");
}

void Election::ReleaseLeadership() {
  std::lock_guard<std::mutex> lock(mu_);
  dropLeadershipLocked("released");
}

// Goes through the pool, since conn_ is already empty when a term ends. A failed write is only
// logged and does not affect leadership.
void Election::appendHistory(const std::string& event, int64_t generation, const std::string& previous) {
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(5));
  auto r = pool_.exec_params(
      ctx, "INSERT INTO ha_lease_history (node_id, generation, event, prev_node_id) VALUES ($1, $2, $3, $4)", nodeID_,
      generation, event, previous);
  if (!r.ok()) log::printf("[ha] history write failed (event=%s): %v", event, r.error());
}

void Election::Start(const Context& ctx) {
  base::PeriodicOptions opts;
  // The first attempt comes at once rather than after one poll.
  opts.first_delay = Duration(0);
  opts.interval = poll_;
  base::run_periodic(ctx, clock_, opts, nullptr, [this](const Context& c) {
    if (IsLeader()) {
      if (auto st = Heartbeat(c); !st.ok()) log::printf("[ha] node=%s lost leadership: %v", nodeID_, st.error());
      return;
    }
    if (auto g = AcquireLeadership(c); g.ok()) {
      log::printf("[ha] node=%s is LEADER (generation=%d, failovers=%d)", nodeID_, Generation(), Failovers());
    }
  });
  // Reached when the periodic loop returns, so that another node can take the lock without waiting
  // for this session to die.
  ReleaseLeadership();
}

}  // namespace pellomar::ha
