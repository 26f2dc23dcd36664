// The token API's handlers: the route table, the paged reads, the two
// triggers and the writer of compliance targets.
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>

#include "internal/api/apiv1/apiv1_routes.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/history_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

using platform::id::UUID;

// The table binds each pattern to its guard, the permission the token must hold and a handler. The
// handlers are bound to this object, so it has to outlive the table. They read the token's
// identity without testing whether there is one, so a new row needs Guard::APIToken as well.
RouteTable APIV1Routes::routes() {
  using A = APIV1Routes;
  // The parameter type fixes the one signature a handler may have; a method with another
  // signature, or a const one, fails to compile at its row.
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /api/v1/databases", Guard::APIToken, "databases.read", h(&A::handleAPIV1Databases)},
      {"GET /api/v1/agents", Guard::APIToken, "agents.read", h(&A::handleAPIV1Agents)},
      {"GET /api/v1/jobs", Guard::APIToken, "jobs.read", h(&A::handleAPIV1Jobs)},
      {"GET /api/v1/jobs/{id}", Guard::APIToken, "jobs.read", h(&A::handleAPIV1JobDetail)},
      {"GET /api/v1/backups", Guard::APIToken, "databases.read", h(&A::handleAPIV1Backups)},
      {"POST /api/v1/databases/{id}/backup-now", Guard::APIToken, "jobs.trigger", h(&A::handleAPIV1BackupNow)},
      {"POST /api/v1/databases/{id}/drill", Guard::APIToken, "jobs.trigger", h(&A::handleAPIV1Drill)},
      {"GET /api/v1/retention", Guard::APIToken, "retention.read", h(&A::handleAPIV1Retention)},
      {"GET /api/v1/compliance-targets", Guard::APIToken, "compliance.read", h(&A::handleAPIV1ComplianceTargetsGET)},
      {"PUT /api/v1/compliance-targets", Guard::APIToken, "compliance.write", h(&A::handleAPIV1ComplianceTargetsPUT)},
      {"GET /api/v1/alerts/rules", Guard::APIToken, "alerts.read", h(&A::handleAPIV1AlertRules)},
      {"GET /api/v1/alerts/history", Guard::APIToken, "alerts.read", h(&A::handleAPIV1AlertHistory)},
      {"GET /api/v1/storage-targets", Guard::APIToken, "storage.read", h(&A::handleAPIV1StorageTargets)},
  };
}

namespace {

// The page of `rows` the request asks for, each written by `item`.
template <class Row, class WriteFn>
void answerPage(http::ResponseWriter& w, const http::Request& r, const std::vector<Row>& rows, WriteFn item) {
  // The row count bounds the page, and the loop below indexes without a check, so p.end must not
  // exceed rows.size(). Callers drop rows the token may not see before they get here; otherwise
  // the cursor would count them.
  const PageParams p = parsePageParams(r, rows.size());
  platform::json::Writer j;
  j.begin_object();
  j.key("items");
  j.begin_array();
  for (size_t i = p.start; i < p.end; ++i) item(j, rows[i]);
  j.end_array();
  j.field("next_cursor", p.next_cursor);
  j.end_object();
  writeJSON(w, 200, j.take());
}

// The rows of a store read converted to items.
template <class Row, class Convert>
auto converted(const std::vector<Row>& rows, Convert conv) {
  // The element type is whatever conv returns for a const Row&, so conv has to return by value: a
  // vector of references does not compile. The whole list is converted, although answerPage then
  // writes one page of it.
  std::vector<std::invoke_result_t<Convert, const Row&>> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(conv(row));
  return out;
}

// A failed store read: the route's log line and its 500.
void readFailed(http::ResponseWriter& w, std::string_view line, std::string_view message, const Error& err) {
  log::printf("%s: %v", line, err);
  writeAPIErrorV1(w, 500, message, err);
}

// A bare writeItem could not be passed as a template argument if it is overloaded; wrapped in a
// generic lambda, the overload is picked by each item's type when answerPage calls it.
constexpr auto writeItemOf = [](platform::json::Writer& j, const auto& item) { writeItem(j, item); };

}  // namespace

