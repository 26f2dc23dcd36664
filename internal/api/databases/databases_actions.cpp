// The forms of one database (pause, resume, fixed hour), the run status
// the page polls, and the bulk actions from the page and the token API.
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/databases/databases_routes.hpp"
#include "internal/authifadapter/bulk_actions.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using authifadapter::BulkAction;
using authifadapter::BulkActionResult;
using platform::id::UUID;

namespace {

constexpr std::string_view kDatabasesPage = "/admin/databases";
// 1 MiB, applied both to reading the API body and to parsing it.
constexpr size_t kBulkBodyLimit = 1 << 20;
// A request that nobody claimed, and a claim that never finished, look
// stuck after these.
constexpr Duration kPendingStale = std::chrono::minutes(10);
constexpr Duration kClaimedStale = std::chrono::hours(1);

// Ends a form post with 303, so that the browser fetches the list with GET and a reload does not
// post the form again. The query is put into the URL as it stands, so callers must pass text that
// needs no further encoding.
void redirectDatabases(http::ResponseWriter& w, const http::Request& r, std::string_view query) {
  http::redirect(w, r, strf("%s?%s", kDatabasesPage, query), 303);
}

// A plain-text answer whose body is {"error": message}.
void writeRunStatusError(http::ResponseWriter& w, int status, std::string_view message) {
  platform::json::Writer j;
  j.begin_object();
  j.field("error", message);
  j.end_object();
  http::write_text(w, status, j.take());
}

// The job types a redirect may carry back to the page.
bool knownJobType(std::string_view t) {
  // An exact, case-sensitive match. bulkResultsFromRequest drops a queued entry whose type is not
  // listed here, so a new job type has to be added before its outcome can show on the page.
  for (std::string_view known :
       {"Backup-Now", "Backup", "Drill", "Basebackup", "MySQL-PITR", "PITR-Restore", "Restore-to-DB", "Restore-Test"}) {
    if (t == known) return true;
  }
  return false;
}

// What an action needs of the role.
std::string_view bulkPermission(std::string_view action) {
  // Starting a backup creates work, so it asks for the right to trigger jobs; any other action
  // falls under the right to change databases.
  return action == "backup_now" ? "jobs.trigger" : "databases.write";
}

}  // namespace

// Folds a stored job status into the few states that the run status reports. Age matters only for
// unfinished jobs: it is counted from the request while a job is unclaimed and from the claim
// afterwards, and without that time a job is not called stale. An unknown or empty status becomes
// "none".
std::string normalizeJobRunState(std::string_view status, std::optional<TimePoint> requested,
                                 std::optional<TimePoint> claimed, TimePoint now) {
  if (status == "pending" || status == "queued") {
    // The limit itself is still in time: a job requested exactly 10 minutes ago is pending, one
    // requested 10 minutes and 1 second ago is stale.
    return requested && now - *requested > kPendingStale ? "stale" : "pending";
  }
  if (status == "claimed" || status == "running") {
    // Waiting before the claim does not count here. A job claimed 59 minutes ago is claimed, one
    // claimed 61 minutes ago is stale, however old the request is.
    return claimed && now - *claimed > kClaimedStale ? "stale" : "claimed";
  }
  if (status == "success" || status == "completed") return "completed";
  if (status == "failed" || status == "timed_out" || status == "cancelled") return std::string(status);
  // Reported as pending whatever its age, so this status does not turn stale.
  if (status == "needs_review") return "pending";
  return "none";
}

// Reads the hour for the single form, the bulk form and the API. The result is 0 to 23, or -1 for
// hourly; blank text also gives -1, so a request that leaves the field out means hourly and is not
// an error.
Result<int64_t> parseScheduleHour(std::string_view text) {
  const std::string_view t = platform::text::trim_space(text);
  if (t.empty() || t == "hourly") return int64_t{-1};
  int64_t h = -1;
  auto r = std::from_chars(t.data(), t.data() + t.size(), h);
  // The number must use up the whole text: "7" and "07" give 7, while "7x", "+7", "24" and "-1"
  // are refused. Refusing a typed -1 keeps that value reserved for hourly.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || h < 0 || h > 23) {
    return Error(std::string("schedule_hour muss \"hourly\" oder 0-23 sein"));
  }
  return h;
}

