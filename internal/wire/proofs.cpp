/*
 * Writes and strictly decodes the reports on restore tests, drills and restores to a database, and
 * decodes the drill and restore-to-db claims. Each decoder has decodeObject check the body against
 * kAgentBodyLimit, then reads key by key into a fresh record; PLM_TRY returns the first failure,
 * so a partly filled record never reaches the caller. Checks, optional UUIDs and the row count
 * manifest have shared helpers, which keeps their rules the same across messages.
 */
#include "internal/wire/proofs.hpp"

#include "internal/platform/id/uuid.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using namespace fields;

namespace {

// The key appears if there is a value, even false or 0; without one it is left out. A reader can
// thus tell a failed check from one with no result.
void writeOptional(pjson::Writer& w, const char* key, const std::optional<bool>& v) {
  if (v) w.field(key, *v);
}
void writeOptional(pjson::Writer& w, const char* key, const std::optional<int64_t>& v) {
  if (v) w.field(key, *v);
}

// Writes the flags straight into the object the caller has open, not into a nested one, so it must
// run between begin_object and end_object.
void writeChecks(pjson::Writer& w, const restoreChecks& c) {
  writeOptional(w, "gin_indexes_ok", c.gin_indexes_ok);
  writeOptional(w, "sequences_ok", c.sequences_ok);
  writeOptional(w, "fk_constraints_ok", c.fk_constraints_ok);
  writeOptional(w, "dump_complete_ok", c.dump_complete_ok);
  writeOptional(w, "object_count_ok", c.object_count_ok);
  writeOptional(w, "row_count_ok", c.row_count_ok);
}

// Reads the same six keys from the top level of the report. A check added to restoreChecks needs a
// line both here and in writeChecks, or it is lost on the way.
Status readChecks(const Json& v, restoreChecks& c) {
  PLM_TRY(readOptionalBool(v, "gin_indexes_ok", c.gin_indexes_ok));
  PLM_TRY(readOptionalBool(v, "sequences_ok", c.sequences_ok));
  PLM_TRY(readOptionalBool(v, "fk_constraints_ok", c.fk_constraints_ok));
  PLM_TRY(readOptionalBool(v, "dump_complete_ok", c.dump_complete_ok));
  PLM_TRY(readOptionalBool(v, "object_count_ok", c.object_count_ok));
  return readOptionalBool(v, "row_count_ok", c.row_count_ok);
}

// The canonical text of the UUID under `key`, none when absent or null.
Result<std::optional<std::string>> readOptionalUUID(const Json& v, const char* key) {
  std::string text;
  // Tested first because readString leaves text empty for an absent or null key, and that empty
  // text would then go to the UUID parser instead of meaning "none".
  if (member(v, key) == nullptr) return std::optional<std::string>();
  PLM_TRY(readString(v, key, text));
  auto id = platform::id::UUID::parse_any_form(text);
  // Uses the error kind for a wrong type, so a caller that tests for ErrWrongType treats a
  // malformed id like a number in its place.
  if (!id.ok()) return Error(base::strf("json: field %q is not a UUID", key), pjson::ErrWrongType);
  // Returns the parsed id's own text, not the text received.
  return std::optional<std::string>(id->str());
}

}  // namespace

// Keys go out in the order of these lines, which is not alphabetical. error and database_name are
// written even when empty, unlike the two ids at the top.
void writeJSON(pjson::Writer& w, const restoreTestReport& r) {
  w.begin_object();
  if (!r.report_id.empty()) w.field("report_id", r.report_id);
  if (r.backup_id) w.field("backup_id", *r.backup_id);
  w.field("success", r.success);
  w.field("duration_ms", r.duration_ms);
  w.field("error", r.error);
  w.field("database_name", r.database_name);
  writeChecks(w, r.checks);
  writeOptional(w, "source_table_count", r.source_table_count);
  writeOptional(w, "restored_table_count", r.restored_table_count);
  w.end_object();
}

Result<restoreTestReport> decodeRestoreTestReport(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, kAgentBodyLimit, "restore test"));
  restoreTestReport r;
  PLM_ASSIGN_OR_RETURN(std::optional<std::string> report, readOptionalUUID(v, "report_id"));
  // An absent or null report_id becomes an empty string, which the writer leaves out again;
  // backup_id stays an optional instead.
  r.report_id = report.value_or("");
  PLM_ASSIGN_OR_RETURN(r.backup_id, readOptionalUUID(v, "backup_id"));
  PLM_TRY(readBool(v, "success", r.success));
  PLM_TRY(readInt(v, "duration_ms", r.duration_ms));
  PLM_TRY(readStrings(v, {{"error", &r.error}, {"database_name", &r.database_name}}));
  PLM_TRY(readChecks(v, r.checks));
  PLM_TRY(readOptionalInt(v, "source_table_count", r.source_table_count));
  PLM_TRY(readOptionalInt(v, "restored_table_count", r.restored_table_count));
  return r;
}

