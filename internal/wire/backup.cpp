/*
 * Turns the backup start, completion and key-hash backfill records into JSON and back. The writers
 * use a fixed key order and drop certain strings when empty, and the readers leave an absent field
 * at its default, so a dropped string reads back as empty. Request bodies pass through
 * decodeObject and then field by field through readers, where the first error ends the decode.
 * Answers pass through parseAnswer, which takes the error prefix and a lambda that fills the
 * record.
 */
#include "internal/wire/backup.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/json/indent.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;
using fields::parseAnswer;
using fields::readInt;
using fields::readString;
using fields::readStrings;

namespace {

// The object a body holds, through the agent body limit; `what` names the
// record in the error.
Result<Json> decodeObject(std::string_view body, const char* what) {
  // Qualified, because the plain name would find this two-argument wrapper instead of the function
  // it wraps.
  return fields::decodeObject(body, kAgentBodyLimit, what);
}

}  // namespace

void writeJSON(pjson::Writer& w, const backupStartRequest& r) {
  w.begin_object();
  w.field("database_name", r.database_name);
  // The id is written as it stands; the UUID check and the canonical spelling belong to the
  // decoder.
  if (!r.request_id.empty()) w.field("request_id", r.request_id);
  w.end_object();
}

Result<backupStartRequest> decodeBackupStartRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, "backup start"));
  backupStartRequest r;
  PLM_TRY(readString(v, "database_name", r.database_name));
  PLM_TRY(readString(v, "request_id", r.request_id));
  // An empty id means that no request is named, and it skips the check. Any other text must be a
  // UUID, and 32 digits without hyphens are rewritten with them, so that later comparisons meet
  // one spelling.
  if (!r.request_id.empty()) {
    auto id = platform::id::UUID::parse_any_form(r.request_id);
    // Replaces the UUID parser's own error with one that names the field and carries ErrWrongType.
    if (!id.ok()) return Error("json: field \"request_id\" is not a UUID", pjson::ErrWrongType);
    r.request_id = id->str();
  }
  return r;
}

// The first and last fields are unconditional, so a default record gives
// {"decision":"","database_name":""}; the five between them appear only when set.
void writeJSON(pjson::Writer& w, const backupStartResponse& r) {
  w.begin_object();
  w.field("decision", r.decision);
  if (!r.state.empty()) w.field("state", r.state);
  if (!r.action.empty()) w.field("action", r.action);
  if (!r.reason.empty()) w.field("reason", r.reason);
  if (!r.id.empty()) w.field("id", r.id);
  if (!r.database_id.empty()) w.field("database_id", r.database_id);
  w.field("database_name", r.database_name);
  w.end_object();
}

Result<backupStartResponse> parseBackupStartResponse(std::string_view bytes) {
  return parseAnswer<backupStartResponse>(bytes, "parse backup start answer",
                                          [](const Json& v, backupStartResponse& r) {
                                            // Each key is paired with the address of the string it
                                            // fills. No key is required, so an error answer
                                            // without a decision still parses, and the caller has
                                            // to handle an empty decision.
                                            return readStrings(v, {{"decision", &r.decision},
                                                                   {"state", &r.state},
                                                                   {"action", &r.action},
                                                                   {"reason", &r.reason},
                                                                   {"id", &r.id},
                                                                   {"database_id", &r.database_id},
                                                                   {"database_name", &r.database_name}});
                                          });
}

void writeJSON(pjson::Writer& w, const backupCompletion& c) {
  w.begin_object();
  w.field("backup_id", c.backup_id);
  w.field("status", c.status);
  // Both numbers are written at 0 too, so a failed backup reports "size_bytes":0 and does not lose
  // the key.
  w.field("size_bytes", c.size_bytes);
  w.field("duration_ms", c.duration_ms);
  w.field("error", c.error);
  if (!c.encryption_key_hash.empty()) w.field("encryption_key_hash", c.encryption_key_hash);
  if (!c.engine_used.empty()) w.field("engine_used", c.engine_used);
  if (!c.engine_version.empty()) w.field("engine_version", c.engine_version);
  if (!c.engine_fallback_reason.empty()) w.field("engine_fallback_reason", c.engine_fallback_reason);
  if (!c.artifact_sha256.empty()) w.field("artifact_sha256", c.artifact_sha256);
  w.end_object();
}

// Builds the compact text first and then indents it, so the key order and the rules for empty
// fields live in one writer and the two forms cannot drift apart.
Result<std::string> writeJSONIndented(const backupCompletion& c) {
  pjson::Writer w;
  writeJSON(w, c);
  PLM_ASSIGN_OR_RETURN(std::string compact, w.finish());
  std::string out;
  PLM_TRY(pjson::append_indented(out, compact, "", "  "));
  return out;
}

Result<backupCompletion> decodeBackupCompletion(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, "backup completion"));
  backupCompletion c;
  PLM_TRY(readString(v, "backup_id", c.backup_id));
  // Unlike the request_id of a start request, this id is checked even when empty, so a body
  // without backup_id fails here. The check comes before the other fields: a bad id is the error
  // reported even if size_bytes is wrong as well.
  auto id = platform::id::UUID::parse_any_form(c.backup_id);
  if (!id.ok()) return Error("json: field \"backup_id\" is not a UUID", pjson::ErrWrongType);
  // For example, an upper-case id in braces is stored in lower case without them.
  c.backup_id = id->str();
  PLM_TRY(readString(v, "status", c.status));
  PLM_TRY(readInt(v, "size_bytes", c.size_bytes));
  PLM_TRY(readInt(v, "duration_ms", c.duration_ms));
  // Any of these may be absent and then stays empty, which matches the writer: it drops the last
  // five when they are empty.
  PLM_TRY(readStrings(v, {{"error", &c.error},
                          {"encryption_key_hash", &c.encryption_key_hash},
                          {"engine_used", &c.engine_used},
                          {"engine_version", &c.engine_version},
                          {"engine_fallback_reason", &c.engine_fallback_reason},
                          {"artifact_sha256", &c.artifact_sha256}}));
  return c;
}

void writeJSON(pjson::Writer& w, const backfillKeyHashRequest& r) {
  w.begin_object();
  w.field("encryption_key_hash", r.encryption_key_hash);
  w.end_object();
}

Result<backfillKeyHashRequest> decodeBackfillKeyHashRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, decodeObject(body, "backfill key hash"));
  backfillKeyHashRequest r;
  // An absent hash gives an empty string and no error, so a caller that needs one must check for
  // it.
  PLM_TRY(readString(v, "encryption_key_hash", r.encryption_key_hash));
  return r;
}

void writeJSON(pjson::Writer& w, const backfillKeyHashResponse& r) {
  w.begin_object();
  w.field("rows_updated", r.rows_updated);
  w.end_object();
}

Result<backfillKeyHashResponse> parseBackfillKeyHashResponse(std::string_view bytes) {
  return parseAnswer<backfillKeyHashResponse>(
      bytes, "parse backfill key hash answer",
      [](const Json& v, backfillKeyHashResponse& r) { return readInt(v, "rows_updated", r.rows_updated); });
}

}  // namespace pellomar::wire
