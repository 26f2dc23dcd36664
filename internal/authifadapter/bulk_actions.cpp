/*
 * Runs one action over a list of databases and reports an outcome for each.
 * Service::BulkDatabaseAction checks the call, removes nil and repeated ids, then takes the
 * databases one after another: scope check, load, action. applyBulkAction carries out the action
 * and turns store errors into a status and a German reason. A map of queued backups per agent
 * lives for the length of the call and links the databases of one agent, so the input order
 * decides which of them are deferred.
 */
#include "internal/authifadapter/bulk_actions.hpp"

#include <map>
#include <set>

#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::authifadapter {

// BulkDatabaseAction depends on this check, because applyBulkAction takes whatever is not one of
// the other three actions as "backup_now".
bool BulkAction::Valid() const {
  return value == "pause" || value == "resume" || value == "backup_now" || value == "set_schedule";
}

std::string encodeBulkActionResult(const BulkActionResult& r) {
  platform::json::Writer w;
  w.begin_object();
  w.field("action", r.Action);
  w.key("results");
  w.begin_array();
  for (const BulkDBResult& d : r.Results) {
    w.begin_object();
    w.field("database_id", d.DatabaseID.str());
    w.field("database_name", d.DatabaseName);
    w.field("status", d.Status);
    if (!d.Reason.empty()) w.field("reason", d.Reason);
    if (!d.JobID.empty()) w.field("job_id", d.JobID);
    if (!d.JobType.empty()) w.field("job_type", d.JobType);
    w.end_object();
  }
  w.end_array();
  w.field("queued", r.Queued);
  w.field("deferred", r.Deferred);
  w.field("skipped", r.Skipped);
  w.field("failed", r.Failed);
  w.end_object();
  return w.take();
}

// A configuration that cannot be read does not block the action. Examples: a failed lookup or 0
// gives 4, 16 gives 16, 300 gives 256.
int64_t bulkAgentParallelism(const Result<AgentConfig>& config) {
  if (!config.ok() || config->ParallelJobs <= 0) return 4;
  return config->ParallelJobs > 256 ? 256 : config->ParallelJobs;
}

namespace {

// The outcome of one database's action once it is loaded.
BulkDBResult applyBulkAction(const Service& svc, const Context& ctx, const UUID& tenant, const DatabaseRow& db,
                             std::string_view action, int64_t hour, std::string_view requestedBy,
                             std::map<std::string, int64_t>& queuedPerAgent) {
  BulkDBResult out{.DatabaseID = db.ID, .DatabaseName = db.Name};
  // Shared by pause and resume. A transition the store refuses is a skip, as the database's state
  // rules it out; other errors are failures. "queued" here means that the store accepted the
  // change, and no job id is set.
  auto lifecycle = [&](std::string_view status, const char* failure) {
    Status st = svc.inventory().SetDatabaseLifecycle(ctx, tenant, db.ID, status);
    if (st.ok()) {
      out.Status = "queued";
    } else if (is(st.error(), ErrLifecycleTransition)) {
      out.Status = "skipped";
      out.Reason = "Status erlaubt diese Aktion nicht";
    } else {
      out.Status = "failed";
      out.Reason = failure;
    }
  };
  if (action == "pause") {
    lifecycle("paused", "Pause fehlgeschlagen");
  } else if (action == "resume") {
    lifecycle("active", "Reaktivierung fehlgeschlagen");
  } else if (action == "set_schedule") {
    Status st = svc.inventory().SetBackupScheduleHour(ctx, tenant, db.ID, hour);
    if (st.ok()) {
      out.Status = "queued";
    } else if (is(st.error(), ErrDatabaseNotFound)) {
      out.Status = "skipped";
      out.Reason = "Datenbank nicht gefunden";
    } else {
      out.Status = "failed";
      out.Reason = "Zeitplan konnte nicht gesetzt werden";
    }
  } else {
    // Databases without an agent share one budget of 4 under the empty agent id.
    const int64_t budget =
        db.AgentID.empty() ? 4 : bulkAgentParallelism(svc.agents().GetAgentConfig(ctx, db.AgentID, tenant));
    int64_t& queued = queuedPerAgent[db.AgentID];
    // Counts what this call has queued, not backups already running. With a budget of 2 and three
    // databases of one agent, the third is deferred once the first two were queued.
    if (queued >= budget) {
      out.Status = "deferred";
      out.Reason = "Agent bearbeitet bereits die maximale Anzahl paralleler Backups — nach Abschluss erneut auslösen";
      return out;
    }
    auto t = svc.jobTriggers().TriggerBackupNow(ctx, tenant, db.ID, requestedBy);
    if (t.ok()) {
      // Raised after a successful request only, so a skipped database leaves its slot to the next
      // one of the same agent.
      ++queued;
      out.Status = "queued";
      out.JobID = t->JobID.str();
      out.JobType = t->JobType;
      return out;
    }
    out.Status = "skipped";
    if (is(t.error(), ErrTriggerDatabaseNotFound)) {
      out.Reason = "Datenbank nicht gefunden oder nicht aktiv";
    } else if (is(t.error(), ErrTriggerNoOnlineAgent)) {
      out.Reason = "kein Agent online";
    } else if (is(t.error(), ErrTriggerBackupRequestPending)) {
      out.Reason = "Sofort-Backup bereits angefordert";
    } else {
      out.Reason = "Backup konnte nicht angefordert werden";
    }
  }
  return out;
}

}  // namespace

