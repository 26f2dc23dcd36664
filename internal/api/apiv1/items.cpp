// What one row of a store becomes in the token API, and the rules the
// handlers apply to rows and failures.
#include <nlohmann/json.hpp>

#include "internal/api/apiv1/apiv1_routes.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

using platform::text::format_rfc3339;

namespace {

// An absent time stays absent instead of turning into the text of some default date. The writers
// later pass the result to fieldIfSet, which then leaves the key out of the object.
std::optional<std::string> timeText(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339(*t);
}

// For a plain string, empty means not set and the key is dropped. The optional overloads below
// test presence instead, so a present empty string or a present 0 is still written. Changing a
// member's type between the two forms therefore changes the JSON.
void fieldIfSet(platform::json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.field(key, v);
}
void fieldIfSet(platform::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.field(key, *v);
}
void fieldIfSet(platform::json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.field(key, *v);
}
// Unlike fieldIfSet, this keeps the key in the object and writes null when there is no value, so a
// reader can tell "not known" from false.
void optionalBool(platform::json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) {
    w.field(key, *v);
  } else {
    w.field(key, nullptr);
  }
}

}  // namespace

apiDatabase toAPIDatabase(const ad::DatabaseRow& row) {
  apiDatabase d;
  d.id = row.ID.str();
  d.name = row.Name;
  d.engine = row.Engine;
  d.host = row.Host;
  d.port = row.Port;
  d.agent_id = row.AgentID;
  d.lifecycle_status = row.LifecycleStatus;
  d.backup_schedule_hour = row.BackupScheduleHour;
  d.last_backup_status = row.LastBackupStatus;
  // The public last_backup_at is filled from LastSuccessfulBackupAt, so it need not belong to the
  // same run that last_backup_status describes.
  d.last_backup_at = timeText(row.LastSuccessfulBackupAt);
  d.created_at = format_rfc3339(row.CreatedAt);
  return d;
}

apiAgent toAPIAgent(const ad::Agent& a) {
  // The values are matched to the members of apiAgent by position. Reordering the struct means
  // reordering this list too, since swapped neighbours of the same type would still compile and
  // end up under the wrong key.
  return apiAgent{a.ID,
                  a.MachineID,
                  a.Hostname,
                  a.Version,
                  a.RunMode,
                  a.LifecycleStatus,
                  timeText(a.LastSeenAt),
                  format_rfc3339(a.CreatedAt)};
}

apiJob toAPIJob(const ad::JobEntry& j) {
  apiJob out;
  out.type = j.Type;
  out.id = j.ID;
  out.database_name = j.DatabaseName;
  out.status = j.Status;
  // StartedAt is a plain time point, not an optional, and its default value stands for "not
  // started". Without this test such a job would show the clock's epoch as its start.
  if (j.StartedAt != TimePoint{}) out.started_at = format_rfc3339(j.StartedAt);
  out.ended_at = timeText(j.EndedAt);
  // The cast truncates toward zero: 1,999,600 microseconds become 1999 ms. A run shorter than one
  // millisecond becomes 0, which writeItem still writes because only a missing duration drops the
  // key.
  if (j.Duration) out.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*j.Duration).count();
  out.details = j.Details;
  return out;
}

apiBackup toAPIBackup(const ad::BackupRow& b) {
  // Filled by position as in toAPIAgent, so the order here must follow the members of apiBackup.
  return apiBackup{b.ID.str(),  b.DatabaseID.str(),    b.DatabaseName,          b.Status,
                   b.SizeBytes, timeText(b.StartedAt), timeText(b.CompletedAt), format_rfc3339(b.CreatedAt)};
}

// Each target is checked only when there is something to measure it against, so a row with neither
// backup nor drill returns true. The limits are inclusive: with RPOHours 24, an actual value of
// 24.0 passes and 24.5 fails.
bool compliant(const ad::ComplianceRow& row) {
  if (row.HasBackup && row.ActualRPOHrs > static_cast<double>(row.RPOHours)) return false;
  if (row.HasDrill && row.ActualRTOMin > static_cast<double>(row.RTOMinutes)) return false;
  return true;
}

