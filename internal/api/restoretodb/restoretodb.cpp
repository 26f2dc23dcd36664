// The checks and the creation of a restore into a new database, and the
// token API's request and list.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_job_list.hpp"
#include "internal/api/restoretodb/restoretodb_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/restorecompat/compat.hpp"
#include "internal/restoretodb/target.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// Turns a request to restore a backup into a new database into a stored job, which an agent later
// claims and runs. routes() binds the paths to their handlers and guards; createRestoreToDBJob
// runs the checks in a fixed order and gives back either the stored job or a refusal with its HTTP
// status, which the API handler writes out as JSON. No state is kept here between requests: the
// job store holds it, and its unique constraint decides between requests that arrive together.
constexpr size_t kAPIBodyLimit = 1 << 20;

// Takes the status first, while the struct has the message first.
restoreToDBTargetError refusal(int status, std::string message) { return {std::move(message), status}; }

}  // namespace

RouteTable RestoreToDBRoutes::routes() {
  using R = RestoreToDBRoutes;
  auto h = [this](void (R::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The API reads its body through its own limit and answers a larger one
  // like any it cannot decode (400), not with the router's 413.
  const http::RouteOptions ownLimit{.body_limit = http::kNoBodyLimit};
  // Looking at the form needs only databases.read; both ways of starting a restore need
  // jobs.trigger.
  return {
      {"GET /admin/databases/{id}/restore-to-db", Guard::Permission, "databases.read", h(&R::handleRestoreToDBPage)},
      {"POST /admin/databases/{id}/restore-to-db", Guard::Permission, "jobs.trigger", h(&R::handleRestoreToDBSubmit)},
      {"POST /api/v1/databases/{id}/restore-to-db", Guard::APIToken, "jobs.trigger", h(&R::handleAPIV1RestoreToDB),
       ownLimit},
      {"GET /api/v1/restore-to-db/jobs", Guard::APIToken, "jobs.read", h(&R::handleAPIV1ListRestoreToDBJobs)},
  };
}

// Judges the name as typed, blanks included, and passes the rule's own text on as the message of a
// 400.
std::optional<restoreToDBTargetError> validateRestoreToDBTarget(std::string_view target, std::string_view source) {
  if (auto problem = restoretodb::TargetNameProblem(target, source)) return refusal(400, *problem);
  return std::nullopt;
}

// The German label serves as the key for T, which turns it into the locale's wording. A status
// missing from the table comes back as it is, so it still shows, untranslated.
std::string restoreToDBStatusLabelLoc(std::string_view locale, std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"pending", "wartend"},
      {"running", "laufend"},
      {"success", "erfolgreich"},
      {"failed", "fehlgeschlagen"},
      {"timed_out", "Zeitüberschreitung"},
      {"cancelled", "abgebrochen"},
  };
  for (const auto& [s, label] : kLabels) {
    if (s == status) return T(locale, label);
  }
  return std::string(status);
}

std::optional<restoreToDBTargetError> RestoreToDBRoutes::restoreToDBCompatCheck(
    const Context& ctx, std::string_view engine, std::string_view tool, std::string_view version, const UUID& tenant,
    const UUID& database) {
  // The receiving server is the database's own; its version is the one its
  // newest backup recorded. Not knowing it only skips the version rules.
  std::string targetVersion;
  // The result holds an optional: ok() says the lookup worked, the second test that there is a
  // backup. If either fails, the target version stays empty.
  if (auto newest = store().NewestRestorableBackup(ctx, tenant, database); newest.ok() && *newest) {
    targetVersion = (*newest)->EngineVersion;
  }
  // The target is detected from the engine alone, the source also from the tool and version of the
  // backup. The versions can differ when the caller names an older backup: one taken on 15 is
  // compared with the 16 of the newest.
  const std::string target = restorecompat::DetectEngine(engine, "", "");
  const std::string source = restorecompat::DetectEngine(engine, tool, version);
  const restorecompat::Result res = restorecompat::Preflight(
      source, restorecompat::ParseVersion(version).version, target, restorecompat::ParseVersion(targetVersion).version);
  if (!res.Blocked) return std::nullopt;
  return refusal(409, "Restore nicht möglich: " + res.Message());
}

