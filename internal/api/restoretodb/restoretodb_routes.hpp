// RestoreToDBRoutes: asking for a restore of a stored backup into a new
// database beside its source, from the console's page or the token API.
//
//   GET  /admin/databases/{id}/restore-to-db     the page with its form and recent restores
//   POST /admin/databases/{id}/restore-to-db     the form (target typed twice)
//   POST /api/v1/databases/{id}/restore-to-db    a script's request, optionally of a named backup
//   GET  /api/v1/restore-to-db/jobs              the tenant's 20 newest jobs
//
// Every request runs the same checks before a job is stored
// (createRestoreToDBJob): the target-name rule, the uniqueness of the
// target among waiting, running and successful jobs, the backup (the
// newest restorable one, or the one named, of this database and tenant),
// and the engine and version preflight (restorecompat). A unique index
// settles two requests for one target that pass the checks together.
// The agents claim and report jobs through the download feature's routes.
//
// One per Server, built by NewServer; it holds nothing but its core, so it
// is safe to use from the HTTP server's threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/restoretodb/store.hpp"

namespace pellomar::api {

// A refusal of the job creation: the operator's text and the HTTP status
// to answer with. Its error text is the message itself.
struct restoreToDBTargetError {
  std::string Message;
  int Status = 500;
};

// The target-name rule: `target` (trimmed) must be given, be a plain
// identifier, not start with "verify_" in any case and differ from
// `source` in more than letter case; else a 400 refusal.
std::optional<restoreToDBTargetError> validateRestoreToDBTarget(std::string_view target, std::string_view source);
// "wartend", "laufend", ... in `locale`; an unknown status as it stands.
std::string restoreToDBStatusLabelLoc(std::string_view locale, std::string_view status);

class RestoreToDBRoutes {
 public:
  RestoreToDBRoutes(ServerCore& core, restoretodb::Store store) : core_(core), store_(std::move(store)) {}

  RouteTable routes();

  // restoretodb_page.cpp
  void handleRestoreToDBPage(http::ResponseWriter& w, http::Request& r);
  void handleRestoreToDBSubmit(http::ResponseWriter& w, http::Request& r);
  // restoretodb.cpp
  void handleAPIV1RestoreToDB(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1ListRestoreToDBJobs(http::ResponseWriter& w, http::Request& r);

  // The shared creation of the form and the API: the ten checks, then the
  // pending job. `backup` none: the newest restorable backup. A refusal is
  // the error's value; nothing is stored before the last step.
  struct created {
    std::optional<restoretodb::Job> job;
    restoreToDBTargetError error;
  };
  created createRestoreToDBJob(const http::Request& r, std::string_view databaseName, std::string_view engine,
                               std::string_view target, const std::optional<platform::id::UUID>& backup,
                               const platform::id::UUID& tenant, const platform::id::UUID& database);
  // The preflight of restoring the backup made by `tool` of a server with
  // `version` into the database's server: none, or the 409 refusal.
  std::optional<restoreToDBTargetError> restoreToDBCompatCheck(const Context& ctx, std::string_view engine,
                                                               std::string_view tool, std::string_view version,
                                                               const platform::id::UUID& tenant,
                                                               const platform::id::UUID& database);

 private:
  void renderRestoreToDBError(http::ResponseWriter& w, http::Request& r, std::string_view databaseID,
                              std::string_view databaseName, int status, const adminSession& s,
                              std::string_view message);
  const restoretodb::Store& store() const { return store_; }

  ServerCore& core_;
  const restoretodb::Store store_;
};

}  // namespace pellomar::api
