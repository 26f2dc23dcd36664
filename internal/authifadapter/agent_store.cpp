/*
 * Keeps agent records in PostgreSQL: it registers agents, takes their heartbeats, reads and edits
 * them, and manages the key hashes they sign in with. Registration and heartbeat meet in one
 * upsert, whose returned row carries the lifecycle status, configuration and, for a heartbeat, the
 * job controls and pending version jumps. The store holds no agent state between calls; ordering
 * and races are settled inside single SQL statements or, for deletion, one transaction. An agent's
 * key goes through issue, confirmation and reset, and the upsert refuses to issue a new key once
 * one is confirmed. Configuration and health travel as JSON text, decoded here after the row is
 * scanned.
 */
#include "internal/authifadapter/agent_store.hpp"

#include <nlohmann/json.hpp>

#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

namespace json = platform::json;

namespace {

// Stored configurations and health lists are small; anything near this is
// not one of ours.
constexpr size_t kMaxStoredJSON = 1 << 20;

// The comparison is exact, so "GZIP" does not match "gzip".
bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Writes the shape that unmarshalAgentHealth reads back. No issues gives an empty array, and
// because the upsert overwrites the health column, a heartbeat without issues clears those stored
// earlier.
std::string encodeHealth(const std::vector<HealthIssue>& issues) {
  json::Writer w;
  w.begin_array();
  for (const HealthIssue& h : issues) {
    w.begin_object();
    w.field("code", h.Code);
    w.field("message", h.Message);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// The columns GetAgent reads, with the NULL rules of the record.
constexpr std::string_view kAgentColumns =
    "id, tenant_id, COALESCE(machine_id, ''), hostname, COALESCE(display_name, ''), version, "
    "COALESCE(engine_revision, ''), COALESCE(run_mode, ''), COALESCE(lifecycle_status, 'active'), last_seen_at, "
    "created_at, backup_interval_seconds, COALESCE(wal_archive_enabled, false), COALESCE(wal_archive_error, ''), "
    "discovered_count, COALESCE(discovery_error, ''), COALESCE(upgrade_channel, 'stable'), "
    "COALESCE(health, '[]'::jsonb)::text, COALESCE(mysql_binlog_archive_error, '')";

// `config`: the row also carries the stored configuration's text, last.
Status readAgent(const pg::Row& r, Agent& a, std::string* config = nullptr) {
  // Health arrives as JSON text and is decoded only after the scan has succeeded.
  std::string health;
  if (config) {
    // The scan goes by position: the 19 targets must keep the order of kAgentColumns, and config
    // is the 20th because ListAgents appends it after them. A column added to the list must be
    // added to both scans.
    PLM_TRY(r.scan(a.ID, a.TenantID, a.MachineID, a.Hostname, a.DisplayName, a.Version, a.EngineRevision, a.RunMode,
                   a.LifecycleStatus, a.LastSeenAt, a.CreatedAt, a.BackupIntervalSeconds, a.WALArchiveEnabled,
                   a.WALArchiveError, a.DiscoveredCount, a.DiscoveryError, a.UpgradeChannel, health,
                   a.MySQLBinlogArchiveError, *config));
  } else {
    PLM_TRY(r.scan(a.ID, a.TenantID, a.MachineID, a.Hostname, a.DisplayName, a.Version, a.EngineRevision, a.RunMode,
                   a.LifecycleStatus, a.LastSeenAt, a.CreatedAt, a.BackupIntervalSeconds, a.WALArchiveEnabled,
                   a.WALArchiveError, a.DiscoveredCount, a.DiscoveryError, a.UpgradeChannel, health,
                   a.MySQLBinlogArchiveError));
  }
  // Health text that cannot be decoded leaves the list empty and the agent still loads, since this
  // step reports no error.
  a.Health = unmarshalAgentHealth(health);
  return Status();
}

}  // namespace

// Checks the fields in turn and reports the first one out of range. An empty string or a 0 passes
// as "not set", so a default-constructed choice is accepted without naming a concrete value.
Status ValidateAgentConfig(const AgentConfig& c) {
  if (!c.Profile.empty() && !oneOf(c.Profile, {"balanced", "performance", "turbo"})) {
    return errorf("profile: ungültiger Wert %q (erlaubt: balanced, performance, turbo)", c.Profile);
  }
  // Both ends are included: 0 and 256 pass, -1 and 257 are refused. parallel_jobs follows the same
  // range.
  if (c.Cores < 0 || c.Cores > 256) return errorf("cores: Wert %d außerhalb des Bereichs 0–256 (0 = auto)", c.Cores);
  if (c.ParallelJobs < 0 || c.ParallelJobs > 256) {
    return errorf("parallel_jobs: Wert %d außerhalb des Bereichs 0–256 (0 = auto)", c.ParallelJobs);
  }
  if (!c.Compression.empty() && !oneOf(c.Compression, {"none", "gzip", "lz4", "zstd"})) {
    return errorf("compression: ungültiger Wert %q (erlaubt: none, gzip, lz4, zstd)", c.Compression);
  }
  // The limit does not depend on the chosen compression, so level 10 is refused for zstd just as
  // it is for gzip.
  if (c.CompressionLevel < 0 || c.CompressionLevel > 9) {
    return errorf("compression_level: Wert %d außerhalb des Bereichs 0–9 (0 = default)", c.CompressionLevel);
  }
  return Status();
}

// Keeps the first 12 hex digits, 48 bits, of the SHA-256 digest. The hash covers the exact text,
// so two texts that mean the same but differ in spacing or key order give different results;
// callers that compare hashes must feed it the same rendering, as ListAgents does with
// PostgreSQL's jsonb text.
std::string agentConfigHash(std::string_view configText) {
  return platform::crypto::sha256_hex(configText).substr(0, 12);
}

// Decodes all or nothing and never reports an error: empty text, text that does not parse, and
// JSON that is not an array all give an empty list. Callers therefore cannot tell "no issues" from
// "unreadable".
std::vector<HealthIssue> unmarshalAgentHealth(std::string_view text) {
  std::vector<HealthIssue> out;
  if (text.empty()) return out;
  auto v = json::parse(text, kMaxStoredJSON);
  if (!v.ok() || !v->is_array()) return {};
  for (const nlohmann::json& item : *v) {
    auto code = json::get_optional_string(item, "code");
    auto message = json::get_optional_string(item, "message");
    // One bad entry discards those already collected: [{"code":"a"}, 5] gives an empty list, not
    // one issue. An absent code or message is no fault and becomes an empty string.
    if (!item.is_object() || !code.ok() || !message.ok()) return {};
    out.push_back({code->value_or(""), message->value_or("")});
  }
  return out;
}

Result<RegisteredAgent> AgentStore::RegisterAgent(const Context& ctx, std::string_view id, std::string_view machineID,
                                                  std::string_view hostname, const AgentHeartbeat& hb,
                                                  const std::optional<std::string>& issueKeyHash) const {
  // Without a heartbeat time upsertAgent runs the plain registration statement, so JobControls and
  // PendingJumps stay as constructed.
  return upsertAgent(ctx, std::nullopt, id, machineID, hostname, hb, issueKeyHash);
}

Result<RegisteredAgent> AgentStore::RegisterAgentHeartbeat(const Context& ctx, std::string_view id,
                                                           std::string_view machineID, std::string_view hostname,
                                                           const AgentHeartbeat& hb,
                                                           const std::optional<std::string>& issueKeyHash,
                                                           TimePoint now) const {
  // The caller's time feeds only the version watch; last_seen_at is still set from the database's
  // now().
  return upsertAgent(ctx, now, id, machineID, hostname, hb, issueKeyHash);
}

namespace {

// The previous version is read from the snapshot the statement starts
// from, so it is the value before this write.
constexpr std::string_view kPreviousVersion = "prev AS (SELECT version FROM agents WHERE id = $1 AND tenant_id = $4)";

// The update is skipped (no row returned) for another tenant's row, and,
// when the caller carries no key, for an identity whose key is confirmed.
constexpr std::string_view kUpsertAgent =
    "INSERT INTO agents AS a (id, tenant_id, machine_id, hostname, version, last_seen_at, created_at, run_mode, "
    "  lifecycle_status, backup_interval_seconds, engine_revision, wal_archive_enabled, wal_archive_error, "
    "  discovered_count, discovery_error, health, agent_key_hash, mysql_binlog_archive_error, "
    "  backup_timeout_seconds) "
    "VALUES ($1, $4, $2, $3, $5, now(), now(), $6, 'active', $7, $8, $9, $10, $11, $12, $13::jsonb, $14, $15, $16) "
    "ON CONFLICT (id) DO UPDATE SET "
    "  machine_id = EXCLUDED.machine_id, hostname = EXCLUDED.hostname, version = EXCLUDED.version, "
    "  last_seen_at = now(), wal_archive_enabled = EXCLUDED.wal_archive_enabled, "
    "  wal_archive_error = EXCLUDED.wal_archive_error, "
    "  mysql_binlog_archive_error = EXCLUDED.mysql_binlog_archive_error, discovery_error = EXCLUDED.discovery_error, "
    "  health = EXCLUDED.health, "
    "  run_mode = CASE WHEN EXCLUDED.run_mode <> '' THEN EXCLUDED.run_mode ELSE a.run_mode END, "
    "  engine_revision = CASE WHEN EXCLUDED.engine_revision <> '' THEN EXCLUDED.engine_revision "
    "    ELSE a.engine_revision END, "
    "  backup_interval_seconds = COALESCE(EXCLUDED.backup_interval_seconds, a.backup_interval_seconds), "
    "  backup_timeout_seconds = EXCLUDED.backup_timeout_seconds, "
    "  discovered_count = COALESCE(EXCLUDED.discovered_count, a.discovered_count), "
    "  agent_key_hash = COALESCE(EXCLUDED.agent_key_hash, a.agent_key_hash) "
    "WHERE a.tenant_id = EXCLUDED.tenant_id "
    "  AND (EXCLUDED.agent_key_hash IS NULL OR a.agent_key_confirmed_at IS NULL) ";

// The job controls as one JSON array of [job id, cancel, paused, priority].
Status decodeJobControls(std::string_view text, const UUID& tenant, std::vector<JobControl>& out) {
  // Appends to out as it goes, so a failure halfway leaves the earlier entries in it; upsertAgent
  // clears the list when this fails.
  PLM_ASSIGN_OR_RETURN(nlohmann::json v, json::parse(text, kMaxStoredJSON));
  if (!v.is_array()) return Error("job controls: not an array", json::ErrWrongType);
  for (const nlohmann::json& item : v) {
    // Each entry has five positions, in the order json_build_array emits them in kHeartbeat: job
    // type, job id, cancel, paused, priority. The types are checked before the get calls below,
    // because a get of the wrong type would throw.
    if (!item.is_array() || item.size() != 5 || !item[0].is_string() || !item[1].is_string() || !item[2].is_boolean() ||
        !item[3].is_boolean() || !item[4].is_string()) {
      return Error("job controls: unexpected entry", json::ErrWrongType);
    }
    PLM_ASSIGN_OR_RETURN(UUID job, UUID::parse(item[1].get<std::string>()));
    // The tenant is not part of the entry; it is the one the heartbeat was sent for.
    out.push_back({tenant, item[0].get<std::string>(), job, item[2].get<bool>(), item[3].get<bool>(),
                   item[4].get<std::string>()});
  }
  return Status();
}

}  // namespace

// Inserts the agent or refreshes its row in one statement, and takes the answer from the returned
// row. No returned row means the conflict clause refused the update, and a second query finds out
// why. On an existing row the lifecycle status, creation time, configuration and upgrade channel
// are left alone. An empty run mode or engine revision and a NULL backup interval, discovered
// count or key hash keep the stored value, whereas the backup timeout is overwritten even by NULL.
Result<RegisteredAgent> AgentStore::upsertAgent(const Context& ctx, std::optional<TimePoint> heartbeatAt,
                                                std::string_view id, std::string_view machineID,
                                                std::string_view hostname, const AgentHeartbeat& hb,
                                                const std::optional<std::string>& issueKeyHash) const {
  // Both statements are formatted once, on first use. They share $1 to $16 through kUpsertAgent,
  // so the two argument lists below must stay in the same order; the heartbeat adds $17, the time
  // of the watch, and $18, the end of its grace period. For a newly inserted agent prev is empty
  // and the previous version comes back as an empty string.
  static const std::string kRegister = strf(
      "WITH %s %s RETURNING a.lifecycle_status, COALESCE((SELECT version FROM prev), ''), a.config::text, "
      "COALESCE(a.upgrade_channel, 'stable')",
      kPreviousVersion, kUpsertAgent);
  // The refreshed row becomes `up`, which the watchdog's CTEs and, as `a`,
  // the reads of the job controls and pending jumps see.
  static const std::string kHeartbeat = strf(
      "WITH %s, up AS (%s RETURNING a.id, a.tenant_id, a.lifecycle_status, COALESCE(a.version, '') AS version, "
      "a.config, a.upgrade_channel, a.last_seen_at, COALESCE((SELECT version FROM prev), '') AS previous_version, "
      "$17::timestamptz AS watched_at, $18::timestamptz AS grace_until), %s "
      "SELECT a.lifecycle_status, a.previous_version, a.config::text, COALESCE(a.upgrade_channel, 'stable'), "
      "(SELECT COALESCE(json_agg(json_build_array(jc.job_type, jc.job_id, jc.cancel, jc.paused, jc.priority)), "
      "'[]')::text %s), %s FROM up a",
      kPreviousVersion, kUpsertAgent, kHeartbeatVersionWatch, kClaimedJobControlsOfAgent, kHeartbeatPendingJumps);
  // Encoded outside the loop, since a second attempt sends the same heartbeat.
  const std::string health = encodeHealth(hb.Health);
  // A refused update is explained by a second look at the row; when that row
  // has gone in between (deleted by an operator), the insert now succeeds.
  for (int attempt = 0;; ++attempt) {
    // Every heartbeat runs it: prepared once per connection, it is not
    // parsed and planned again each time.
    auto rows = heartbeatAt
                    ? pool_.query_prepared(ctx, kHeartbeat, id, machineID, hostname, hb.TenantID, hb.Version,
                                           hb.RunMode, hb.BackupIntervalSeconds, hb.EngineRevision,
                                           hb.WALArchiveEnabled, hb.WALArchiveError, hb.DiscoveredCount,
                                           hb.DiscoveryError, health, issueKeyHash, hb.MySQLBinlogArchiveError,
                                           hb.BackupTimeoutSeconds, *heartbeatAt, *heartbeatAt + kVersionJumpGrace)
                    : pool_.query_prepared(ctx, kRegister, id, machineID, hostname, hb.TenantID, hb.Version, hb.RunMode,
                                           hb.BackupIntervalSeconds, hb.EngineRevision, hb.WALArchiveEnabled,
                                           hb.WALArchiveError, hb.DiscoveredCount, hb.DiscoveryError, health,
                                           issueKeyHash, hb.MySQLBinlogArchiveError, hb.BackupTimeoutSeconds);
    if (!rows.ok()) return errorf("register agent: %w", rows.error());
    // The id is the conflict key, so a successful upsert returns exactly one row.
    if (!rows->empty()) {
      RegisteredAgent out;
      const pg::Row row = rows->row(0);
      std::string config, controls, jumps;
      // The heartbeat statement returns two more columns than the registration, and each scan must
      // name just the columns of its own statement.
      const Status st =
          heartbeatAt ? row.scan(out.LifecycleStatus, out.PreviousVersion, config, out.UpgradeChannel, controls, jumps)
                      : row.scan(out.LifecycleStatus, out.PreviousVersion, config, out.UpgradeChannel);
      if (!st.ok()) return errorf("register agent: %w", st.error());
      out.Active = out.LifecycleStatus == "active";
      // The row is already written at this point, so a configuration that cannot be decoded does
      // not fail the call. Config keeps its initial value and ConfigError tells the caller not to
      // rely on it.
      if (auto c = decodeAgentConfig(config); c.ok()) {
        out.Config = std::move(*c);
      } else {
        out.ConfigError = errorf("unmarshal agent config: %w", c.error());
      }
      // The two lists fail separately: unreadable job controls still let the pending jumps
      // through, and the reverse. A failed list is emptied so that a partly decoded one is not
      // acted on, and its error field sets it apart from a list that is truly empty.
      if (heartbeatAt) {
        if (Status jc = decodeJobControls(controls, hb.TenantID, out.JobControls); !jc.ok()) {
          out.JobControls.clear();
          out.JobControlsError = errorf("active job controls: %w", jc.error());
        }
        if (Status pj = decodeHaltCandidates(jumps, out.PendingJumps); !pj.ok()) {
          out.PendingJumps.clear();
          out.PendingJumpsError = pj.error();
        }
      }
      return out;
    }
    // Reaching this line means the upsert returned nothing. The query looks up the id in whatever
    // tenant it belongs to and yields true when that is the caller's own.
    auto owner = pool_.query(ctx, "SELECT tenant_id = $2 FROM agents WHERE id = $1", id, hb.TenantID);
    if (!owner.ok()) return errorf("register agent: %w", owner.error());
    // Retries once only. If the row has vanished on attempt 0 the upsert runs again; if it has
    // vanished again on attempt 1, the call ends with ErrAgentNotFound, so the loop cannot run
    // forever.
    if (owner->empty() && attempt == 0) continue;
    if (owner->empty()) return errorf("register agent: %w", Error(ErrAgentNotFound));
    auto sameTenant = owner->get<bool>(0, 0);
    if (!sameTenant.ok()) return errorf("register agent: %w", sameTenant.error());
    // For the caller's own tenant, the remaining ground for refusal is that a new key was to be
    // issued while the stored one is confirmed, hence ErrAgentKeyRequired. Otherwise the id is
    // held by another tenant.
    return errorf("register agent: %w", Error(*sameTenant ? ErrAgentKeyRequired : ErrAgentOfAnotherTenant));
  }
}

// An unknown id, or one of another tenant, is a successful empty result and not ErrAgentNotFound.
// The configuration hash and the database counts are not filled here; ListAgents and
// ListAgentsHealth do that.
Result<std::optional<Agent>> AgentStore::GetAgent(const Context& ctx, std::string_view id, const UUID& tenant) const {
  static const std::string sql = strf("SELECT %s FROM agents WHERE id = $1 AND tenant_id = $2", kAgentColumns);
  auto rows = pool_.query(ctx, sql, id, tenant);
  if (!rows.ok()) return errorf("get agent: %w", rows.error());
  if (rows->empty()) return std::optional<Agent>();
  Agent a;
  if (Status st = readAgent(rows->row(0), a); !st.ok()) return errorf("scan agent: %w", st.error());
  return std::optional<Agent>(std::move(a));
}

// Leaves out fixtures and sorts by creation time, with the id settling ties so that the order
// stays stable. One row that cannot be scanned fails the whole list.
Result<std::vector<Agent>> AgentStore::ListAgents(const Context& ctx, const UUID& tenant) const {
  static const std::string sql = strf(
      "SELECT %s, COALESCE(config, '{}'::jsonb)::text FROM agents "
      "WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false) ORDER BY created_at, id",
      kAgentColumns);
  auto rows = pool_.query(ctx, sql, tenant);
  if (!rows.ok()) return errorf("list agents: %w", rows.error());
  std::vector<Agent> out;
  out.reserve(rows->size());
  for (const pg::Row row : *rows) {
    Agent a;
    std::string config;
    if (Status st = readAgent(row, a, &config); !st.ok()) return errorf("scan agent: %w", st.error());
    // A NULL configuration was read as '{}', so it hashes the same as a stored empty object.
    a.ConfigHash = agentConfigHash(config);
    out.push_back(std::move(a));
  }
  return out;
}

// Joins two separate statements in memory. They share no transaction, so the counts may reflect a
// slightly later state than the agents.
Result<std::vector<Agent>> AgentStore::ListAgentsHealth(const Context& ctx, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(std::vector<Agent> agents, ListAgents(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto counts, agentDatabaseCounts(ctx, tenant));
  for (Agent& a : agents) {
    // An agent without counted databases has no entry in the map and keeps the initial counts.
    if (auto it = counts.find(a.ID); it != counts.end()) {
      a.DBCount = it->second.total;
      a.DBFailedCount = it->second.failed;
    }
  }
  return agents;
}

// Counts, per agent, its databases and those whose latest backup failed. The left join keeps a
// database that has no backup: it adds to the total but not to the failures. Three databases whose
// latest backups are failed, completed and none give total 3, failed 1. An older failure followed
// by a success does not count.
Result<std::map<std::string, agentDBCount>> AgentStore::agentDatabaseCounts(const Context& ctx,
                                                                            const UUID& tenant) const {
  // The latest backup is looked up per database through the backups index
  // on (database_id, ...), so the page costs one statement.
  auto rows = pool_.query(ctx,
                          "SELECT d.agent_id, count(*), count(*) FILTER (WHERE lb.status = 'failed') "
                          "FROM agents a JOIN databases d ON d.tenant_id = a.tenant_id AND d.agent_id = a.id "
                          "LEFT JOIN LATERAL (SELECT b.status FROM backups b "
                          "  WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id "
                          "  ORDER BY COALESCE(b.completed_at, b.started_at, b.created_at) DESC NULLS LAST LIMIT 1) lb "
                          "  ON true "
                          "WHERE a.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) GROUP BY d.agent_id",
                          tenant);
  if (!rows.ok()) return errorf("agent database counts: %w", rows.error());
  std::map<std::string, agentDBCount> out;
  for (const pg::Row row : *rows) {
    std::string id;
    agentDBCount c;
    if (Status st = row.scan(id, c.total, c.failed); !st.ok()) {
      return errorf("scan agent database count: %w", st.error());
    }
    // GROUP BY yields each agent id once, so emplace never meets an existing key.
    out.emplace(std::move(id), c);
  }
  return out;
}

// Returns agents seen within the offline window whose stored health is a non-empty array. An agent
// that has gone quiet drops out, however many issues it last reported. The window is passed as
// text, for instance "90 seconds" for a value of 90, and cast to an interval by the database.
Result<std::vector<HealthSignalAgent>> AgentStore::GetAgentHealthSignals(const Context& ctx, const UUID& tenant) const {
  const std::string window = strf("%d seconds", static_cast<int64_t>(kAgentOfflineAfter.count()));
  auto rows = pool_.query(ctx,
                          "SELECT id, COALESCE(NULLIF(display_name, ''), hostname, '') AS name, health::text "
                          "FROM agents WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false) "
                          "AND last_seen_at > now() - $2::interval "
                          "AND jsonb_typeof(health) = 'array' AND jsonb_array_length(health) > 0 "
                          "ORDER BY name, id",
                          tenant, window);
  if (!rows.ok()) return errorf("agent health signals: %w", rows.error());
  std::vector<HealthSignalAgent> out;
  for (const pg::Row row : *rows) {
    HealthSignalAgent a;
    std::string health;
    // A row that cannot be scanned is skipped, so one bad agent does not hide the signals of the
    // others.
    if (!row.scan(a.AgentID, a.Name, health).ok()) continue;
    // The SQL checks only that the array has entries, not their shape, so an agent whose entries
    // cannot be decoded is returned with an empty Health list.
    a.Health = unmarshalAgentHealth(health);
    out.push_back(std::move(a));
  }
  return out;
}

Status AgentStore::SetAgentDisplayName(const Context& ctx, std::string_view id, std::string_view name,
                                       const UUID& tenant) const {
  // An empty name is stored as NULL, which removes the display name; GetAgentHealthSignals then
  // falls back to the hostname.
  auto n = pool_.exec_params(ctx, "UPDATE agents SET display_name = NULLIF($3, '') WHERE id = $1 AND tenant_id = $2",
                             id, tenant, name);
  if (!n.ok()) return errorf("set agent display name: %w", n.error());
  // PostgreSQL counts a matched row even if its value stays the same, so zero means that this
  // tenant has no such agent, not that the name was unchanged. The other setters that test the
  // count rely on this too.
  if (*n == 0) return ErrAgentNotFound;
  return Status();
}

// An unknown agent and one without databases both give an empty list. Fixtures are included and
// the order is unspecified.
Result<std::vector<UUID>> AgentStore::ListDatabaseIDsForAgent(const Context& ctx, const UUID& tenant,
                                                              std::string_view id) const {
  auto rows = pool_.query(ctx, "SELECT id FROM databases WHERE tenant_id = $1 AND agent_id = $2", tenant, id);
  if (!rows.ok()) return errorf("list agent database ids: %w", rows.error());
  std::vector<UUID> out;
  for (const pg::Row row : *rows) {
    UUID db;
    if (Status st = row.scan(db); !st.ok()) return errorf("scan agent database id: %w", st.error());
    out.push_back(db);
  }
  return out;
}

Status AgentStore::DeleteDatabase(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto n = pool_.exec_params(ctx, "DELETE FROM databases WHERE id = $2 AND tenant_id = $1", tenant, database);
  if (!n.ok()) return errorf("delete database: %w", n.error());
  if (*n == 0) return ErrDatabaseNotFound;
  return Status();
}

// Deletes the agent and its databases in one transaction, and returns references to the backups,
// collected beforehand so that the caller still knows their storage paths afterwards. A single
// database on legal hold stops the whole deletion.
Result<std::vector<BackupArtifactRef>> AgentStore::DeleteAgent(const Context& ctx, std::string_view id,
                                                               const UUID& tenant) const {
  std::vector<BackupArtifactRef> refs;
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    // The statements must go through the transaction's own connection; one sent through pool_
    // would run outside it and not be covered by its locks.
    pg::Conn& c = tx.conn();
    // The rows are locked first, so a legal hold set meanwhile either
    // waits for this deletion or is seen by it.
    auto held = c.query(ctx,
                        "SELECT count(*) FILTER (WHERE legal_hold) FROM "
                        "(SELECT legal_hold FROM databases WHERE tenant_id = $1 AND agent_id = $2 FOR UPDATE) d",
                        tenant, id);
    if (!held.ok()) return held.error();
    // The count sits around a subquery because PostgreSQL does not allow FOR UPDATE together with
    // an aggregate. It always yields one row, 0 for an agent without databases.
    PLM_ASSIGN_OR_RETURN(int64_t heldCount, pg::scan_one<int64_t>(*held));
    if (heldCount > 0) return ErrAgentDatabaseOnLegalHold;
    auto gone = c.query(ctx,
                        "SELECT b.tenant_id, b.id, COALESCE(b.storage_path, '') FROM backups b "
                        "JOIN databases d ON d.id = b.database_id "
                        "WHERE d.tenant_id = $1 AND d.agent_id = $2 AND b.tenant_id = $1",
                        tenant, id);
    if (!gone.ok()) return gone.error();
    // The list lives outside the callback, so it is emptied first; if the callback ran twice, the
    // entries of the first run would otherwise be returned as well.
    refs.clear();
    for (const pg::Row row : *gone) {
      BackupArtifactRef ref;
      PLM_TRY(row.scan(ref.TenantID, ref.ID, ref.StoragePath));
      refs.push_back(std::move(ref));
    }
    // Has to follow the query above, which finds the backups by joining to these very rows.
    PLM_TRY(c.query(ctx, "DELETE FROM databases WHERE tenant_id = $1 AND agent_id = $2", tenant, id));
    auto agent = c.query(ctx, "DELETE FROM agents WHERE id = $1 AND tenant_id = $2 RETURNING id", id, tenant);
    if (!agent.ok()) return agent.error();
    // Whether the agent exists is learned only here, after its databases were deleted. The error
    // must therefore come from inside the callback, so that the transaction ends as failed.
    if (agent->empty()) return ErrAgentNotFound;
    return Status();
  });
  if (!st.ok()) return errorf("delete agent: %w", st.error());
  return refs;
}

// The status survives later heartbeats, because the upsert sets it only when inserting.
// upsertAgent reports Active for exactly "active".
Status AgentStore::SetAgentLifecycle(const Context& ctx, std::string_view id, std::string_view status,
                                     const UUID& tenant) const {
  auto n = pool_.exec_params(ctx, "UPDATE agents SET lifecycle_status = $3 WHERE id = $1 AND tenant_id = $2", id,
                             tenant, status);
  if (!n.ok()) return errorf("set agent lifecycle: %w", n.error());
  if (*n == 0) return ErrAgentNotFound;
  return Status();
}

Result<AgentConfig> AgentStore::GetAgentConfig(const Context& ctx, std::string_view id, const UUID& tenant) const {
  auto text = pool_.query_value<std::string>(ctx, "SELECT config::text FROM agents WHERE id = $1 AND tenant_id = $2",
                                             id, tenant);
  if (!text.ok()) return errorf("get agent config: %w", text.error());
  // Here an undecodable configuration is an error for the caller, unlike in upsertAgent, which
  // carries on and reports it beside the result.
  auto c = decodeAgentConfig(*text);
  if (!c.ok()) return errorf("unmarshal agent config: %w", c.error());
  return c;
}

Status AgentStore::SetAgentConfig(const Context& ctx, std::string_view id, const UUID& tenant,
                                  const AgentConfig& c) const {
  // Validation comes first, so a refused configuration never reaches the database. The update then
  // replaces the whole stored document, whereas SetAgentPITRSettings changes single keys within
  // it.
  PLM_TRY(ValidateAgentConfig(c));
  auto n = pool_.exec_params(ctx, "UPDATE agents SET config = $3::jsonb WHERE id = $1 AND tenant_id = $2", id, tenant,
                             encodeAgentConfig(c));
  if (!n.ok()) return errorf("set agent config: %w", n.error());
  if (*n == 0) return ErrAgentNotFound;
  return Status();
}

// Sets wal_archive and, if a target is given, records its database under its engine key while
// keeping the other keys. A key already held by another database blocks the whole update,
// wal_archive included, unless replaceTarget is set. With k1 mapped to A, storing A again
// succeeds, storing B gives ErrPITRTargetTaken, and storing B with replaceTarget overwrites A.
Status AgentStore::SetAgentPITRSettings(const Context& ctx, std::string_view id, const UUID& tenant, bool walArchive,
                                        const std::optional<PITRTarget>& target, bool replaceTarget) const {
  // The target condition is on the updated row itself, so a concurrent
  // change of the same agent is seen before this one decides. The second
  // read shows the row as the statement began: none for no agent.
  static constexpr std::string_view sql =
      "WITH u AS (UPDATE agents g SET config = CASE WHEN $4 = '' "
      "  THEN jsonb_set(g.config, '{wal_archive}', to_jsonb($3::boolean)) "
      "  ELSE jsonb_set(jsonb_set(g.config, '{wal_archive}', to_jsonb($3::boolean)), '{pitr_targets}', "
      "    COALESCE(CASE WHEN jsonb_typeof(g.config->'pitr_targets') = 'object' THEN g.config->'pitr_targets' END, "
      "      '{}'::jsonb) || jsonb_build_object($4::text, $5::text)) END "
      " WHERE g.id = $1 AND g.tenant_id = $2 "
      " AND ($4 = '' OR $6 OR COALESCE(g.config->'pitr_targets'->>$4, '') IN ('', $5)) RETURNING 1) "
      "SELECT EXISTS (SELECT 1 FROM u), EXISTS (SELECT 1 FROM agents WHERE id = $1 AND tenant_id = $2)";
  // An empty key is the statement's sign for "no target", so a target whose EngineKey is empty
  // changes only wal_archive.
  const std::string key = target ? target->EngineKey : "", db = target ? target->DatabaseID : "";
  auto rows = pool_.query(ctx, sql, id, tenant, walArchive, key, db, replaceTarget);
  if (!rows.ok()) return errorf("set agent pitr settings: %w", rows.error());
  bool stored = false, found = false;
  // The outer SELECT consists of two EXISTS tests and so always returns one row, even when nothing
  // was updated.
  if (Status st = rows->row(0).scan(stored, found); !st.ok()) return errorf("set agent pitr settings: %w", st.error());
  // This test must come first: for an unknown agent both flags are false, and checking stored
  // first would report a taken target instead.
  if (!found) return ErrAgentNotFound;
  if (!stored) return ErrPITRTargetTaken;
  return Status();
}

// Clearing the hash stops the old key from resolving to this agent. Clearing the confirmation as
// well lets the upsert issue a new key, and makes AgentMayRegisterAgain true for this tenant.
Status AgentStore::ResetAgentKey(const Context& ctx, std::string_view id, const UUID& tenant) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE agents SET agent_key_hash = NULL, agent_key_confirmed_at = NULL "
                             "WHERE id = $1 AND tenant_id = $2",
                             id, tenant);
  if (!n.ok()) return errorf("reset agent key: %w", n.error());
  if (*n == 0) return ErrAgentNotFound;
  return Status();
}

