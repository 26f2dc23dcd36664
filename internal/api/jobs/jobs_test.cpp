// The job control and trigger forms through a route table with the real
// guards over a migrated database, signed in with a session and its form
// token, and the approved drill they lead to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/jobs/jobs_testing.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::testing::SeededUser;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::contains;
using testing::jobsForm;
using testing::JobsForms;
namespace ad = authifadapter;

// Needs no fixture: both functions turn an error into text and a status without a request or a
// database. Each row ties one trigger error to its short line, its HTTP status and the start of
// its longer detail.
TEST(JobsTexts, TriggerErrorLinesAndPages) {
  const struct {
    const Sentinel* err;
    const char* line;
    int status;
    // Only the opening words are compared, so the rest of a detail text can be reworded without
    // touching this table.
    const char* detailStart;
  } cases[] = {
      {&ad::ErrTriggerDatabaseNotFound, "Datenbank nicht gefunden oder nicht aktiv", 404,
       "Die gewählte Datenbank existiert nicht"},
      {&ad::ErrTriggerEngineNotSupported, "Engine nicht unterstützt", 422, "Drill unterstützt PostgreSQL"},
      {&ad::ErrTriggerNoSuccessfulBackup, "Kein erfolgreiches Backup vorhanden", 422,
       "Drill benötigt ein existierendes"},
      {&ad::ErrTriggerJobAlreadyQueued, "Job läuft bereits", 409, "Für diese Datenbank ist bereits ein Drill"},
      {&ad::ErrTriggerNoOnlineAgent, "Kein Agent online", 422, "Die Datenbank hat keinen registrierten Agent"},
      {&ad::ErrTriggerWrongLifecycle, "Datenbank nicht im Status 'aktiv'", 409,
       "Restore-Test kann nur aus dem Status 'aktiv' heraus gestartet werden."},
      {&ad::ErrTriggerBackupRequestPending, "Sofort-Backup bereits angefordert", 409,
       "Für diese Datenbank existiert bereits eine pending Sofort-Backup-Anfrage."},
      {&ad::ErrTriggerArtifactNotFound, "Backup-Artefakt nicht auffindbar", 422, "Die Backup-Datei ist weder"},
      {&ad::ErrTriggerArtifactChecksum, "Backup-Artefakt beschädigt", 422, "Die Prüfsumme der Backup-Datei"},
  };
  for (const auto& c : cases) {
    // The artifact errors arrive wrapped with their detail.
    const Error err = errorf("trigger drill: %w: agent=x on_disk=y", Error(*c.err));
    // The wrapped message equals none of the sentinels' own texts, so the line must be found by
    // looking through the wrapping for the sentinel. A comparison of whole messages would end in
    // the general line here.
    EXPECT_EQ(triggerErrorLine(err), c.line);
    const triggerErrorAnswer a = triggerErrorStatus(err);
    EXPECT_EQ(a.Status, c.status) << c.line;
    // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
    // test: the result is 0 or npos, and a match further inside the text does not count.
    EXPECT_EQ(a.Detail.rfind(c.detailStart, 0), 0u) << a.Detail;
  }
  // An error that wraps none of the sentinels gets the general answer with status 500. Its own
  // text, here "connection refused", appears in neither the line nor the detail; the detail points
  // to the logs instead.
  const Error other("connection refused");
  EXPECT_EQ(triggerErrorLine(other), "Trigger fehlgeschlagen");
  EXPECT_EQ(triggerErrorStatus(other).Status, 500);
  EXPECT_EQ(triggerErrorStatus(other).Detail, "Der Job konnte nicht angelegt werden. Bitte Logs prüfen.");
}

