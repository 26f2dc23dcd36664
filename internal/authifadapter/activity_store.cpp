/*
 * Builds a tenant's activity feed from backup requests, backups, restore jobs, silent agents and
 * the audit log. ListActivityEvents runs one statement per source through readSource, where a
 * small function turns each row into an event, and mergeActivityEvents sorts and cuts the
 * collected events. Each source brings at most kActivityLimit rows in the order of the feed, which
 * is enough because the merged feed holds no more than that. The columns of a statement and the
 * scan of its function must match in order. The first source that fails ends the call, so no
 * partial feed is returned.
 */
#include "internal/authifadapter/activity_store.hpp"

#include <algorithm>

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::authifadapter {

namespace {

// Each statement: $1 tenant, $2 window start (agents: the silence bound),
// $3 level filter ('' for all), $4 row limit; those of a database also $5,
// the databases of the member's scope (NULL for all: by id for backups, by
// name for the others, which know their database by name only). Level and event time follow
// the status as the feed shows it; the limit applies after the level filter
// and in event-time order, so no source drops an event the merge would keep.
// The event-time expressions are also those of the indexes of migration
// 177, which yield the rows in that order: change both together.

constexpr std::string_view kBackupRequestsSQL = R"(
SELECT request_id, database_name, status, COALESCE(NULLIF(u.email, ''), requested_by), claimed_by, error, level,
  event_time FROM (
  SELECT tenant_id, request_id, database_name, status, requested_by, claimed_by, error, requested_at,
    CASE status WHEN 'pending' THEN 'queued' WHEN 'claimed' THEN 'running'
      WHEN 'completed' THEN 'done' WHEN 'failed' THEN 'error' ELSE 'queued' END AS level,
    CASE status WHEN 'claimed' THEN COALESCE(claimed_at, requested_at)
      WHEN 'completed' THEN COALESCE(completed_at, requested_at)
      WHEN 'failed' THEN COALESCE(completed_at, requested_at) ELSE requested_at END AS event_time
  FROM backup_requests WHERE tenant_id = $1 AND requested_at >= $2
    AND ($5::text[] IS NULL OR database_name = ANY($5::text[]))) r
-- The requester is a user's id: its e-mail reads better.
LEFT JOIN users u ON u.tenant_id = r.tenant_id AND u.id = CASE WHEN r.requested_by ~*
  '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN r.requested_by::uuid END
WHERE $3::text = '' OR level = $3::text
ORDER BY event_time DESC, requested_at DESC, request_id DESC LIMIT $4)";

// The limit is taken before the join, so the join reads only the rows shown.
constexpr std::string_view kBackupsSQL = R"(
SELECT b.id, COALESCE(d.name, ''), b.status, b.error_message, b.level, b.event_time FROM (
  SELECT * FROM (
    SELECT id, database_id, status, error_message, created_at,
      CASE WHEN status IN ('running', 'uploading') THEN 'running'
        WHEN status IN ('success', 'completed') THEN 'done'
        WHEN status = 'failed' THEN 'error' ELSE 'queued' END AS level,
      CASE WHEN status IN ('success', 'completed', 'failed') THEN COALESCE(completed_at, started_at, created_at)
        ELSE COALESCE(started_at, created_at) END AS event_time
    FROM backups WHERE tenant_id = $1 AND created_at >= $2
      AND ($5::uuid[] IS NULL OR database_id = ANY($5::uuid[]))) x
  WHERE $3::text = '' OR level = $3::text
  ORDER BY event_time DESC, created_at DESC, id DESC LIMIT $4) b
LEFT JOIN databases d ON d.id = b.database_id
ORDER BY b.event_time DESC, b.created_at DESC, b.id DESC)";