// Rebuilds the outcome of the last bulk action from the page's query, keyed by database id for the
// lookup in toDatabaseRow. Without bulk=done there is no result at all. Malformed pieces are
// skipped one by one, so a bad entry does not cost the others.
std::optional<std::map<std::string, bulkResultEntry>> bulkResultsFromRequest(const http::Values& query) {
  if (query.get("bulk") != "done") return std::nullopt;
  std::map<std::string, bulkResultEntry> out;
  // The lists are read in this order and a later entry replaces an earlier one: an id named in
  // both bulk_queued and bulk_failed ends up as failed.
  for (const auto& [key, status] : {std::pair{"bulk_queued", "queued"}, std::pair{"bulk_deferred", "deferred"},
                                    std::pair{"bulk_skipped", "skipped"}, std::pair{"bulk_failed", "failed"}}) {
    const std::string_view list = query.get(key);
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(',', start);
      // The last piece has no comma after it and runs to the end of the list; start then lands one
      // past the end and the loop stops. For "a,,b" the pieces are "a", an empty one that is
      // dropped, and "b".
      if (end == std::string_view::npos) end = list.size();
      const std::string_view piece = platform::text::trim_space(list.substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      bulkResultEntry e{.Status = status};
      std::string_view id = piece;
      // A queued piece reads id:job:type, the other lists hold bare ids. With a colon missing,
      // JobType stays empty, which knownJobType refuses, so a queued entry without its job is
      // dropped as a whole.
      if (std::string_view(status) == "queued") {
        const size_t a = piece.find(':');
        id = piece.substr(0, a);
        if (a != std::string_view::npos) {
          const std::string_view rest = piece.substr(a + 1);
          const size_t b = rest.find(':');
          e.JobID = std::string(rest.substr(0, b));
          if (b != std::string_view::npos) e.JobType = std::string(rest.substr(b + 1));
        }
        // The query is the visitor's to write: only what the page itself
        // could have put there is drawn into it.
        if (!UUID::parse(e.JobID).ok() || !knownJobType(e.JobType)) continue;
      }
      if (!UUID::parse(id).ok()) continue;
      // The key is the id as spelled in the query, and the page looks it up with the text that
      // UUID::str() gives for the row.
      e.DatabaseID = std::string(id);
      out[e.DatabaseID] = std::move(e);
    }
  }
  return out;
}

// Reads the database id of a posted form. When it returns nothing the 400 answer has already been
// written, so the caller must return without writing another.
std::optional<UUID> DatabaseRoutes::formDatabaseID(http::ResponseWriter& w, http::Request& r) {
  const std::string raw = r.form_value("database_id");
  if (raw.empty()) {
    http::write_text(w, 400, "Ungültige Anfrage.");
    return std::nullopt;
  }
  auto id = UUID::parse(raw);
  if (!id.ok()) {
    http::write_text(w, 400, "Ungültige Datenbank-ID.");
    return std::nullopt;
  }
  return *id;
}

// The common path of pause and resume: id, scope, store, audit, redirect. status is what gets
// stored, actionName names the audit event and the success code. Resuming stores "active", audits
// "database.resumed" and redirects with success=resumed, a code that pageSuccessText has to know.
void DatabaseRoutes::databaseLifecycleAction(http::ResponseWriter& w, http::Request& r, std::string_view status,
                                             std::string_view actionName) {
  auto id = formDatabaseID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // The route asks for databases.write in general; this asks about the one database named in the
  // form. A refusal carries the same code as a failed write, so the page does not tell the two
  // apart.
  if (!core_.mayActOnDatabase(r, *id, "databases")) {
    redirectDatabases(w, r, "error=lifecycle");
    return;
  }
  Status st = core_.svc().inventory().SetDatabaseLifecycle(r.context(), s.TenantID, *id, status);
  if (!st.ok()) {
    log::printf("[databases] SetDatabaseLifecycle(%s, %s): %v", id->str(), status, st.error());
    redirectDatabases(w, r, "error=lifecycle");
    return;
  }
  // Reached only after the change was stored; the failure paths above return without an audit
  // entry.
  core_.auditAdmin(r, strf("database.%s", actionName), {{"database_id", id->str()}, {"status", status}}, s);
  redirectDatabases(w, r, strf("success=%s", actionName));
}

