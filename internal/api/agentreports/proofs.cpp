// The agents' proofs of a backup: the backup-time row-count manifest, the
// result of a verification restore, and the claim and completion of
// restore drills. Each report is bound to the agent that sends it
// (proof_store.hpp).
#include "internal/wire/proofs.hpp"

#include "internal/api/agentreports/agentreports_routes.hpp"
#include "internal/api/core/agent_guards.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/download_store.hpp"
#include "internal/authifadapter/proof_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

void answerStatus(http::ResponseWriter& w, int code, std::string_view status) {
  platform::json::Writer j;
  j.begin_object();
  j.field("status", status);
  j.end_object();
  writeAgentJSON(w, code, j.take());
}

}  // namespace

// An empty string means no manifest and becomes null. Otherwise the text is parsed and written
// again, so the key order is that of the wire format and not that of the stored text; its own size
// is passed as the limit, so length alone does not refuse it. Text that does not parse as a
// manifest goes out unchanged and so has to be valid JSON itself.
void writeStoredManifest(platform::json::Writer& j, const std::string& stored) {
  if (stored.empty()) return j.null();
  auto m = wire::parseRowCountManifest(stored, stored.size());
  if (!m.ok()) return j.raw(stored);
  wire::writeJSON(j, *m);
}

namespace {

// Trims the agent's text and falls back to unnamed when nothing is left: "  public.a: 3 != 4 \n"
// becomes "public.a: 3 != 4", while blanks alone give unnamed. The result owns a copy, since both
// arguments are only views.
restoreProofOutcome failedCheck(std::string_view error, std::string_view unnamed) {
  const std::string_view trimmed = platform::text::trim_space(error);
  return {false, std::string(trimmed.empty() ? unnamed : trimmed)};
}

// An absent check is not a failed one: only an explicit false may overturn a reported success.
bool reportedFalse(const std::optional<bool>& check) { return check.has_value() && !*check; }

}  // namespace

// Turns a reported success into a failure when the row count check is explicitly false. Everything
// else passes through with its error untrimmed, so " kept " keeps its spaces and a reported
// failure keeps the agent's own text, even an empty one.
restoreProofOutcome normalizeAgentRestoreProofSuccess(bool success, std::string_view error,
                                                      std::optional<bool> rowCountOK) {
  if (!success || !reportedFalse(rowCountOK)) return {success, std::string(error)};
  return failedCheck(error, "restore row count check failed");
}

// Looks at the object count only when the row count did not fail, so with both checks false the
// row count names the failure. With success true, object count false, row count true and no error
// text, the result is a failure with "restore object count check failed". The other cases are left
// to normalizeAgentRestoreProofSuccess.
restoreProofOutcome normalizeAgentDrillSuccess(bool success, std::string_view error, std::optional<bool> objectCountOK,
                                               std::optional<bool> rowCountOK) {
  if (success && !reportedFalse(rowCountOK) && reportedFalse(objectCountOK)) {
    return failedCheck(error, "restore object count check failed");
  }
  return normalizeAgentRestoreProofSuccess(success, error, rowCountOK);
}