// updated_at stands in for the end of a finished job: one created at 10:00 that succeeded at 10:40
// is placed at 10:40, while a running one stays at 10:00. The window on $2 goes by created_at in
// either case, and a status not listed counts as queued.
constexpr std::string_view kPITRJobsSQL = R"(
SELECT id, database_name, status, error_message, target_time, level, event_time FROM (
  SELECT id, database_name, status, error_message, target_time, created_at,
    CASE WHEN status = 'running' THEN 'running' WHEN status IN ('success', 'completed') THEN 'done'
      WHEN status = 'failed' THEN 'error' ELSE 'queued' END AS level,
    CASE WHEN status IN ('success', 'completed', 'failed') THEN updated_at ELSE created_at END AS event_time
  FROM pitr_jobs WHERE tenant_id = $1 AND created_at >= $2
    AND ($5::text[] IS NULL OR database_name = ANY($5::text[]))) p
WHERE $3::text = '' OR level = $3::text
ORDER BY event_time DESC, created_at DESC, id DESC LIMIT $4)";

// Never-seen agents stand at the current time, so they come first.
constexpr std::string_view kAgentsSQL = R"(
SELECT id, COALESCE(display_name, ''), hostname, last_seen_at FROM agents
WHERE tenant_id = $1 AND lifecycle_status = 'active' AND (last_seen_at IS NULL OR last_seen_at < $2)
  AND ($3::text = '' OR $3::text = 'warn')
ORDER BY last_seen_at DESC NULLS FIRST, id LIMIT $4)";

// The rows have no level of their own and count as done, so a filter for another level yields
// none. The left join keeps entries whose actor matches no user, with an empty e-mail.
constexpr std::string_view kAuditSQL = R"(
SELECT a.id, a.action, a.created_at, COALESCE(u.email, '') FROM audit_log a LEFT JOIN users u ON u.id = a.actor
WHERE a.tenant_id = $1 AND a.created_at >= $2 AND ($3::text = '' OR $3::text = 'done')
ORDER BY a.created_at DESC, a.id DESC LIMIT $4)";

// The day and minute in the console's zone, as the feed shows times.
std::string minute(TimePoint t) { return platform::text::format_local(t, "%Y-%m-%d %H:%M"); }

// How a source's statement narrows to a member's databases ($5).
enum class scopedBy { nothing, id, name };

// One source: its statement, the table its errors name, the name of its
// rows in scan errors, its Source value, and how it narrows to a scope.
struct sourceSpec {
  // A view is enough here, as the specs below point at constants that live as long as the program.
  std::string_view sql;
  // Appears only in the text of query errors; the table that is read is the one written in sql.
  std::string_view table;
  std::string_view row;
  // Copied into the Source of each event and not always the table's name: audit_log has "audit".
  std::string_view source;
  // Must agree with sql: with nothing, readSource sends four parameters, otherwise a fifth, and
  // PostgreSQL refuses a count that differs from the statement's.
  scopedBy scoped;
};

constexpr sourceSpec kBackupRequests{kBackupRequestsSQL, "backup_requests", "backup_request", "backup_request",
                                     scopedBy::name};
// The one source narrowed by id, as its table refers to the database by database_id.
constexpr sourceSpec kBackups{kBackupsSQL, "backups", "backup", "backup", scopedBy::id};
constexpr sourceSpec kPITRJobs{kPITRJobsSQL, "pitr_jobs", "pitr_job", "pitr_job", scopedBy::name};
// This statement has no $5, so a member's scope does not narrow it; the same holds for the audit
// log.
constexpr sourceSpec kAgents{kAgentsSQL, "agents", "agent", "agent", scopedBy::nothing};
constexpr sourceSpec kAudit{kAuditSQL, "audit_log", "audit_log", "audit", scopedBy::nothing};