// Resolves both keys of a request in one lookup. An unknown installation key is an error; a known
// one with no matching agent key still yields the tenant. The join also requires the agent to
// belong to that tenant, so an agent key presented with another tenant's installation key matches
// nothing.
Result<AgentKeyMatch> AgentStore::ResolveAgentKeys(const Context& ctx, std::string_view apiKeyHash,
                                                   const std::optional<std::string>& agentKeyHash) const {
  // A NULL agent key joins nothing, so a request without one costs the
  // same single lookup. Every agent request runs it: prepared.
  auto rows = pool_.query_prepared(ctx,
                                   "SELECT t.id, a.id, a.agent_key_confirmed_at IS NOT NULL FROM tenants t "
                                   "LEFT JOIN agents a ON a.agent_key_hash = $2 AND a.tenant_id = t.id "
                                   "WHERE t.api_key_hash = $1",
                                   apiKeyHash, agentKeyHash);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ErrInstallationKeyNotFound;
  AgentKeyMatch m;
  std::optional<bool> confirmed;
  PLM_TRY(rows->row(0).scan(m.TenantID, m.AgentID, confirmed));
  // False covers both an unconfirmed key and no matching agent, so the caller has to look at
  // AgentID to tell the two apart.
  m.Confirmed = confirmed.value_or(false);
  return m;
}