void writeItem(platform::json::Writer& w, const apiDatabase& d) {
  w.begin_object();
  w.field("id", d.id);
  w.field("name", d.name);
  w.field("engine", d.engine);
  w.field("host", d.host);
  w.field("port", d.port);
  fieldIfSet(w, "agent_id", d.agent_id);
  w.field("lifecycle_status", d.lifecycle_status);
  // Hour 0 is a real schedule and is written, because the check is on presence and not on the
  // value.
  fieldIfSet(w, "backup_schedule_hour", d.backup_schedule_hour);
  w.field("last_backup_status", d.last_backup_status);
  fieldIfSet(w, "last_backup_at", d.last_backup_at);
  w.field("created_at", d.created_at);
  w.end_object();
}

void writeItem(platform::json::Writer& w, const apiAgent& a) {
  w.begin_object();
  w.field("id", a.id);
  fieldIfSet(w, "machine_id", a.machine_id);
  w.field("hostname", a.hostname);
  fieldIfSet(w, "version", a.version);
  fieldIfSet(w, "run_mode", a.run_mode);
  w.field("lifecycle_status", a.lifecycle_status);
  fieldIfSet(w, "last_seen_at", a.last_seen_at);
  w.field("created_at", a.created_at);
  w.end_object();
}

// The four keys from started_at on depend on the job's progress, so a client must expect them to
// be missing, for example ended_at on a job with no end time.
void writeItem(platform::json::Writer& w, const apiJob& j) {
  w.begin_object();
  w.field("type", j.type);
  w.field("id", j.id);
  w.field("database_name", j.database_name);
  w.field("status", j.status);
  fieldIfSet(w, "started_at", j.started_at);
  fieldIfSet(w, "ended_at", j.ended_at);
  fieldIfSet(w, "duration_ms", j.duration_ms);
  fieldIfSet(w, "details", j.details);
  w.end_object();
}

void writeItem(platform::json::Writer& w, const apiBackup& b) {
  w.begin_object();
  w.field("id", b.id);
  w.field("database_id", b.database_id);
  w.field("database_name", b.database_name);
  w.field("status", b.status);
  w.field("size_bytes", b.size_bytes);
  fieldIfSet(w, "started_at", b.started_at);
  fieldIfSet(w, "completed_at", b.completed_at);
  w.field("created_at", b.created_at);
  w.end_object();
}

// Takes the store row directly, with no api struct in between, so a renamed store member has to be
// followed here while the JSON key stays as it is.
void writeRetentionItem(platform::json::Writer& w, const ad::DatabaseRetention& r) {
  w.begin_object();
  w.field("database_id", r.ID.str());
  w.field("database_name", r.Name);
  w.field("engine", r.Engine);
  w.field("retention_days", r.RetentionDays);
  w.field("gfs_daily", r.GFSDaily);
  w.field("gfs_weekly", r.GFSWeekly);
  w.field("gfs_monthly", r.GFSMonthly);
  w.field("legal_hold", r.LegalHold);
  w.field("backup_count", r.BackupCount);
  w.end_object();
}

