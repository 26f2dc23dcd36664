// The rules of a table-level restore request, the creation of its job, the
// approval's executor and the token API.
#include <nlohmann/json.hpp>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/agent_job_list.hpp"
#include "internal/api/tablepitr/tablepitr_routes.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/restoretodb/target.hpp"
#include "internal/wire/identifier.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// Checks requests to restore single tables and turns them into jobs for the agent. An API request
// passes the database lookup, the agent check, the decoding, the rules and the active-job check,
// in that order. Then it either becomes a job at once or, when it would overwrite tables, is filed
// as an approval request with its details as JSON. Once approved, the executor registered here
// reads those details back and creates the job. Both ways end in createTablePITRJob, where the
// store's unique constraint settles races between requests.
constexpr size_t kAPIBodyLimit = 1 << 20;

// The plain ranges accept ASCII only, whatever the locale. Each byte of a UTF-8 umlaut lies
// outside them, so such a name is refused.
bool suffixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Uses the offset the caller wrote, not UTC: 2026-03-01T14:05:09+01:00 gives
// "_restored_20260301_140509". That is 25 bytes, which leaves 38 for the table name under the
// limit of 63.
std::string defaultSuffix(TimePoint moment, Duration offset) {
  return "_restored_" + platform::base::format_at_offset(moment, offset, "%Y%m%d_%H%M%S");
}

