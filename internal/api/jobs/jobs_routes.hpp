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
// It also serves the jobs list and a job's detail page, the databases'
// opt-in to automatic drills, and runs two workers on the leading node: the
// automatic drill scheduler, which queues the drills that are due, and the
// job watchdog, which ends jobs that stayed active longer than their kind
// allows and tells the agent still running one to stop.
//
// It also serves the proofs of drills and restores into a new database.
//
// One per Server; it holds its core, the restore-to-database store and the
// workers' threads, so it is safe to use from the HTTP server's threads and
// the workers at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/auto_drill_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/job_watchdog_store.hpp"
#include "internal/restoretodb/store.hpp"
#include "internal/tablepitr/store.hpp"

namespace pellomar::api {

using platform::id::UUID;

// --- The jobs pages' texts (pure) ---

// The tone and the label of a job status pill in `locale`.
std::pair<std::string, std::string> jobStatusPill(std::string_view locale, std::string_view status);
// "%d ms" below a second, seconds with one decimal below a minute, else
// minutes with one decimal; a decimal comma except in English.
std::string formatDurationLoc(std::string_view locale, Duration d);
// The German details of a job in English words and decimal points for
// "en"; unchanged otherwise.
std::string localizeJobDetails(std::string_view locale, std::string_view details);
// The job type label that the detail page accepts for `text` (blanks
// trimmed, "_" as "-", any case), or `text` unchanged.
std::string canonicalJobType(std::string_view text);

// The cancel and pause flags of a job's control row.
struct jobControlInfo {
  bool Cancel = false;
  bool Paused = false;
  std::string Priority;
};

// One row of the jobs list, all texts formatted.
struct jobRow {
  std::string Type, TypeLabel, ID, DatabaseName, Status, StatusTone, StatusLabel;
  std::string StartedAt, StartedAtUTC, StartedAgo, EndedAt, EndedAtUTC, Duration, Details;
  bool HasDetail = false;
  bool Cancelled = false, Paused = false;
  bool CanCancel = false, CanPause = false, CanResume = false, CanRetry = false;
  int64_t SortStartedAt = 0, SortEndedAt = 0, SortDurationMs = 0;
};
// The row of `e` at `now`; the buttons only when `canManage`.
jobRow makeJobRow(std::string_view locale, const authifadapter::JobEntry& e,
                  const std::optional<jobControlInfo>& control, bool canManage, TimePoint now);

inline constexpr int kJobsPageSize = 20;
// The page number a `page` parameter means: 1 unless a whole number from 1;
// at most 1000000, a page long past the end.
int jobsPageNumber(std::string_view param);

// --- Automatic drills ---

// Whether a database with this interval (0 or less: 7 days) and last
// attempt is due at `now`: never attempted, or the interval has passed in
// calendar days of the console's time zone (same clock time).
bool AutoDrillDue(TimePoint now, int intervalDays, const std::optional<TimePoint>& lastAttempt);
// The due candidates a cycle triggers, in order: at most one per agent
// (databases without an agent count as one), none for a busy agent, at
// most kAutoDrillsPerCycle.
inline constexpr size_t kAutoDrillsPerCycle = 20;
std::vector<authifadapter::AutoDrillCandidate> chooseAutoDrills(
    const std::vector<authifadapter::AutoDrillCandidate>& candidates, TimePoint now);
inline constexpr Duration kAutoDrillInterval = base::kMinute * 30;

// --- The job watchdog ---

// The time limits of the watchdog's sweeps, by key.
const std::vector<std::pair<std::string_view, Duration>>& watchdogTimeouts();
Duration watchdogTimeout(std::string_view key);
inline constexpr Duration kWatchdogFirstPassDelay = base::seconds(30);
inline constexpr Duration kWatchdogPassInterval = base::kMinute * 5;
// What a job whose agent reports its own limit gets beyond it, so that the
// agent ends the job first and reports why.
inline constexpr Duration kWatchdogAgentGrace = base::kMinute * 30;
// Job controls of jobs that ended longer ago than this are removed.
inline constexpr Duration kStaleJobControlAge = base::kHour * 24;

// How the watchdog reaches the alerting of a tenant whose jobs timed out.
struct jobTimeoutAlerting {
  std::function<Result<std::vector<authifadapter::alertRule>>(const Context&, const UUID&)> listAlertRules;
  std::function<void(const Context&, const UUID&, const authifadapter::alertRule&)> evaluateJobTimedOut;
};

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
  JobsRoutes(ServerCore& core, restoretodb::Store restoreToDB, tablepitr::Store tablePITR);
  // Joins the workers.
  ~JobsRoutes();
  JobsRoutes(const JobsRoutes&) = delete;
  JobsRoutes& operator=(const JobsRoutes&) = delete;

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
  void handleJobsPage(http::ResponseWriter& w, http::Request& r);
  void handleJobDetailPage(http::ResponseWriter& w, http::Request& r);
  void handleAutoDrillToggle(http::ResponseWriter& w, http::Request& r);