void writeComplianceItem(platform::json::Writer& w, const ad::ComplianceRow& c) {
  w.begin_object();
  w.field("database_id", c.DatabaseID.str());
  w.field("database_name", c.DatabaseName);
  w.field("engine", c.Engine);
  w.field("rpo_hours", c.RPOHours);
  w.field("rto_minutes", c.RTOMinutes);
  w.field("has_backup", c.HasBackup);
  // LastBackupAt is written only when HasBackup is set. The actual_rpo_hours key below is written
  // either way, so readers should look at has_backup before using that number.
  if (c.HasBackup) w.field("last_backup_at", format_rfc3339(c.LastBackupAt));
  w.field("actual_rpo_hours", c.ActualRPOHrs);
  w.field("has_drill", c.HasDrill);
  if (c.HasDrill) {
    w.field("last_drill_at", format_rfc3339(c.LastDrillAt));
    w.field("last_drill_ok", c.DrillSuccess);
  }
  w.field("actual_rto_minutes", c.ActualRTOMin);
  // Worked out here from the same row, so it agrees with the targets and actual values written
  // above. The sla_status key is copied from the row separately and is not compared with this
  // result.
  w.field("compliant", compliant(c));
  fieldIfSet(w, "artifact_sha256", c.ArtifactSHA256);
  fieldIfSet(w, "artifact_locked", c.ArtifactLocked);
  fieldIfSet(w, "artifact_lock_mode", c.ArtifactLockMode);
  // A default time point means there is no lock end to show, the same convention toAPIJob uses for
  // StartedAt.
  if (c.ArtifactLockUntil != TimePoint{}) w.field("artifact_lock_until", format_rfc3339(c.ArtifactLockUntil));
  // There are three outcomes: no key when there is no result, otherwise true or false. The
  // dereference matters, since a failed check must appear as false and not vanish.
  if (c.AuditChainOK) w.field("audit_chain_ok", *c.AuditChainOK);
  w.field("sla_status", c.SLAStatus);
  // Zero stands for no forecast and drops the key. The key's spelling differs from the member's,
  // and clients depend on the key.
  if (c.PrognosisRTOMin != 0) w.field("prognose_rto_minutes", c.PrognosisRTOMin);
  w.end_object();
}

void writeRuleItem(platform::json::Writer& w, const ad::alertRule& r) {
  w.begin_object();
  w.field("id", r.ID);
  w.field("name", r.Name);
  w.field("rule_type", r.RuleType);
  w.field("channel_id", r.ChannelID);
  w.field("channel_name", r.ChannelName);
  w.field("enabled", r.Enabled);
  // The braces widen to 64 bits and refuse to compile if the member's type could lose values on
  // the way.
  w.field("threshold_minutes", int64_t{r.ThresholdMinutes});
  // Rules keep no day threshold; the key stays for the scripts that read it.
  w.field("threshold_days", int64_t{0});
  w.field("cooldown_minutes", int64_t{r.CooldownMinutes});
  w.field("created_at", format_rfc3339(r.CreatedAt));
  w.end_object();
}

void writeHistoryItem(platform::json::Writer& w, const ad::alertHistoryEntry& h) {
  w.begin_object();
  w.field("id", h.ID);
  w.field("rule_id", h.RuleID);
  w.field("rule_type", h.RuleType);
  w.field("object_ref", h.ObjectRef);
  w.field("severity", h.Severity);
  w.field("message", h.Message);
  w.field("delivered", h.Delivered);
  w.field("delivery_state", h.DeliveryState);
  w.field("fired_at", format_rfc3339(h.FiredAt));
  w.end_object();
}

// Every key is written for every target, with null for results not yet known, so clients can rely
// on a fixed shape here, unlike the items that drop unset keys.
void writeStorageTargetItem(platform::json::Writer& w, const ad::StorageTarget& t) {
  w.begin_object();
  w.field("kind", t.Kind);
  w.field("path", t.Path);
  w.field("active", t.Active);
  w.field("status", t.Status);
  optionalBool(w, "last_preflight_ok", t.LastPreflightOK);
  if (t.LastPreflightAt) {
    // This time goes through the nano formatter while created_at and updated_at use the plain one,
    // so a reader must accept timestamps with and without fractions of a second.
    w.field("last_preflight_at", platform::text::format_rfc3339_nano(*t.LastPreflightAt));
  } else {
    w.field("last_preflight_at", nullptr);
  }
  w.field("preflight_error", t.PreflightError);
  w.field("s3_endpoint", t.S3Endpoint);
  w.field("s3_bucket", t.S3Bucket);
  w.field("s3_region", t.S3Region);
  w.field("s3_use_ssl", t.S3UseSSL);
  optionalBool(w, "s3_object_lock_enabled", t.S3ObjectLockEnabled);
  w.field("worm_retention_mode", t.WormRetentionMode);
  optionalBool(w, "round_trip_write_ok", t.RoundTripWriteOK);
  optionalBool(w, "round_trip_read_ok", t.RoundTripReadOK);
  optionalBool(w, "round_trip_delete_ok", t.RoundTripDeleteOK);
  w.field("created_at", format_rfc3339(t.CreatedAt));
  w.field("updated_at", format_rfc3339(t.UpdatedAt));
  w.end_object();
}