void APIV1Routes::handleAPIV1Databases(http::ResponseWriter& w, http::Request& r) {
  auto rows = core_.svc().inventory().ListDatabases(r.context(), apiTokenFromRequest(r).TenantID);
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/databases] ListDatabases", "Datenbanken konnten nicht geladen werden.", rows.error());
  }
  // Filtering comes before paging, so that pages and cursors count allowed rows alone: with 5
  // databases of which the scope allows 2, answerPage sees a list of 2.
  core_.databaseScope(r, "api/v1/databases").keepAllowed(*rows, [](const auto& d) { return d.ID; });
  answerPage(w, r, converted(*rows, toAPIDatabase), writeItemOf);
}

void APIV1Routes::handleAPIV1Agents(http::ResponseWriter& w, http::Request& r) {
  auto rows = core_.svc().agents().ListAgents(r.context(), apiTokenFromRequest(r).TenantID);
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/agents] ListAgents", "Agents konnten nicht geladen werden.", rows.error());
  }
  answerPage(w, r, converted(*rows, toAPIAgent), writeItemOf);
}

void APIV1Routes::handleAPIV1Jobs(http::ResponseWriter& w, http::Request& r) {
  // The scope goes into the store call as a restriction on names, since a job is matched to a
  // scope by its DatabaseName, as the single read below does with allowsName.
  auto rows = core_.svc().jobs().ListRecentJobs(r.context(), apiTokenFromRequest(r).TenantID,
                                                core_.databaseScope(r, "api/v1/jobs").nameRestriction());
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/jobs] ListRecentJobs", "Jobs konnten nicht geladen werden.", rows.error());
  }
  answerPage(w, r, converted(*rows, toAPIJob), writeItemOf);
}

// The id alone does not find a job: the store also wants its type, so job_type is required and
// checked before the read. An empty value gets its own message, which names examples.
void APIV1Routes::handleAPIV1JobDetail(http::ResponseWriter& w, http::Request& r) {
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return writeAPIErrorV1(w, 400, "Ungültige Job-ID.");
  const std::string jobType(r.query().get("job_type"));
  if (jobType.empty()) {
    return writeAPIErrorV1(
        w, 400,
        "job_type Parameter erforderlich (z.B. Backup, Drill, Backup-Now, PITR-Restore, MySQL-PITR, Basebackup).");
  }
  // A label the store cannot fetch singly is the caller's mistake, not a
  // failure of the console.
  if (!jobTypeFetchable(jobType)) {
    return writeAPIErrorV1(w, 400,
                           "Unbekannter job_type (erlaubt: Backup, Backup-Now, Basebackup, Drill, MySQL-PITR, "
                           "PITR-Restore, Restore-to-DB).");
  }
  auto job = core_.svc().jobs().GetJobByID(r.context(), apiTokenFromRequest(r).TenantID, jobType, *id);
  if (!job.ok()) {
    log::printf("[api/v1/jobs/%s] GetJobByID: %v", id->str(), job.error());
    return writeAPIErrorV1(w, 500, "Job konnte nicht geladen werden.", job.error());
  }
  // A read that succeeds can still hold no job, hence the test before the dereference. A job
  // outside the scope gets the same 404 as a missing one, so the answer does not reveal that it
  // exists.
  if (!*job || !core_.databaseScope(r, "api/v1/jobs").allowsName((*job)->DatabaseName)) {
    return writeAPIErrorV1(w, 404, "Job nicht gefunden.");
  }
  platform::json::Writer j;
  writeItem(j, toAPIJob(**job));
  writeJSON(w, 200, j.take());
}

void APIV1Routes::handleAPIV1Backups(http::ResponseWriter& w, http::Request& r) {
  // Here the store applies the scope during the read, so the rows come back already restricted and
  // need no keepAllowed before paging.
  auto rows = core_.svc().history().ListBackups(r.context(), apiTokenFromRequest(r).TenantID,
                                                core_.databaseScope(r, "api/v1/backups").restriction());
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/backups] ListBackups", "Backups konnten nicht geladen werden.", rows.error());
  }
  answerPage(w, r, converted(*rows, toAPIBackup), writeItemOf);
}

