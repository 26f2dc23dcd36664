// TablePITRRoutes: restores of single tables of one database to a chosen
// moment, into a new table beside the original, a separate database or an
// SQL dump.
//
//   GET  /admin/databases/{id}/table-pitr              the page with its form and recent jobs
//   GET  /admin/databases/{id}/table-pitr/tables.json  the picker's tables (newest backup's manifest)
//   POST /admin/databases/{id}/table-pitr              the form
//   POST /api/v1/databases/{id}/table-pitr             a script's request
//   GET  /api/v1/table-pitr/jobs                       the tenant's 20 newest jobs
//   POST /api/v1/agent/table-pitr/claim                an agent takes the oldest job it may run
//   POST /api/v1/agent/table-pitr/{id}/complete        the claimant reports
//
// Requests are accepted only while an agent of the tenant carries such
// restores out, that is has asked for them within the last 24 hours (the
// claim notes each ask); until then page, form, API and the approval's
// executor say so instead. An overwrite into a new table always needs a
// four-eyes approval, whose executor makes the job. A database has at most
// one pending or running job.
//
// One per Server, built by NewServer; it holds nothing but its core, so it
// is safe to use from the HTTP server's threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/restoretodb/store.hpp"
#include "internal/tablepitr/store.hpp"

namespace pellomar::api {

class ApprovalRoutes;

// An agent of the tenant must have asked for jobs this recently.
inline constexpr Duration kTablePITRAgentWindow = base::kHour * 24;

// "Neue Tabelle", ... / "wartend", ... in `locale`; other values as stored.
std::string tablePITRDestLabelLoc(std::string_view locale, std::string_view destination);
std::string tablePITRStatusLabelLoc(std::string_view locale, std::string_view status);

// A request as the form and the API hand it to the shared checks.
struct tablePITRRequest {
  std::string TargetTime;  // RFC 3339 text as given
  TimePoint Moment{};
  Duration Offset{};  // of the zone the moment was given in
  std::vector<tablepitr::TableRef> Tables;
  std::string Destination;
  std::string TargetName;
  bool Overwrite = false;
};

// The moment of an RFC 3339 text with a zone, and that zone's offset; none
// when it does not parse.
std::optional<std::pair<TimePoint, Duration>> parseTablePITRMoment(std::string_view text);
// The target rules after the destination is known: an overwrite only into
// a new table; a new table's suffix (defaulted to "_restored_" and the
// moment in its zone as YYYYMMDD_HHMMSS) of letters, digits, "_" and "$"
// that keeps every table name within 63 characters; a separate database's
// name by the rule of a restore into a new database; a dump's name
// dropped. Fills `req.TargetName`; the refusal's text otherwise.
std::optional<std::string> checkTablePITRTarget(tablePITRRequest& req, std::string_view databaseName);
// The tables as the approval's details and the audit list them.
nlohmann::json tablePITRTableList(const std::vector<tablepitr::TableRef>& tables);
// The details of an overwrite filed for approval, as the approval's
// executor reads them back.
nlohmann::json tablePITROverwriteDetails(std::string_view databaseID, std::string_view databaseName,
                                         std::string_view engine, const tablePITRRequest& req);

class TablePITRRoutes {
 public:
  // `restores` answers the newest backup a table can be taken from.
  TablePITRRoutes(ServerCore& core, tablepitr::Store store, restoretodb::Store restores)
      : core_(core), store_(std::move(store)), restores_(std::move(restores)) {}

  RouteTable routes();
  // Registers the executor of "table_pitr_overwrite"; before serving.
  void registerApprovalActions(ApprovalRoutes& approval);

  // tablepitr_page.cpp
  void handleTablePITRPage(http::ResponseWriter& w, http::Request& r);
  void handleTablePITRTablesJSON(http::ResponseWriter& w, http::Request& r);
  void handleTablePITRSubmit(http::ResponseWriter& w, http::Request& r);
  // tablepitr.cpp
  void handleAPIV1TablePITR(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1ListTablePITRJobs(http::ResponseWriter& w, http::Request& r);
  // tablepitr_agent.cpp
  void handleAgentTablePITRClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentTablePITRComplete(http::ResponseWriter& w, http::Request& r);

  // The one place jobs are made. No tables: "mindestens eine Tabelle muss
  // angegeben werden"; a store failure: "Job konnte nicht angelegt werden"
  // (logged); a database that has a pending or running job: the 409 text.
  Result<tablepitr::Job> createTablePITRJob(const http::Request& r, std::string_view databaseName,
                                            std::string_view engine, TimePoint targetTime,
                                            const platform::id::UUID& tenant, const platform::id::UUID& database,
                                            const std::vector<tablepitr::TableRef>& tables,
                                            std::string_view destination, std::string_view targetName, bool overwrite);
  // Whether an agent of the tenant serves table-level restores now.
  Result<bool> tablePITRAvailable(const Context& ctx, const platform::id::UUID& tenant) const;

 private:
  // An API request to overwrite tables: filed for four-eyes approval in
  // the name of the token's creator, answered 202 with the approval.
  void requestTablePITROverwriteV1(http::ResponseWriter& w, http::Request& r, const apiTokenIdentity& caller,
                                   const authifadapter::DatabaseRow& db, const tablePITRRequest& req);
  void renderTablePITRError(http::ResponseWriter& w, http::Request& r, std::string_view databaseID,
                            std::string_view databaseName, std::string_view message);
  const tablepitr::Store& store() const { return store_; }

  ServerCore& core_;
  const tablepitr::Store store_;
  const restoretodb::Store restores_;
};

// The texts the routes share.
inline constexpr std::string_view kTablePITRUnavailable =
    "Tabellen-PITR ist noch nicht verfügbar: kein Agent dieses Mandanten führt Tabellen-Wiederherstellungen aus.";
inline constexpr std::string_view kTablePITRActiveJob =
    "Für diese Datenbank existiert bereits ein ausstehender oder laufender Tabellen-PITR-Job.";
// createTablePITRJob's failure when another job of the database was stored
// first; its text is kTablePITRActiveJob.
inline constexpr Sentinel ErrTablePITRJobActive{
    "Für diese Datenbank existiert bereits ein ausstehender oder laufender Tabellen-PITR-Job.", Code::AlreadyExists};

}  // namespace pellomar::api