// A text member: absent or null leaves `out` as it is; another type fails.
bool readString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// Same contract as readString: absent or null keeps the default, and nothing is converted, so
// "true" in quotes or the number 1 fails.
bool readBool(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// An array of {schema, table}; absent or null is none.
bool readTables(const nlohmann::json& o, std::vector<tablepitr::TableRef>& out) {
  auto it = o.find("tables");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Entries are appended as they are read, so after a failure `out` may hold the ones before the
  // bad entry. Callers must drop it when this returns false.
  for (const auto& e : *it) {
    tablepitr::TableRef t;
    // A missing schema or table passes here as an empty string; for API requests
    // tablePITRRequestRefusal checks the names afterwards.
    if (!e.is_object() || !readString(e, "schema", t.Schema) || !readString(e, "table", t.Table)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

}  // namespace

RouteTable TablePITRRoutes::routes() {
  using P = TablePITRRoutes;
  auto h = [this](void (P::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The JSON routes read their bodies through their own limits and answer
  // a larger one like any they cannot decode (400), not with the router's
  // 413.
  const http::RouteOptions ownLimit{.body_limit = http::kNoBodyLimit};
  // An agent route names no permission, as its key is the whole check. Only the two routes given
  // ownLimit lift the router's body limit; the form post and the agent's claim keep it.
  return {
      {"GET /admin/databases/{id}/table-pitr", Guard::Permission, "databases.read", h(&P::handleTablePITRPage)},
      {"GET /admin/databases/{id}/table-pitr/tables.json", Guard::Permission, "databases.read",
       h(&P::handleTablePITRTablesJSON)},
      {"POST /admin/databases/{id}/table-pitr", Guard::Permission, "jobs.trigger", h(&P::handleTablePITRSubmit)},
      {"POST /api/v1/databases/{id}/table-pitr", Guard::APIToken, "jobs.trigger", h(&P::handleAPIV1TablePITR),
       ownLimit},
      {"GET /api/v1/table-pitr/jobs", Guard::APIToken, "jobs.read", h(&P::handleAPIV1ListTablePITRJobs)},
      {wire::routeOf("POST", wire::kAgentTablePITRClaimPath), Guard::AgentKey, "", h(&P::handleAgentTablePITRClaim)},
      {wire::routeOf("POST", wire::kAgentTablePITRCompletePattern), Guard::AgentKey, "",
       h(&P::handleAgentTablePITRComplete), ownLimit},
  };
}

// The German text is handed to T for translation. An unknown destination comes back unchanged, so
// it stays visible on the page.
std::string tablePITRDestLabelLoc(std::string_view locale, std::string_view destination) {
  if (destination == "new_table") return T(locale, "Neue Tabelle");
  if (destination == "separate_db") return T(locale, "Separate Datenbank");
  if (destination == "sql_dump") return T(locale, "SQL-Dump");
  return std::string(destination);
}

std::string tablePITRStatusLabelLoc(std::string_view locale, std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"pending", "wartend"},
      {"running", "laufend"},
      {"success", "erfolgreich"},
      {"failed", "fehlgeschlagen"},
      {"timed_out", "Zeitüberschreitung"},
      {"cancelled", "abgebrochen"},
  };
  // A status that is not in the table falls through and is shown as its raw value.
  for (const auto& [s, label] : kLabels) {
    if (s == status) return T(locale, label);
  }
  return std::string(status);
}

// Returns the instant together with the offset it was written in. The parsed time point no longer
// carries the offset, so it is read again from the end of the text, and defaultSuffix needs it to
// name tables in the caller's local time.
std::optional<std::pair<TimePoint, Duration>> parseTablePITRMoment(std::string_view text) {
  auto t = platform::text::parse_rfc3339(text);
  if (!t.ok()) return std::nullopt;
  // The parser has checked the form: a "Z" or a "+hh:mm" / "-hh:mm" ends it.
  Duration offset{};
  if (const char last = text.back(); last != 'Z' && last != 'z' && text.size() >= 6) {
    const std::string_view z = text.substr(text.size() - 6);
    // z[3] is the colon, so the digits sit at 1, 2, 4 and 5. "-03:30" gives 3 * 60 + 30 = 210
    // minutes, negated on the next line.
    const int minutes = ((z[1] - '0') * 10 + (z[2] - '0')) * 60 + (z[4] - '0') * 10 + (z[5] - '0');
    offset = std::chrono::minutes(z[0] == '-' ? -minutes : minutes);
  }
  return std::pair{*t, offset};
}

std::optional<std::string> checkTablePITRTarget(tablePITRRequest& req, std::string_view databaseName) {
  if (req.Overwrite && req.Destination != "new_table") return "Überschreiben ist nur beim Ziel „Neue Tabelle“ möglich.";
  if (req.Destination == "sql_dump") {
    // A dump has no target name, so one that was sent is dropped rather than refused.
    req.TargetName.clear();
    return std::nullopt;
  }
  if (req.Destination == "separate_db") {
    // The name is read as the rule of a restore into a new database reads
    // it: without surrounding blanks.
    req.TargetName = std::string(platform::text::trim_ascii_space(req.TargetName));
    return restoretodb::TargetNameProblem(req.TargetName, databaseName);
  }
  // Only an empty suffix gets the default. Blanks are not trimmed in this case, so a name of one
  // space fails the character check below.
  if (req.TargetName.empty()) req.TargetName = defaultSuffix(req.Moment, req.Offset);
  // Sizes count bytes. The limit of 62 leaves at least one byte of the 63 for the table's own
  // name.
  bool ok = req.TargetName.size() <= 62;
  for (char c : req.TargetName) ok = ok && suffixChar(c);
  // The suffix applies to each table, so one long name refuses the whole request: a 40-byte table
  // with the 25-byte default suffix makes 65.
  for (const tablepitr::TableRef& t : req.Tables) ok = ok && t.Table.size() + req.TargetName.size() <= 63;
  if (!ok) {
    return "Zielname ist kein gültiger Tabellen-Suffix (Buchstaben, Ziffern, Unterstrich, $; Tabellenname und "
           "Suffix zusammen höchstens 63 Zeichen).";
  }
  return std::nullopt;
}

// Tells whether the tenant's agent has polled within the window. An error is not the same as
// false: the API answers 500 for the one and 422 for the other, while the approval executor treats
// both as unavailable and logs the error.
Result<bool> TablePITRRoutes::tablePITRAvailable(const Context& ctx, const UUID& tenant) const {
  return store().AgentPolledSince(ctx, tenant, kTablePITRAgentWindow);
}

// The shared last step of the API and the approval executor. It checks neither names nor target,
// so callers do that first. The error is either ErrTablePITRJobActive, which the API maps to 409,
// or a text fit to show to the user.
Result<tablepitr::Job> TablePITRRoutes::createTablePITRJob(const http::Request& r, std::string_view databaseName,
                                                           std::string_view engine, TimePoint targetTime,
                                                           const UUID& tenant, const UUID& database,
                                                           const std::vector<tablepitr::TableRef>& tables,
                                                           std::string_view destination, std::string_view targetName,
                                                           bool overwrite) {
  // readTables accepts a missing list, and the executor does not test for one, so this is where an
  // approval without tables stops.
  if (tables.empty()) return Error("mindestens eine Tabelle muss angegeben werden");
  tablepitr::Job job;
  job.TenantID = tenant;
  job.DatabaseID = database;
  job.DatabaseName = std::string(databaseName);
  job.Engine = engine.empty() ? "postgresql" : std::string(engine);
  job.TargetTime = targetTime;
  job.Tables = tables;
  job.Destination = std::string(destination);
  job.TargetName = std::string(targetName);
  job.Overwrite = overwrite;
  auto made = store().Create(r.context(), job);
  if (!made.ok()) {
    // Another request for this database got its job in first.
    if (is(made.error(), platform::pg::ErrUniqueViolation)) return Error(ErrTablePITRJobActive);
    // The database's own error goes to the log only; the caller gets a general text.
    log::printf("[table-pitr] Create (tenant=%s db=%s): %v", tenant.str(), database.str(), made.error());
    return Error("Job konnte nicht angelegt werden");
  }
  return made;
}

// The executor captures this object, which therefore has to outlive the approval routes' use of
// it. Each early return leaves out.Executed unset and puts the reason into out.Line.
void TablePITRRoutes::registerApprovalActions(ApprovalRoutes& approval) {
  approval.registerExecutor(
      "table_pitr_overwrite", [this](const http::Request& r, const adminSession&,
                                     const authifadapter::ApprovalRequest& req, const authifadapter::DatabaseRow& db) {
        approvalOutcome out;
        // These are the details that tablePITROverwriteDetails wrote. Only the ID, the time, the
        // target name and the tables are read back; the database's name and engine come from its
        // current row.
        auto details = platform::json::parse(req.Details, kAPIBodyLimit);
        std::string idText, timeText, target;
        std::vector<tablepitr::TableRef> tables;
        // Valid JSON of the wrong shape is turned into an error of the same Result, so one branch
        // below logs and answers both cases.
        if (details.ok() && !(details->is_object() && readString(*details, "database_id", idText) &&
                              readString(*details, "target_time", timeText) &&
                              readString(*details, "target_name", target) && readTables(*details, tables))) {
          details = Error("details are not a table-level restore request");
        }
        if (!details.ok()) {
          log::printf("[approval] table_pitr_overwrite: unmarshal details: %v", details.error());
          out.Line = "Freigabe-Daten sind unlesbar.";
          return out;
        }
        auto id = UUID::parse(idText);
        if (!id.ok()) {
          log::printf("[approval] table_pitr_overwrite: invalid database ID %q: %v", idText, id.error());
          out.Line = "Ungültige Ressource.";
          return out;
        }
        // The request names its database twice; the approved resource is
        // the one a second administrator saw.
        if (*id != db.ID) {
          log::printf("[approval] table_pitr_overwrite: database ID %q is not the resource %q", idText, req.ResourceID);
          out.Line = "Ungültige Ressource.";
          return out;
        }
        // The offset is not needed here, because the suffix was settled before the request was
        // filed.
        auto moment = platform::text::parse_rfc3339(timeText);
        if (!moment.ok()) {
          log::printf("[approval] table_pitr_overwrite: invalid target_time %q: %v", timeText, moment.error());
          out.Line = "Ungültiger Zeitpunkt (RFC3339 erwartet).";
          return out;
        }
        // Time passes between filing and approval, so the agent may have stopped polling; the
        // state at filing says nothing about now.
        auto available = tablePITRAvailable(r.context(), req.TenantID);
        if (!available.ok() || !*available) {
          if (!available.ok()) log::printf("[approval] table_pitr_overwrite: %v", available.error());
          out.Line = std::string(kTablePITRUnavailable);
          return out;
        }
        // Destination and overwrite are fixed, since this action is filed for nothing else. There
        // is no active-job check before it: a competing job shows up as the error from the insert.
        auto job =
            createTablePITRJob(r, db.Name, db.Engine, *moment, req.TenantID, db.ID, tables, "new_table", target, true);
        if (!job.ok()) {
          log::printf("[approval] table_pitr_overwrite execution failed (db=%s): %v", req.ResourceID, job.error());
          out.Line = job.error().message();
          return out;
        }
        // Set only once the job exists, so the outcome never reports a restore that was not
        // queued.
        out.Executed = true;
        out.Audit = {{"job_id", job->ID.str()}};
        return out;
      });
}

namespace {

// The API's request body; none when it is no object of the known members'
// types.
std::optional<tablePITRRequest> decodeTablePITRBody(http::Request& r) {
  auto body = r.read_body(kAPIBodyLimit);
  // A body that could not be read or exceeds the limit is carried on as a failed document, so the
  // chain below has a single failure path.
  auto doc = body.ok() ? platform::json::parse(*body, kAPIBodyLimit) : Result<nlohmann::json>(body.error());
  tablePITRRequest req;
  // Absent members pass and unknown ones are ignored. Checking that the values make sense is left
  // to tablePITRRequestRefusal.
  const bool decoded = doc.ok() && doc->is_object() && readString(*doc, "target_time", req.TargetTime) &&
                       readString(*doc, "destination", req.Destination) &&
                       readString(*doc, "target_name", req.TargetName) && readBool(*doc, "overwrite", req.Overwrite) &&
                       readTables(*doc, req.Tables);
  if (!decoded) return std::nullopt;
  return req;
}

// The moment, the tables, the destination and the target of an API
// request; the 400 answer's text when one is wrong. Fills the moment and
// the target name.
std::optional<std::string> tablePITRRequestRefusal(tablePITRRequest& req, std::string_view databaseName) {
  auto moment = parseTablePITRMoment(req.TargetTime);
  if (!moment) return "Ungültiger Zeitpunkt (RFC3339 erwartet).";
  // Both are stored before the target check at the end, which builds the default suffix from them.
  req.Moment = moment->first;
  req.Offset = moment->second;
  if (req.Tables.empty()) return "mindestens eine Tabelle muss angegeben werden";
  for (const tablepitr::TableRef& t : req.Tables) {
    if (!wire::IsIdentifier(t.Table)) return base::strf("Ungültiger Tabellenname: %s", t.Table);
    // An empty schema is accepted as "not named"; one that is given must be an identifier.
    if (!t.Schema.empty() && !wire::IsIdentifier(t.Schema)) {
      return base::strf("Ungültiger Schema-Name: %s", t.Schema);
    }
  }
  // The comparison is exact, so "New_Table" is refused. checkTablePITRTarget relies on this, as it
  // treats whatever is neither a dump nor a separate database as a new table.
  if (req.Destination != "new_table" && req.Destination != "separate_db" && req.Destination != "sql_dump") {
    return "Ungültiges Ziel. Erlaubt: new_table, separate_db, sql_dump.";
  }
  return checkTablePITRTarget(req, databaseName);
}

// Answers 202 because the restore has only been queued. target_time repeats the client's own text
// with its offset, while the other values come from the stored job.
void writeTablePITRJobCreated(http::ResponseWriter& w, const tablepitr::Job& job, const tablePITRRequest& req) {
  platform::json::Writer j;
  j.begin_object();
  j.field("job_id", job.ID.str());
  j.field("database_name", job.DatabaseName);
  j.field("engine", job.Engine);
  j.field("target_time", req.TargetTime);
  j.field("destination", job.Destination);
  j.field("status", job.Status);
  j.field("message", "table-pitr job created. The pellomar agent will claim and execute the restore.");
  j.end_object();
  writeJSON(w, 202, j.take());
}

}  // namespace

nlohmann::json tablePITRTableList(const std::vector<tablepitr::TableRef>& tables) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tables) out.push_back({{"schema", t.Schema}, {"table", t.Table}});
  return out;
}

// The record that an approval keeps and the executor later parses, so the member names must match
// those read in registerApprovalActions. The time stays as the client's text, and the target name
// is the settled one, default suffix included.
nlohmann::json tablePITROverwriteDetails(std::string_view databaseID, std::string_view databaseName,
                                         std::string_view engine, const tablePITRRequest& req) {
  const nlohmann::json tables = tablePITRTableList(req.Tables);
  return {
      {"database_id", databaseID}, {"database_name", databaseName}, {"engine", engine}, {"target_time", req.TargetTime},
      {"tables", tables},          {"target_name", req.TargetName}, {"overwrite", true}};
}

void TablePITRRoutes::requestTablePITROverwriteV1(http::ResponseWriter& w, http::Request& r,
                                                  const apiTokenIdentity& caller, const authifadapter::DatabaseRow& db,
                                                  const tablePITRRequest& req) {
  // The token stands for its creator, who must be the one asking.
  if (!caller.CreatedBy) {
    return writeAPIErrorV1(w, 403, "Token ohne erstellenden Benutzer kann keine Freigabe beantragen.");
  }
  const std::string id = db.ID.str();
  auto filed = core_.svc().approvals().CreateApprovalRequest(r.context(), caller.TenantID, *caller.CreatedBy,
                                                             "table_pitr_overwrite", "database", id,
                                                             tablePITROverwriteDetails(id, db.Name, db.Engine, req));
  // No job exists at this point on either path; a failure leaves only the log line and the 500.
  if (!filed.ok()) {
    log::printf("[table-pitr] CreateApproval (tenant=%s): %v", caller.TenantID.str(), filed.error());
    return writeAPIErrorV1(w, 500, "Freigabe-Antrag konnte nicht erstellt werden.");
  }
  // Also a 202, but with approval_id in place of job_id and the status "pending_approval", by
  // which a client tells it from a created job.
  platform::json::Writer j;
  j.begin_object();
  j.field("approval_id", filed->ID.str());
  j.field("status", "pending_approval");
  j.field("message", "Überschreiben erfordert eine Vier-Augen-Freigabe; der Antrag wurde erstellt.");
  j.end_object();
  writeJSON(w, 202, j.take());
}

// Each check answers and returns on its own, so the order decides which error a client sees: a
// silent agent gives 422 even when the body is malformed, because the body is read only
// afterwards.
void TablePITRRoutes::handleAPIV1TablePITR(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& caller = apiTokenFromRequest(r);
  auto database = UUID::parse_any_form(r.path_param("id"));
  if (!database.ok()) return writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
  auto db = core_.scopedDatabase(r, caller.TenantID, *database, "api/v1/table-pitr");
  if (!db.ok()) {
    // Only a database that was not found gives 404; other failures are logged and answer 500.
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) return writeAPIErrorV1(w, 404, "Datenbank nicht gefunden.");
    log::printf("[api/v1/table-pitr] GetDatabaseForTenant(%s): %v", database->str(), db.error());
    return writeAPIErrorV1(w, 500, "Datenbank konnte nicht geladen werden.");
  }
  auto available = tablePITRAvailable(r.context(), caller.TenantID);
  if (!available.ok()) {
    log::printf("[api/v1/table-pitr] %v", available.error());
    return writeAPIErrorV1(w, 500, "Vorhandene Jobs konnten nicht geprüft werden.");
  }
  if (!*available) return writeAPIErrorV1(w, 422, kTablePITRUnavailable);

  std::optional<tablePITRRequest> req = decodeTablePITRBody(r);
  if (!req) return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
  // On success the request has been changed: its moment is filled and its target name settled, and
  // the calls below depend on both.
  if (auto bad = tablePITRRequestRefusal(*req, db->Name)) return writeAPIErrorV1(w, 400, *bad);
  // This early look also keeps an overwrite from filing an approval while a job is active. It
  // cannot exclude a job created just after it, so the insert's unique violation gives the same
  // 409 below.
  auto active = store().HasActiveJob(r.context(), caller.TenantID, *database);
  if (!active.ok()) {
    log::printf("[table-pitr] HasActiveJob (tenant=%s db=%s): %v", caller.TenantID.str(), database->str(),
                active.error());
    return writeAPIErrorV1(w, 500, "Vorhandene Jobs konnten nicht geprüft werden.");
  }
  if (*active) return writeAPIErrorV1(w, 409, kTablePITRActiveJob);
  // Overwriting ends here without a job; the executor creates it after approval.
  if (req->Destination == "new_table" && req->Overwrite) return requestTablePITROverwriteV1(w, r, caller, *db, *req);

  auto job = createTablePITRJob(r, db->Name, db->Engine, req->Moment, caller.TenantID, *database, req->Tables,
                                req->Destination, req->TargetName, req->Overwrite);
  if (!job.ok()) {
    if (is(job.error(), ErrTablePITRJobActive)) return writeAPIErrorV1(w, 409, kTablePITRActiveJob);
    return writeAPIErrorV1(w, 500, job.error().message());
  }
  const nlohmann::json details = {{"database_id", database->str()}, {"database_name", db->Name},
                                  {"job_id", job->ID.str()},        {"engine", job->Engine},
                                  {"target_time", req->TargetTime}, {"destination", req->Destination},
                                  {"via", "api:" + caller.Prefix}};
  // The job is already stored and the agent may claim it, so a failed audit entry is logged and
  // the client still gets its 202. CreatedBy may be absent here, unlike on the overwrite path.
  if (Status st = core_.writeAuditLog("table_pitr.created", details, r, caller.TenantID, caller.CreatedBy); !st.ok()) {
    log::printf("[api/v1/table-pitr] audit (tenant=%s job=%s): %v", caller.TenantID.str(), job->ID.str(), st.error());
  }
  writeTablePITRJobCreated(w, *job, *req);
}

void TablePITRRoutes::handleAPIV1ListTablePITRJobs(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view tag = "api/v1/table-pitr/jobs";
  const apiTokenIdentity& caller = apiTokenFromRequest(r);
  // The query is narrowed to the caller's tenant and to the databases its scope allows. The
  // store's result is passed on whole, so a failed query is answered by writeAgentJobList too.
  writeAgentJobList(w, tag, caller.TenantID,
                    store().List(r.context(), caller.TenantID, 20, core_.databaseScope(r, tag).restriction()),
                    tablepitr::writeJobJSON);
}

}  // namespace pellomar::api
