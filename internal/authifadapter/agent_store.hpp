// AgentStore: the agent registry (`agents`) and the two keys an agent
// authenticates with: the installation key of its tenant
// (`tenants.api_key_hash`) and its own key (`agents.agent_key_hash`). The
// contract every store keeps is in store.hpp.
//
// An agent is identified by its identity text (tenant UUID, a hyphen, then
// its machine id or else its host name); every statement is scoped by that
// identity and the tenant. Times written here are the database's (now()).
// Keys are never stored, only their lowercase hex SHA-256.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/wire/heartbeat.hpp"

namespace pellomar::authifadapter {

// No `agents` row of that identity in the tenant.
inline constexpr Sentinel ErrAgentNotFound{"agent not found", Code::NotFound};
// SetAgentPITRSettings without replaceTarget while another database holds
// the engine's target.
inline constexpr Sentinel ErrPITRTargetTaken{"pitr target held by another database", Code::FailedPrecondition};
// The identity is taken by an agent of another tenant.
inline constexpr Sentinel ErrAgentOfAnotherTenant{"agent id belongs to another tenant", Code::PermissionDenied};
// The identity's key has been confirmed, so only a request carrying that key
// may speak for it.
inline constexpr Sentinel ErrAgentKeyRequired{"agent key required", Code::PermissionDenied};
// One of the agent's databases is under legal hold: the agent, its
// databases and their backups stay.
inline constexpr Sentinel ErrAgentDatabaseOnLegalHold{"agent has databases under legal hold", Code::FailedPrecondition};
// No tenant holds the installation key.
inline constexpr Sentinel ErrInstallationKeyNotFound{"installation key not found", Code::NotFound};

// One health issue an agent reports ("disk_full", "permission_denied",
// "engine_unreachable", or any other code).
struct HealthIssue {
  std::string Code;
  std::string Message;
  friend bool operator==(const HealthIssue&, const HealthIssue&) = default;
};

// The per-agent configuration handed out in the heartbeat answer, stored as
// one JSON object in `agents.config`, in the answer's form: record and
// codec are the agent's too.
using wire::AgentConfig;
using wire::decodeAgentConfig;
using wire::encodeAgentConfig;

// The first failed rule, in this order: profile, cores, parallel_jobs,
// compression, compression_level (values compared exactly); WALArchive and
// PITRTargets are not checked.
Status ValidateAgentConfig(const AgentConfig& c);

// The first 12 hex digits of the SHA-256 of a configuration's stored text;
// it names a configuration on the agents page.
std::string agentConfigHash(std::string_view configText);

// A stored health array; empty for an empty or undecodable text.
std::vector<HealthIssue> unmarshalAgentHealth(std::string_view json);

// One `agents` row.
struct Agent {
  std::string ID;
  UUID TenantID;
  std::string MachineID;
  std::string Hostname;
  std::string DisplayName;
  std::string Version;
  std::string EngineRevision;
  std::string RunMode;
  std::string LifecycleStatus;
  std::optional<TimePoint> LastSeenAt;
  TimePoint CreatedAt;
  std::optional<int64_t> BackupIntervalSeconds;
  std::string ConfigHash;  // filled by the listing only
  int64_t DBCount = 0;
  int64_t DBFailedCount = 0;
  bool WALArchiveEnabled = false;
  std::string WALArchiveError;
  std::string MySQLBinlogArchiveError;
  std::optional<int64_t> DiscoveredCount;
  std::string DiscoveryError;
  std::string UpgradeChannel;
  std::vector<HealthIssue> Health;