void AgentReportRoutes::handleAgentBackupRowCountManifest(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return writeAgentJSONError(w, 400, "invalid backup id");
  auto body = r.read_body(wire::kRowCountManifestBodyLimit);
  // Only the first JSON value in the body is parsed, so bytes after it are ignored. A body over
  // the limit and one that is not JSON both end in the same 400.
  auto manifest = body.ok() ? wire::parseFirstRowCountManifest(*body, wire::kRowCountManifestBodyLimit)
                            : Result<wire::RowCountManifest>(body.error());
  if (!manifest.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  // Validation is kept apart from parsing because its message goes back to the agent, naming a
  // duplicate entry for example, while a parse error gets a fixed text.
  if (Status st = wire::Validate(*manifest); !st.ok()) return writeAgentJSONError(w, 400, st.error().message());
  // The canonical form sorts entries by schema and then table, so app.z comes before public.a and
  // public.b whatever order the agent sent. table_count is kept as sent and is not recomputed from
  // the list.
  const std::string encoded = wire::encodeRowCountManifest(wire::Canonical(*manifest));
  Status st =
      core_.svc().proofs().SetBackupRowCountManifest(r.context(), caller->TenantID, *id, caller->AgentID, encoded);
  if (!st.ok()) {
    if (is(st.error(), authifadapter::ErrBackupNotFound)) {
      return writeAgentJSONError(w, statusOf(st.error()), "backup not found");
    }
    log::printf("[agent-row-count-manifest] store (tenant=%s backup=%s): %v", caller->TenantID.str(), id->str(),
                st.error());
    return writeAgentJSONError(w, 500, "could not store row-count manifest");
  }
  answerStatus(w, 200, "stored");
}

void AgentReportRoutes::handleAgentRestoreTest(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  auto body = r.read_body(wire::kAgentBodyLimit);
  auto report = body.ok() ? wire::decodeRestoreTestReport(*body) : Result<wire::restoreTestReport>(body.error());
  if (!report.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  const std::string& db = report->database_name;

  authifadapter::RestoreTestRecord rec;
  // An id chosen by the agent makes a resend land on the same record. A report without one gets a
  // random id, so nothing ties its resends together.
  auto reportID = report->report_id.empty() ? UUID::random() : UUID::parse(report->report_id);
  if (!reportID.ok()) {
    log::printf("[agent-restore-test] record (tenant=%s db=%s): %v", tenant.str(), db, reportID.error());
    return writeAgentJSONError(w, 500, "could not record restore test");
  }
  rec.ID = *reportID;
  if (report->backup_id) {
    // Dereferenced without a check because decoding has already refused a malformed id with 400.
    const UUID backup = *UUID::parse(*report->backup_id);
    // A proof counts only for a backup this agent may read.
    Status allowed = core_.svc().downloads().AgentMayReadBackup(r.context(), tenant, backup, caller->AgentID);
    if (!allowed.ok()) {
      if (is(allowed.error(), authifadapter::ErrBackupNotFound)) {
        return writeAgentJSONError(w, statusOf(allowed.error()), "backup not found");
      }
      log::printf("[agent-restore-test] record (tenant=%s db=%s): %v", tenant.str(), db, allowed.error());
      return writeAgentJSONError(w, 500, "could not record restore test");
    }
    rec.BackupID = backup;
  }
  const restoreProofOutcome outcome =
      normalizeAgentRestoreProofSuccess(report->success, report->error, report->checks.row_count_ok);
  rec.Success = outcome.success;
  rec.Error = outcome.error;
  rec.DurationMs = report->duration_ms;
  rec.DatabaseName = db;
  rec.Checks = report->checks;
  rec.SourceTableCount = report->source_table_count;
  rec.RestoredTableCount = report->restored_table_count;
  auto stored = core_.svc().proofs().RecordRestoreTest(r.context(), tenant, caller->AgentID, rec);
  if (!stored.ok()) {
    log::printf("[agent-restore-test] record (tenant=%s db=%s): %v", tenant.str(), db, stored.error());
    return writeAgentJSONError(w, 500, "could not record restore test");
  }
  answerStatus(w, 201, "recorded");
}

void AgentReportRoutes::handleAgentDrillClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  // The token makes a claim repeatable: the same agent asking again with it gets the running drill
  // whose answer was lost. An empty body or one without a token is still a valid claim.
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  auto claimed = core_.svc().proofs().ClaimDrillRun(r.context(), caller.TenantID, caller.AgentID, *token);
  if (!claimed.ok()) {
    if (is(claimed.error(), authifadapter::ErrNoDrillRunToClaim)) {
      w.write_header(204);
      return;
    }
    log::printf("[drill-claim] ClaimDrillRun (tenant=%s agent=%s): %v", caller.TenantID.str(), caller.AgentID,
                claimed.error());
    return writeAgentError(w, 500, "could not claim drill");
  }
  const authifadapter::ClaimedDrillRun& d = *claimed;
  // Keys go out in alphabetical order; the test compares the whole body as text, so moving a field
  // breaks it.
  platform::json::Writer j;
  j.begin_object();
  j.field("backup_format", d.BackupFormat);
  j.field("backup_id", d.BackupID.str());
  j.field("cleanup_status", d.CleanupStatus);
  j.field("database_name", d.DatabaseName);
  j.field("db_size_bytes", d.DBSizeBytes);
  j.field("drill_id", d.DrillID.str());
  j.field("engine", d.Engine);
  j.field("manifest_chunks", d.ManifestChunks);
  j.field("manifest_sha256", d.ManifestSHA256);
  j.field("object_size_bytes", d.ObjectSizeBytes);
  j.key("row_count_manifest");
  writeStoredManifest(j, d.RowCountManifest);
  j.field("started_at", platform::text::format_rfc3339(d.StartedAt));
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

void AgentReportRoutes::handleAgentDrillComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  const std::string_view rawID = r.path_param("id");
  if (rawID.empty()) return writeAgentError(w, 400, "missing drill ID");
  auto drill = UUID::parse_any_form(rawID);
  if (!drill.ok()) return writeAgentError(w, 400, "invalid drill ID");
  auto body = r.read_body(wire::kAgentBodyLimit);
  auto req = body.ok() ? wire::decodeDrillCompleteRequest(*body) : Result<wire::drillCompleteRequest>(body.error());
  if (!req.ok()) return writeAgentError(w, 400, "invalid request body");
  // A drill whose tables or rows did not match its backup proves nothing,
  // whatever its overall verdict said.
  const restoreProofOutcome outcome =
      normalizeAgentDrillSuccess(req->success, req->error, req->checks.object_count_ok, req->checks.row_count_ok);
  authifadapter::DrillCompleteRequest done;
  done.Success = outcome.success;
  done.RTOMs = req->rto_ms;
  done.RowsAsserted = req->rows_asserted;
  done.Error = outcome.error;
  done.Checks = req->checks;
  // Passed on as sent: it is trimmed when stored, and a blank value leaves the recorded state as
  // it was.
  done.CleanupStatus = req->cleanup_status;
  // One error covers an unknown drill, another agent's drill and one already ended, so each gets
  // the same 404. A second report of the same drill therefore fails instead of overwriting the
  // first.
  Status st = core_.svc().proofs().CompleteDrillRun(r.context(), caller.TenantID, *drill, caller.AgentID, done);
  if (!st.ok()) {
    if (is(st.error(), authifadapter::ErrDrillRunNotRunning)) {
      return writeAgentError(w, statusOf(st.error()), "drill not found or not running");
    }
    log::printf("[drill-complete] CompleteDrillRun (tenant=%s drill=%s): %v", caller.TenantID.str(), drill->str(),
                st.error());
    return writeAgentError(w, 500, "could not complete drill");
  }
  answerStatus(w, 200, "recorded");
}

}  // namespace pellomar::api