// Runs refused forms first and one accepted form last, all against the same queued drill. The
// order matters: the final cancel ends that drill, so the cases that need it queued must come
// before it.
TEST_F(JobsForms, ControlFormsCheckTheirInputAndAnswerPerError) {
  Browser b = as(a_);
  const UUID done = drill("success");
  const UUID queued = drill("queued");
  struct Case {
    const char* name;
    std::string path, type, id;
    int status;
    std::string answer;
    bool audited;
  } cases[] = {
      {"no id", "/admin/jobs/cancel", "Drill", "", 400, "Job-Typ oder ID fehlt.", false},
      {"no type", "/admin/jobs/pause", "", queued.str(), 400, "Job-Typ oder ID fehlt.", false},
      {"not a UUID", "/admin/jobs/resume", "Drill", "xyz", 400, "Ungültige Job-ID.", false},
      {"finished", "/admin/jobs/cancel", "Drill", done.str(), 409,
       "Job kann nicht abgebrochen werden (bereits abgeschlossen).", true},
      {"a drill is not pausable", "/admin/jobs/pause", "Drill", queued.str(), 409,
       "Dieser Job-Typ ist nicht pausierbar.", true},
      {"unknown type", "/admin/jobs/cancel", "Restore-Test", queued.str(), 400, "Unbekannter Job-Typ.", true},
      {"missing job", "/admin/jobs/resume", "Backup-Now", UUID::random()->str(), 404, "Job nicht gefunden.", true},
      {"not retryable", "/admin/jobs/retry", "Drill", queued.str(), 409, "Job kann nicht wiederholt werden.", true},
  };
  // The first three cases fail on the form's fields alone and leave no audit entry. The others
  // have a well-formed type and id, so their refusal is recorded as a failed action.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // audited() returns the newest entry of an action, and several cases share one. Without this
    // clearing, "unknown type" could pick up the jobs.cancel entry that "finished" left behind.
    exec("DELETE FROM audit_log WHERE tenant_id = $1", a_.tenant);
    const Answer a = b.submit(c.path, jobsForm({{"job_type", c.type}, {"job_id", c.id}}));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.text(), c.answer);
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // The audit action follows from the last part of the path: "/admin/jobs/cancel" gives
    // "jobs.cancel".
    const std::string action = "jobs." + c.path.substr(std::string("/admin/jobs/").size());
    const nlohmann::json d = audited(action);
    // audited() gives a null value when no entry exists, so this one comparison covers both the
    // cases that must be recorded and those that must not.
    EXPECT_EQ(!d.is_null(), c.audited) << d.dump();
    if (c.audited) {
      EXPECT_EQ(d["status"], "failed");
      EXPECT_NE(d["error"].get<std::string>(), "");
      EXPECT_EQ(d["job_id"], c.id);
    }
  }
  // Without the form token nothing happens.
  const Answer forged = b.post("/admin/jobs/cancel", jobsForm({{"job_type", "Drill"}, {"job_id", queued.str()}}));
  EXPECT_EQ(forged.status, 403);
  // The 403 alone would not show that the job was left alone, so the row is read back as well.
  EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", queued), "queued");

  // The same fields as the refused post, now sent with the form token, so the token is the only
  // difference between the 403 and this redirect.
  const Answer cancelled = b.submit("/admin/jobs/cancel", jobsForm({{"job_type", "Drill"}, {"job_id", queued.str()}}));
  EXPECT_EQ(cancelled.status, 303);
  EXPECT_EQ(cancelled.location(), "/admin/jobs?action=cancelled");
  EXPECT_EQ(audited("jobs.cancel")["status"], "ok");
  EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", queued), "cancelled");
}

// Covers three outcomes of a retry: a new job queued at once, a refusal by the trigger, and a
// drill that only becomes an approval request.
TEST_F(JobsForms, RetriesQueueANewJobOrAskForApproval) {
  Browser b = as(a_);
  const UUID failed = value<UUID>(
      "INSERT INTO backup_requests (tenant_id, database_name, status) VALUES ($1, 'app', 'failed') "
      "RETURNING request_id",
      a_.tenant);
  const Answer retried =
      b.submit("/admin/jobs/retry", jobsForm({{"job_type", "Backup-Now"}, {"job_id", failed.str()}}));
  EXPECT_EQ(retried.status, 303);
  EXPECT_EQ(retried.location(), "/admin/jobs?action=retried");
  const nlohmann::json d = audited("jobs.retry");
  EXPECT_EQ(d["status"], "ok");
  // The audit entry's new_job_id must name a real row. The failed request was inserted without a
  // requested_by, so finding the signed-in user there shows that this is the new row and that the
  // retry is credited to whoever asked for it.
  EXPECT_EQ(value<std::string>("SELECT requested_by FROM backup_requests WHERE request_id = $1::uuid",
                               d["new_job_id"].get<std::string>()),
            a_.id.str());

  // A scheduled backup of a paused database is refused by the trigger.
  const UUID backup = value<UUID>(
      "INSERT INTO backups (database_id, tenant_id, status) VALUES ($1, $2, 'failed') RETURNING id", app_, a_.tenant);
  exec("UPDATE databases SET lifecycle_status = 'paused' WHERE id = $1", app_);
  const Answer refused = b.submit("/admin/jobs/retry", jobsForm({{"job_type", "Backup"}, {"job_id", backup.str()}}));
  EXPECT_EQ(refused.status, 500);
  // The answer is the retry form's general failure text; the trigger's reason, the paused
  // database, is not part of it.
  EXPECT_EQ(refused.text(), "Wiederholung fehlgeschlagen.");

  // A drill waits for a second administrator; no drill is queued.
  const UUID timedOut = drill("timed_out");
  // "app" is still paused from the step above, and the request is accepted all the same: this step
  // only files the approval request.
  const Answer drilled = b.submit("/admin/jobs/retry", jobsForm({{"job_type", "Drill"}, {"job_id", timedOut.str()}}));
  EXPECT_EQ(drilled.status, 303);
  EXPECT_EQ(drilled.location(), "/admin/approval?result=requested");
  const nlohmann::json r = audited("jobs.retry");
  EXPECT_EQ(r["status"], "approval_required");
  // Joining both values lets one comparison check the action and the link back to the timed-out
  // drill. If retry_of were absent, the whole SQL expression would be NULL and could not match.
  EXPECT_EQ(value<std::string>("SELECT action || '|' || (details->>'retry_of') FROM approval_requests WHERE id = "
                               "$1::uuid",
                               r["approval_request_id"].get<std::string>()),
            "drill|" + timedOut.str());
  // The one row is the timed-out drill inserted above; a second would mean that the retry had
  // queued a drill without approval.
  EXPECT_EQ(count("drill_runs"), 1);
}