// Cheap checks come first: the name, then whether the target is taken, then the backup, then
// compatibility, and last the insert. On success `job` is set; otherwise `error` holds the answer.
// Whether the caller may use the database is not checked here, so name, engine and id must come
// from a lookup already limited to the tenant and its scope.
RestoreToDBRoutes::created RestoreToDBRoutes::createRestoreToDBJob(const http::Request& r,
                                                                   std::string_view databaseName,
                                                                   std::string_view engine, std::string_view rawTarget,
                                                                   const std::optional<UUID>& wanted,
                                                                   const UUID& tenant, const UUID& database) {
  const Context& ctx = r.context();
  const auto fail = [](int status, std::string message) { return created{std::nullopt, refusal(status, message)}; };
  if (auto bad = validateRestoreToDBTarget(rawTarget, databaseName)) return {std::nullopt, *bad};
  // The lookups, the log lines and the stored job use the trimmed name, so blanks around a name do
  // not make it a different target.
  const std::string target(platform::text::trim_ascii_space(rawTarget));
  const restoretodb::Store jobs = store();

  // Steps 2 and 3; also the answer to a unique violation of the insert,
  // which a request for the same target that passed them at the same time
  // causes.
  const auto targetTaken = [&]() -> std::optional<created> {
    auto active = jobs.HasActiveJob(ctx, tenant, target);
    if (!active.ok()) {
      log::printf("[restore-to-db] HasActiveJob (tenant=%s target=%s): %v", tenant.str(), target, active.error());
      return fail(500, "Vorhandene Jobs konnten nicht geprüft werden.");
    }
    if (*active) return fail(409, "Für diesen Zielnamen existiert bereits ein ausstehender oder laufender Job.");
    auto done = jobs.HasSuccessfulTarget(ctx, tenant, target);
    if (!done.ok()) {
      log::printf("[restore-to-db] HasSuccessfulTarget (tenant=%s target=%s): %v", tenant.str(), target, done.error());
      return fail(500, "Vorhandene Zieldatenbanken konnten nicht geprüft werden.");
    }
    if (*done) {
      return fail(409,
                  "Ziel-Datenbank existiert bereits — für diesen Zielnamen wurde bereits erfolgreich "
                  "wiederhergestellt.");
    }
    return std::nullopt;
  };
  if (auto taken = targetTaken()) return *taken;

  UUID backup;
  // A named backup is taken over unchecked at this point; it and the newest one go through the
  // same checks below.
  if (wanted) {
    backup = *wanted;
  } else {
    auto newest = jobs.NewestRestorableBackup(ctx, tenant, database);
    if (!newest.ok()) {
      log::printf("[restore-to-db] latest backup lookup (tenant=%s db=%s): %v", tenant.str(), database.str(),
                  newest.error());
      return fail(500, "Letztes erfolgreiches Backup konnte nicht ermittelt werden.");
    }
    // Answered with 409 rather than 404: the database exists, it just has nothing to restore yet.
    if (!*newest)
      return fail(409, "Kein erfolgreiches Backup für diese Datenbank vorhanden — zuerst ein Backup anlegen.");
    backup = (*newest)->ID;
  }

  // Read in the caller's tenant only: another tenant's backup answers as an
  // unknown one, so its existence does not show.
  auto b = jobs.GetBackup(ctx, tenant, backup);
  if (!b.ok()) {
    if (is(b.error(), restoretodb::ErrBackupNotFound)) return fail(404, "Angegebene Backup-ID nicht gefunden.");
    log::printf("[restore-to-db] backup validation (backup=%s): %v", backup.str(), b.error());
    return fail(500, "Backup konnte nicht geprüft werden.");
  }
  // The lookup is bound to the tenant, not to the database, so a backup of the tenant's other
  // database gets this far and has to be refused here.
  if (b->DatabaseID != database) return fail(400, "Backup gehört nicht zur angegebenen Datenbank.");
  if (b->Status != "success") return fail(400, "Backup ist nicht erfolgreich (Status: " + b->Status + ").");
  // A pruned backup can still have the status "success", so the status alone does not show that
  // its data is gone.
  if (!b->PrunedAt.empty()) {
    return fail(409, "Backup wurde bereits entfernt (Retention-Prune) und kann nicht wiederhergestellt werden.");
  }
  // The default is settled before the check, so that the job stores the same engine that was
  // checked.
  const std::string jobEngine = engine.empty() ? "postgresql" : std::string(engine);
  if (auto blocked = restoreToDBCompatCheck(ctx, jobEngine, b->EngineUsed, b->EngineVersion, tenant, database)) {
    return {std::nullopt, *blocked};
  }

  restoretodb::Job job;
  job.TenantID = tenant;
  job.DatabaseID = database;
  job.DatabaseName = std::string(databaseName);
  job.Engine = jobEngine;
  job.TargetName = target;
  job.BackupID = backup;
  // The returned job, not the local one, goes to the caller: its ID and status are read from
  // there.
  auto made = jobs.Create(ctx, job);
  if (!made.ok()) {
    // Two requests for "neu" can both find the name free. One insert wins; the other ends here,
    // and the repeated check now finds the winner's job and answers 409. If it finds nothing, for
    // instance because that job has failed in the meantime, the request ends as a logged 500.
    if (is(made.error(), platform::pg::ErrUniqueViolation)) {
      if (auto taken = targetTaken()) return *taken;
    }
    log::printf("[restore-to-db] Create (tenant=%s db=%s target=%s): %v", tenant.str(), database.str(), target,
                made.error());
    return fail(500, "Job konnte nicht angelegt werden.");
  }
  return {std::move(*made), {}};
}

