// StatusStripStore: the few counts every page's status strip shows: agents
// online of all, running jobs, failures of the last 24 hours not yet
// followed by a success, and the age of the newest recovery evidence.
// Fixture databases and agents never count. The contract every store keeps
// is in store.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

struct StatusStripData {
  int64_t AgentsOnline = 0;    // active, heard from within 3 minutes
  int64_t AgentsTotal = 0;     // not decommissioned
  int64_t RunningBackups = 0;  // JobStore::CountRunningJobs
  int64_t FailedJobs24h = 0;
  std::optional<Duration> OldestBackupAge;  // since the newest evidence; none without any
};

class StatusStripStore {
 public:
  explicit StatusStripStore(pg::Pool pool) : pool_(pool), jobs_(pool), cockpit_(std::move(pool)) {}

  // The four reads one after another; the first that fails is the error,
  // so a page never shows made-up zeros as a healthy fleet.
  Result<StatusStripData> GetStatusStrip(const Context& ctx, const UUID& tenant) const;

  // "count status strip agents: %w".
  Status countStatusStripAgents(const Context& ctx, const UUID& tenant, StatusStripData& out) const;
  // Failed backups, PITR restores (both engines) and drills of the last
  // 24 hours after which the same database (drills: name) had no success.
  // "count status strip failed jobs: %w".
  Status countStatusStripFailedJobs(const Context& ctx, const UUID& tenant, StatusStripData& out) const;
  // "find status strip oldest backup: %w".
  Status findStatusStripOldestBackup(const Context& ctx, const UUID& tenant, StatusStripData& out) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  JobStore jobs_;
  CockpitStore cockpit_;
};

}  // namespace pellomar::authifadapter
