// The backup road's decisions: POST /api/v1/agent/backup/start decides
// whether the calling agent backs a database up now and creates the
// pending backup row it then fills (the backup of the on-demand request
// the start names, which that backup alone then settles); POST /api/v1/agent/backup/complete
// records the agent's report once (a success only after the stored artifact
// passed its check, also after the job watchdog gave up on the backup,
// which the audit trail then records); POST /api/v1/agent/backfill-key-hash stamps the
// agent's older backups with its key's identity.
//
// A backup belongs to the agent whose start created it: another agent's
// report is answered as for an unknown backup. Start needs an active agent;
// completion and backfill stay open to a paused or decommissioned one, so
// that work already done is still recorded.
#include "internal/wire/backup.hpp"

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/authifadapter/backup_request_store.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/backupcompletion/backup_completion.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using agentgw::encode;

namespace json = platform::json;

namespace {

constexpr Duration kScheduleSafetyNet = base::kHour * 25;
// How long the check of a reported success may read the artifact: as long
// as an agent may take to upload it.
constexpr Duration kCompletionCheckLimit = base::kHour * 4;

void answerDecision(http::ResponseWriter& w, int status, wire::backupStartResponse r) {
  writeAgentJSON(w, status, encode(r));
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool backupScheduleWindowSkips(std::optional<int64_t> hour, std::optional<TimePoint> lastSuccess, TimePoint now) {
  if (!hour || !lastSuccess) return false;
  const int64_t nowUnix = unixSeconds(now);
  const int64_t currentHour = (nowUnix % 86400 + 86400) % 86400 / 3600;
  if (currentHour == *hour) return false;
  // A completion in the future counts as recent.
  return now - *lastSuccess <= kScheduleSafetyNet;
}

void AgentGatewayRoutes::handleAgentBackupStart(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  if (!core_.requireActiveAgent(w, r, caller->AgentID, caller->TenantID)) return;

  auto body = r.read_body(wire::kAgentBodyLimit);
  auto req = body.ok() ? wire::decodeBackupStartRequest(*body) : Result<wire::backupStartRequest>(body.error());
  if (!req.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  const std::string& name = req->database_name;
  if (name.empty()) return writeAgentJSONError(w, 400, "database_name is required");

  const std::string tenant = caller->TenantID.str();
  auto life = core_.svc().databases().GetAgentDatabaseLifecycle(r.context(), caller->TenantID, name);
  if (!life.ok()) {
    log::printf("[agent-backup-start] lifecycle (tenant=%s db=%s): %v", tenant, name, life.error());
    return writeAgentJSONError(w, 500, "could not load database lifecycle");
  }
  const std::string& state = life->State;
  if (state == "absent") {
    return answerDecision(w, 404, {"register-if-allowed", "absent", "register", "database_absent", "", "", name});
  }
  if (state == "paused") {
    return answerDecision(w, 409, {"skip-clean", "paused", "skip", "database_paused", "", "", name});
  }
  if (state == "tombstoned") {
    return answerDecision(w, 410, {"skip-permanent", "tombstoned", "skip", "database_tombstoned", "", "", name});
  }
  // A database waiting for its restore test is backed up like an active
  // one: the agent's check after the backup is what ends that state.
  if ((state != "active" && state != "needs_review") || !life->Database) {
    return writeAgentJSONError(w, 500, "invalid database lifecycle state");
  }
  const wire::AgentDatabase& db = *life->Database;
  if (!db.AgentID.empty() && db.AgentID != caller->AgentID) return writeAgentJSONError(w, 404, "database not found");

  // An agent that names the request it backs up for is served for that
  // request alone, and the backup becomes the request's.
  std::optional<platform::id::UUID> forRequest;
  if (!req->request_id.empty()) forRequest = *platform::id::UUID::parse(req->request_id);
  auto claimed = core_.svc().backupRequests().FindClaimedBackupRequest(r.context(), caller->TenantID, name,
                                                                       caller->AgentID, forRequest);
  if (!claimed.ok()) {
    log::printf("[agent-backup-start] find claimed backup request (tenant=%s db=%s): %v", tenant, name,
                claimed.error());
    return writeAgentJSONError(w, 500, "could not resolve backup request");
  }
  const TimePoint now = core_.clock().now();
  if (!*claimed && backupScheduleWindowSkips(db.BackupScheduleHour, db.LastSuccessfulBackupAt, now)) {
    return answerDecision(w, 409, {"skip-clean", state, "skip", "backup_schedule_window", "", "", name});
  }
  auto id = core_.svc().backups().CreateBackup(r.context(), caller->TenantID, db.ID, caller->AgentID, now,
                                               *claimed ? forRequest : std::nullopt);
  if (!id.ok()) {
    log::printf("[agent-backup-start] create backup (tenant=%s db=%s): %v", tenant, name, id.error());
    return writeAgentJSONError(w, 500, "could not create backup");
  }
  answerDecision(w, 201, {"proceed", state, "backup", "", id->str(), db.ID.str(), db.Name});
}

void AgentGatewayRoutes::handleAgentBackupComplete(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;

  auto body = r.read_body(wire::kAgentBodyLimit);
  auto c = body.ok() ? wire::decodeBackupCompletion(*body) : Result<wire::backupCompletion>(body.error());
  if (!c.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  if (c->status != "success" && c->status != "failed") return writeAgentJSONError(w, 400, "invalid status");
  namespace ptext = platform::text;
  const std::string engineUsed(ptext::trim_space(c->engine_used));
  if (!oneOf(engineUsed, {"", "pg_dump", "mysqldump", "mariadb-dump", "native-library"})) {
    return writeAgentJSONError(w, 400, "invalid engine_used");
  }
  const std::string fallback(ptext::trim_space(c->engine_fallback_reason));
  if (!oneOf(fallback, {"", "native_preflight_unavailable", "native_preflight_unsupported"})) {
    return writeAgentJSONError(w, 400, "invalid engine_fallback_reason");
  }
  if (c->engine_version.size() > 255) return writeAgentJSONError(w, 400, "invalid engine_version");
  const std::string sha(ptext::trim_space(c->artifact_sha256));
  if (!sha.empty() && !isHex64(sha)) return writeAgentJSONError(w, 400, "invalid artifact_sha256");

  const auto backup = *platform::id::UUID::parse(c->backup_id);
  const authifadapter::BackupCompletionReport report{.Status = c->status,
                                                     .SizeBytes = c->size_bytes,
                                                     .DurationMs = c->duration_ms,
                                                     .Error = c->error,
                                                     .EncryptionKeyHash = c->encryption_key_hash,
                                                     .EngineUsed = engineUsed,
                                                     .EngineVersion = std::string(ptext::trim_space(c->engine_version)),
                                                     .EngineFallbackReason = fallback,
                                                     .ArtifactSHA256 = sha,
                                                     .ClientIP = core_.clientIP(r).ip};
  // The check of a reported success reads the whole artifact and may
  // outlast the agent's wait for this answer. It runs on to its record
  // when the agent hangs up, so that the report the agent sends again
  // finds the backup recorded instead of starting the read anew.
  auto [checkCtx, cancelCheck] = platform::base::Context::background().with_timeout(kCompletionCheckLimit);
  auto done = core_.backupCompletion().Complete(checkCtx, caller->TenantID, backup, caller->AgentID, report,
                                                core_.cfg().StorageBasePath, core_.clock().now());
  cancelCheck();
  if (!done.ok()) {
    if (is(done.error(), authifadapter::ErrBackupNotFound)) {
      return writeAgentJSONError(w, 404, "backup not found or already completed");
    }
    if (is(done.error(), authifadapter::ErrArtifactUnverifiable)) {
      log::printf("[agent-backup-complete] not recorded, the agent will retry (tenant=%s backup=%s): %v",
                  caller->TenantID.str(), backup.str(), done.error());
      return writeAgentJSONError(w, 503, std::string(authifadapter::ErrArtifactUnverifiable.text));
    }
    log::printf("[agent-backup-complete] complete (tenant=%s backup=%s): %v", caller->TenantID.str(), backup.str(),
                done.error());
    return writeAgentJSONError(w, 500, "could not update backup");
  }
  if (done->CorrectedTimeout) {
    log::printf("[agent-backup-complete] backup %s (tenant=%s) timed out at %s, completed by its agent since",
                backup.str(), caller->TenantID.str(), platform::text::format_rfc3339(done->TimedOutAt));
  }
  platform::base::crash_point("console.backup.completed");
  json::Writer j;
  j.begin_object();
  j.field("status", "updated");
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

void AgentGatewayRoutes::handleAgentBackfillKeyHash(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto body = r.read_body(wire::kAgentBodyLimit);
  auto req = body.ok() ? wire::decodeBackfillKeyHashRequest(*body) : Result<wire::backfillKeyHashRequest>(body.error());
  if (!req.ok()) return writeAgentError(w, 400, "invalid request body");
  if (req->encryption_key_hash.empty()) return writeAgentError(w, 400, "encryption_key_hash required");
  auto n =
      core_.svc().backups().BackfillKeyHash(r.context(), caller->TenantID, caller->AgentID, req->encryption_key_hash);
  if (!n.ok()) {
    log::printf("[backfill-key-hash] BackfillKeyHash (tenant=%s): %v", caller->TenantID.str(), n.error());
    return writeAgentError(w, 500, "backfill failed");
  }
  writeAgentJSON(w, 200, encode(wire::backfillKeyHashResponse{*n}));
}

}  // namespace pellomar::api