// A scope's databases as the array parameters of the statements; none for
// all databases.
struct scopeParams {
  // Unset means no narrowing. A scope that is not Global but lists no databases still sets both,
  // and = ANY over an empty array matches no row, so the two cases must not be merged.
  std::optional<std::string> ids, names;
  explicit scopeParams(const DatabaseScope* scope) {
    // A null scope is treated like a Global one and leaves both unset.
    if (scope == nullptr || scope->Global) return;
    ids = pgUUIDArray(std::vector<UUID>(scope->IDs.begin(), scope->IDs.end()));
    names = pgTextArray(std::vector<std::string>(scope->Names.begin(), scope->Names.end()));
  }
};

// Runs one source's statement and turns each row into an event with `fn`.
template <class Fn>
Status readSource(const Context& ctx, pg::Pool& pool, const sourceSpec& spec, const UUID& tenant, TimePoint bound,
                  std::string_view level, const scopeParams& only, std::vector<ActivityEvent>& out, Fn fn) {
  const auto limit = static_cast<int64_t>(kActivityLimit);
  // The statement's $5 is an array of uuid or of text depending on the source, so the kind of
  // scope also decides which of the two arrays fits.
  auto rows = spec.scoped == scopedBy::nothing ? pool.query(ctx, spec.sql, tenant, bound, level, limit)
                                               : pool.query(ctx, spec.sql, tenant, bound, level, limit,
                                                            spec.scoped == scopedBy::id ? only.ids : only.names);
  if (!rows.ok()) return errorf("activity %s: %w", spec.table, rows.error());
  for (const pg::Row row : *rows) {
    // A new event for each row, so a field that fn leaves alone is empty and not left over from
    // the row before.
    ActivityEvent e;
    if (Status st = fn(row, e); !st.ok()) return errorf("scan activity %s: %w", spec.row, st.error());
    // Set here for all sources, so the row functions need not fill it in.
    e.Source = std::string(spec.source);
    out.push_back(std::move(e));
  }
  return Status();
}

}  // namespace

// The sort is stable: events of the same time keep the order in which they were collected, so a
// backup request stands before a backup.
std::vector<ActivityEvent> mergeActivityEvents(std::vector<ActivityEvent> events, std::string_view level) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ActivityEvent& a, const ActivityEvent& b) { return a.Time > b.Time; });
  // Filtering has to come before the cut. Were the list cut first, a filter for "error" would lose
  // errors that stand behind kActivityLimit newer events of other levels.
  if (!level.empty()) {
    std::erase_if(events, [&](const ActivityEvent& e) { return e.Level != level; });
  }
  if (events.size() > kActivityLimit) events.resize(kActivityLimit);
  return events;
}