void RestoreToDBRoutes::handleAPIV1RestoreToDB(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& caller = apiTokenFromRequest(r);
  auto database = UUID::parse_any_form(r.path_param("id"));
  if (!database.ok()) return writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
  // The tenant comes from the token, never from the request's text, so an id of another tenant's
  // database answers 404 like an unknown one.
  auto db = core_.scopedDatabase(r, caller.TenantID, *database, "api/v1/restore-to-db");
  if (!db.ok()) {
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) return writeAPIErrorV1(w, 404, "Datenbank nicht gefunden.");
    log::printf("[api/v1/restore-to-db] GetDatabaseForTenant(%s): %v", database->str(), db.error());
    return writeAPIErrorV1(w, 500, "Datenbank konnte nicht geladen werden.");
  }
  auto body = r.read_body(kAPIBodyLimit);
  // A failed read is carried on as a failed parse, so an oversized body, broken JSON and a
  // document that is not an object, such as [], share the one 400 below.
  auto doc = body.ok() ? platform::json::parse(*body, kAPIBodyLimit) : Result<nlohmann::json>(body.error());
  std::string target, backupText;
  bool decoded = doc.ok() && doc->is_object();
  if (decoded) {
    // A missing field is no error here and becomes an empty text: an empty target is left to the
    // name check, an empty backup_id selects the newest backup.
    auto t = platform::json::get_optional_string(*doc, "target_name");
    auto b = platform::json::get_optional_string(*doc, "backup_id");
    decoded = t.ok() && b.ok();
    if (decoded) {
      target = t->value_or("");
      backupText = b->value_or("");
    }
  }
  if (!decoded) return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
  std::optional<UUID> backup;
  if (!backupText.empty()) {
    auto parsed = UUID::parse_any_form(backupText);
    if (!parsed.ok()) return writeAPIErrorV1(w, 400, "Ungültige Backup-ID.");
    backup = *parsed;
  }
  // Name and engine come from the database record just loaded; the body supplies only the target
  // and the backup.
  created c = createRestoreToDBJob(r, db->Name, db->Engine, target, backup, caller.TenantID, *database);
  if (!c.job) return writeAPIErrorV1(w, c.error.Status, c.error.Message);
  const restoretodb::Job& job = *c.job;
  // The token appears in the audit entry by its prefix only, not by its secret.
  const nlohmann::json details = {{"database_id", database->str()}, {"database_name", db->Name},
                                  {"target_name", job.TargetName},  {"job_id", job.ID.str()},
                                  {"engine", job.Engine},           {"via", "api:" + caller.Prefix}};
  // The job is already stored, so a failed audit entry is logged and the answer stays 202. An
  // error would invite the caller to repeat the request, which would then meet its own pending job
  // and get 409.
  if (Status st = core_.writeAuditLog("restore_to_db.created", details, r, caller.TenantID, caller.CreatedBy);
      !st.ok()) {
    log::printf("[api/v1/restore-to-db] audit (tenant=%s job=%s): %v", caller.TenantID.str(), job.ID.str(), st.error());
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("job_id", job.ID.str());
  j.field("database_name", job.DatabaseName);
  j.field("target_name", job.TargetName);
  j.field("engine", job.Engine);
  j.field("status", job.Status);
  j.field("message", "restore-to-db job created. The pellomar agent will claim and execute the restore.");
  j.end_object();
  // 202 because nothing has been restored yet; the job is only queued.
  writeJSON(w, 202, j.take());
}

void RestoreToDBRoutes::handleAPIV1ListRestoreToDBJobs(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view tag = "api/v1/restore-to-db/jobs";
  const apiTokenIdentity& caller = apiTokenFromRequest(r);
  // The tenant and the database restriction both derive from the caller's token and go into List
  // itself, so the writer is handed rows that are already narrowed.
  writeAgentJobList(w, tag, caller.TenantID,
                    store().List(r.context(), caller.TenantID, 20, core_.databaseScope(r, tag).restriction()),
                    restoretodb::writeJobJSON);
}

}  // namespace pellomar::api