  // The operator's name for the agent, else its host name.
  const std::string& Name() const { return DisplayName.empty() ? Hostname : DisplayName; }
};

// An agent seen lately that reports health issues, as the cockpit lists it.
struct HealthSignalAgent {
  std::string AgentID;
  std::string Name;  // display name, else host name, else ""
  std::vector<HealthIssue> Health;
};

// How many of the tenant's databases (fixtures left out) an agent serves,
// and how many of those have a failed latest backup.
struct agentDBCount {
  int64_t total = 0;
  int64_t failed = 0;
  friend bool operator==(const agentDBCount&, const agentDBCount&) = default;
};

// What one heartbeat (or registration) reports about the agent.
struct AgentHeartbeat {
  UUID TenantID;
  std::string Version;
  std::string RunMode;                           // kept when empty
  std::optional<int64_t> BackupIntervalSeconds;  // kept when absent
  // The agent's limit for one backup, which the job watchdog waits out;
  // absent (an agent that does not report it) replaces a stored one.
  std::optional<int64_t> BackupTimeoutSeconds;
  std::string EngineRevision;  // kept when empty
  bool WALArchiveEnabled = false;
  std::string WALArchiveError;
  std::string MySQLBinlogArchiveError;
  std::optional<int64_t> DiscoveredCount;  // kept when absent; 0 is stored
  std::string DiscoveryError;
  std::vector<HealthIssue> Health;  // replaces the stored issues
};

struct RegisteredAgent {
  std::string LifecycleStatus;  // after the statement
  bool Active = false;          // LifecycleStatus is exactly "active"
  // The version stored before this heartbeat; "" for a new agent.
  std::string PreviousVersion;
  // The agent's upgrade channel ("stable" for a new agent).
  std::string UpgradeChannel;
  // The stored configuration, read by the same statement so that a
  // heartbeat needs no second look at the row; empty, with ConfigError
  // ("unmarshal agent config: %w"), when the stored value does not decode.
  AgentConfig Config;
  std::optional<Error> ConfigError;
  // RegisterAgentHeartbeat only: what ActiveJobControls reads for the
  // agent, in no defined order; empty, with JobControlsError ("active job
  // controls: %w"), when they could not be read. The row is refreshed
  // either way.
  std::vector<JobControl> JobControls;
  std::optional<Error> JobControlsError;
  // RegisterAgentHeartbeat only, for an active agent: the watchdog pass's
  // candidates, read after the version watch (FleetStore); empty, with
  // PendingJumpsError, when they could not be read.
  std::vector<haltCandidate> PendingJumps;
  std::optional<Error> PendingJumpsError;
};

// What the two keys of an agent request name.
struct AgentKeyMatch {
  UUID TenantID;
  // The identity whose key the request carried; none when it carried none
  // or no agent of the tenant holds it.
  std::optional<std::string> AgentID;
  bool Confirmed = false;  // that key has been used before
};

class AgentStore {
 public:
  explicit AgentStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Creates the agent's row on first contact (state "active", created_at =
  // last_seen_at = now) or refreshes it, in one statement: machine id, host
  // name, version, last seen, the archive and discovery facts and the health
  // list always; run mode and engine revision when non-empty; backup interval
  // and discovered count when given. Never: tenant, creation time, state,
  // display name, configuration, channel, fixture flag. A paused or
  // decommissioned agent is refreshed like an active one.
  //
  // `issueKeyHash` says how the caller knows the identity. None: the request
  // carried the identity's own key. A hash: the request carried none, and
  // the hash of a freshly made key is stored for the identity, which is
  // refused with ErrAgentKeyRequired once its key has been confirmed.
  // A row of another tenant is refused with ErrAgentOfAnotherTenant. Errors
  // read "register agent: %w"; a host name over 255 characters fails there.
  Result<RegisteredAgent> RegisterAgent(const Context& ctx, std::string_view id, std::string_view machineID,
                                        std::string_view hostname, const AgentHeartbeat& hb,
                                        const std::optional<std::string>& issueKeyHash) const;
  // RegisterAgent for the heartbeat, in the same statement: for an active
  // agent the version watch of the rollback watchdog at `now` (the
  // console's clock) and the read of the watchdog pass (FleetStore), and
  // the agent's job controls (as ActiveJobControls reads them). One round
  // trip and one transaction.
  Result<RegisteredAgent> RegisterAgentHeartbeat(const Context& ctx, std::string_view id, std::string_view machineID,
                                                 std::string_view hostname, const AgentHeartbeat& hb,
                                                 const std::optional<std::string>& issueKeyHash, TimePoint now) const;

  // The tenant's agent of that identity, fixtures included; none when there
  // is none. A failed lookup is an error: callers must not take an outage of
  // the database for an agent that does not exist.
  Result<std::optional<Agent>> GetAgent(const Context& ctx, std::string_view id, const UUID& tenant) const;

  // The tenant's agents without the fixtures, oldest first, each with the
  // hash of its stored configuration. "list agents: %w", "scan agent: %w".
  Result<std::vector<Agent>> ListAgents(const Context& ctx, const UUID& tenant) const;
  // ListAgents with DBCount and DBFailedCount from agentDatabaseCounts: two
  // statements whatever the number of agents.
  Result<std::vector<Agent>> ListAgentsHealth(const Context& ctx, const UUID& tenant) const;
  // Per agent identity of the tenant (fixture agents included, fixture
  // databases not), the databases it serves and how many of them have a
  // failed latest backup (latest by completion, else start, else creation
  // time). Agents without databases are absent. "agent database counts:
  // %w", "scan agent database count: %w".
  Result<std::map<std::string, agentDBCount>> agentDatabaseCounts(const Context& ctx, const UUID& tenant) const;
  // The tenant's non-fixture agents seen within kAgentOfflineAfter that
  // report at least one issue, by name. Unreadable rows are skipped;
  // "agent health signals: %w".
  Result<std::vector<HealthSignalAgent>> GetAgentHealthSignals(const Context& ctx, const UUID& tenant) const;

