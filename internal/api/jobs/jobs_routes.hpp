// JobsRoutes: the forms that act on jobs, and the proof documents of drills
// and restores into a new database. Cancel, pause, resume and retry
// steer an existing job (the jobs page's action menu, the cockpit's and the
// database list's cancel buttons); the trigger form asks for a backup now,
// a restore test or a drill of one database. A drill an operator asks for
// is never queued here: it becomes a "drill" approval request, and this
// feature registers the executor that queues it once a second
// administrator approves. Each form is audited whatever its outcome, and
// acts only on databases inside the signed-in user's scope.
//
// One per Server; it holds its core and the restore-to-database store,
// neither of which changes, so it is safe to use from the HTTP server's
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/restoretodb/store.hpp"

namespace pellomar::api {

// The job type label that `text` names: blanks trimmed, "_" read as "-",
// letter case ignored ("restore_to_db" is "Restore-to-DB"); any other text
// comes back unchanged.
std::string canonicalJobType(std::string_view text);

// The short German line of a trigger error; "Trigger fehlgeschlagen" for
// any other error.
std::string triggerErrorLine(const Error& err);

// The status and detail text of the trigger error page for `err`.
struct triggerErrorAnswer {
  int Status = 500;
  std::string Detail;
};
triggerErrorAnswer triggerErrorStatus(const Error& err);

// The data of "jobs_trigger_error.html" after the page chrome.
struct jobsTriggerErrorData {
  std::string Kind, DatabaseID, AgentID, Headline, Detail;
};

class JobsRoutes {
 public:
  explicit JobsRoutes(ServerCore& core) : core_(core), restoreToDB_(core.pool()) {}

  RouteTable routes();
  // Registers the approved "drill": TriggerDrill for the request's database
  // with the console's storage directory.
  void registerApprovalActions(ApprovalRoutes& approval);

  void handleJobsCancel(http::ResponseWriter& w, http::Request& r);
  void handleJobsPause(http::ResponseWriter& w, http::Request& r);
  void handleJobsResume(http::ResponseWriter& w, http::Request& r);
  void handleJobsRetry(http::ResponseWriter& w, http::Request& r);
  void handleJobsTrigger(http::ResponseWriter& w, http::Request& r);
  // GET /admin/jobs/{id}/proof.pdf?type=Drill|Restore-to-DB: the job's
  // proof as an attachment; 404 for a malformed id, another tenant's job,
  // a job that does not exist and any other type.
  void handleJobProofPDF(http::ResponseWriter& w, http::Request& r);

  // The error page of the trigger form, with the status of `err`.
  void renderTriggerError(http::ResponseWriter& w, http::Request& r, std::string_view kind, std::string_view databaseID,
                          const adminSession& s, std::string_view agentID, const Error& err);

 private:
  enum class Control { Cancel, Pause, Resume, Retry };
  void handleControl(http::ResponseWriter& w, http::Request& r, Control op);
  void renderTriggerPage(http::ResponseWriter& w, http::Request& r, const adminSession& s, int status,
                         const jobsTriggerErrorData& d);

  ServerCore& core_;
  restoretodb::Store restoreToDB_;
};

}  // namespace pellomar::api
