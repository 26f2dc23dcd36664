// AutoDrillStore: the databases' opt-in to periodic restore drills (the
// automatic-drill columns of `databases`) and what the scheduler reads of
// them. The scheduler records every trigger attempt, successful or not, so
// a database that cannot be drilled is tried once per interval rather than
// on every cycle. The contract every store keeps is in store.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The interval a database gets when none (or none in range) is given.
inline constexpr int kAutoDrillDefaultInterval = 7;
inline constexpr int kAutoDrillMaxInterval = 3650;

// An opted-in database the scheduler may drill.
struct AutoDrillCandidate {
  UUID TenantID;
  UUID DatabaseID;
  std::string DatabaseName;
  int IntervalDays = kAutoDrillDefaultInterval;
  std::optional<TimePoint> LastAutoDrill;
  // The agent that serves the database (empty: none), and whether a drill
  // of a database of that agent in the same tenant is queued or running:
  // one agent restores one drill at a time.
  std::string AgentID;
  bool AgentBusy = false;
  friend bool operator==(const AutoDrillCandidate&, const AutoDrillCandidate&) = default;
};

// One database's setting as the recoverability page shows it.
struct AutoDrillConfig {
  UUID DatabaseID;
  std::string DatabaseName;
  bool Enabled = false;
  int IntervalDays = kAutoDrillDefaultInterval;
  std::optional<TimePoint> LastAutoDrill;
  friend bool operator==(const AutoDrillConfig&, const AutoDrillConfig&) = default;
};

class AutoDrillStore {
 public:
  explicit AutoDrillStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Across all tenants: active opted-in databases without a queued or
  // running drill of their own (same tenant and name), never-attempted
  // first, then by last attempt, then by name. Fixtures are included.
  // "list auto drill candidates: %w", "scan auto drill candidate: %w".
  Result<std::vector<AutoDrillCandidate>> ListAutoDrillCandidates(const Context& ctx) const;
  // Every database of the tenant, whatever its state. "list auto drill
  // settings: %w", "scan auto drill setting: %w".
  Result<std::map<UUID, AutoDrillConfig>> ListAutoDrillByDB(const Context& ctx, const UUID& tenant) const;
  // Writes the opt-in and interval (outside 1 to kAutoDrillMaxInterval: the
  // default) of the tenant's database; ErrDatabaseNotFound when it has
  // none. "set auto drill: %w".
  Status SetAutoDrill(const Context& ctx, const UUID& tenant, const UUID& database, bool enabled,
                      int intervalDays) const;
  // Notes a trigger attempt at the database's now. "record auto drill
  // attempt: %w".
  Status RecordAutoDrillAttempt(const Context& ctx, const UUID& database) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