  // "" clears the operator's name (the host name shows again).
  // ErrAgentNotFound, else "set agent display name: %w".
  Status SetAgentDisplayName(const Context& ctx, std::string_view id, std::string_view name, const UUID& tenant) const;

  // The ids of the tenant's databases the agent serves, unordered. "list
  // agent database ids: %w", "scan agent database id: %w".
  Result<std::vector<UUID>> ListDatabaseIDsForAgent(const Context& ctx, const UUID& tenant, std::string_view id) const;
  // Deletes the tenant's database row and, by cascade, its backups rows.
  // ErrDatabaseNotFound, else "delete database: %w".
  Status DeleteDatabase(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // Deletes the agent, the databases it serves and their backups rows in
  // one transaction, and gives the artifacts those backups named, for the
  // caller to remove once the rows are gone (a removal that fails then
  // leaves an unreferenced file for the orphan sweep, never a row without
  // its artifact). Refused, with nothing deleted, by
  // ErrAgentDatabaseOnLegalHold when one of the databases is held, and by
  // ErrAgentNotFound when the tenant has no such agent. Errors read
  // "delete agent: %w".
  Result<std::vector<BackupArtifactRef>> DeleteAgent(const Context& ctx, std::string_view id, const UUID& tenant) const;

  // Sets the state ("active", "paused", "decommissioned"; not checked
  // here). ErrAgentNotFound, else "set agent lifecycle: %w".
  Status SetAgentLifecycle(const Context& ctx, std::string_view id, std::string_view status, const UUID& tenant) const;

  // The stored configuration. "get agent config: %w" when there is no row or
  // the read fails, "unmarshal agent config: %w" for a stored value that
  // does not decode.
  Result<AgentConfig> GetAgentConfig(const Context& ctx, std::string_view id, const UUID& tenant) const;
  // ValidateAgentConfig's error unchanged, then replaces the whole stored
  // object (unset fields disappear). ErrAgentNotFound, else
  // "set agent config: %w".
  Status SetAgentConfig(const Context& ctx, std::string_view id, const UUID& tenant, const AgentConfig& c) const;
  // Sets the archive switch `wal_archive` to `walArchive` and, with a
  // target, `pitr_targets`[engine key] to the database id, in one statement
  // that leaves every other key of the stored configuration as it is. A
  // target held by another database is replaced only with `replaceTarget`;
  // otherwise nothing changes and the answer is ErrPITRTargetTaken.
  // ErrAgentNotFound, else "set agent pitr settings: %w".
  struct PITRTarget {
    std::string EngineKey, DatabaseID;
  };
  Status SetAgentPITRSettings(const Context& ctx, std::string_view id, const UUID& tenant, bool walArchive,
                              const std::optional<PITRTarget>& target, bool replaceTarget) const;

  // Forgets the agent's key: its next heartbeat without a key gets a new
  // one. ErrAgentNotFound, else "reset agent key: %w".
  Status ResetAgentKey(const Context& ctx, std::string_view id, const UUID& tenant) const;

  // The tenant whose installation key hashes to `apiKeyHash` and, when
  // `agentKeyHash` is given, the agent of that tenant holding that key: one
  // indexed lookup. ErrInstallationKeyNotFound when no tenant matches; the
  // driver's error unchanged otherwise.
  Result<AgentKeyMatch> ResolveAgentKeys(const Context& ctx, std::string_view apiKeyHash,
                                         const std::optional<std::string>& agentKeyHash) const;
  // Marks the key as used, once (a confirmed key keeps its first time).
  Status ConfirmAgentKey(const Context& ctx, std::string_view agentKeyHash) const;
  // Whether first contact without a key would be let through for the
  // identity: the tenant has no row of it (deleted, or never seen), or its
  // row's key is not confirmed (reset, or never used). The driver's error
  // unchanged.
  Result<bool> AgentMayRegisterAgain(const Context& ctx, std::string_view id, const UUID& tenant) const;

  // Stores a new installation key on the tenant row; the old one stops
  // working at once. The number of rows changed is not examined.
  Status SetInstallationAPIKey(const Context& ctx, const UUID& tenant, std::string_view hash,
                               std::string_view prefix) const;
  // The installation's tenant (the console holds one): the oldest row of
  // `tenants`; pg::ErrNoRows when there is none.
  Result<UUID> InstallationTenantID(const Context& ctx) const;

 private:
  // `heartbeatAt`: the heartbeat's statement at that time, else the
  // registration's.
  Result<RegisteredAgent> upsertAgent(const Context& ctx, std::optional<TimePoint> heartbeatAt, std::string_view id,
                                      std::string_view machineID, std::string_view hostname, const AgentHeartbeat& hb,
                                      const std::optional<std::string>& issueKeyHash) const;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
