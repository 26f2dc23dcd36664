// The table-level restore page, its table picker and its form.
#include <nlohmann/json.hpp>

#include "internal/api/core/middleware.hpp"
#include "internal/api/core/status.hpp"
#include "internal/api/tablepitr/tablepitr_routes.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/identifier.hpp"
#include "internal/wire/row_count_manifest.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

constexpr std::string_view kTitle = "Tabelle wiederherstellen";

// Tests for presence, not for a value: a count of 0 prints "0", a missing one prints the dash.
std::string countText(const auto& v) { return v ? std::to_string(*v) : "—"; }

// A path value that is no UUID: bad input, whatever the tenant holds.
constexpr Sentinel kInvalidDatabaseID{"ungültige Datenbank-ID", Code::InvalidArgument};

// The database of the path in the session's tenant, as the page loads it.
Result<authifadapter::DatabaseRow> loadDatabase(ServerCore& core, const http::Request& r, const UUID& tenant) {
  // Malformed IDs get their own sentinel before any lookup, so callers can tell bad input from a
  // database the tenant does not have.
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return Error(kInvalidDatabaseID);
  return core.scopedDatabase(r, tenant, *id, "table-pitr");
}

}  // namespace

// Answers with status 400 whatever the reason. The message passes through the translation for the
// request's locale, and the database ID lets the page link back to the form.
void TablePITRRoutes::renderTablePITRError(http::ResponseWriter& w, http::Request& r, std::string_view databaseID,
                                           std::string_view databaseName, std::string_view message) {
  pageChrome c = core_.chromeFor(w, r, kTitle, databaseName, sessionFromRequest(r), "databases");
  core_.renderStatus(r, w, "table_pitr_error.html",
                     Value::record({Field::embed(c.value()),
                                    {"DatabaseID", std::string(databaseID)},
                                    {"DatabaseName", std::string(databaseName)},
                                    {"Error", T(localeFromContext(r), message)}}),
                     400);
}

// Only a database that cannot be loaded ends the request. Failures of the permission, availability
// or job lookups degrade the page instead: no trigger, the notice that the feature is unavailable,
// or an empty job list.
void TablePITRRoutes::handleTablePITRPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  auto db = loadDatabase(core_, r, s.TenantID);
  if (!db.ok()) return http::write_text(w, statusOf(db.error()), db.error().message());
  auto may = core_.svc().permissions().HasPermission(r.context(), s.Role, "jobs.trigger");
  auto available = tablePITRAvailable(r.context(), s.TenantID);
  // The error is logged here and later counts as "not available", so the page shows the notice and
  // not the form.
  if (!available.ok()) log::printf("[table-pitr] %v", available.error());
  const std::string label = web::EngineLabel(db->Engine);
  pageChrome c = core_.chromeFor(w, r, kTitle, db->Name + " (" + label + ")", s, "databases");
  c.PrimaryAction = pageAction{T(locale, "Zurück zu Datenbanken"), "/admin/databases", "secondary"};

  std::vector<Value> recent;
  // Asks for at most five jobs; a failure leaves the list empty and the rest of the page intact.
  if (auto jobs = store().ListByDatabase(r.context(), s.TenantID, db->ID, 5); !jobs.ok()) {
    log::printf("[table-pitr] ListByDatabase (tenant=%s db=%s): %v", s.TenantID.str(), db->ID.str(), jobs.error());
  } else {
    for (const tablepitr::Job& j : *jobs) {
      std::string tables;
      // Joins to text such as "public.orders, sales.orders". A reference without a schema keeps
      // its leading dot, as in ".orders".
      for (const tablepitr::TableRef& t : j.Tables) tables += (tables.empty() ? "" : ", ") + t.Schema + "." + t.Table;
      recent.push_back(Value::record({{"ID", j.ID.str()},
                                      {"Tables", tables},
                                      {"Destination", j.Destination},
                                      {"DestLabel", tablePITRDestLabelLoc(locale, j.Destination)},
                                      {"TargetTime", platform::text::format_local(j.TargetTime, "%Y-%m-%d %H:%M:%S")},
                                      {"Status", j.Status},
                                      {"StatusLabel", tablePITRStatusLabelLoc(locale, j.Status)},
                                      {"TableCount", countText(j.TableCount)},
                                      {"TotalRows", countText(j.TotalRows)},
                                      {"CreatedAt", web::FormatDateTime(locale, j.CreatedAt)}}));
    }
  }
  core_.render(r, w, "table_pitr.html",
               Value::record({Field::embed(c.value()),
                              {"DatabaseID", db->ID.str()},
                              {"DatabaseName", db->Name},
                              {"Engine", db->Engine},
                              {"EngineLabel", label},
                              {"CanTrigger", may.ok() && *may},
                              {"Available", available.ok() && *available},
                              {"RecentJobs", Value::list(std::move(recent))}}));
}

