/*
 * Gathers what the cockpit shows for one tenant: dashboard figures, open failures, recent events,
 * health per database, sparklines, pending work and agents whose coverage looks doubtful. Each
 * method is one or more read-only queries, and no state is kept between calls beyond the pool. The
 * table backup_latest, one row per database, spares several of them a walk through the backup
 * history. Errors are handled in two ways: the dashboard figures and sparklines log a failed query
 * and go on without it, while the lists return the error. In the lists, a row that cannot be
 * scanned is left out.
 */
#include "internal/authifadapter/cockpit_store.hpp"

#include "internal/authifadapter/job_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/array.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

// The window as the queries take it: "180 seconds".
std::string onlineWindow() { return strf("%d seconds", static_cast<int64_t>(agentOnlineWindow.count())); }

// A listed database of tenant $1, as alias d.
#define PLM_LISTED "d.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false)"
// An agent's name as lists show it, agent alias a.
#define PLM_AGENT_NAME "COALESCE(NULLIF(a.display_name, ''), a.hostname, '')"
// Databases of a member's scope ($3, NULL for all), for lists narrowed
// before they are cut.
#define PLM_IN_SCOPE "($3::uuid[] IS NULL OR d.id = ANY($3::uuid[]))"

}  // namespace

// The four figure helpers that GetDashboardStats calls share one pattern: each fills its own
// fields of `s`, and on an error logs it and leaves them as they were, so one broken query does
// not cost the other figures.
void CockpitStore::countRunningJobs(const Context& ctx, const UUID& tenant, DashboardStats& s) const {
  if (auto n = JobStore(pool_).CountRunningJobs(ctx, tenant); n.ok()) {
    s.RunningJobsNow = *n;
  } else {
    log::printf("[cockpit] countRunningJobs: %v", n.error());
  }
}

// Counts failed backups, not databases, and a later success does not take a failure out again. The
// window goes by the start: a backup begun 25 hours ago that failed an hour ago is not counted.
void CockpitStore::countFailedBackups24h(const Context& ctx, const UUID& tenant, DashboardStats& s) const {
  auto n = pool_.query_value<int64_t>(ctx,
                                      "SELECT count(*) FROM backups b JOIN databases d ON d.id = b.database_id "
                                      "WHERE " PLM_LISTED
                                      " AND b.tenant_id = $1 AND b.status = 'failed' "
                                      "AND b.started_at > now() - interval '24 hours'",
                                      tenant);
  if (n.ok()) {
    s.FailedBackups24h = *n;
  } else {
    log::printf("[cockpit] countFailedBackups24h: %v", n.error());
  }
}

// Fills two figures that fail independently of each other. The first is the number of active
// databases that have no row in backup_latest. The second, stored in OldestBackupAt, is the time
// of the tenant's newest recovery evidence, which can come from a drill or a restore test as well
// as from a backup.
void CockpitStore::findOldestSuccessfulBackup(const Context& ctx, const UUID& tenant, DashboardStats& s) const {
  auto without = pool_.query_value<int64_t>(
      ctx,
      "SELECT count(*) FROM databases d WHERE " PLM_LISTED
      " AND d.lifecycle_status = 'active' "
      "AND NOT EXISTS (SELECT 1 FROM backup_latest l WHERE l.database_id = d.id AND l.tenant_id = d.tenant_id)",
      tenant);
  if (without.ok()) {
    s.DatabasesWithoutBackup = *without;
  } else {
    log::printf("[cockpit] findOldestSuccessfulBackup (without): %v", without.error());
  }
  auto newest = newestRecoveryEvidence(ctx, tenant);
  if (newest.ok()) {
    s.OldestBackupAt = newest->At;
  } else {
    log::printf("[cockpit] findOldestSuccessfulBackup (newest): %v", newest.error());
  }
}

