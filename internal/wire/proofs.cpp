#include "internal/wire/proofs.hpp"

#include "internal/platform/id/uuid.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using namespace fields;

std::string agentRowCountManifestPath(std::string_view backupID) {
  return "/api/v1/agent/backup/" + std::string(backupID) + "/row-count-manifest";
}
std::string agentBackupDownloadPath(std::string_view backupID) {
  return "/api/v1/agent/backups/" + std::string(backupID) + "/download";
}
std::string agentDrillCompletePath(std::string_view drillID) {
  return "/api/v1/agent/drill/" + std::string(drillID) + "/complete";
}

namespace {

void writeOptional(pjson::Writer& w, const char* key, const std::optional<bool>& v) {
  if (v) w.field(key, *v);
}
void writeOptional(pjson::Writer& w, const char* key, const std::optional<int64_t>& v) {
  if (v) w.field(key, *v);
}

void writeChecks(pjson::Writer& w, const restoreChecks& c) {
  writeOptional(w, "gin_indexes_ok", c.gin_indexes_ok);
  writeOptional(w, "sequences_ok", c.sequences_ok);
  writeOptional(w, "fk_constraints_ok", c.fk_constraints_ok);
  writeOptional(w, "dump_complete_ok", c.dump_complete_ok);
  writeOptional(w, "object_count_ok", c.object_count_ok);
  writeOptional(w, "row_count_ok", c.row_count_ok);
}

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
  if (member(v, key) == nullptr) return std::optional<std::string>();
  PLM_TRY(readString(v, key, text));
  auto id = platform::id::UUID::parse_any_form(text);
  if (!id.ok()) return Error(base::strf("json: field %q is not a UUID", key), pjson::ErrWrongType);
  return std::optional<std::string>(id->str());
}

}  // namespace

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

}  // namespace pellomar::wire