void TablePITRRoutes::handleTablePITRTablesJSON(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto db = loadDatabase(core_, r, s.TenantID);
  // Unlike the page and the form, which map the error through statusOf, this answers 400 for a
  // malformed ID and 404 for any other failure to load the database.
  if (!db.ok()) return http::write_text(w, is(db.error(), kInvalidDatabaseID) ? 400 : 404, db.error().message());
  // The tables the newest restorable backup counted; any failure leaves
  // the list empty, which the picker shows as such.
  std::vector<wire::RowCountManifestTable> tables;
  auto newest = restores_.NewestRestorableBackup(r.context(), s.TenantID, db->ID);
  // Three conditions in this order: the lookup worked, it found a backup, and that backup carries
  // a manifest. The later ones dereference what the earlier ones have established.
  if (newest.ok() && *newest && !(*newest)->RowCountManifest.empty()) {
    // The parser accepts at most 64 MiB (64 << 20 bytes); a larger manifest counts as unreadable
    // and gives an empty list.
    auto doc = platform::json::parse((*newest)->RowCountManifest, 64 << 20);
    if (doc.ok() && doc->is_object()) {
      auto it = doc->find("tables");
      if (it != doc->end() && it->is_array()) {
        for (const auto& e : *it) {
          // Entries are judged one by one, so a malformed one is skipped without losing the
          // others.
          if (!e.is_object()) continue;
          wire::RowCountManifestTable t;
          auto schema = e.find("schema"), table = e.find("table"), rows = e.find("rows");
          // The table name is the one required member. A missing or mistyped schema or row count
          // only leaves that field at its default.
          if (table == e.end() || !table->is_string()) continue;
          t.table = table->get<std::string>();
          if (schema != e.end() && schema->is_string()) t.schema = schema->get<std::string>();
          if (rows != e.end() && rows->is_number_integer()) t.rows = rows->get<int64_t>();
          tables.push_back(std::move(t));
        }
      }
    }
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("database", db->Name);
  j.field("engine", db->Engine);
  j.key("tables");
  j.begin_array();
  for (const auto& t : tables) {
    j.begin_object();
    j.field("schema", t.schema);
    j.field("table", t.table);
    j.field("rows", t.rows);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  writeJSONAs(w, 200, "application/json", j.take());
}

// Checks run from the general to the specific, and the first failure ends the request with its own
// message. Nothing is stored until they have passed; then either an approval request is filed or a
// job is created, never both.
void TablePITRRoutes::handleTablePITRSubmit(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto db = loadDatabase(core_, r, s.TenantID);
  if (!db.ok()) return http::write_text(w, statusOf(db.error()), db.error().message());
  const std::string id = db->ID.str();
  // Returns nothing, like the handler itself, so "return refuse(...)" both renders the 400 page
  // and leaves.
  const auto refuse = [&](std::string_view message) { renderTablePITRError(w, r, id, db->Name, message); };

  // Asked again although the page has already checked: the agent's last ask may have aged out of
  // the window while the form was open, or the form may be posted without the page.
  auto available = tablePITRAvailable(r.context(), s.TenantID);
  if (!available.ok()) {
    log::printf("[table-pitr] %v", available.error());
    return refuse("Vorhandene Jobs konnten nicht geprüft werden.");
  }
  if (!*available) return refuse(kTablePITRUnavailable);

  tablePITRRequest req;
  req.TargetTime = std::string(platform::text::trim_ascii_space(r.post_form_value("target_time")));
  auto moment = parseTablePITRMoment(req.TargetTime);
  if (!moment) return refuse("Ungültiger Zeitpunkt. Bitte im Format YYYY-MM-DDTHH:MM:SS+TZ eingeben.");
  req.Moment = moment->first;
  // The zone offset is kept beside the moment because the default suffix shows local time:
  // 16:03:00+02:00 gives "_restored_20261002_160300", though the moment is 14:03 UTC.
  req.Offset = moment->second;
  auto posted = r.post_form();
  // A form that cannot be read is treated like one without a selected table.
  const std::vector<std::string> values = posted.ok() ? posted->all("tables") : std::vector<std::string>{};
  if (values.empty()) return refuse("Mindestens eine Tabelle muss ausgewählt werden.");
  for (const std::string& v : values) {
    tablepitr::TableRef t{"public", v};
    // Splits at the first dot only. "sales.orders" becomes schema "sales" and table "orders";
    // "a.b.c" leaves "b.c" as the table, which the identifier check refuses; a name without a dot
    // keeps the schema "public".
    if (const size_t dot = v.find('.'); dot != std::string::npos) t = {v.substr(0, dot), v.substr(dot + 1)};
    if (!wire::IsIdentifier(t.Table)) return refuse(base::strf("Ungültiger Tabellenname: %s", v));
    // An empty schema is let through; it arises from a value with a leading dot, such as
    // ".orders".
    if (!t.Schema.empty() && !wire::IsIdentifier(t.Schema)) {
      return refuse(base::strf("Ungültiger Schema-Name: %s", t.Schema));
    }
    req.Tables.push_back(std::move(t));
  }
  req.Destination = std::string(platform::text::trim_ascii_space(r.post_form_value("destination")));
  if (req.Destination != "new_table" && req.Destination != "separate_db" && req.Destination != "sql_dump") {
    return refuse("Ungültiges Ziel. Erlaubt: new_table, separate_db, sql_dump.");
  }
  req.TargetName = std::string(platform::text::trim_ascii_space(r.post_form_value("target_name")));
  // Any other value than "on", even "true", leaves the box unticked.
  req.Overwrite = r.post_form_value("overwrite") == "on";
  // Must come before the approval and the job are made: besides checking, it fills in the default
  // suffix or clears a dump's name in req.TargetName, which both of them read.
  if (auto bad = checkTablePITRTarget(req, db->Name)) return refuse(*bad);

  // Refuses early, and also keeps an overwrite from being filed while a job is active. Another
  // request can still get in between this check and the creation, in which case createTablePITRJob
  // reports the conflict.
  auto active = store().HasActiveJob(r.context(), s.TenantID, db->ID);
  if (!active.ok()) {
    log::printf("[table-pitr] HasActiveJob (tenant=%s db=%s): %v", s.TenantID.str(), id, active.error());
    return refuse("Vorhandene Jobs konnten nicht geprüft werden.");
  }
  if (*active) return refuse(kTablePITRActiveJob);

  // The request ends here with an approval and no job; the job is made by the approval's executor
  // from the details stored now.
  if (req.Destination == "new_table" && req.Overwrite) {
    auto filed = core_.svc().approvals().CreateApprovalRequest(
        r.context(), s.TenantID, s.UserID, "table_pitr_overwrite", "database", id,
        tablePITROverwriteDetails(id, db->Name, db->Engine, req));
    if (!filed.ok()) {
      log::printf("[table-pitr] CreateApproval (tenant=%s): %v", s.TenantID.str(), filed.error());
      return refuse("Freigabe-Antrag konnte nicht erstellt werden.");
    }
    // Status 303 makes the browser follow with a GET, so reloading the next page does not post the
    // form again.
    return http::redirect(w, r, "/admin/approval?result=requested", 303);
  }
  auto job = createTablePITRJob(r, db->Name, db->Engine, req.Moment, s.TenantID, db->ID, req.Tables, req.Destination,
                                req.TargetName, req.Overwrite);
  // Covers both a store failure and a job of the same database that was stored first; the error's
  // own text is shown.
  if (!job.ok()) return refuse(job.error().message());
  // Recorded only once the job exists, because the entry names its ID. The target time is the
  // trimmed text with its original zone, not the converted moment.
  core_.auditAdmin(r, "table_pitr.created",
                   {{"database_id", id},
                    {"database_name", db->Name},
                    {"job_id", job->ID.str()},
                    {"engine", job->Engine},
                    {"target_time", req.TargetTime},
                    {"tables", tablePITRTableList(req.Tables)},
                    {"destination", req.Destination},
                    {"target_name", req.TargetName}},
                   s);
  http::redirect(w, r, "/admin/jobs?triggered=table_pitr", 303);
}

}  // namespace pellomar::api