namespace {

// The answer of both triggers. It is built as a string rather than written straight out because
// backup-now also stores it under the idempotency key and replays it unchanged.
std::string triggerAnswer(const ad::TriggerResult& res) {
  platform::json::Writer j;
  j.begin_object();
  j.field("database_id", res.DatabaseID.str());
  j.field("database_name", res.DatabaseName);
  j.field("job_id", res.JobID.str());
  j.field("job_type", res.JobType);
  j.field("status", res.Status);
  j.end_object();
  return j.take();
}

// Holds an idempotency key from reserve() until commit() or the end of the
// scope, whichever comes first, so that no way out of a handler leaves the
// key held and its waiters waiting. Only the owner releases: a request that
// went on without owning the key must not release the owner's reservation.
class heldKey {
 public:
  // Construction reserves nothing; until reserve() is called the destructor has nothing to give
  // back. The cache is held by reference and must outlive this object.
  heldKey(idempotencyCache& cache, std::string key) : cache_(cache), key_(std::move(key)) {}
  ~heldKey() {
    if (owned_) cache_.abort(key_);
  }
  // A copy would carry owned_ along, and both objects would then abort or commit the same
  // reservation.
  heldKey(const heldKey&) = delete;
  heldKey& operator=(const heldKey&) = delete;

  // An unsettled reservation means the key is now this request's to settle. With a settled one
  // owned_ stays false, and release(), commit() and the destructor then leave the cache alone.
  idempotencyCache::Reservation reserve() {
    idempotencyCache::Reservation res = cache_.reserve(key_);
    owned_ = !res.settled;
    return res;
  }
  void release() {
    if (owned_) cache_.abort(key_);
    // Clearing the flag keeps the destructor from aborting a second time, when a waiter may
    // already hold a new reservation under the same key.
    owned_ = false;
  }
  void commit(std::string answer) {
    if (owned_) cache_.commit(key_, std::move(answer));
    owned_ = false;
  }

 private:
  idempotencyCache& cache_;
  std::string key_;
  bool owned_ = false;
};

}  // namespace

// The scope check comes before the idempotency lookup, so a token that may not act on the database
// gets 403 and not a stored answer. From then on each way out settles the key: commit on success,
// release on a failed trigger, the destructor for the rest.
void APIV1Routes::handleAPIV1BackupNow(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& token = apiTokenFromRequest(r);
  const std::string idempotencyKey(r.header("Idempotency-Key"));
  auto database = UUID::parse_any_form(r.path_param("id"));
  if (!database.ok()) return writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
  if (!core_.mayActOnDatabase(r, *database, "api/v1/backup-now")) {
    return writeAPIErrorV1(w, 403, "Keine Berechtigung für diese Aktion.");
  }

  // Empty when the request sends no key. It is declared outside the if so that the reservation
  // lasts until the handler ends, and built in place because heldKey cannot be copied.
  std::optional<heldKey> key;
  if (!idempotencyKey.empty()) {
    // Tenant and database are part of the key, so the same header value k sent for databases D1
    // and D2 gives T:D1:k and T:D2:k and starts two backups. The parsed id is used, not the path's
    // text, so different spellings of one id share a key.
    key.emplace(core_.idempotency(), token.TenantID.str() + ":" + database->str() + ":" + idempotencyKey);
    idempotencyCache::Reservation res = key->reserve();
    // A stored answer means that an earlier request with this key succeeded; it is sent again and
    // no second backup is triggered.
    if (res.value) return writeJSON(w, 200, *res.value);
  }

  auto res = core_.svc().jobTriggers().TriggerBackupNow(r.context(), token.TenantID, *database, "api:" + token.Prefix);
  if (!res.ok()) {
    // Waiters with the same key run their own trigger now.
    if (key) key->release();
    const apiFailure f = backupNowFailure(res.error());
    // Only a 500 is logged and passes its error on to the writer; the other statuses are answered
    // with their message alone.
    if (f.status == 500) {
      log::printf("[api/v1/backup-now] TriggerBackupNow(%s): %v", database->str(), res.error());
      return writeAPIErrorV1(w, 500, f.message, res.error());
    }
    return writeAPIErrorV1(w, f.status, f.message);
  }
  std::string answer = triggerAnswer(*res);
  // The answer is stored before it is sent, so a client that loses the connection and retries with
  // its key gets this job's answer. A copy is stored, as the string is still needed for the
  // response.
  if (key) key->commit(answer);
  writeJSON(w, 200, answer);
}

