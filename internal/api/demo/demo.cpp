/*
 * Seeds and removes a fixed set of demonstration rows, driven by the constant tables at the top.
 * The entry point checks the credentials, migrates, opens a pool and then runs either the seed or
 * the reset. The seed settles the tenant first and passes its id to each later step; agents feed
 * databases, and the database ids feed backups, restore tests and base backups. Row ids are
 * derived from text keys, so the reset finds rows again by rebuilding the same keys, without any
 * stored list. Keys and tables therefore have to stay in step on both sides.
 */
#include "internal/api/demo/demo.hpp"

#include <nlohmann/json.hpp>

#include "internal/auditchain/chain.hpp"
#include "internal/auth/password.hpp"
#include "internal/authifadapter/demo_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/setup/migrations.hpp"

namespace pellomar::api {

namespace {

namespace pg = platform::pg;
using authifadapter::DemoStore;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The DNS name space of RFC 4122.
constexpr std::string_view kDNSNamespace = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// These strings join the tables: a database gets the agent whose host is equal. Analytics and
// legacy have no entry in kAgents, so their databases have no agent.
constexpr std::string_view kProdHost = "db-prod-01.demo.invalid";
constexpr std::string_view kStagingHost = "db-staging-02.demo.invalid";
constexpr std::string_view kAnalyticsHost = "analytics-01.demo.invalid";
constexpr std::string_view kLegacyHost = "crm-legacy.demo.invalid";

struct agentSpec {
  const char* id;
  std::string_view host;
  const char* version;
  const char* runMode;
  const char* lifecycle;
  // An age, subtracted from the run's moment to give the last contact.
  minutes seenAgo;
};
// Keep one agent per host: seedAgents would hold on to the first of two, seedBackups to the last,
// and databases and their backups would then name different agents.
const agentSpec kAgents[] = {
    {"demo-agent-prod-01", kProdHost, "1.12.3", "daemon", "active", minutes(2)},
    {"demo-agent-staging-02", kStagingHost, "1.12.3", "daemon", "active", minutes(5)},
};

// Agents of earlier versions of the set; nothing else is ever cleaned up.
const std::vector<std::string> kLegacyDemoAgents = {"demo-agent-dev-vm", "demo-agent-legacy"};

// Other tables point here in two ways: base backups by key, drills and point-in-time jobs by name.
// Renaming either means changing those entries too.
struct databaseSpec {
  // Source of the row id through demoRowID; a changed key makes a new row that a reset no longer
  // links to the old one.
  const char* key;
  const char* name;
  const char* engine;
  std::string_view host;
  int port;
  const char* lifecycle;
};
// The agent of a database is the one on its host, if any.
const databaseSpec kDatabases[] = {
    {"db-prod-pg", "prod-pg-main", "postgresql", kProdHost, 5432, "active"},
    {"db-prod-maria", "prod-maria-users", "mariadb", kProdHost, 3306, "active"},
    {"db-prod-mysql", "prod-mysql-orders", "mysql", kProdHost, 3307, "active"},
    {"db-staging-pg", "staging-pg", "postgresql", kStagingHost, 5432, "paused"},
    {"db-analytics", "analytics-warehouse", "postgresql", kAnalyticsHost, 5432, "active"},
    {"db-legacy", "legacy-crm", "mariadb", kLegacyHost, 3306, "needs_review"},
};
constexpr int kBackupDays = 30;
constexpr int kBackupSlots = 2;
// 30 days of 2 slots make 60 backups per database, 360 for the six. This is also the stride by
// which restore tests find a database's newest backup and build their keys, so changing it changes
// those keys in both seed and reset.
constexpr int kBackupsPerDatabase = kBackupDays * kBackupSlots;

struct drillSpec {
  // The name goes into the row id as well ("drill-" plus name), so a second drill for the same
  // database would get the same id.
  const char* database;
  const char* status;
  int64_t rtoMS;
  int64_t sizeBytes;
  // Calendar days before the run; it also varies the number of asserted rows.
  int daysAgo;
};
const drillSpec kDrills[] = {
    {"prod-pg-main", "success", 1405, 8125463, 3},        {"prod-maria-users", "success", 1405, 2100, 5},
    {"prod-mysql-orders", "success", 1510, 3400, 4},      {"staging-pg", "success", 1300, 8125463, 2},
    {"analytics-warehouse", "success", 1703, 8125463, 8}, {"legacy-crm", "success", 1790, 1800, 10},
};

// Serves both the PostgreSQL and the MySQL jobs; the MySQL step does not read dryRun and writes
// false.
struct pitrSpec {
  const char* key;
  const char* database;
  const char* status;
  bool dryRun;
  hours age;
};
const pitrSpec kPITRJobs[] = {
    {"pitr-pg-1", "prod-pg-main", "success", false, hours(48)},
    {"pitr-pg-2", "prod-pg-main", "dry_run_complete", true, hours(120)},
    {"pitr-pg-3", "staging-pg", "success", false, hours(12)},
};
const pitrSpec kMySQLPITRJobs[] = {
    {"my-pitr-1", "prod-maria-users", "success", false, hours(96)},
    {"my-pitr-2", "legacy-crm", "success", false, hours(168)},
    {"my-pitr-3", "prod-mysql-orders", "success", false, hours(72)},
};

struct basebackupSpec {
  const char* key;
  // A key of kDatabases, not a name, because the row needs the database's id.
  const char* databaseKey;
  const char* status;
  int64_t bytes;
  hours age;
};
const basebackupSpec kBasebackups[] = {
    {"bb-pg-main", "db-prod-pg", "uploaded", 4800000000, hours(24)},
    {"bb-staging", "db-staging-pg", "uploaded", 1200000000, hours(6)},
};

struct auditSpec {
  const char* action;
  nlohmann::json details;  // without "seed"
  hours age;
};
// Built on call, since the details include the owner id, which is computed at run time.
std::vector<auditSpec> auditEntries() {
  const std::string operatorEmail = "operator@demo.pellomar.invalid";
  return {
      {"login_failed", {{"email", "unknown.person@demo.pellomar.invalid"}}, hours(1)},
      {"password_changed", {{"user_id", demoOwnerID().str()}}, hours(3)},
      {"user_created", {{"email", operatorEmail}}, hours(24)},
      {"user_role_changed", {{"email", operatorEmail}, {"role", "operator"}}, hours(24)},
      {"idp_config_saved", {{"issuer", "https://idp.demo.invalid/realms/demo"}}, hours(72)},
  };
}
constexpr std::string_view kAuditClientIP = "10.0.0.42";

// The first number is the position in kDatabases: "backup-2-5-1" is the third database, day 5,
// slot 1. Reordering that table would hand existing backup ids to other databases, so add new
// databases at the end.
std::string backupKey(size_t d, int k, int s) { return strf("backup-%d-%d-%d", d, k, s); }

// "/backups/YYYY/MM/DD/<database>/<backup>", the date in the local zone.
std::string storagePath(TimePoint started, const UUID& database, const UUID& backup) {
  // The date is that of the start, so a backup running past midnight stays under the day it began.
  return strf("/backups/%s/%s/%s", base::format_local(started, "%Y/%m/%d"), database.str(), backup.str());
}

}  // namespace

UUID demoNamespace() {
  // Computed once, on first use. Every id of the set hangs on this text: with another one, a reset
  // would look for ids that were never written and leave the old rows in place.
  static const UUID ns = UUID::name_based(*UUID::parse(kDNSNamespace), "pellomar-viredevuru/demo-seed");
  return ns;
}
// The same key gives the same id in every run. All tables draw on one name space, so keys carry
// prefixes such as "db-", "rt-" or "bb-" to stay distinct.
UUID demoRowID(std::string_view key) { return UUID::name_based(demoNamespace(), key); }
UUID demoTenantID() { return demoRowID("tenant"); }
UUID demoOwnerID() { return demoRowID("owner-user"); }
UUID demoAuditorID() { return demoRowID("auditor-user"); }

Status RunSeedDemo(const Context& ctx, const std::string& databaseURL, bool reset, const demoCredentials& creds,
                   const Clock& clock) {
  // A reset needs no credentials, so it skips this check. A seed tests for empty values before
  // anything touches the database.
  if (!reset) {
    const std::pair<std::string_view, const std::string*> required[] = {
        {kDemoInstallationKeyVar, &creds.InstallationKey},
        {kDemoOwnerPasswordVar, &creds.OwnerPassword},
        {kDemoAuditorPasswordVar, &creds.AuditorPassword},
    };
    for (const auto& [name, value] : required) {
      if (value->empty()) return errorf("%s must be set", name);
    }
  }
  // Runs before a reset too, so the deletes meet the current schema.
  if (Status st = setup::RunMigrations(databaseURL); !st.ok()) return errorf("run migrations: %w", st.error());
  auto pool = pg::Pool::open(databaseURL, pg::PoolOptions{.max_conns = 2});
  if (!pool.ok()) return errorf("connect: %w", pool.error());
  // The clock is read once and handed down, so the ages of all rows refer to the same moment.
  Status st = reset ? resetDemo(ctx, *pool) : seedDemo(ctx, *pool, creds, clock.now());
  // The status is held back until the pool is closed, so a failed step closes it as well.
  pool->close();
  return st;
}

// The order follows the data: the tenant id goes into every step, the host map into the databases,
// their ids into backups and base backups, and the backup ids into restore tests. The owner has to
// exist before the audit entries that name it.
Status seedDemo(const Context& ctx, pg::Pool& pool, const demoCredentials& creds, TimePoint now) {
  PLM_ASSIGN_OR_RETURN(const UUID tenant, resolveOrCreateTenant(ctx, pool, creds));
  PLM_TRY(ensureOwner(ctx, pool, tenant, creds));
  PLM_TRY(ensureAuditor(ctx, pool, tenant, creds));
  PLM_ASSIGN_OR_RETURN(const auto agents, seedAgents(ctx, pool, tenant, now));
  PLM_ASSIGN_OR_RETURN(const auto databases, seedDatabases(ctx, pool, agents, tenant));
  PLM_ASSIGN_OR_RETURN(const auto backups, seedBackups(ctx, pool, databases, tenant, now));
  PLM_TRY(seedRestoreTests(ctx, pool, backups, tenant, now));
  PLM_TRY(seedDrillRuns(ctx, pool, tenant, now));
  PLM_TRY(seedPITRJobs(ctx, pool, tenant, now));
  PLM_TRY(seedMySQLPITRJobs(ctx, pool, tenant, now));
  PLM_TRY(seedBasebackups(ctx, pool, databases, tenant, now));
  PLM_TRY(seedAuditLog(ctx, pool, tenant, now));
  return pruneDemoNoise(ctx, pool, tenant);
}

// Three outcomes: the demo tenant exists and is reused, another tenant exists and the seed is
// refused, or there is none and the demo tenant is created.
Result<UUID> resolveOrCreateTenant(const Context& ctx, pg::Pool& pool, const demoCredentials& creds) {
  DemoStore store(pool);
  // Has to come before the search for the oldest tenant; otherwise a second run would meet the
  // demo tenant there and refuse its own set. On this path the installation key is not used, so a
  // new key does not replace the old one.
  PLM_ASSIGN_OR_RETURN(auto demo, store.TenantByID(ctx, demoTenantID()));
  if (demo) return *demo;
  // An installation that has a tenant of its own gets no demo rows: an
  // owner account, back-dated audit entries and hundreds of successful
  // backups would become that tenant's evidence.
  PLM_ASSIGN_OR_RETURN(auto oldest, store.OldestTenant(ctx));
  if (oldest) {
    return errorf(
        "installation already has tenant %s; demo data is only added to an empty installation or to the demo "
        "tenant",
        oldest->str());
  }
  // The store receives the SHA-256 of the installation key, not the key itself.
  if (Status st =
          store.InsertTenant(ctx, demoTenantID(), kDemoOwnerEmail, platform::crypto::sha256_hex(creds.InstallationKey));
      !st.ok()) {
    return errorf("create demo tenant: %w", st.error());
  }
  return demoTenantID();
}

namespace {

// Writes the user before the membership that refers to it. The label serves the error texts only;
// the role is what the membership grants.
Status ensureAccount(const Context& ctx, pg::Pool& pool, const UUID& tenant, const UUID& id, std::string_view email,
                     std::string_view password, std::string_view displayName, std::string_view role,
                     std::string_view label) {
  // Hashed on every run, even for an existing account. The bcrypt salt makes the hash differ each
  // time, so equal passwords cannot be recognised by comparing hashes.
  auto hash = auth::HashPassword(password);
  if (!hash.ok()) return errorf("bcrypt: %w", hash.error());
  DemoStore store(pool);
  if (Status st = store.UpsertUser(ctx, id, tenant, email, *hash, displayName); !st.ok()) {
    return errorf("upsert demo %s: %w", label, st.error());
  }
  if (Status st = store.UpsertMembership(ctx, id, tenant, role); !st.ok()) {
    return errorf("upsert demo %s membership: %w", label, st.error());
  }
  return Status();
}

}  // namespace

Status ensureOwner(const Context& ctx, pg::Pool& pool, const UUID& tenant, const demoCredentials& creds) {
  return ensureAccount(ctx, pool, tenant, demoOwnerID(), kDemoOwnerEmail, creds.OwnerPassword, "Demo Owner", "owner",
                       "owner");
}

Status ensureAuditor(const Context& ctx, pg::Pool& pool, const UUID& tenant, const demoCredentials& creds) {
  return ensureAccount(ctx, pool, tenant, demoAuditorID(), kDemoAuditorEmail, creds.AuditorPassword, "Demo Auditor",
                       "auditor", "auditor");
}

// Upserts the agents and returns the map from host to agent id that seedDatabases uses to assign
// them. The last contact is moved to this run's moment minus the age.
Result<std::map<std::string, std::string>> seedAgents(const Context& ctx, pg::Pool& pool, const UUID& tenant,
                                                      TimePoint now) {
  DemoStore store(pool);
  std::map<std::string, std::string> byHost;
  for (const agentSpec& a : kAgents) {
    authifadapter::DemoAgentRow row{a.id,      tenant,      std::string(a.host), a.version,
                                    a.runMode, a.lifecycle, now - a.seenAgo};
    if (Status st = store.UpsertAgent(ctx, row); !st.ok()) return errorf("insert agent %s: %w", a.id, st.error());
    byHost.emplace(a.host, a.id);
  }
  return byHost;
}

Result<std::vector<UUID>> seedDatabases(const Context& ctx, pg::Pool& pool,
                                        const std::map<std::string, std::string>& agents, const UUID& tenant) {
  DemoStore store(pool);
  std::vector<UUID> ids;
  for (const databaseSpec& d : kDatabases) {
    std::optional<std::string> agent;
    // A host missing from the map is no error: the database is written with an empty agent.
    if (auto it = agents.find(std::string(d.host)); it != agents.end()) agent = it->second;
    authifadapter::DemoDatabaseRow row{demoRowID(d.key),    tenant, d.name, d.engine,
                                       std::string(d.host), d.port, agent,  d.lifecycle};
    if (Status st = store.InsertDatabase(ctx, row); !st.ok()) {
      return errorf("insert database %s: %w", d.name, st.error());
    }
    // Keeps the order of kDatabases, which seedBackups and seedRestoreTests rely on when they
    // count by position.
    ids.push_back(row.ID);
  }
  return ids;
}

Result<std::vector<UUID>> seedBackups(const Context& ctx, pg::Pool& pool, const std::vector<UUID>& databases,
                                      const UUID& tenant, TimePoint now) {
  DemoStore store(pool);
  // The agent a backup was handed to is its database's.
  std::map<UUID, std::string> agentOf;
  // Matches the two tables by host again, because the steps pass on database ids and not the agent
  // chosen for them.
  for (const databaseSpec& d : kDatabases) {
    for (const agentSpec& a : kAgents) {
      if (a.host == d.host) agentOf[demoRowID(d.key)] = a.id;
    }
  }
  std::vector<UUID> ids;
  ids.reserve(databases.size() * kBackupsPerDatabase);
  // The nesting fixes the position of each id: 60 * d + 2 * k + s. seedRestoreTests computes its
  // index from this, so the loops must not be swapped.
  for (size_t d = 0; d < databases.size(); ++d) {
    // Signed copy of the index, so that the times and sizes below are computed without mixing in
    // an unsigned type.
    const int64_t di = static_cast<int64_t>(d);
    for (int k = 0; k < kBackupDays; ++k) {
      for (int s = 0; s < kBackupSlots; ++s) {
        authifadapter::DemoBackupRow b;
        b.ID = demoRowID(backupKey(d, k, s));
        b.DatabaseID = databases[d];
        b.TenantID = tenant;
        // For a database without an agent the field is left as it is.
        if (auto it = agentOf.find(databases[d]); it != agentOf.end()) b.AgentID = it->second;
        // Slots of a day lie 8 h apart: day 5, slot 1 starts 24 * 5 + 8 = 128 h before now. The
        // step to the next older day is then 16 h.
        b.StartedAt = now - hours(24 * k + 8 * s);
        // Grows with the position: the third database takes 300 + 90 = 390 s. DurationMS below
        // gives 370000 for it, 20 s less than this span, as for every database.
        b.CompletedAt = b.StartedAt + seconds(300 + 45 * di);
        // Third database, day 5: 21000 + 600 + 50 = 21650. Both slots of a day have the same size.
        b.SizeBytes = 21000 + 300 * di + 10 * k;
        b.DurationMS = 280000 + 45000 * di;
        // Needs the start and both ids, so it comes after they are set.
        b.StoragePath = storagePath(b.StartedAt, b.DatabaseID, b.ID);
        if (Status st = store.InsertBackup(ctx, b); !st.ok()) return errorf("insert backup: %w", st.error());
        ids.push_back(b.ID);
      }
    }
  }
  return ids;
}

Status seedRestoreTests(const Context& ctx, pg::Pool& pool, const std::vector<UUID>& backups, const UUID& tenant,
                        TimePoint now) {
  DemoStore store(pool);
  for (size_t d = 0; d < std::size(kDatabases); ++d) {
    // For the second database this is 60, the first id after the 60 of the first database.
    const size_t newest = kBackupsPerDatabase * d;  // day 0, slot 0
    // Guards the access below when fewer backups were passed than the tables call for.
    if (newest >= backups.size()) break;
    const int64_t di = static_cast<int64_t>(d);
    // The key holds the backup's index, "rt-60" for the second database, and resetDemo rebuilds
    // it. The tests go back one day per database, from now for the first to 120 h for the sixth.
    authifadapter::DemoRestoreTestRow t{demoRowID(strf("rt-%d", newest)), tenant, backups[newest], 12500 + 6000 * di,
                                        now - hours(24) * di};
    if (Status st = store.InsertRestoreTest(ctx, t); !st.ok()) return errorf("insert restore_test: %w", st.error());
  }
  return Status();
}

Status seedDrillRuns(const Context& ctx, pg::Pool& pool, const UUID& tenant, TimePoint now) {
  DemoStore store(pool);
  for (const drillSpec& d : kDrills) {
    authifadapter::DemoDrillRow row;
    row.DrillID = demoRowID(std::string("drill-") + d.database);
    row.TenantID = tenant;
    row.DatabaseName = d.database;
    row.Status = d.status;
    // Counts calendar days in the local zone, whereas backups and jobs subtract plain hours.
    row.StartedAt = base::add_calendar_days_local(now, -d.daysAgo);
    // The run lasts 20 s longer than its recovery time: 1405 ms gives 21.405 s from start to end.
    row.CompletedAt = row.StartedAt + std::chrono::milliseconds(d.rtoMS) + seconds(20);
    row.RTOMS = d.rtoMS;
    row.DBSizeBytes = d.sizeBytes;
    // 3 days ago gives 10300.
    row.RowsAsserted = 10000 + 100 * d.daysAgo;
    if (Status st = store.InsertDrillRun(ctx, row); !st.ok()) {
      return errorf("insert drill_run %s: %w", d.database, st.error());
    }
  }
  return Status();
}

Status seedPITRJobs(const Context& ctx, pg::Pool& pool, const UUID& tenant, TimePoint now) {
  DemoStore store(pool);
  for (const pitrSpec& j : kPITRJobs) {
    const TimePoint created = now - j.age;
    // The time two hours before creation goes in ahead of the flags: "pitr-pg-1", created 48 h
    // ago, carries one 50 h back. The job ends 4 min after creation.
    authifadapter::DemoPITRJobRow row{demoRowID(j.key), tenant,   j.database, created - hours(2),
                                      j.dryRun,         j.status, created,    created + minutes(4)};
    if (Status st = store.InsertPITRJob(ctx, row); !st.ok()) {
      return errorf("insert pitr_job %s: %w", j.key, st.error());
    }
  }
  return Status();
}

Status seedMySQLPITRJobs(const Context& ctx, pg::Pool& pool, const UUID& tenant, TimePoint now) {
  DemoStore store(pool);
  for (const pitrSpec& j : kMySQLPITRJobs) {
    const TimePoint created = now - j.age;
    // Same row type as above with its own distances: one hour back and 8 min to completion. It
    // goes to a separate table through its own insert.
    authifadapter::DemoPITRJobRow row{demoRowID(j.key), tenant,  j.database,          created - hours(1), false,
                                      j.status,         created, created + minutes(8)};
    if (Status st = store.InsertMySQLPITRJob(ctx, row); !st.ok()) {
      return errorf("insert mysql_pitr_job %s: %w", j.key, st.error());
    }
  }
  return Status();
}

Status seedBasebackups(const Context& ctx, pg::Pool& pool, const std::vector<UUID>& databases, const UUID& tenant,
                       TimePoint now) {
  if (databases.empty()) return Status();
  DemoStore store(pool);
  for (const basebackupSpec& b : kBasebackups) {
    const UUID database = demoRowID(b.databaseKey);
    // Base backups whose database was not passed in are skipped, so no row points to a database
    // outside the list.
    if (std::find(databases.begin(), databases.end(), database) == databases.end()) continue;
    authifadapter::DemoBasebackupRow row;
    row.ID = demoRowID(b.key);
    row.TenantID = tenant;
    row.DatabaseID = database;
    row.Status = b.status;
    row.BytesUploaded = b.bytes;
    row.CreatedAt = now - b.age;
    // A view, so that the comparisons below test the text; on the plain pointers they would
    // compare addresses.
    const std::string_view status = b.status;
    // An unfinished upload gets no completion time; any other status counts as ended 30 min after
    // creation.
    if (status != "pending" && status != "uploading") row.CompletedAt = row.CreatedAt + minutes(30);
    if (Status st = store.InsertBasebackup(ctx, row); !st.ok()) {
      return errorf("insert basebackup %s: %w", b.key, st.error());
    }
  }
  return Status();
}

Status seedAuditLog(const Context& ctx, pg::Pool& pool, const UUID& tenant, TimePoint now) {
  DemoStore store(pool);
  // Audit entries have no fixed id that would make a repeat harmless, and each Append adds
  // another. The marker stands in for it: one marked entry of this tenant is enough to skip the
  // step.
  auto seeded = store.CountSeededAuditEntries(ctx, tenant, kDemoSeedMarker);
  if (!seeded.ok()) return errorf("count demo audit_log: %w", seeded.error());
  if (*seeded > 0) return Status();
  const auto entries = auditEntries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // A copy, so the marker can be added to the details before encoding; it is what the count
    // above looks for on the next run.
    nlohmann::json details = entries[i].details;
    details["seed"] = kDemoSeedMarker;
    auto encoded = platform::json::encode(details);
    if (!encoded.ok()) return errorf("insert audit_log[%d]: %w", i, encoded.error());
    auto e = auditchain::Append(ctx, pool, tenant, demoOwnerID(), entries[i].action, *encoded, kAuditClientIP,
                                now - entries[i].age);
    if (!e.ok()) return errorf("insert audit_log[%d]: %w", i, e.error());
  }
  return Status();
}

