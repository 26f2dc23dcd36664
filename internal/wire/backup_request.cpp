/*
 * Converts the claim of an on-demand backup request and the report of its outcome to and from
 * JSON. The claim reader takes the plain strings first, then the job controls, then the optional
 * storage target, and checks the required names at the end. The first reader to fail ends the
 * parse, and parseAnswer puts the record's prefix before the error.
 */
#include "internal/wire/backup_request.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;
using fields::parseAnswer;
using fields::readBool;
using fields::readObject;
using fields::readString;
using fields::readStrings;

void writeJSON(pjson::Writer& w, const backupRequestClaim& c) {
  w.begin_object();
  w.field("request_id", c.request_id);
  w.field("database_name", c.database_name);
  w.field("claimed_at", c.claimed_at);
  w.field("cancel", c.cancel);
  w.field("paused", c.paused);
  w.field("priority", c.priority);
  // Without a target the key is left out entirely; it is not written as null.
  if (c.storage_target) {
    w.key("storage_target");
    w.begin_object();
    w.field("kind", c.storage_target->kind);
    w.field("path", c.storage_target->path);
    w.field("prefix", c.storage_target->prefix);
    w.end_object();
  }
  w.end_object();
}

Result<backupRequestClaim> parseBackupRequestClaim(std::string_view bytes) {
  return parseAnswer<backupRequestClaim>(
      bytes, "parse backup request claim", [](const Json& v, backupRequestClaim& c) -> Status {
        PLM_TRY(readStrings(
            v, {{"request_id", &c.request_id}, {"database_name", &c.database_name}, {"claimed_at", &c.claimed_at}}));
        // Starts from the claim's own values, so a control the JSON does not mention keeps its
        // default, such as priority "normal". The claim holds the three as separate members, hence
        // the copying back below.
        jobControl control{.cancel = c.cancel, .paused = c.paused, .priority = c.priority};
        PLM_TRY(fields::readJobControl(v, control));
        c.cancel = control.cancel;
        c.paused = control.paused;
        c.priority = std::move(control.priority);
        // A null pointer means there is no target, which is fine; a target that is not an object,
        // such as "local", is an error.
        PLM_ASSIGN_OR_RETURN(const Json* target, readObject(v, "storage_target"));
        if (target != nullptr) {
          // Filled apart from the claim, which gets its target only after all three strings have
          // been read.
          backupRequestStorageTarget t;
          PLM_TRY(readStrings(*target, {{"kind", &t.kind}, {"path", &t.path}, {"prefix", &t.prefix}}));
          c.storage_target = std::move(t);
        }
        // Checked last, so that a claim that also holds a value of a wrong
        // type fails for that.
        if (c.request_id.empty() || c.database_name.empty()) {
          return Error("json: request_id and database_name are required", pjson::ErrMissingField);
        }
        return Status();
      });
}

void writeJSON(pjson::Writer& w, const agentCompleteRequest& r) {
  w.begin_object();
  w.field("error", r.error);
  w.field("success", r.success);
  w.end_object();
}

Result<agentCompleteRequest> decodeAgentCompleteRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, fields::decodeObject(body, kAgentBodyLimit, "backup request completion"));
  agentCompleteRequest r;
  // The flag starts as false, so an outcome counts as a success only when the body says true.
  PLM_TRY(readBool(v, "success", r.success));
  PLM_TRY(readString(v, "error", r.error));
  return r;
}

}  // namespace pellomar::wire