// since bounds all sources but the agents, which are measured against now. Events are gathered in
// one list, and the order of the calls below decides ties in the merge.
Result<std::vector<ActivityEvent>> ActivityStore::ListActivityEvents(const Context& ctx, const UUID& tenant,
                                                                     TimePoint since, std::string_view level,
                                                                     TimePoint now, const DatabaseScope* scope) const {
  std::vector<ActivityEvent> all;
  const scopeParams only(scope);

  PLM_TRY(readSource(ctx, pool_, kBackupRequests, tenant, since, level, only, all,
                     [](const pg::Row& row, ActivityEvent& e) -> Status {
                       UUID id;
                       std::string name, status, by, claimedBy, error;
                       // Level and time go straight from the row into the event, as the statement
                       // has already derived both from the status. by holds the requester's e-mail
                       // if a user was found and the stored text otherwise.
                       PLM_TRY(row.scan(id, name, status, by, claimedBy, error, e.Level, e.Time));
                       e.SourceID = id.str();
                       e.Label = "Sofort-Backup: " + name;
                       e.DatabaseName = name;
                       // A status other than these four leaves Detail empty; the statement gives
                       // such a row the level queued.
                       if (status == "pending") {
                         e.Detail = "angefordert von " + by;
                       } else if (status == "claimed") {
                         e.Detail = "Agent: " + claimedBy;
                       } else if (status == "completed") {
                         e.Detail = "erfolgreich abgeschlossen";
                       } else if (status == "failed") {
                         e.Detail = std::move(error);
                       }
                       return Status();
                     }));

  PLM_TRY(readSource(ctx, pool_, kBackups, tenant, since, level, only, all,
                     [](const pg::Row& row, ActivityEvent& e) -> Status {
                       UUID id;
                       std::string name, status, error;
                       PLM_TRY(row.scan(id, name, status, error, e.Level, e.Time));
                       e.SourceID = id.str();
                       // name is empty when the backup's database is no longer found, since the
                       // statement joins it loosely; the backup is still listed.
                       e.Label = "Backup: " + name;
                       e.DatabaseName = name;
                       // Only a failed backup gets a detail, so a message stored with another
                       // status is not shown.
                       if (status == "failed") e.Detail = std::move(error);
                       return Status();
                     }));

  PLM_TRY(readSource(ctx, pool_, kPITRJobs, tenant, since, level, only, all,
                     [](const pg::Row& row, ActivityEvent& e) -> Status {
                       UUID id;
                       std::string name, status, error;
                       TimePoint target;
                       PLM_TRY(row.scan(id, name, status, error, target, e.Level, e.Time));
                       e.SourceID = id.str();
                       e.Label = "PITR-Restore: " + name;
                       e.DatabaseName = name;
                       // A failed job shows its error, any other the point in time it restores to.
                       e.Detail = status == "failed" ? std::move(error) : "Ziel: " + minute(target);
                       return Status();
                     }));

  // The bound is the silence limit and not since: an agent is listed once its last heartbeat is
  // older than now minus kActivityAgentSilence, however long ago that was.
  PLM_TRY(readSource(ctx, pool_, kAgents, tenant, now - kActivityAgentSilence, level, only, all,
                     [now](const pg::Row& row, ActivityEvent& e) -> Status {
                       std::string id, display, host;
                       // Optional because the statement also selects agents whose last_seen_at is
                       // NULL.
                       std::optional<TimePoint> seen;
                       PLM_TRY(row.scan(id, display, host, seen));
                       // The statement returns no level column. This must be the word it compares
                       // $3 with, or the merge would drop rows that the filter let through.
                       e.Level = "warn";
                       // The copy has to come before the next line moves id away.
                       e.SourceID = id;
                       e.AgentID = std::move(id);
                       // Falls back to the host name, as the statement turns a missing display
                       // name into an empty text.
                       e.Label = "Agent ohne Heartbeat: " + (display.empty() ? host : display);
                       if (seen) {
                         e.Time = *seen;
                         e.Detail = "letzter Heartbeat: " + minute(*seen);
                       } else {
                         // Matches the NULLS FIRST of the statement: with the current time these
                         // agents also sort ahead of those seen earlier once the sources are
                         // merged.
                         e.Time = now;
                         e.Detail = "nie gesehen";
                       }
                       return Status();
                     }));

  PLM_TRY(readSource(ctx, pool_, kAudit, tenant, since, level, only, all,
                     [](const pg::Row& row, ActivityEvent& e) -> Status {
                       int64_t id = 0;
                       std::string action, email;
                       // The time stands before the e-mail here, following the statement's
                       // columns.
                       PLM_TRY(row.scan(id, action, e.Time, email));
                       // As with the agents, this repeats the level that the statement's filter
                       // tests for.
                       e.Level = "done";
                       // Audit entries have a numeric id, unlike the UUIDs of the backup and
                       // restore sources, so it is turned into text for SourceID.
                       e.SourceID = std::to_string(id);
                       e.Label = "Admin-Aktion: " + action;
                       // An empty e-mail means that no user with one matched the actor; such
                       // entries are shown as done by the system.
                       e.Detail = email.empty() ? "System" : std::move(email);
                       return Status();
                     }));

  // Up to five times kActivityLimit events arrive here. The statements have applied the level
  // already, so the filter in the merge removes nothing as long as both sides use the same level
  // words.
  return mergeActivityEvents(std::move(all), level);
}

}  // namespace pellomar::authifadapter