void DatabaseRoutes::handleDatabasePause(http::ResponseWriter& w, http::Request& r) {
  databaseLifecycleAction(w, r, "paused", "paused");
}

void DatabaseRoutes::handleDatabaseResume(http::ResponseWriter& w, http::Request& r) {
  databaseLifecycleAction(w, r, "active", "resumed");
}

// Sets the fixed backup hour of one database, or returns it to hourly. Bad input and an unknown
// database are answered in plain text, while a refused scope or a failed write leads back to the
// list with a code.
void DatabaseRoutes::handleDatabaseSetScheduleHour(http::ResponseWriter& w, http::Request& r) {
  auto id = formDatabaseID(w, r);
  if (!id) return;
  auto hour = parseScheduleHour(r.form_value("schedule_hour"));
  if (!hour.ok()) {
    http::write_text(w, 400, core_.tr(r, "Ungültige Stunde (0-23 oder 'hourly')."));
    return;
  }
  const adminSession& s = sessionFromRequest(r);
  if (!core_.mayActOnDatabase(r, *id, "databases")) {
    redirectDatabases(w, r, "error=schedule");
    return;
  }
  Status st = core_.svc().inventory().SetBackupScheduleHour(r.context(), s.TenantID, *id, *hour);
  if (!st.ok()) {
    // Must be tested before the general failure path, which would log an unknown id as a store
    // error and redirect instead of answering 404.
    if (is(st.error(), authifadapter::ErrDatabaseNotFound)) {
      http::write_text(w, 404, "Datenbank nicht gefunden.");
      return;
    }
    log::printf("[databases] SetBackupScheduleHour(%s, %d): %v", id->str(), *hour, st.error());
    redirectDatabases(w, r, "error=schedule");
    return;
  }
  // The audit entry says "hourly" in place of the internal -1.
  core_.auditAdmin(r, "database.schedule",
                   {{"database_id", id->str()}, {"schedule_hour", *hour < 0 ? "hourly" : std::to_string(*hour)}}, s);
  redirectDatabases(w, r, "success=schedule");
}