TEST_F(JobsForms, TriggerFormByKind) {
  Browser b = as(a_);
  const auto trigger = [&](const std::string& kind, const std::string& db) {
    return b.submit("/admin/jobs/trigger", jobsForm({{"kind", kind}, {"database_id", db}, {"agent_id", ""}}));
  };
  // Each row has a single bad field, so the expected text shows which check refused it. Kinds are
  // case-sensitive: "Drill" is the job type the control forms take, while this form wants "drill".
  const std::tuple<const char*, const char*, std::string, const char*> bad[] = {
      {"capital D", "Drill", app_.str(), "Unbekannter Job-Typ."},
      {"no database", "backup_now", "", "Datenbank-ID fehlt."},
      {"not a UUID", "restore_test", "app", "Ungültige Datenbank-ID."},
  };
  for (const auto& [name, kind, db, text] : bad) {
    const Answer a = trigger(kind, db);
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.text(), text) << name;
  }

  const Answer drill = trigger("drill", app_.str());
  EXPECT_EQ(drill.status, 303);
  EXPECT_EQ(drill.location(), "/admin/approval?result=requested");
  EXPECT_EQ(audited("jobs.trigger.drill.requested")["status"], "approval_required");
  EXPECT_EQ(count("approval_requests"), 1);
  // The request and the missing job belong together: asking for a drill must leave one approval
  // request and nothing for an agent to run.
  EXPECT_EQ(count("drill_runs"), 0);

  const Answer now = trigger("backup_now", app_.str());
  EXPECT_EQ(now.status, 303);
  EXPECT_EQ(now.location(), "/admin/jobs?triggered=backup_now");
  EXPECT_EQ(audited("jobs.trigger.backup_now")["job_type"], "Backup-Now");
  // Repeats the form while the first request is still pending, which is what brings the 409.
  const Answer again = trigger("backup_now", app_.str());
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(contains(again.body, "<h2 class=\"card-title\">Sofort-Backup bereits angefordert</h2>")) << again.body;
  EXPECT_TRUE(contains(again.body, "<code>" + app_.str() + "</code>"));
  // The earlier successful entry has the same action; audited() picks the entry with the highest
  // id, so this is the refused attempt. It keeps the error's English text, while the page shows
  // the German headline.
  const nlohmann::json failed = audited("jobs.trigger.backup_now");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "trigger: backup request already pending for this database");

  exec("UPDATE databases SET lifecycle_status = 'paused' WHERE id = $1", app_);
  const Answer review = trigger("restore_test", app_.str());
  EXPECT_EQ(review.status, 409);
  // Either form of the apostrophe is accepted, so the check does not depend on how the page
  // escapes it.
  EXPECT_TRUE(contains(review.body, "Restore-Test kann nur aus dem Status &#39;aktiv&#39; heraus gestartet werden.") ||
              contains(review.body, "Restore-Test kann nur aus dem Status 'aktiv' heraus gestartet werden."))
      << review.body;
  // The restore test needs an active database, so the status is put back before the same form is
  // expected to succeed.
  exec("UPDATE databases SET lifecycle_status = 'active' WHERE id = $1", app_);
  const Answer queued = trigger("restore_test", app_.str());
  EXPECT_EQ(queued.location(), "/admin/databases?success=review_queued");
}