Result<BulkActionResult> Service::BulkDatabaseAction(const Context& ctx, const UUID& tenant, const UUID& user,
                                                     const std::vector<UUID>& ids, const BulkAction& action,
                                                     int64_t hour, std::string_view requestedBy) const {
  if (!action.Valid()) return errorf("bulk: invalid action %q", action.value);
  // Every caller acts for someone: a token for its creator, so the scopes
  // of that person always apply.
  if (user == UUID()) return Error(std::string("bulk: no acting user"));
  std::vector<UUID> kept;
  std::set<UUID> seen;
  for (const UUID& id : ids) {
    // The first occurrence keeps its place: A, nil, B, A becomes A, B. The size limit is checked
    // after this, so 600 ids that name 400 databases are accepted.
    if (id == UUID() || !seen.insert(id).second) continue;
    kept.push_back(id);
  }
  if (kept.empty()) return Error(ErrBulkNoDatabasesSelected);
  if (kept.size() > kBulkMaxDatabases) return Error(ErrBulkTooManyDatabases);

  BulkActionResult result{.Action = action.value};
  std::map<std::string, int64_t> queuedPerAgent;
  for (const UUID& id : kept) {
    BulkDBResult one{.DatabaseID = id};
    // Access is settled before the database is loaded, so a caller without it gets back the id but
    // no name. A check that fails counts as no access.
    auto access = scopes().HasDatabaseAccess(ctx, user, tenant, id);
    if (!access.ok()) {
      one.Status = "skipped";
      one.Reason = "Scope-Prüfung fehlgeschlagen";
    } else if (!*access) {
      one.Status = "skipped";
      one.Reason = "keine Berechtigung (Scope)";
    } else if (auto db = databases().GetDatabaseForTenant(ctx, tenant, id); !db.ok()) {
      const bool missing = is(db.error(), ErrDatabaseNotFound);
      one.Status = missing ? "skipped" : "failed";
      one.Reason = missing ? "Datenbank nicht gefunden" : "Datenbank konnte nicht geladen werden";
    } else {
      one = applyBulkAction(*this, ctx, tenant, *db, action.value, hour, requestedBy, queuedPerAgent);
    }
    if (one.Status == "queued") {
      ++result.Queued;
    } else if (one.Status == "deferred") {
      ++result.Deferred;
    } else if (one.Status == "skipped") {
      ++result.Skipped;
    } else {
      // Any status but the three above lands here, so the four counters add up to the number of
      // results.
      ++result.Failed;
    }
    result.Results.push_back(std::move(one));
  }
  return result;
}

}  // namespace pellomar::authifadapter
