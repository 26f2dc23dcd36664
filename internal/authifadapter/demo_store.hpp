// DemoStore: the SQL of the demonstration data set (`seed-demo`). Every
// insert leaves a row whose id exists alone (agents: only the last-seen
// time and lifecycle status move), so seeding twice gives the same rows;
// every delete is by id, and a row that is already gone is no error. The
// contract every store keeps is in store.hpp; errors here are the driver's,
// the caller names the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

struct DemoAgentRow {
  std::string ID;
  UUID TenantID;
  std::string Hostname;
  std::string Version;
  std::string RunMode;
  std::string LifecycleStatus;
  TimePoint LastSeenAt;
};

struct DemoDatabaseRow {
  UUID ID;
  UUID TenantID;
  std::string Name;
  std::string Engine;
  std::string Host;
  int Port = 0;
  std::optional<std::string> AgentID;
  std::string LifecycleStatus;
};

struct DemoBackupRow {
  UUID ID;
  UUID DatabaseID;
  UUID TenantID;
  std::string AgentID;  // '' for a database without an agent
  int64_t SizeBytes = 0;
  int64_t DurationMS = 0;
  std::string StoragePath;
  TimePoint StartedAt;
  TimePoint CompletedAt;
};

struct DemoRestoreTestRow {
  UUID ID;
  UUID TenantID;
  UUID BackupID;
  int64_t DurationMS = 0;
  TimePoint TestedAt;
};

struct DemoDrillRow {
  UUID DrillID;
  UUID TenantID;
  std::string DatabaseName;
  std::string Status;
  TimePoint StartedAt;
  TimePoint CompletedAt;
  int64_t RTOMS = 0;
  int64_t DBSizeBytes = 0;
  int64_t RowsAsserted = 0;
};

struct DemoPITRJobRow {
  UUID ID;
  UUID TenantID;
  std::string DatabaseName;
  TimePoint TargetTime;
  bool DryRun = false;
  std::string Status;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
};

struct DemoBasebackupRow {
  UUID ID;
  UUID TenantID;
  UUID DatabaseID;
  std::string Status;
  int64_t BytesUploaded = 0;
  TimePoint CreatedAt;
  std::optional<TimePoint> CompletedAt;
};

class DemoStore {
 public:
  explicit DemoStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant with this id; none when there is no such row.
  Result<std::optional<UUID>> TenantByID(const Context& ctx, const UUID& id) const;
  // The oldest tenant (by created_at, then id); none in an empty
  // installation.
  Result<std::optional<UUID>> OldestTenant(const Context& ctx) const;
  // The demo tenant: "Demo Installation", tier enterprise, no limits, the
  // installation key's hash with the display prefix 'demo__'.
  Status InsertTenant(const Context& ctx, const UUID& id, std::string_view email, std::string_view apiKeyHash) const;
  // Creates or overwrites the account (e-mail, hash, display name, active;
  // an existing row keeps its tenant).
  Status UpsertUser(const Context& ctx, const UUID& id, const UUID& tenant, std::string_view email,
                    std::string_view passwordHash, std::string_view displayName) const;
  Status UpsertMembership(const Context& ctx, const UUID& user, const UUID& tenant, std::string_view role) const;

  Status UpsertAgent(const Context& ctx, const DemoAgentRow& a) const;
  Status InsertDatabase(const Context& ctx, const DemoDatabaseRow& d) const;
  Status InsertBackup(const Context& ctx, const DemoBackupRow& b) const;
  Status InsertRestoreTest(const Context& ctx, const DemoRestoreTestRow& t) const;
  Status InsertDrillRun(const Context& ctx, const DemoDrillRow& d) const;
  // Constant LSNs, WAL segment and estimated loss; no error text.
  Status InsertPITRJob(const Context& ctx, const DemoPITRJobRow& j) const;
  // Constant GTID set, no dry run, no error text.
  Status InsertMySQLPITRJob(const Context& ctx, const DemoPITRJobRow& j) const;
  // Physical engine 'pg_basebackup', no error text (NULL).
  Status InsertBasebackup(const Context& ctx, const DemoBasebackupRow& b) const;

  // The tenant's audit entries whose details say "seed": `marker`.
  Result<int64_t> CountSeededAuditEntries(const Context& ctx, const UUID& tenant, std::string_view marker) const;
  // The tenant's agents with these ids.
  Status DeleteTenantAgents(const Context& ctx, const UUID& tenant, const std::vector<std::string>& ids) const;

  Status DeletePITRJob(const Context& ctx, const UUID& id) const;
  Status DeleteMySQLPITRJob(const Context& ctx, const UUID& id) const;
  Status DeleteBasebackup(const Context& ctx, const UUID& id) const;
  Status DeleteDrillRun(const Context& ctx, const UUID& id) const;
  Status DeleteRestoreTest(const Context& ctx, const UUID& id) const;
  // Its backups go with it.
  Status DeleteDatabase(const Context& ctx, const UUID& id) const;
  Status DeleteAgent(const Context& ctx, std::string_view id) const;
  // Everything with a cascading reference to the tenant goes with it.
  Status DeleteTenant(const Context& ctx, const UUID& id) const;
  Status DeleteUsers(const Context& ctx, const std::vector<UUID>& ids) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