void writeJSON(pjson::Writer& w, const drillCompleteRequest& r) {
  w.begin_object();
  w.field("success", r.success);
  w.field("rto_ms", r.rto_ms);
  w.field("rows_asserted", r.rows_asserted);
  w.field("error", r.error);
  writeChecks(w, r.checks);
  w.field("cleanup_status", r.cleanup_status);
  writeOptional(w, "source_table_count", r.source_table_count);
  writeOptional(w, "restored_table_count", r.restored_table_count);
  w.end_object();
}

// With several bad keys the error names the first one in the order of these reads, not in the
// order of the body.
Result<drillCompleteRequest> decodeDrillCompleteRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, kAgentBodyLimit, "drill completion"));
  drillCompleteRequest r;
  PLM_TRY(readBool(v, "success", r.success));
  PLM_TRY(readInt(v, "rto_ms", r.rto_ms));
  PLM_TRY(readInt(v, "rows_asserted", r.rows_asserted));
  PLM_TRY(readStrings(v, {{"error", &r.error}, {"cleanup_status", &r.cleanup_status}}));
  PLM_TRY(readChecks(v, r.checks));
  PLM_TRY(readOptionalInt(v, "source_table_count", r.source_table_count));
  PLM_TRY(readOptionalInt(v, "restored_table_count", r.restored_table_count));
  return r;
}

void writeJSON(pjson::Writer& w, const restoreToDBCompleteRequest& r) {
  w.begin_object();
  w.field("success", r.success);
  w.field("error", r.error);
  writeOptional(w, "table_count", r.table_count);
  writeOptional(w, "total_rows", r.total_rows);
  w.end_object();
}

Result<restoreToDBCompleteRequest> decodeRestoreToDBCompleteRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, kAgentBodyLimit, "restore-to-db completion"));
  restoreToDBCompleteRequest r;
  PLM_TRY(readBool(v, "success", r.success));
  PLM_TRY(readStrings(v, {{"error", &r.error}}));
  PLM_TRY(readOptionalInt(v, "table_count", r.table_count));
  PLM_TRY(readOptionalInt(v, "total_rows", r.total_rows));
  // Absent counts pass. A table count must lie between 0 and 2147483647, while the row total only
  // has to be non-negative: 2147483648 is refused as tables and accepted as rows.
  const bool badTables = r.table_count && (*r.table_count < 0 || *r.table_count > INT32_MAX);
  if (badTables || (r.total_rows && *r.total_rows < 0)) {
    return Error("json: restore-to-db counts out of range", pjson::ErrWrongType);
  }
  return r;
}

namespace {

Status readOptionalManifest(const Json& v, std::optional<wire::RowCountManifest>& out) {
  PLM_ASSIGN_OR_RETURN(const Json* m, readObject(v, "row_count_manifest"));
  // Without a manifest, out stays as it was and the claim is still good; a manifest that is there
  // but cannot be read fails the whole claim.
  if (m == nullptr) return Status();
  PLM_ASSIGN_OR_RETURN(out, readRowCountManifest(*m));
  return Status();
}

}  // namespace

Result<drillClaim> decodeDrillClaim(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, kAgentBodyLimit, "drill claim"));
  drillClaim c;
  // A key that is left out keeps the field's default, so this decoder does not insist on a
  // drill_id; the caller has to.
  PLM_TRY(readStrings(v, {{"drill_id", &c.DrillID},
                          {"database_name", &c.DatabaseName},
                          {"backup_id", &c.BackupID},
                          {"backup_format", &c.BackupFormat},
                          {"engine", &c.Engine},
                          {"manifest_sha256", &c.ManifestSHA256},
                          {"cleanup_status", &c.CleanupStatus}}));
  PLM_TRY(readInt(v, "db_size_bytes", c.DBSizeBytes));
  PLM_TRY(readInt(v, "object_size_bytes", c.ObjectSizeBytes));
  PLM_TRY(readInt(v, "manifest_chunks", c.ManifestChunks));
  PLM_TRY(readOptionalManifest(v, c.RowCountManifest));
  // The controls are read from the claim's own object, where they sit beside its other keys.
  PLM_TRY(readJobControl(v, c.control));
  return c;
}

Result<restoreToDBClaim> decodeRestoreToDBClaim(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, kAgentBodyLimit, "restore-to-db claim"));
  restoreToDBClaim c;
  PLM_TRY(readStrings(v, {{"job_id", &c.JobID},
                          {"database_name", &c.DatabaseName},
                          {"engine", &c.Engine},
                          {"target_name", &c.TargetName},
                          {"backup_download_url", &c.BackupDownloadURL}}));
  std::string text;
  // Presence decides here, not content: a database_id sent as "" is still assigned, whereas an
  // empty backup_id below counts as none.
  if (member(v, "database_id") != nullptr) {
    PLM_TRY(readString(v, "database_id", text));
    c.DatabaseID = text;
  }
  // Needed because readString does not touch text when the key is absent: after a database_id of
  // "d1", a claim without backup_id would otherwise end up with "d1" as its backup.
  text.clear();
  PLM_TRY(readString(v, "backup_id", text));
  if (!text.empty()) c.BackupID = text;
  PLM_TRY(readOptionalManifest(v, c.RowCountManifest));
  PLM_TRY(readJobControl(v, c.control));
  return c;
}

}  // namespace pellomar::wire
