// The restore-to-database page and its form.
#include <nlohmann/json.hpp>

#include "internal/api/core/middleware.hpp"
#include "internal/api/restoretodb/restoretodb_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

// Serves the console page that asks for a restore into a new database, and takes its form. Both
// handlers read the session, parse the path's id and load the database under the session's tenant
// before doing more. The GET then adds the trigger permission and the recent jobs to the
// template's record. The POST compares the two typed names, leaves the remaining checks and the
// storing to createRestoreToDBJob, then audits and redirects. Its refusals are drawn by
// renderRestoreToDBError, while the GET refuses in plain text.
constexpr std::string_view kTitle = "In neue Datenbank wiederherstellen";

// Tests for presence, not for the number: an absent count gives the dash, a stored 0 gives "0".
std::string countText(const auto& v) { return v ? std::to_string(*v) : "—"; }

}  // namespace

// `message` is the German text, which T turns into the request's language here, so callers pass it
// untranslated.
void RestoreToDBRoutes::renderRestoreToDBError(http::ResponseWriter& w, http::Request& r, std::string_view databaseID,
                                               std::string_view databaseName, int status, const adminSession& s,
                                               std::string_view message) {
  pageChrome c = core_.chromeFor(w, r, kTitle, databaseName, s, "databases");
  core_.renderStatus(r, w, "restore_to_db_error.html",
                     Value::record({Field::embed(c.value()),
                                    {"DatabaseID", std::string(databaseID)},
                                    {"DatabaseName", std::string(databaseName)},
                                    {"Error", T(localeFromContext(r), message)}}),
                     status);
}

void RestoreToDBRoutes::handleRestoreToDBPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return http::write_text(w, 400, "ungültige Datenbank-ID");
  auto db = core_.scopedDatabase(r, s.TenantID, *id, "restore-to-db");
  if (!db.ok()) {
    return http::write_text(w, is(db.error(), authifadapter::ErrDatabaseNotFound) ? 404 : 500, db.error().message());
  }
  // A failed lookup counts as no permission, and the page still renders. The flag only shapes the
  // page; handleRestoreToDBSubmit does not read it.
  auto may = core_.svc().permissions().HasPermission(r.context(), s.Role, "jobs.trigger");
  const bool canTrigger = may.ok() && *may;
  const std::string label = web::EngineLabel(db->Engine);
  pageChrome c = core_.chromeFor(w, r, kTitle, db->Name + " (" + label + ")", s, "databases");
  c.PrimaryAction = pageAction{T(locale, "Zurück zu Datenbanken"), "/admin/databases", "secondary"};

  // The page shows this database's newest five.
  std::vector<Value> recent;
  // The id filter is part of the query, so newer jobs of other databases cannot use up the limit
  // of five. On failure the error is logged and the page shows an empty list.
  if (auto jobs = store().List(r.context(), s.TenantID, 5, std::vector<UUID>{*id}); !jobs.ok()) {
    log::printf("[restore-to-db] List (tenant=%s): %v", s.TenantID.str(), jobs.error());
  } else {
    for (const restoretodb::Job& j : *jobs) {
      recent.push_back(Value::record({{"ID", j.ID.str()},
                                      {"TargetName", j.TargetName},
                                      {"Status", j.Status},
                                      {"StatusLabel", restoreToDBStatusLabelLoc(locale, j.Status)},
                                      {"TableCount", countText(j.TableCount)},
                                      {"TotalRows", countText(j.TotalRows)},
                                      {"CreatedAt", web::FormatDateTime(locale, j.CreatedAt)}}));
    }
  }
  core_.render(r, w, "restore_to_db.html",
               Value::record({Field::embed(c.value()),
                              {"DatabaseID", id->str()},
                              {"DatabaseName", db->Name},
                              {"Engine", db->Engine},
                              {"EngineLabel", label},
                              {"CanTrigger", canTrigger},
                              {"RecentJobs", Value::list(std::move(recent))}}));
}

void RestoreToDBRoutes::handleRestoreToDBSubmit(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto id = UUID::parse_any_form(r.path_param("id"));
  // `id` may be dereferenced only when it parsed. Both arms give the same Result type, so one
  // branch below handles a bad id and a failed load.
  Result<authifadapter::DatabaseRow> db = id.ok() ? core_.scopedDatabase(r, s.TenantID, *id, "restore-to-db")
                                                  : Result<authifadapter::DatabaseRow>(Error("ungültige Datenbank-ID"));
  if (!db.ok()) {
    // The id is tested first because its error is not ErrDatabaseNotFound: "x" gives 400, an
    // unknown UUID 404, another failure 500.
    const int status = !id.ok() ? 400 : is(db.error(), authifadapter::ErrDatabaseNotFound) ? 404 : 500;
    return renderRestoreToDBError(w, r, UUID().str(), "", status, s, db.error().message());
  }
  // Trimming comes before the comparison, so " copy1" and "copy1 " agree, while "copy1" and
  // "Copy1" do not. Two empty fields also agree; the target-name rule in createRestoreToDBJob
  // refuses them.
  const std::string target(platform::text::trim_ascii_space(r.post_form_value("target_name")));
  const std::string confirm(platform::text::trim_ascii_space(r.post_form_value("confirm_target_name")));
  if (target != confirm) {
    return renderRestoreToDBError(w, r, id->str(), db->Name, 400, s,
                                  "Bestätigung fehlt oder weicht ab — bitte den Zielnamen zweimal exakt eingeben.");
  }
  created c = createRestoreToDBJob(r, db->Name, db->Engine, target, std::nullopt, s.TenantID, *id);
  if (!c.job) return renderRestoreToDBError(w, r, id->str(), db->Name, c.error.Status, s, c.error.Message);
  // Reached only with a stored job, so a refused form leaves no such entry.
  core_.auditAdmin(r, "restore_to_db.created",
                   {{"database_id", id->str()},
                    {"database_name", db->Name},
                    {"target_name", c.job->TargetName},
                    {"job_id", c.job->ID.str()},
                    {"engine", c.job->Engine}},
                   s);
  // 303 makes the browser fetch the jobs page with GET, so reloading it does not send the form
  // again.
  http::redirect(w, r, "/admin/jobs?triggered=restore_to_db", 303);
}

}  // namespace pellomar::api
