// CockpitStore: the read side of the console's landing page: headline
// counters, unresolved backup failures, recent successes, one health row
// per database, the outcome strip of each database's recent backups,
// waiting and running jobs, agents whose database coverage is in doubt,
// and the newest successful drill. Every read is one statement for the
// tenant; fixture databases and agents never count (unless a comment says
// otherwise). The contract every store keeps is in store.hpp; here a row
// that fails to scan is skipped, and the iteration's error comes back with
// the rows read so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/authifadapter/fleet_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// An agent counts as online this long after its last heartbeat: the
// fleet's window, which the triggers and health signals read too.
inline constexpr std::chrono::seconds agentOnlineWindow = kAgentOfflineAfter;

struct DashboardStats {
  int64_t RunningJobsNow = 0;  // JobStore::CountRunningJobs, as the status strip counts
  // Failed backups of listed databases that started in the last 24 hours,
  // also those a later success has settled (which the failures panel
  // leaves out): the failures the history shows for those hours.
  int64_t FailedBackups24h = 0;
  // The newest success of any kind, despite the name.
  std::optional<TimePoint> OldestBackupAt;
  int64_t DatabasesWithoutBackup = 0;  // active, without any backup row
  int64_t ActiveAgents = 0;
  int64_t HeartbeatOnlineAgents = 0;
};

// A failed backup of the last 24 hours with no later success.
struct CockpitFailure {
  std::string ObjectName, ObjectMeta, ObjectID, AgentName, AgentID, ErrorText;
  TimePoint FailedAt{};
  int64_t Attempts = 0;  // failed backups of the database in 24 h
  std::string Source = "backups";
};

struct CockpitEvent {
  TimePoint Time{};
  std::string ObjectName;
  std::string Action;  // "Backup erfolgreich" or "Restore-Test bestanden"
  std::string AgentName;
};

// One listed database with what its health is judged by.
struct CockpitHealth {
  std::string ObjectName;  // the database's name
  std::string ObjectMeta;  // its engine, or ""
  std::string DatabaseID;
  std::string AgentID;  // "" without an agent
  bool AgentOnline = false;
  std::string AgentVersion;
  std::string LastError;        // of the newest failed backup or backup request
  std::string LastFailedJobID;  // the newest failed backup, or ""
  std::optional<TimePoint> LastBackupAt;
  std::string LastStatus;  // of the newest backup by start; "" without one
  std::optional<int64_t> BackupScheduleHour;
  std::optional<int64_t> AgentBackupIntervalSeconds;  // none: unknown; 0: periodic backups off
};

struct CockpitPendingAction {
  std::string JobID, JobType, DatabaseName, DatabaseID, Status;
  TimePoint StartedAt{};
};

struct CoverageSignalAgent {
  std::string AgentID, Name;
  // "discovery_error", "zero_discovered", "db_not_found_on_agent" or
  // "no_registered_dbs".
  std::string Reason;
  std::string Detail;  // the discovery error for "discovery_error"
};

// The newest success of any kind (backup, PITR restore, drill, restore
// test, uploaded base backup) of the listed databases, and its age.
struct RecoveryEvidence {
  std::optional<TimePoint> At;
  std::optional<Duration> Age;
};

// One point of a database's outcome strip.
enum class SparkPoint { None, Success, Failed };
inline constexpr size_t kSparklinePoints = 14;

class CockpitStore {
 public:
  explicit CockpitStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Never fails: a read that fails leaves its fields at zero.
  Result<DashboardStats> GetDashboardStats(const Context& ctx, const UUID& tenant) const;
  void countRunningJobs(const Context& ctx, const UUID& tenant, DashboardStats& s) const;
  void findOldestSuccessfulBackup(const Context& ctx, const UUID& tenant, DashboardStats& s) const;
  void countActiveAgents(const Context& ctx, const UUID& tenant, DashboardStats& s) const;
  void countFailedBackups24h(const Context& ctx, const UUID& tenant, DashboardStats& s) const;

  // "newest recovery evidence: %w".
  Result<RecoveryEvidence> newestRecoveryEvidence(const Context& ctx, const UUID& tenant) const;

  // The newest successful drill of the database (the nil UUID: of every
  // listed database); none when there is none or the read fails.
  std::optional<TimePoint> LastSuccessfulDrillAt(const Context& ctx, const UUID& tenant, const UUID& database) const;

  // Newest first, at most 20. With `databases`, of those databases only,
  // so that a member's scope narrows the list before it is cut (as for the
  // events).
  Result<std::vector<CockpitFailure>> GetCockpitFailures(
      const Context& ctx, const UUID& tenant, const std::optional<std::vector<UUID>>& databases = std::nullopt) const;
  // Successful backups and drills of the last 24 hours, newest first.
  Result<std::vector<CockpitEvent>> GetCockpitEvents(
      const Context& ctx, const UUID& tenant, int64_t limit,
      const std::optional<std::vector<UUID>>& databases = std::nullopt) const;
  // Databases whose newest backup failed first, then by last success (none
  // first).
  Result<std::vector<CockpitHealth>> GetCockpitHealth(const Context& ctx, const UUID& tenant) const;
  // Per database name the outcomes of the backups started in the last 14
  // days, the 14 newest, oldest first, "None" in front when fewer. Empty
  // when the read fails.
  std::map<std::string, std::vector<SparkPoint>> GetCockpitSparklines(const Context& ctx, const UUID& tenant) const;
  // Waiting and running jobs of five kinds, newest first, at most 50.
  Result<std::vector<CockpitPendingAction>> GetPendingActions(const Context& ctx, const UUID& tenant) const;
  // Online agents with at most one coverage reason each.
  // "coverage signal agents: %w".
  Result<std::vector<CoverageSignalAgent>> GetCoverageSignalAgents(const Context& ctx, const UUID& tenant) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