// No Idempotency-Key is read here: a repeated POST calls TriggerDrill again. The trigger's result
// is kept until the audit entry is written, and only then turned into an answer.
void APIV1Routes::handleAPIV1Drill(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& token = apiTokenFromRequest(r);
  auto database = UUID::parse_any_form(r.path_param("id"));
  if (!database.ok()) return writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
  if (!core_.mayActOnDatabase(r, *database, "api/v1/drill")) {
    return writeAPIErrorV1(w, 403, "Keine Berechtigung für diese Aktion.");
  }

  auto res =
      core_.svc().jobTriggers().TriggerDrill(r.context(), token.TenantID, *database, core_.cfg().StorageBasePath);
  // The token API starts drills without an approval, so every attempt is
  // on the record.
  const nlohmann::json details = {{"database_id", database->str()},
                                  {"job_id", res.ok() ? res->JobID.str() : ""},
                                  {"status", res.ok() ? res->Status : "failed"},
                                  {"error", res.ok() ? "" : res.error().message()}};
  // This runs before the result is judged, so a failed start is recorded too, with status failed
  // and its error. If the entry cannot be written, that is only logged: the drill may already be
  // running, and the client still learns its outcome.
  if (Status st = core_.writeAuditLog("api.drill.trigger", details, r, token.TenantID, token.CreatedBy); !st.ok()) {
    log::printf("[api/v1/drill] audit (tenant=%s database=%s): %v", token.TenantID.str(), database->str(), st.error());
  }
  if (!res.ok()) {
    const apiFailure f = drillFailure(res.error());
    if (f.status == 500) {
      log::printf("[api/v1/drill] TriggerDrill(%s): %v", database->str(), res.error());
      return writeAPIErrorV1(w, 500, f.message, res.error());
    }
    return writeAPIErrorV1(w, f.status, f.message);
  }
  writeJSON(w, 200, triggerAnswer(*res));
}

void APIV1Routes::handleAPIV1Retention(http::ResponseWriter& w, http::Request& r) {
  auto rows = core_.svc().retention().ListDatabasesRetention(r.context(), apiTokenFromRequest(r).TenantID);
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/retention] ListDatabasesRetention", "Retention-Daten konnten nicht geladen werden.",
                      rows.error());
  }
  core_.databaseScope(r, "api/v1/retention").keepAllowed(*rows, [](const auto& d) { return d.ID; });
  answerPage(w, r, *rows, writeRetentionItem);
}

void APIV1Routes::handleAPIV1ComplianceTargetsGET(http::ResponseWriter& w, http::Request& r) {
  const UUID& tenant = apiTokenFromRequest(r).TenantID;
  auto rows = core_.svc().compliance().GetComplianceRows(r.context(), tenant, ad::ComplianceEvidence::Targets);
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/compliance-targets] GetComplianceRows",
                      "Compliance-Daten konnten nicht geladen werden.", rows.error());
  }
  core_.databaseScope(r, "api/v1/compliance-targets").keepAllowed(*rows, [](const auto& c) { return c.DatabaseID; });
  // The object store is asked about the answer's page alone.
  const PageParams p = parsePageParams(r, rows->size());
  // The span is a view into *rows, so evidence added here shows up in what answerPage writes. A
  // page from 50 to 75 passes subspan(50, 25). answerPage works out the page again from the same
  // request and row count, so no row may be added or removed in between.
  core_.svc().compliance().AddArtifactEvidence(r.context(), tenant, std::span(*rows).subspan(p.start, p.end - p.start));
  answerPage(w, r, *rows, writeComplianceItem);
}