// Takes the latest of five times: successful backup, PITR job, drill, restore test and uploaded
// base backup. PostgreSQL's GREATEST skips NULLs, so a kind without any evidence does not blank
// the others: a backup at 10:00 and a drill at 12:00 with nothing else give 12:00. Drill runs
// carry a database name instead of an id, so they are joined by tenant and name.
Result<RecoveryEvidence> CockpitStore::newestRecoveryEvidence(const Context& ctx, const UUID& tenant) const {
  // The age is taken against the database's clock, the one that stamped
  // the evidence.
  // The two big sources are read newest first from their indexes and stop
  // at the first row of a listed database; the time is computed once.
  auto rows = pool_.query(
      ctx,
      "WITH newest AS MATERIALIZED (SELECT GREATEST("
      " (SELECT b.completed_at FROM backups b JOIN databases d ON d.id = b.database_id WHERE " PLM_LISTED
      "   AND b.tenant_id = $1 AND b.status = 'success' AND b.completed_at IS NOT NULL "
      "   ORDER BY b.completed_at DESC NULLS LAST LIMIT 1),"
      " (SELECT max(j.updated_at) FROM pitr_jobs j JOIN databases d ON d.id = j.database_id WHERE " PLM_LISTED
      "   AND j.tenant_id = $1 AND j.status = 'success'),"
      " (SELECT max(r.completed_at) FROM drill_runs r JOIN databases d ON d.tenant_id = r.tenant_id "
      "   AND d.name = r.database_name WHERE " PLM_LISTED
      " AND r.status = 'success'),"
      " (SELECT t.tested_at FROM restore_tests t JOIN backups b ON b.id = t.backup_id "
      "   JOIN databases d ON d.id = b.database_id WHERE " PLM_LISTED
      "   AND t.tenant_id = $1 AND t.success AND t.tested_at IS NOT NULL ORDER BY t.tested_at DESC LIMIT 1),"
      " (SELECT max(p.completed_at) FROM pitr_basebackups p JOIN databases d ON d.id = p.database_id WHERE " PLM_LISTED
      "   AND p.tenant_id = $1 AND p.status = 'uploaded')) AS at) "
      "SELECT at, (EXTRACT(EPOCH FROM now() - at) * 1000000)::bigint FROM newest",
      tenant);
  RecoveryEvidence out;
  std::optional<int64_t> micros;
  // The query yields one row even for a tenant without any evidence, so index 0 exists whenever
  // the query succeeded. Both columns are then NULL, and Age is not touched.
  Status st = rows.ok() ? (*rows)[0].scan(out.At, micros) : Status(rows.error());
  if (!st.ok()) return errorf("newest recovery evidence: %w", st.error());
  // The age arrives as whole microseconds: 1.5 seconds is 1500000.
  if (micros) out.Age = std::chrono::microseconds(*micros);
  return out;
}

// The two counts are independent: an agent can be active but silent, or send heartbeats without
// being in the active state. One that was never seen has a NULL last_seen_at, which fails the
// comparison, so it is not online.
void CockpitStore::countActiveAgents(const Context& ctx, const UUID& tenant, DashboardStats& s) const {
  auto rows = pool_.query(ctx,
                          "SELECT count(*) FILTER (WHERE lifecycle_status = 'active'), "
                          "count(*) FILTER (WHERE last_seen_at > now() - $2::interval) "
                          "FROM agents WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false)",
                          tenant, onlineWindow());
  Status st = rows.ok() ? (*rows)[0].scan(s.ActiveAgents, s.HeartbeatOnlineAgents) : Status(rows.error());
  if (!st.ok()) log::printf("[cockpit] countActiveAgents: %v", st.error());
}

// The result is always ok, even when every query failed; the log is then the only trace. The order
// of the calls does not matter, as no helper reads what another one wrote.
Result<DashboardStats> CockpitStore::GetDashboardStats(const Context& ctx, const UUID& tenant) const {
  DashboardStats s;
  countRunningJobs(ctx, tenant, s);
  findOldestSuccessfulBackup(ctx, tenant, s);
  countActiveAgents(ctx, tenant, s);
  countFailedBackups24h(ctx, tenant, s);
  return s;
}

// An empty result means either that no drill succeeded or that the query failed, and nothing is
// logged, so a caller cannot tell the two apart. A drill counts only when its status and its
// success flag agree and it has a completion time.
std::optional<TimePoint> CockpitStore::LastSuccessfulDrillAt(const Context& ctx, const UUID& tenant,
                                                             const UUID& database) const {
  // The nil UUID asks for the whole tenant, fixtures left out; a named
  // database is answered whatever its fixture flag.
  auto t = pool_.query_value<std::optional<TimePoint>>(
      ctx,
      "SELECT max(r.completed_at) FROM drill_runs r JOIN databases d "
      "  ON d.tenant_id = r.tenant_id AND d.name = r.database_name "
      "WHERE r.tenant_id = $1 AND r.status = 'success' AND r.success AND r.completed_at IS NOT NULL "
      "AND CASE WHEN $2::uuid = '00000000-0000-0000-0000-000000000000' "
      "  THEN NOT COALESCE(d.is_fixture, false) ELSE d.id = $2::uuid END",
      tenant, database);
  return t.ok() ? *t : std::nullopt;
}