  // The automatic drill scheduler: a cycle AUTO_DRILL_FIRST_DELAY after
  // the start, then one on every tick of kAutoDrillInterval counted from
  // the start, until `ctx` ends or the object is destroyed. Returns at once.
  void StartAutoDrillScheduler(Context ctx);
  // One cycle: nothing on an HA standby; else the due drills queued.
  void runAutoDrillCycle(const Context& ctx);

  // The job watchdog: a pass kWatchdogFirstPassDelay after the start, then
  // one on every tick of kWatchdogPassInterval. Returns at once.
  void StartWatchdog(Context ctx);
  // One pass: nothing on an HA standby; else every sweep, the alerts of
  // the tenants with timed-out jobs, and the clean-up of stale controls.
  void runWatchdogCheck(const Context& ctx);
  // One sweep with `cutoff` (and `agentCutoff` for a sweep whose limit is
  // the agent's): logs, audits and, for a claimed job, writes the cancel
  // control of each ended job; the tenants of the audited jobs.
  std::vector<UUID> timeoutUpdate(const Context& ctx, const authifadapter::watchdogSweep& sweep, TimePoint cutoff,
                                  TimePoint agentCutoff);
  // The same for a sweep that expires requests; no tenants are returned.
  void expireUpdate(const Context& ctx, const authifadapter::watchdogSweep& sweep, TimePoint cutoff);
  // Evaluates the enabled "job_timed_out" rules of each tenant once.
  void fireJobTimeoutAlerts(const Context& ctx, const std::vector<UUID>& tenants);
  // The alerting the watchdog calls; rule lookups go to the store and
  // evaluation does nothing until one is set. Set before the workers start.
  void setTimeoutAlerting(jobTimeoutAlerting a) { alerting_ = std::move(a); }

  // The error page of the trigger form, with the status of `err`.
  void renderTriggerError(http::ResponseWriter& w, http::Request& r, std::string_view kind, std::string_view databaseID,
                          const adminSession& s, std::string_view agentID, const Error& err);

 private:
  enum class Control { Cancel, Pause, Resume, Retry };
  void handleControl(http::ResponseWriter& w, http::Request& r, Control op);
  void renderTriggerPage(http::ResponseWriter& w, http::Request& r, const adminSession& s, int status,
                         const jobsTriggerErrorData& d);

  // The shared part of the two sweep kinds.
  std::vector<UUID> sweep(const Context& ctx, const authifadapter::watchdogSweep& sweep, TimePoint cutoff,
                          TimePoint agentCutoff);

  ServerCore& core_;
  const restoretodb::Store restoreToDB_;
  const tablepitr::Store tablePITR_;  // the watchdog's reaping of stale claims
  jobTimeoutAlerting alerting_;
  Canceler autoDrillStop_, watchdogStop_;
  std::jthread autoDrill_, watchdog_;
};

}  // namespace pellomar::api