// Runs last in a seed. The ids it removes do not occur in kAgents, so it cannot take away what
// seedAgents has just written; keep the two lists apart.
Status pruneDemoNoise(const Context& ctx, pg::Pool& pool, const UUID& tenant) {
  // Only rows of the set itself: agents and tokens of the installation are
  // the operator's, whatever their age.
  if (Status st = DemoStore(pool).DeleteTenantAgents(ctx, tenant, kLegacyDemoAgents); !st.ok()) {
    return errorf("prune %s: %w", "legacy demo agents", st.error());
  }
  return Status();
}

// Removes dependent rows first and the tenant last, stopping at the first error. It walks the same
// tables as the seed, so an entry taken out of a table is no longer deleted here. Ids that are
// already gone can be tried again by a later run.
Status resetDemo(const Context& ctx, pg::Pool& pool) {
  DemoStore store(pool);
  for (const pitrSpec& j : kPITRJobs) {
    if (Status st = store.DeletePITRJob(ctx, demoRowID(j.key)); !st.ok()) {
      return errorf("delete pitr_jobs %s: %w", j.key, st.error());
    }
  }
  for (const pitrSpec& j : kMySQLPITRJobs) {
    if (Status st = store.DeleteMySQLPITRJob(ctx, demoRowID(j.key)); !st.ok()) {
      return errorf("delete mysql_pitr_restore_jobs %s: %w", j.key, st.error());
    }
  }
  for (const basebackupSpec& b : kBasebackups) {
    if (Status st = store.DeleteBasebackup(ctx, demoRowID(b.key)); !st.ok()) {
      return errorf("delete pitr_basebackups %s: %w", b.key, st.error());
    }
  }
  for (const drillSpec& d : kDrills) {
    // Must be spelled as in seedDrillRuns, or the id will not match.
    const std::string key = std::string("drill-") + d.database;
    if (Status st = store.DeleteDrillRun(ctx, demoRowID(key)); !st.ok()) {
      return errorf("delete drill_runs %s: %w", key, st.error());
    }
  }
  for (size_t d = 0; d < std::size(kDatabases); ++d) {
    // Rebuilds the index of the newest backup without reading any: 60 * 2 gives "rt-120" for the
    // third database.
    const std::string key = strf("rt-%d", kBackupsPerDatabase * d);
    if (Status st = store.DeleteRestoreTest(ctx, demoRowID(key)); !st.ok()) {
      return errorf("delete restore_tests %s: %w", key, st.error());
    }
  }
  for (const databaseSpec& d : kDatabases) {
    if (Status st = store.DeleteDatabase(ctx, demoRowID(d.key)); !st.ok()) {
      return errorf("delete databases %s: %w", d.key, st.error());
    }
  }
  // Current and earlier agents are deleted by id, so a reset also clears what an older set left
  // behind.
  std::vector<std::string> agents;
  for (const agentSpec& a : kAgents) agents.emplace_back(a.id);
  agents.insert(agents.end(), kLegacyDemoAgents.begin(), kLegacyDemoAgents.end());
  for (const std::string& id : agents) {
    if (Status st = store.DeleteAgent(ctx, id); !st.ok()) return errorf("delete agents %s: %w", id, st.error());
  }
  auto tenant = store.TenantByID(ctx, demoTenantID());
  if (!tenant.ok()) return errorf("probe demo tenant: %w", tenant.error());
  // The result is checked for an error first, then the optional for a tenant. When the tenant
  // exists, deleting it is the last step; the accounts are deleted directly only when it is
  // already gone.
  if (*tenant) {
    if (Status st = store.DeleteTenant(ctx, **tenant); !st.ok()) return errorf("delete demo tenant: %w", st.error());
    return Status();
  }
  // Only the set's own accounts, by id: an e-mail address alone does not
  // prove that a row is the set's.
  if (Status st = store.DeleteUsers(ctx, {demoOwnerID(), demoAuditorID()}); !st.ok()) {
    return errorf("delete demo users: %w", st.error());
  }
  return Status();
}

}  // namespace pellomar::api