// Returns false when the body does not parse, is not an object, or a getter reports an error. The
// out parameter is assigned only after all three reads succeed, so it keeps its old content on
// failure.
bool decodeComplianceTargetRequest(std::string_view body, apiComplianceTargetRequest& out) {
  auto doc = platform::json::parse_first(body, APIV1Routes::kComplianceBodyLimit);
  if (!doc.ok() || !doc->is_object()) return false;
  auto id = platform::json::get_optional_string(*doc, "database_id");
  auto rpo = platform::json::get_optional_int64(*doc, "rpo_hours");
  auto rto = platform::json::get_optional_int64(*doc, "rto_minutes");
  if (!id.ok() || !rpo.ok() || !rto.ok()) return false;
  // Missing members become an empty string or 0, so the caller cannot tell a missing rpo_hours
  // from one sent as 0. True means the body was readable, not that the values are in range.
  out = apiComplianceTargetRequest{id->value_or(""), rpo->value_or(0), rto->value_or(0)};
  return true;
}

// Turns a trigger error into the status and German text for the client. An unknown database gives
// 422 here but 404 in drillFailure, so the two mappings cannot simply be merged.
apiFailure backupNowFailure(const Error& err) {
  if (is(err, ad::ErrTriggerDatabaseNotFound)) return {422, "Datenbank nicht gefunden oder nicht aktiv."};
  if (is(err, ad::ErrTriggerNoOnlineAgent)) return {422, "Kein Agent online für diese Datenbank."};
  if (is(err, ad::ErrTriggerBackupRequestPending)) {
    return {409, "Sofort-Backup für diese Datenbank ist bereits angefordert."};
  }
  // Any error not matched above ends here with a fixed text, so the error's own message does not
  // reach the reply. A new trigger error also gives 500 until it gets its own line.
  return {500, "Backup konnte nicht angefordert werden."};
}

apiFailure drillFailure(const Error& err) {
  if (is(err, ad::ErrTriggerDatabaseNotFound)) return {404, "Datenbank nicht gefunden oder nicht aktiv."};
  if (is(err, ad::ErrTriggerNoSuccessfulBackup)) {
    return {422, "Kein erfolgreiches Backup für diese Datenbank vorhanden."};
  }
  if (is(err, ad::ErrTriggerEngineNotSupported)) {
    return {422, "Drill wird für diese Datenbank-Engine nicht unterstützt."};
  }
  if (is(err, ad::ErrTriggerArtifactNotFound)) return {422, "Backup-Artefakt nicht auffindbar."};
  if (is(err, ad::ErrTriggerArtifactChecksum)) return {422, "Backup-Artefakt-Prüfsumme stimmt nicht überein."};
  // A script that retries later succeeds once the running drill is done.
  if (is(err, ad::ErrTriggerJobAlreadyQueued)) {
    return {409, "Für diese Datenbank ist bereits ein Drill eingereiht oder aktiv."};
  }
  return {500, "Drill konnte nicht angefordert werden."};
}

// A fixed list of accepted types, compared exactly and with case. A new job type returns false
// until it is added here.
bool jobTypeFetchable(std::string_view jobType) {
  for (std::string_view t : {ad::kJobBackup, ad::kJobBackupNow, ad::kJobBasebackup, ad::kJobDrill, ad::kJobMySQLPITR,
                             ad::kJobPITRRestore, ad::kJobRestoreToDB}) {
    if (t == jobType) return true;
  }
  return false;
}

}  // namespace pellomar::api