// Gives the latest job states of the tenant as JSON. Each entry carries the stored status next to
// the normalized state. Times and error are left out when absent, not sent as null, so a reader
// has to expect missing keys.
void DatabaseRoutes::handleDatabasesRunStatus(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  if (s.UserID == UUID()) {
    writeRunStatusError(w, 403, "Keine Berechtigung.");
    return;
  }
  auto states = core_.svc().jobs().LatestJobRunStates(r.context(), s.TenantID);
  if (!states.ok()) {
    log::printf("[databases/run-status] LatestJobRunStates: %v", states.error());
    writeRunStatusError(w, 500, "Status konnte nicht geladen werden.");
    return;
  }
  // The job query is limited to the tenant only. States of databases outside the member's scope
  // have to go before anything is written.
  core_.databaseScope(r, "databases/run-status").keepAllowed(*states, [](const auto& st) { return st.DatabaseID; });
  // One clock reading for the whole answer, so that the ages of all entries are judged against the
  // same instant.
  const TimePoint now = core_.clock().now();
  platform::json::Writer j;
  j.begin_object();
  j.key("databases");
  j.begin_array();
  for (const auto& st : *states) {
    j.begin_object();
    j.field("database_id", st.DatabaseID.str());
    j.field("kind", st.Kind);
    j.field("status", st.Status);
    j.field("state", normalizeJobRunState(st.Status, st.RequestedAt, st.ClaimedAt, now));
    if (st.RequestedAt) j.field("requested_at", platform::text::format_rfc3339(*st.RequestedAt));
    if (st.ClaimedAt) j.field("claimed_at", platform::text::format_rfc3339(*st.ClaimedAt));
    if (st.CompletedAt) j.field("completed_at", platform::text::format_rfc3339(*st.CompletedAt));
    if (!st.Error.empty()) j.field("error", st.Error);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  writeJSON(w, 200, j.take());
}

// Runs one action on many databases for a signed-in member. The action comes first because the
// permission depends on it. Failures up to the permission check answer in plain text; those after
// it lead back to the list with an error code.
void DatabaseRoutes::handleDatabasesBulkActions(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const BulkAction action{std::string(platform::text::trim_space(r.form_value("action")))};
  if (!action.Valid()) {
    http::write_text(w, 400, "Unbekannte Aktion.");
    return;
  }
  const std::string_view permission = bulkPermission(action.value);
  auto allowed = core_.svc().permissions().HasPermission(r.context(), s.Role, permission);
  if (!allowed.ok()) {
    log::printf("[databases.bulk] HasPermission(%s, %s): %v", s.Role, permission, allowed.error());
    http::write_text(w, 500, "Berechtigungsprüfung fehlgeschlagen.");
    return;
  }
  if (!*allowed) {
    http::write_text(w, 403, "Keine Berechtigung für diese Aktion.");
    return;
  }
  // The form can name databases in one database_ids text, in repeated database_id fields, or in
  // both; parseBulkIDs is given the two together. If the form cannot be read, the repeated fields
  // count as absent.
  std::vector<std::string> listed;
  if (auto form = r.form(); form.ok()) listed = form->all("database_id");
  const std::vector<UUID> ids = parseBulkIDs(r.form_value("database_ids"), listed);
  if (ids.empty()) {
    redirectDatabases(w, r, "error=bulk_empty");
    return;
  }
  // Stays -1 for the other actions. A schedule_hour sent along with pause is not parsed, so a bad
  // value there does not fail the request.
  int64_t hour = -1;
  if (action.value == "set_schedule") {
    auto h = parseScheduleHour(r.form_value("schedule_hour"));
    if (!h.ok()) {
      redirectDatabases(w, r, "error=bulk_schedule");
      return;
    }
    hour = *h;
  }
  auto result = core_.svc().BulkDatabaseAction(r.context(), s.TenantID, s.UserID, ids, action, hour, s.UserID.str());
  if (!result.ok()) {
    log::printf("[databases.bulk] BulkDatabaseAction: %v", result.error());
    redirectDatabases(
        w, r, is(result.error(), authifadapter::ErrBulkTooManyDatabases) ? "error=bulk_too_many" : "error=bulk");
    return;
  }
  auditBulkDatabaseAction(core_, r, s.UserID, action.value, *result, s.TenantID);
  // The outcome travels in the redirect's query, since nothing here keeps it on the server between
  // this post and the next page view.
  redirectDatabases(w, r, bulkRedirectQuery(action.value, *result));
}

// The bulk action for API tokens: the steps of the page's handler, but with a JSON body, and with
// the result in the answer instead of a redirect. schedule_hour has to be a string: "7" is
// accepted, the number 7 makes the body undecodable.
void DatabaseRoutes::handleAPIV1DatabasesBulkActions(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& token = apiTokenFromRequest(r);
  auto body = r.read_body(kBulkBodyLimit);
  // A read error is carried over as the parse result, so a failed read, broken JSON and a body
  // that is not an object all end in the same 400.
  auto doc = body.ok() ? platform::json::parse(*body, kBulkBodyLimit) : Result<nlohmann::json>(body.error());
  std::vector<std::string> rawIDs;
  std::string rawAction, rawHour;
  bool decoded = doc.ok() && doc->is_object();
  if (decoded) {
    // Keys the request does not know are ignored; a known key of another
    // type makes the body undecodable.
    if (auto it = doc->find("ids"); it != doc->end() && !it->is_null()) {
      decoded = it->is_array();
      // If ids is not an array, an empty one takes its place and the loop does nothing; the
      // request is refused after the other keys were read. A missing or null ids gets past this
      // and is caught by the empty check below.
      for (const auto& v : decoded ? *it : nlohmann::json::array()) {
        if (!v.is_string()) {
          decoded = false;
          break;
        }
        rawIDs.push_back(v.get<std::string>());
      }
    }
    // Null counts as missing and leaves the string empty, which parseScheduleHour later reads as
    // hourly.
    for (auto [key, out] : {std::pair{"action", &rawAction}, std::pair{"schedule_hour", &rawHour}}) {
      auto it = doc->find(key);
      if (it == doc->end() || it->is_null()) continue;
      if (!it->is_string()) {
        decoded = false;
        continue;
      }
      *out = it->get<std::string>();
    }
  }
  if (!decoded) {
    writeAPIErrorV1(w, 400, "Ungültiger JSON-Body.");
    return;
  }
  const BulkAction action{std::string(platform::text::trim_space(rawAction))};
  if (!action.Valid()) {
    writeAPIErrorV1(w, 400, "Unbekannte Aktion (erlaubt: pause, resume, set_schedule, backup_now).");
    return;
  }
  const std::string_view permission = bulkPermission(action.value);
  auto allowed = core_.svc().permissions().HasPermission(r.context(), token.Role, permission);
  if (!allowed.ok()) {
    log::printf("[api/v1/databases/actions] HasPermission(%s, %s): %v", token.Role, permission, allowed.error());
    writeAPIErrorV1(w, 500, "Berechtigungsprüfung fehlgeschlagen.");
    return;
  }
  if (!*allowed) {
    writeAPIErrorV1(w, 403, "Keine Berechtigung für diese Aktion.");
    return;
  }
  const std::vector<UUID> ids = parseBulkIDs("", rawIDs);
  if (ids.empty()) {
    writeAPIErrorV1(w, 400, "ids darf nicht leer sein.");
    return;
  }
  int64_t hour = -1;
  if (action.value == "set_schedule") {
    auto h = parseScheduleHour(rawHour);
    if (!h.ok()) {
      writeAPIErrorV1(w, 400, h.error().message());
      return;
    }
    hour = *h;
  }
  // A token may have no CreatedBy; the default UUID then stands in as the acting user, and the
  // last argument still names the token by its prefix.
  auto result = core_.svc().BulkDatabaseAction(r.context(), token.TenantID, token.CreatedBy.value_or(UUID()), ids,
                                               action, hour, "api:" + token.Prefix);
  if (!result.ok()) {
    // The service has its own check for an empty selection; it gets the same answer as the check
    // above.
    if (is(result.error(), authifadapter::ErrBulkNoDatabasesSelected)) {
      writeAPIErrorV1(w, 400, "ids darf nicht leer sein.");
    } else if (is(result.error(), authifadapter::ErrBulkTooManyDatabases)) {
      writeAPIErrorV1(w, 400, "Höchstens 500 Datenbanken pro Bulk-Aktion.");
    } else {
      log::printf("[api/v1/databases/actions] BulkDatabaseAction: %v", result.error());
      writeAPIErrorV1(w, 500, "Bulk-Aktion fehlgeschlagen.");
    }
    return;
  }
  auditBulkDatabaseAction(core_, r, token.CreatedBy, action.value, *result, token.TenantID);
  writeJSON(w, 200, authifadapter::encodeBulkActionResult(*result));
}

// The two bulk routes name no permission, because it depends on the action in the body; their
// handlers have to check it themselves through bulkPermission.
RouteTable DatabaseRoutes::routes() {
  using D = DatabaseRoutes;
  auto h = [this](void (D::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/databases", Guard::Permission, "databases.read", h(&D::handleDatabasesPage)},
      {"POST /admin/databases/pause", Guard::Permission, "databases.write", h(&D::handleDatabasePause)},
      {"POST /admin/databases/resume", Guard::Permission, "databases.write", h(&D::handleDatabaseResume)},
      {"POST /admin/databases/schedule", Guard::Permission, "databases.write", h(&D::handleDatabaseSetScheduleHour)},
      {"GET /admin/databases/run-status", Guard::Permission, "databases.read", h(&D::handleDatabasesRunStatus)},
      {"POST /admin/databases/actions", Guard::Session, "", h(&D::handleDatabasesBulkActions)},
      {"POST /api/v1/databases/actions", Guard::APITokenBulk, "", h(&D::handleAPIV1DatabasesBulkActions)},
  };
}

}  // namespace pellomar::api