// The inner limit of 20 per database loses nothing, because the whole list is cut to 20 as well.
// Attempts counts all failures of the database in the last 24 hours, also those before its last
// success. Example: failures started at 08:00 and 10:00 and a success at 09:00 give one entry, the
// one of 10:00, with Attempts 2. A failure that started at the same moment as the success is still
// listed.
Result<std::vector<CockpitFailure>> CockpitStore::GetCockpitFailures(
    const Context& ctx, const UUID& tenant, const std::optional<std::vector<UUID>>& databases) const {
  // A failure counts while no success of its database started after it.
  // backup_latest names the databases whose newest failure is such a one
  // (few, as a rule); only their failures of the day are read.
  PLM_ASSIGN_OR_RETURN(
      auto rows,
      pool_.query(ctx,
                  "SELECT d.name, COALESCE(d.engine, ''), d.id::text, " PLM_AGENT_NAME ", COALESCE(d.agent_id, ''), "
                  "b.error_message, b.started_at, (SELECT count(*) FROM backups f WHERE f.tenant_id = d.tenant_id "
                  "  AND f.database_id = d.id AND f.status = 'failed' "
                  "  AND f.started_at > now() - interval '24 hours') "
                  "FROM databases d JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
                  "CROSS JOIN LATERAL (SELECT b.error_message, b.started_at FROM backups b "
                  "  WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id AND b.status = 'failed' "
                  "  AND b.started_at > now() - interval '24 hours' "
                  "  AND (l.success_started_at IS NULL OR b.started_at >= l.success_started_at) "
                  "  ORDER BY b.started_at DESC NULLS LAST LIMIT 20) b "
                  "LEFT JOIN agents a ON a.id = d.agent_id AND a.tenant_id = d.tenant_id "
                  "WHERE " PLM_LISTED " AND l.failed_started_at > now() - interval '24 hours' "
                  "AND (l.success_started_at IS NULL OR l.failed_started_at >= l.success_started_at) "
                  "AND ($2::uuid[] IS NULL OR d.id = ANY($2::uuid[])) "
                  "ORDER BY b.started_at DESC LIMIT 20",
                  tenant, pg::uuid_array_text(databases)));
  std::vector<CockpitFailure> out;
  for (const pg::Row r : rows) {
    CockpitFailure f;
    if (!r.scan(f.ObjectName, f.ObjectMeta, f.ObjectID, f.AgentName, f.AgentID, f.ErrorText, f.FailedAt, f.Attempts)
             .ok()) {
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Each half is sorted and cut to `limit` on its own, which is enough, since the final list cannot
// hold more than `limit` events of one kind: with 10, at most 20 rows are merged and 10 kept. The
// scope filter has to stay inside both halves. Applied after the cut, it could leave a member with
// few events or none, because newer ones of other databases had used up the places.
Result<std::vector<CockpitEvent>> CockpitStore::GetCockpitEvents(
    const Context& ctx, const UUID& tenant, int64_t limit, const std::optional<std::vector<UUID>>& databases) const {
  PLM_ASSIGN_OR_RETURN(
      auto rows,
      pool_.query(ctx,
                  // Each kind gives only its newest rows, the backups straight from
                  // the index on the tenant's successes by completion time.
                  "SELECT at, name, action, agent FROM ("
                  " (SELECT b.completed_at AS at, d.name, 'Backup erfolgreich' AS action, " PLM_AGENT_NAME
                  " AS agent FROM backups b JOIN databases d ON d.id = b.database_id "
                  " LEFT JOIN agents a ON a.id = d.agent_id AND a.tenant_id = d.tenant_id "
                  " WHERE " PLM_LISTED " AND " PLM_IN_SCOPE " AND b.tenant_id = $1 AND b.status = 'success' "
                  " AND b.completed_at > now() - interval '24 hours' ORDER BY b.completed_at DESC NULLS LAST LIMIT $2)"
                  " UNION ALL "
                  " (SELECT r.completed_at, d.name, 'Restore-Test bestanden', " PLM_AGENT_NAME
                  " FROM drill_runs r JOIN databases d ON d.tenant_id = r.tenant_id AND d.name = r.database_name "
                  " LEFT JOIN agents a ON a.id = d.agent_id AND a.tenant_id = d.tenant_id "
                  " WHERE " PLM_LISTED " AND " PLM_IN_SCOPE " AND r.status = 'success'"
                  " AND r.completed_at > now() - interval '24 hours'"
                  " ORDER BY r.completed_at DESC LIMIT $2)"
                  ") e ORDER BY at DESC LIMIT $2",
                  tenant, limit, pg::uuid_array_text(databases)));
  std::vector<CockpitEvent> out;
  for (const pg::Row r : rows) {
    CockpitEvent e;
    if (!r.scan(e.Time, e.ObjectName, e.Action, e.AgentName).ok()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// The joins to agents and backup_latest are outer joins, so a database without an agent or without
// any backup is still listed, with empty texts and AgentOnline false. Databases whose newest
// backup failed come first, then those with the oldest last success; one without a success sorts
// as 1970, ahead of the rest of its group.
Result<std::vector<CockpitHealth>> CockpitStore::GetCockpitHealth(const Context& ctx, const UUID& tenant) const {
  // Example for the error text: a request that failed at 10:00 beats a backup message of 09:00,
  // but with both at 10:00 the backup's text is shown. LastFailedJobID is the failed backup's id
  // in either case, so it need not belong to the text beside it.
  PLM_ASSIGN_OR_RETURN(
      auto rows,
      pool_.query(ctx,
                  // The backups' figures are the database's row of backup_latest.
                  // The newest failed request with a text is taken for each name
                  // in one pass over the tenant's requests and weighed against the
                  // newest failed backup's text: the later one speaks, a time
                  // missing counts as the earliest, a tie goes to the backup.
                  "SELECT d.name, COALESCE(d.engine, ''), d.id::text, COALESCE(d.agent_id, ''), "
                  "COALESCE(a.last_seen_at > now() - $2::interval, false), COALESCE(a.version, ''), "
                  "COALESCE(CASE WHEN q.error IS NULL OR (l.failed_message IS NOT NULL AND "
                  "  (q.completed_at IS NULL OR q.completed_at <= l.failed_message_at)) "
                  "  THEN l.failed_message ELSE q.error END, ''), "
                  "COALESCE(l.failed_id::text, ''), l.success_completed_at, "
                  "COALESCE(l.newest_status, ''), d.backup_schedule_hour::bigint, a.backup_interval_seconds::bigint "
                  "FROM databases d LEFT JOIN agents a ON a.id = d.agent_id AND a.tenant_id = d.tenant_id "
                  "LEFT JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
                  "LEFT JOIN (SELECT DISTINCT ON (q.database_name) q.database_name, q.error, q.completed_at "
                  "  FROM backup_requests q WHERE q.tenant_id = $1 AND q.status = 'failed' AND q.error <> '' "
                  "  ORDER BY q.database_name, q.completed_at DESC NULLS LAST) q ON q.database_name = d.name "
                  "WHERE " PLM_LISTED " ORDER BY (CASE WHEN l.newest_status = 'failed' THEN 0 ELSE 1 END), "
                  "COALESCE(l.success_completed_at, 'epoch'::timestamptz), d.name",
                  tenant, onlineWindow()));
  std::vector<CockpitHealth> out;
  for (const pg::Row r : rows) {
    CockpitHealth h;
    if (!r.scan(h.ObjectName, h.ObjectMeta, h.DatabaseID, h.AgentID, h.AgentOnline, h.AgentVersion, h.LastError,
                h.LastFailedJobID, h.LastBackupAt, h.LastStatus, h.BackupScheduleHour, h.AgentBackupIntervalSeconds)
             .ok()) {
      continue;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Keyed by database name. Each entry has exactly kSparklinePoints points, oldest first. A database
// without a row in backup_latest gets no entry at all, and a failed query gives an empty map.
std::map<std::string, std::vector<SparkPoint>> CockpitStore::GetCockpitSparklines(const Context& ctx,
                                                                                  const UUID& tenant) const {
  std::map<std::string, std::vector<SparkPoint>> out;
  // Each database's newest outcomes come from its row of backup_latest,
  // newest first; those of the last 14 days are a prefix of them, which is
  // turned oldest first. A name is unique in its tenant.
  static_assert(kSparklinePoints <= 14, "backup_latest keeps the newest 14 backups of a database");
  // recent_outcomes holds one character per backup, in the same order as recent_started. The
  // subquery counts the starts inside the window, left() keeps that many characters and reverse()
  // turns them round. Example: "ftt" with the third backup older than 14 days counts 2, is cut to
  // "ft" and becomes "tf", a success followed by a failure. This works only while both columns
  // keep the newest backup first.
  auto rows = pool_.query(ctx,
                          "SELECT d.name, reverse(left(l.recent_outcomes, (SELECT count(*)::int "
                          "  FROM unnest(l.recent_started) WITH ORDINALITY AS s(started_at, n) "
                          "  WHERE s.n <= $2 AND s.started_at > now() - interval '14 days'))) "
                          "FROM databases d JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
                          "WHERE " PLM_LISTED,
                          tenant, static_cast<int64_t>(kSparklinePoints));
  if (!rows.ok()) {
    log::printf("[cockpit] GetCockpitSparklines: %v", rows.error());
    return out;
  }
  for (const pg::Row r : *rows) {
    std::string name, outcomes;
    if (!r.scan(name, outcomes).ok()) continue;
    std::vector<SparkPoint>& points = out[name];
    // Only 't' is a success; any other character is drawn as a failure.
    for (char c : outcomes) points.push_back(c == 't' ? SparkPoint::Success : SparkPoint::Failed);
  }
  // A short history is padded with "none", never with made-up successes.
  for (auto& [name, points] : out) {
    // Trimming has to come before the padding: with more points than kSparklinePoints, the
    // unsigned subtraction in the insert would wrap to a huge count. Both steps work at the front,
    // so the newest outcome stays last.
    if (points.size() > kSparklinePoints) points.erase(points.begin(), points.end() - kSparklinePoints);
    points.insert(points.begin(), kSparklinePoints - points.size(), SparkPoint::None);
  }
  return out;
}

// Merges five kinds of unfinished work into one list. JobID is an id from a different table for
// each kind, so it can only be resolved together with JobType. The limit of 50 applies to all
// kinds together, and entries without a time sort last, so they are the first to be cut.
Result<std::vector<CockpitPendingAction>> CockpitStore::GetPendingActions(const Context& ctx,
                                                                          const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(
      auto rows,
      pool_.query(ctx,
                  "SELECT id, kind, name, db, status, at FROM ("
                  " SELECT q.request_id::text AS id, 'Backup-Now' AS kind, d.name, d.id::text AS db, q.status, "
                  "  q.requested_at AS at FROM backup_requests q JOIN databases d ON d.tenant_id = q.tenant_id "
                  "  AND d.name = q.database_name WHERE " PLM_LISTED " AND q.status IN ('pending', 'claimed')"
                  " UNION ALL SELECT b.id::text, 'Backup', d.name, d.id::text, b.status, "
                  "  COALESCE(b.started_at, b.completed_at) FROM backups b JOIN databases d ON d.id = b.database_id "
                  "  WHERE " PLM_LISTED " AND b.tenant_id = $1 AND b.status = 'running'"
                  " UNION ALL SELECT j.id::text, 'PITR-Restore', d.name, d.id::text, j.status, j.created_at "
                  "  FROM pitr_jobs j JOIN databases d ON d.id = j.database_id WHERE " PLM_LISTED
                  " AND j.tenant_id = $1 AND j.status IN ('pending', 'running')"
                  " UNION ALL SELECT j.id::text, 'MySQL-PITR', d.name, d.id::text, j.status, j.created_at "
                  "  FROM mysql_pitr_restore_jobs j JOIN databases d ON d.id = j.database_id WHERE " PLM_LISTED
                  " AND j.tenant_id = $1 AND j.status IN ('pending', 'running')"
                  " UNION ALL SELECT r.drill_id::text, 'Drill', d.name, d.id::text, r.status, r.started_at "
                  "  FROM drill_runs r JOIN databases d ON d.tenant_id = r.tenant_id AND d.name = r.database_name "
                  "  WHERE " PLM_LISTED " AND r.status IN ('queued', 'running')"
                  ") p ORDER BY at DESC NULLS LAST LIMIT 50",
                  tenant));
  std::vector<CockpitPendingAction> out;
  for (const pg::Row r : rows) {
    CockpitPendingAction a;
    // A running backup may have neither a start nor a completion time, so the column is read as an
    // optional; StartedAt is then the default TimePoint.
    std::optional<TimePoint> at;
    if (!r.scan(a.JobID, a.JobType, a.DatabaseName, a.DatabaseID, a.Status, at).ok()) continue;
    a.StartedAt = at.value_or(TimePoint{});
    out.push_back(std::move(a));
  }
  return out;
}

// Considers only agents seen within the online window. The CTE not_found collects agents from two
// sources, failed backups and failed requests, of the last 24 hours. A later success clears the
// failure; for a request it must be a success of a database by that name which is assigned to the
// agent that claimed it. OFFSET 0 keeps the planner from merging the inner query, so the costly
// ILIKE runs after the time filter.
Result<std::vector<CoverageSignalAgent>> CockpitStore::GetCoverageSignalAgents(const Context& ctx,
                                                                               const UUID& tenant) const {
  // The text the agent reports for a database it does not have. The counts
  // and the agents with such a failure are each read once for the tenant
  // and matched to the agents, rather than looked up for every agent; the
  // text is matched only on the day's failures.
  auto rows = pool_.query(
      ctx,
      "WITH registered AS (SELECT d.agent_id, count(*) AS n FROM databases d WHERE d.tenant_id = $1 "
      "  AND NOT COALESCE(d.is_fixture, false) GROUP BY d.agent_id), "
      "not_found AS MATERIALIZED ("
      "  SELECT d.agent_id FROM (SELECT b.tenant_id, b.database_id, b.started_at, b.error_message FROM backups b "
      "    WHERE b.tenant_id = $1 AND b.status = 'failed' AND b.started_at > now() - interval '24 hours' "
      "    OFFSET 0) b "
      "  JOIN databases d ON d.id = b.database_id AND d.tenant_id = b.tenant_id "
      "  WHERE NOT COALESCE(d.is_fixture, false) AND b.error_message ILIKE '%database not found on this agent%' "
      "  AND NOT EXISTS (SELECT 1 FROM backups s WHERE s.tenant_id = b.tenant_id AND s.database_id = b.database_id "
      "    AND s.status = 'success' AND s.started_at > b.started_at) "
      "  UNION "
      "  SELECT q.claimed_by FROM backup_requests q WHERE q.tenant_id = $1 AND q.status = 'failed' "
      "  AND q.completed_at > now() - interval '24 hours' AND q.error ILIKE '%database not found on this agent%' "
      "  AND NOT EXISTS (SELECT 1 FROM backups s JOIN databases d ON d.id = s.database_id "
      "    WHERE d.tenant_id = q.tenant_id AND d.name = q.database_name AND d.agent_id = q.claimed_by "
      "    AND s.status = 'success' AND s.started_at > q.completed_at)) "
      "SELECT a.id, " PLM_AGENT_NAME
      " AS name, a.discovered_count::bigint, COALESCE(a.discovery_error, ''), COALESCE(r.n, 0), "
      "EXISTS (SELECT 1 FROM not_found f WHERE f.agent_id = a.id) "
      "FROM agents a LEFT JOIN registered r ON r.agent_id = a.id "
      "WHERE a.tenant_id = $1 AND NOT COALESCE(a.is_fixture, false) "
      "AND a.last_seen_at > now() - $2::interval ORDER BY name, a.id",
      tenant, onlineWindow());
  if (!rows.ok()) return errorf("coverage signal agents: %w", rows.error());
  std::vector<CoverageSignalAgent> out;
  for (const pg::Row r : *rows) {
    CoverageSignalAgent a;
    // NULL and 0 differ: NULL means that no count is known and raises no signal, while 0 means
    // that discovery ran and found nothing.
    std::optional<int64_t> discovered;
    std::string discoveryError;
    int64_t registered = 0;
    bool notFound = false;
    if (!r.scan(a.AgentID, a.Name, discovered, discoveryError, registered, notFound).ok()) continue;
    // The first matching reason wins, so an agent is listed once at most. One with a discovery
    // error, a count of 0 and no registered databases is reported as "discovery_error", the only
    // reason that carries a Detail.
    if (!discoveryError.empty()) {
      a.Reason = "discovery_error";
      a.Detail = discoveryError;
    } else if (discovered && *discovered == 0) {
      a.Reason = "zero_discovered";
    } else if (notFound) {
      a.Reason = "db_not_found_on_agent";
    } else if (registered == 0) {
      a.Reason = "no_registered_dbs";
    } else {
      // No signal, no entry: an agent with 5 databases discovered, 3 registered and no such
      // failure is left out.
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace pellomar::authifadapter