// The checks run from cheap to costly: body, id, numbers, scope, then the database read. Nothing
// is written until all have passed.
void APIV1Routes::handleAPIV1ComplianceTargetsPUT(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& token = apiTokenFromRequest(r);
  auto body = r.read_body(kComplianceBodyLimit);
  apiComplianceTargetRequest req;
  // The order matters: the body is dereferenced only if it was read. An unreadable body and one
  // that does not decode share one answer.
  if (!body.ok() || !decodeComplianceTargetRequest(*body, req)) {
    return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
  }
  auto database = UUID::parse_any_form(req.database_id);
  if (!database.ok()) return writeAPIErrorV1(w, 400, "Ungültige database_id.");
  // Zero is refused as well as negative numbers; 1 hour and 1 minute are the smallest targets
  // accepted.
  if (req.rpo_hours <= 0 || req.rto_minutes <= 0) {
    return writeAPIErrorV1(w, 400, "rpo_hours und rto_minutes müssen positiv sein.");
  }
  // The scope first, so that a scoped creator learns nothing of a database
  // outside it; another tenant's id answers as an unknown one.
  if (!core_.mayActOnDatabase(r, *database, "api/v1/compliance-targets")) {
    return writeAPIErrorV1(w, 403, "Keine Berechtigung für diese Aktion.");
  }
  // The row itself is not used. The read separates an unknown database, answered 404, from a
  // failing store, answered 500, before anything is saved.
  auto db = core_.svc().databases().GetDatabaseForTenant(r.context(), token.TenantID, *database);
  if (!db.ok()) {
    if (is(db.error(), ad::ErrDatabaseNotFound)) return writeAPIErrorV1(w, 404, "Datenbank nicht gefunden.");
    log::printf("[api/v1/compliance-targets] GetDatabaseForTenant(%s): %v", database->str(), db.error());
    return writeAPIErrorV1(w, 500, "Compliance-Ziel konnte nicht gespeichert werden.", db.error());
  }
  if (Status st = core_.svc().compliance().SetComplianceTarget(r.context(), token.TenantID, *database, req.rpo_hours,
                                                               req.rto_minutes);
      !st.ok()) {
    log::printf("[api/v1/compliance-targets] SetComplianceTarget: %v", st.error());
    return writeAPIErrorV1(w, 500, "Compliance-Ziel konnte nicht gespeichert werden.", st.error());
  }
  platform::json::Writer j;
  j.begin_object();
  // The answer carries the parsed id in its standard form, which may differ from the spelling the
  // client sent.
  j.field("database_id", database->str());
  j.field("rpo_hours", req.rpo_hours);
  j.field("rto_minutes", req.rto_minutes);
  j.end_object();
  writeJSON(w, 200, j.take());
}

void APIV1Routes::handleAPIV1AlertRules(http::ResponseWriter& w, http::Request& r) {
  auto rows = core_.svc().alerts().listAlertRules(r.context(), apiTokenFromRequest(r).TenantID);
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/alerts/rules] listAlertRules", "Alert-Regeln konnten nicht geladen werden.",
                      rows.error());
  }
  answerPage(w, r, *rows, writeRuleItem);
}

void APIV1Routes::handleAPIV1AlertHistory(http::ResponseWriter& w, http::Request& r) {
  // The limit applies to the store read and paging runs over what that read returns, so following
  // the cursors does not lead past it.
  auto rows = core_.svc().alerts().listAlertHistory(r.context(), apiTokenFromRequest(r).TenantID, kAlertHistoryLimit);
  if (!rows.ok()) {
    return readFailed(w, "[api/v1/alerts/history] listAlertHistory", "Alert-Historie konnte nicht geladen werden.",
                      rows.error());
  }
  answerPage(w, r, *rows, writeHistoryItem);
}

// There is at most one target, yet the answer has the same items and next_cursor shape as the
// paged lists, so clients can read it the same way.
void APIV1Routes::handleAPIV1StorageTargets(http::ResponseWriter& w, http::Request& r) {
  auto target = core_.svc().storageTargets().GetStorageTargetAny(r.context(), apiTokenFromRequest(r).TenantID);
  if (!target.ok()) {
    return readFailed(w, "[api/v1/storage-targets] GetStorageTargetAny", "Storage-Ziel konnte nicht geladen werden.",
                      target.error());
  }
  platform::json::Writer j;
  j.begin_object();
  j.key("items");
  j.begin_array();
  // Having no target is not an error: the optional is empty and items stays an empty array.
  if (*target) writeStorageTargetItem(j, **target);
  j.end_array();
  j.field("next_cursor", "");
  j.end_object();
  writeJSON(w, 200, j.take());
}

}  // namespace pellomar::api
