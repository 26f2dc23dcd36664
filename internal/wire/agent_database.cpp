/*
 * Turns database records, registration requests and the resume answer into JSON and back. The list
 * forms rest on the single record: the list writer calls the record writer for each element, and
 * both database parsers go through readAgentDatabase, so they share one set of type checks. Fields
 * are read one by one into a default-constructed struct and the first failure ends the read, so a
 * caller gets a whole record or an error, not a half-filled one.
 */
#include "internal/wire/agent_database.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;
using fields::readBool;
using fields::readInt;
using fields::readOptionalInt;
using fields::readString;
using platform::id::UUID;

namespace {

// An absent key succeeds and leaves `out` as it was, so a record without the key keeps its default
// UUID. Text that does not parse as a UUID fails with ErrWrongType, the same kind of error a
// number in its place gives.
Status readUUID(const Json& obj, const char* key, UUID& out) {
  PLM_ASSIGN_OR_RETURN(auto v, pjson::get_optional_string(obj, key));
  if (!v) return Status();
  auto id = UUID::parse(*v);
  if (!id.ok()) return Error(base::strf("json: field %q is not a UUID", key), pjson::ErrWrongType);
  out = *id;
  return Status();
}

Result<AgentDatabase> readAgentDatabase(const Json& v) {
  if (!v.is_object()) return Error("json: a database is not an object", pjson::ErrWrongType);
  AgentDatabase d;
  PLM_TRY(readUUID(v, "id", d.ID));
  PLM_TRY(readUUID(v, "tenant_id", d.TenantID));
  PLM_TRY(readString(v, "name", d.Name));
  PLM_TRY(readString(v, "engine", d.Engine));
  PLM_TRY(readString(v, "host", d.Host));
  PLM_TRY(readInt(v, "port", d.Port));
  PLM_TRY(readString(v, "agent_id", d.AgentID));
  PLM_TRY(readString(v, "lifecycle_status", d.LifecycleStatus));
  PLM_TRY(readBool(v, "is_active", d.IsActive));
  PLM_TRY(readOptionalInt(v, "backup_schedule_hour", d.BackupScheduleHour));
  return d;
}

}  // namespace

void writeJSON(pjson::Writer& w, const AgentDatabase& d) {
  w.begin_object();
  w.field("id", d.ID.str());
  w.field("tenant_id", d.TenantID.str());
  w.field("name", d.Name);
  w.field("engine", d.Engine);
  if (!d.Host.empty()) w.field("host", d.Host);
  // Port 0 stands for "not set": the key is dropped, and the reader's default of 0 restores it.
  if (d.Port != 0) w.field("port", d.Port);
  if (!d.AgentID.empty()) w.field("agent_id", d.AgentID);
  w.field("lifecycle_status", d.LifecycleStatus);
  w.field("is_active", d.IsActive);
  // Tests presence, not value, unlike the port: hour 0 is written, and only an unset hour is left
  // out.
  if (d.BackupScheduleHour) w.field("backup_schedule_hour", *d.BackupScheduleHour);
  w.end_object();
}

void writeJSON(pjson::Writer& w, const std::vector<AgentDatabase>& list) {
  w.begin_array();
  for (const AgentDatabase& d : list) writeJSON(w, d);
  w.end_array();
}

Result<AgentDatabase> parseAgentDatabase(std::string_view bytes) {
  // The limit passed is the text's own length, so any tighter bound on size is up to the caller.
  auto doc = pjson::parse(bytes, bytes.size());
  if (!doc.ok()) return errorf("parse agent database: %w", doc.error());
  auto d = readAgentDatabase(*doc);
  if (!d.ok()) return errorf("parse agent database: %w", d.error());
  return d;
}

Result<std::vector<AgentDatabase>> parseAgentDatabaseList(std::string_view bytes) {
  auto doc = pjson::parse(bytes, bytes.size());
  if (!doc.ok()) return errorf("parse agent databases: %w", doc.error());
  std::vector<AgentDatabase> out;
  // A JSON null reads as an empty list, not as an error; this must come before the array check,
  // which would refuse it.
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    // Wrapped with %w so that callers can still match ErrWrongType beneath the prefix.
    return errorf("parse agent databases: %w", Error("json: the answer is not an array", pjson::ErrWrongType));
  }
  for (const Json& item : *doc) {
    auto d = readAgentDatabase(item);
    // One bad item fails the whole list; the items already read are dropped.
    if (!d.ok()) return errorf("parse agent databases: %w", d.error());
    out.push_back(std::move(d).value());
  }
  return out;
}

void writeJSON(pjson::Writer& w, const registerDatabaseRequest& r) {
  w.begin_object();
  w.field("name", r.name);
  w.field("engine", r.engine);
  w.field("wal_archive_enabled", r.wal_archive_enabled);
  w.end_object();
}

Result<registerDatabaseRequest> decodeRegisterDatabaseRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, fields::decodeObject(body, kAgentBodyLimit, "register database"));
  registerDatabaseRequest r;
  PLM_TRY(fields::readStrings(v, {{"name", &r.name}, {"engine", &r.engine}}));
  PLM_TRY(readBool(v, "wal_archive_enabled", r.wal_archive_enabled));
  return r;
}

void writeJSON(pjson::Writer& w, const resumeDatabasesResponse& r) {
  w.begin_object();
  w.field("updated", r.updated);
  w.end_object();
}

Result<resumeDatabasesResponse> parseResumeDatabasesResponse(std::string_view bytes) {
  return fields::parseAnswer<resumeDatabasesResponse>(
      bytes, "parse resume answer",
      [](const Json& v, resumeDatabasesResponse& r) { return readInt(v, "updated", r.updated); });
}

}  // namespace pellomar::wire