// The member is an admin of the same tenant, so the refusals below come from the scope and not
// from the role or the tenant.
TEST_F(JobsForms, ScopedMembersActOnlyOnTheirDatabases) {
  const UUID sales = seed_database({.tenant = a_.tenant, .name = "sales"});
  const SeededUser limited = member("limited@example.com", "admin");
  // Once scoped to "sales", the member is outside "app", the database that both the drill and the
  // backup request below concern.
  exec("INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) VALUES ($1, $2, $3)", limited.id,
       a_.tenant, sales);
  Browser l = as(limited);
  const UUID queued = drill("queued");
  const Answer cancel = l.submit("/admin/jobs/cancel", jobsForm({{"job_type", "Drill"}, {"job_id", queued.str()}}));
  // Answered as a missing job, so that nothing of it shows.
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(cancel.text(), "Job nicht gefunden.");
  const nlohmann::json d = audited("jobs.cancel");
  EXPECT_EQ(d["status"], "failed");
  // The audit entry holds the real reason, "scope", although the user was told that the job does
  // not exist.
  EXPECT_EQ(d["error"], "scope");
  EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", queued), "queued");

  const Answer trigger =
      l.submit("/admin/jobs/trigger", jobsForm({{"kind", "backup_now"}, {"database_id", app_.str()}}));
  // Unlike the control form, the trigger form says openly that the database is out of scope. The
  // page is the trigger error page, and no request is stored.
  EXPECT_EQ(trigger.status, 403);
  EXPECT_TRUE(contains(trigger.body, "Keine Berechtigung für diese Datenbank"));
  EXPECT_TRUE(contains(trigger.body, "Ihr Konto ist auf andere Datenbanken beschränkt (Scope)."));
  EXPECT_EQ(count("backup_requests"), 0);
}

// Follows one approval request through a failed run and a second, successful one. The decision is
// made once; only the execution is repeated.
TEST_F(JobsForms, AnApprovedDrillIsQueuedOrSaysWhyNot) {
  const SeededUser second = member("b@example.com", "admin");
  Browser a = as(a_);
  // An ASSERT, because everything after it needs the approval request that this form creates.
  ASSERT_EQ(a.submit("/admin/jobs/trigger", jobsForm({{"kind", "drill"}, {"database_id", app_.str()}})).status, 303);
  const UUID req = value<UUID>("SELECT id FROM approval_requests WHERE tenant_id = $1", a_.tenant);
  Browser b = as(second);
  // No backup yet: approved, but not run.
  b.submit("/admin/approval/decide", jobsForm({{"request_id", req.str()}, {"decision", "approved"}, {"reason", ""}}));
  // The stored error is the short line that triggerErrorLine gives for a missing backup, so the
  // approval shows the same wording as the trigger page.
  EXPECT_EQ(
      value<std::string>("SELECT execution_status || '|' || execution_error FROM approval_requests WHERE id = $1", req),
      "failed|Kein erfolgreiches Backup vorhanden");
  EXPECT_EQ(count("drill_runs"), 0);
  // With a backup whose artifact cannot be looked for anywhere (no target,
  // no console directory), running again queues it.
  const UUID backup = value<UUID>(
      "INSERT INTO backups (database_id, tenant_id, status, completed_at) VALUES ($1, $2, 'success', now()) "
      "RETURNING id",
      app_, a_.tenant);
  // Executes the request already approved, with no new decision. The backup inserted just before
  // is what turns the failure into a queued drill.
  b.submit("/admin/approval/execute", jobsForm({{"request_id", req.str()}}));
  EXPECT_EQ(value<std::string>("SELECT execution_status FROM approval_requests WHERE id = $1", req), "executed");
  EXPECT_EQ(value<std::string>("SELECT backup_id::text FROM drill_runs WHERE tenant_id = $1", a_.tenant), backup.str());
  // The execution's audit entry must carry the id of the drill it queued, so that the approval can
  // be traced to its job.
  const nlohmann::json d = audited("approval.execute.drill");
  EXPECT_EQ(d["job_id"], value<std::string>("SELECT drill_id::text FROM drill_runs WHERE tenant_id = $1", a_.tenant));
}

}  // namespace
}  // namespace pellomar::api