// The NULL test keeps the time of the first confirmation. Repeating the call, or passing a hash no
// agent has, changes nothing and still succeeds.
Status AgentStore::ConfirmAgentKey(const Context& ctx, std::string_view agentKeyHash) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "UPDATE agents SET agent_key_confirmed_at = now() "
                            "WHERE agent_key_hash = $1 AND agent_key_confirmed_at IS NULL",
                            agentKeyHash));
  return Status();
}

// An id not yet stored gives true. The test mirrors the conflict condition in kUpsertAgent for a
// caller that brings a new key, so the two must change together; the upsert decides again by
// itself, as the row may change after this answer.
Result<bool> AgentStore::AgentMayRegisterAgain(const Context& ctx, std::string_view id, const UUID& tenant) const {
  // The identity is the primary key whatever the tenant: another tenant's
  // row of it is as closed as a confirmed one.
  return pool_.query_value<bool>(ctx,
                                 "SELECT NOT EXISTS (SELECT 1 FROM agents WHERE id = $1 "
                                 "AND (tenant_id <> $2 OR agent_key_confirmed_at IS NOT NULL))",
                                 id, tenant);
}

// Hash and prefix are replaced in one statement, so they always belong to the same key. The former
// installation key stops resolving at once, since ResolveAgentKeys matches on this hash.
Status AgentStore::SetInstallationAPIKey(const Context& ctx, const UUID& tenant, std::string_view hash,
                                         std::string_view prefix) const {
  PLM_TRY(pool_.exec_params(ctx, "UPDATE tenants SET api_key_hash = $2, api_key_prefix = $3 WHERE id = $1", tenant,
                            hash, prefix));
  return Status();
}

// Picks the oldest tenant, with the id settling equal creation times, so repeated calls agree as
// long as that row exists.
Result<UUID> AgentStore::InstallationTenantID(const Context& ctx) const {
  return pool_.query_value<UUID>(ctx, "SELECT id FROM tenants ORDER BY created_at, id LIMIT 1");
}

}  // namespace pellomar::authifadapter
