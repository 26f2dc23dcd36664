#include "internal/wire/agent_files.hpp"

#include "internal/platform/json/writer.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

std::string encodeInstanceRecord(const instanceRecord& r) {
  pjson::Writer w;
  w.begin_object();
  w.field("machine_id", r.machineID);
  w.field("server_url", r.serverURL);
  w.field("installation_key_sha256", r.installation);
  w.end_object();
  return w.take() + "\n";
}

Result<instanceRecord> decodeInstanceRecord(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, kInstanceRecordLimit, "instance record"));
  instanceRecord r;
  PLM_ASSIGN_OR_RETURN(r.machineID, pjson::get_string(doc, "machine_id"));
  PLM_ASSIGN_OR_RETURN(r.serverURL, pjson::get_string(doc, "server_url"));
  PLM_ASSIGN_OR_RETURN(r.installation, pjson::get_string(doc, "installation_key_sha256"));
  return r;
}

std::string encodeUpgradeMarker(const upgradeMarker& m) {
  pjson::Writer w;
  w.begin_object();
  w.field("prev_path", m.prev_path);
  w.field("target_version", m.target_version);
  if (m.failures != 0) w.field("failures", static_cast<int64_t>(m.failures));
  w.end_object();
  return w.take();
}

Result<upgradeMarker> decodeUpgradeMarker(std::string_view text) {
  auto read = [&]() -> Result<upgradeMarker> {
    PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(text, kAgentFileLimit));
    PLM_ASSIGN_OR_RETURN(auto prev, pjson::get_optional_string(doc, "prev_path"));
    PLM_ASSIGN_OR_RETURN(auto target, pjson::get_optional_string(doc, "target_version"));
    PLM_ASSIGN_OR_RETURN(auto failures, pjson::get_optional_int64(doc, "failures"));
    return upgradeMarker{.prev_path = prev.value_or(""),
                         .target_version = target.value_or(""),
                         .failures = static_cast<int>(failures.value_or(0))};
  };
  auto m = read();
  if (!m.ok()) return errorf("parse upgrade marker: %w", m.error());
  if (m->prev_path.empty()) return Error("upgrade marker missing prev_path");
  return m;
}

std::string encodeRolledBackRelease(const rolledBackRelease& r) {
  pjson::Writer w;
  w.begin_object();
  w.field("version", r.version);
  if (r.reported) w.field("reported", true);
  w.end_object();
  return w.take();
}

Result<rolledBackRelease> decodeRolledBackRelease(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, kAgentFileLimit, "rollback record"));
  PLM_ASSIGN_OR_RETURN(auto version, pjson::get_optional_string(doc, "version"));
  PLM_ASSIGN_OR_RETURN(auto reported, pjson::get_optional_bool(doc, "reported"));
  if (version.value_or("").empty()) return Error("rollback record: no version", pjson::ErrMissingField);
  return rolledBackRelease{.version = *version, .reported = reported.value_or(false)};
}

}  // namespace pellomar::wire
