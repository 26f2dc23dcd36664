/*
 * Encodes and decodes both directions of the heartbeat: the agent's request, the console's
 * response with its configuration, job controls and upgrade, and the refusal that tells an agent
 * to register again. The public decoders parse the text under a size limit and pass the document
 * to the readers in the unnamed namespace, which check types key by key and return the first
 * error. The configuration has its own pair of functions, which the response uses as well, so a
 * configuration looks the same alone and inside a response. Optional values and the
 * job_controls_sent flag keep "not sent" apart from "sent but empty or zero"; both directions must
 * preserve that.
 */
#include "internal/wire/heartbeat.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;
using fields::member;
using fields::readBool;
using fields::readInt;
using fields::readObject;
using fields::readOptionalInt;
using fields::readString;

namespace {

// A stored or sent configuration is small; anything near this is not one.
constexpr size_t kAgentConfigLimit = 1 << 20;

// Shared by decodeAgentConfig and the response reader. Keys that are absent leave the defaults of
// AgentConfig, which are the values encodeAgentConfig leaves out.
Result<AgentConfig> readAgentConfig(const Json& obj) {
  AgentConfig c;
  PLM_TRY(readString(obj, "profile", c.Profile));
  PLM_TRY(readInt(obj, "cores", c.Cores));
  PLM_TRY(readInt(obj, "parallel_jobs", c.ParallelJobs));
  PLM_TRY(readString(obj, "compression", c.Compression));
  PLM_TRY(readInt(obj, "compression_level", c.CompressionLevel));
  // Kept as an optional, so a false that was sent differs from a key that was not.
  PLM_ASSIGN_OR_RETURN(c.WALArchive, pjson::get_optional_bool(obj, "wal_archive"));
  PLM_ASSIGN_OR_RETURN(const Json* targets, readObject(obj, "pitr_targets"));
  if (targets != nullptr) {
    for (const auto& [engine, id] : targets->items()) {
      // An engine whose target is null gets no entry, as if it had not been named.
      if (id.is_null()) continue;
      if (!id.is_string()) {
        return Error(base::strf("json: field %q: target %q is not a string", "pitr_targets", engine),
                     pjson::ErrWrongType);
      }
      c.PITRTargets[engine] = id.get<std::string>();
    }
  }
  return c;
}

// Wraps the shared reader, which fills an argument, so that the caller gets either a whole control
// or an error.
Result<jobControl> readJobControl(const Json& obj) {
  jobControl c;
  PLM_TRY(fields::readJobControl(obj, c));
  return c;
}

// A JSON null is taken as a response with nothing set; any other value that is no object is an
// error. Nested parts put their own name in front of an error, so a bad profile is reported as
// "parse heartbeat response: config: " and then the cause.
Result<heartbeatResponse> readResponse(const Json& doc) {
  heartbeatResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return Error("json: the answer is not an object", pjson::ErrWrongType);
  PLM_TRY(readBool(doc, "accepted", r.accepted));
  PLM_TRY(readString(doc, "lifecycle_status", r.lifecycle_status));
  PLM_ASSIGN_OR_RETURN(const Json* config, readObject(doc, "config"));
  if (config != nullptr) {
    auto c = readAgentConfig(*config);
    if (!c.ok()) return errorf("config: %w", c.error());
    r.config = std::move(c).value();
  }
  PLM_ASSIGN_OR_RETURN(const Json* controls, readObject(doc, "job_controls"));
  if (controls != nullptr) {
    // Set before the loop, so that an empty job_controls object still counts as sent. The map
    // alone would look the same as when the key is missing.
    r.job_controls_sent = true;
    for (const auto& [id, v] : controls->items()) {
      if (v.is_null()) {
        // A control with nothing set: the job runs.
        r.job_controls[id] = jobControl{};
        continue;
      }
      if (!v.is_object()) {
        return Error(base::strf("json: field %q: control %q is not an object", "job_controls", id),
                     pjson::ErrWrongType);
      }
      auto c = readJobControl(v);
      if (!c.ok()) return errorf("job_controls %q: %w", id, c.error());
      r.job_controls[id] = std::move(c).value();
    }
  }
  PLM_TRY(readString(doc, "target_revision", r.target_revision));
  PLM_ASSIGN_OR_RETURN(const Json* upgrade, readObject(doc, "upgrade"));
  if (upgrade != nullptr) {
    // Filled aside and stored only when both texts were read, so r.upgrade is either unset or
    // complete.
    upgradeInstruction u;
    Status st = readString(*upgrade, "target_version", u.target_version);
    if (st.ok()) st = readString(*upgrade, "channel", u.channel);
    if (!st.ok()) return errorf("upgrade: %w", st.error());
    r.upgrade = std::move(u);
  }
  PLM_TRY(readString(doc, "agent_key", r.agent_key));
  return r;
}

// Unlike the response reader, this one refuses null: a heartbeat must be an object. Absent keys
// are not errors here, so a caller that needs a hostname or a machine id has to check for an empty
// one.
Result<agentHeartbeatRequest> readRequest(const Json& v) {
  if (!v.is_object()) return Error("heartbeat: not an object", pjson::ErrWrongType);
  agentHeartbeatRequest r;
  PLM_TRY(readString(v, "hostname", r.hostname));
  PLM_TRY(readString(v, "machine_id", r.machine_id));
  PLM_TRY(readString(v, "database_id", r.database_id));
  PLM_TRY(readString(v, "version", r.version));
  PLM_TRY(readBool(v, "wal_archive_enabled", r.wal_archive_enabled));
  PLM_TRY(readString(v, "wal_archive_error", r.wal_archive_error));
  PLM_TRY(readString(v, "mysql_binlog_archive_error", r.mysql_binlog_archive_error));
  PLM_TRY(readString(v, "run_mode", r.run_mode));
  PLM_TRY(readOptionalInt(v, "backup_interval_seconds", r.backup_interval_seconds));
  PLM_TRY(readOptionalInt(v, "backup_timeout_seconds", r.backup_timeout_seconds));
  PLM_TRY(readString(v, "engine_revision", r.engine_revision));
  PLM_TRY(readOptionalInt(v, "discovered_count", r.discovered_count));
  // The console keeps a 32-bit count; a larger one is no count of databases.
  if (r.discovered_count && (*r.discovered_count < INT32_MIN || *r.discovered_count > INT32_MAX)) {
    return Error("heartbeat: discovered_count out of range", pjson::ErrWrongType);
  }
  PLM_TRY(readString(v, "discovery_error", r.discovery_error));
  if (const Json* health = member(v, "health")) {
    if (!health->is_array()) return Error("heartbeat: health is not an array", pjson::ErrWrongType);
    for (const Json& issue : *health) {
      if (!issue.is_object()) return Error("heartbeat: a health issue is not an object", pjson::ErrWrongType);
      // One malformed issue fails the whole heartbeat, but an issue without a code or message is
      // kept with that text empty.
      heartbeatHealthIssue h;
      PLM_TRY(readString(issue, "code", h.code));
      PLM_TRY(readString(issue, "message", h.message));
      r.health.push_back(std::move(h));
    }
  }
  PLM_TRY(readString(v, "rolled_back_from", r.rolled_back_from));
  return r;
}

}  // namespace

// The four plain keys hostname, machine_id, version and wal_archive_enabled are written even when
// empty or false. Other texts are left out when empty.
void writeJSON(pjson::Writer& w, const agentHeartbeatRequest& r) {
  w.begin_object();
  w.field("hostname", r.hostname);
  w.field("machine_id", r.machine_id);
  if (!r.database_id.empty()) w.field("database_id", r.database_id);
  w.field("version", r.version);
  w.field("wal_archive_enabled", r.wal_archive_enabled);
  if (!r.wal_archive_error.empty()) w.field("wal_archive_error", r.wal_archive_error);
  if (!r.mysql_binlog_archive_error.empty()) w.field("mysql_binlog_archive_error", r.mysql_binlog_archive_error);
  if (!r.run_mode.empty()) w.field("run_mode", r.run_mode);
  // Tests whether a value is present, not whether it is nonzero, so an interval of 0 is sent as 0.
  if (r.backup_interval_seconds) w.field("backup_interval_seconds", *r.backup_interval_seconds);
  if (r.backup_timeout_seconds) w.field("backup_timeout_seconds", *r.backup_timeout_seconds);
  if (!r.engine_revision.empty()) w.field("engine_revision", r.engine_revision);
  // The error goes with the count: once a count is set, even an empty discovery_error is written,
  // and without a count neither key appears. A count of 0 is thus sent as a result of its own.
  if (r.discovered_count) {
    w.field("discovered_count", *r.discovered_count);
    w.field("discovery_error", r.discovery_error);
  }
  if (!r.health.empty()) {
    w.key("health");
    w.begin_array();
    for (const heartbeatHealthIssue& h : r.health) {
      w.begin_object();
      w.field("code", h.code);
      w.field("message", h.message);
      w.end_object();
    }
    w.end_array();
  }
  if (!r.rolled_back_from.empty()) w.field("rolled_back_from", r.rolled_back_from);
  w.end_object();
}

// The limit is given to the parser, so a body over it fails before any field is read.
Result<agentHeartbeatRequest> decodeHeartbeatRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, pjson::parse(body, kHeartbeatRequestLimit));
  return readRequest(v);
}

// Leaves out what holds its default, so a configuration with nothing set becomes {}. Decoding that
// gives the same empty configuration.
std::string encodeAgentConfig(const AgentConfig& c) {
  pjson::Writer w;
  w.begin_object();
  if (!c.Profile.empty()) w.field("profile", c.Profile);
  if (c.Cores != 0) w.field("cores", c.Cores);
  if (c.ParallelJobs != 0) w.field("parallel_jobs", c.ParallelJobs);
  if (!c.Compression.empty()) w.field("compression", c.Compression);
  if (c.CompressionLevel != 0) w.field("compression_level", c.CompressionLevel);
  // The optional is tested for presence, so a false is written and only an unset value is left
  // out.
  if (c.WALArchive) w.field("wal_archive", *c.WALArchive);
  if (!c.PITRTargets.empty()) {
    w.key("pitr_targets");
    w.begin_object();
    for (const auto& [engine, db] : c.PITRTargets) w.field(engine, db);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// The readers take an object for granted, so a list or a null is refused here first.
Result<AgentConfig> decodeAgentConfig(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json v, pjson::parse(text, kAgentConfigLimit));
  if (!v.is_object()) return Error("agent config is not an object", pjson::ErrWrongType);
  return readAgentConfig(v);
}

// Keys are written in alphabetical order, also inside the controls and the upgrade, so a new key
// belongs at its sorted place.
void writeJSON(pjson::Writer& w, const heartbeatResponse& r) {
  w.begin_object();
  w.field("accepted", r.accepted);
  if (!r.agent_key.empty()) w.field("agent_key", r.agent_key);
  if (r.config) {
    w.key("config");
    // The configuration is already JSON text, so it goes in as it is; writing it as a string would
    // quote it. One that is present but empty is sent as {} and reads back as present.
    w.raw(encodeAgentConfig(*r.config));
  }
  // Either condition is enough: the flag lets an empty object through, and a filled map is written
  // even if the flag was not set.
  if (r.job_controls_sent || !r.job_controls.empty()) {
    w.key("job_controls");
    w.begin_object();
    for (const auto& [jobID, c] : r.job_controls) {
      w.key(jobID);
      w.begin_object();
      // All three are written whatever they hold, so a control states its whole setting.
      w.field("cancel", c.cancel);
      w.field("paused", c.paused);
      w.field("priority", c.priority);
      w.end_object();
    }
    w.end_object();
  }
  w.field("lifecycle_status", r.lifecycle_status);
  if (!r.target_revision.empty()) w.field("target_revision", r.target_revision);
  if (r.upgrade) {
    w.key("upgrade");
    w.begin_object();
    w.field("channel", r.upgrade->channel);
    w.field("target_version", r.upgrade->target_version);
    w.end_object();
  }
  w.end_object();
}

// An empty body is no error but gives an empty optional, while the text null gives a response with
// its defaults. Callers have to check the result first and then the optional inside it.
Result<std::optional<heartbeatResponse>> parseHeartbeatResponse(std::string_view bytes) {
  if (bytes.empty()) return std::optional<heartbeatResponse>();
  auto doc = pjson::parse(bytes, bytes.size());
  if (!doc.ok()) return errorf("parse heartbeat response: %w", doc.error());
  auto r = readResponse(*doc);
  if (!r.ok()) return errorf("parse heartbeat response: %w", r.error());
  return std::optional<heartbeatResponse>(std::move(r).value());
}

// The counterpart of isRegisterAgain, which looks only at the flag; the error text is there for
// whoever reads the answer.
std::string encodeRegisterAgain() {
  pjson::Writer w;
  w.begin_object();
  w.field("error", kRegisterAgainError);
  w.field("register_again", true);
  w.end_object();
  return w.take();
}

// Needs both the status and the flag, since the same status may come with another body. Whatever
// can't be parsed counts as no, so the caller gets no error to handle.
bool isRegisterAgain(int status, std::string_view body) {
  if (status != kRegisterAgainStatus || body.empty()) return false;
  // The refusal is a few dozen bytes; a long body is some other answer.
  auto doc = pjson::parse(body, 4096);
  if (!doc.ok() || !doc->is_object()) return false;
  bool again = false;
  // The read has to come first, as it fills again. A missing key leaves it false, and a value of
  // another type, such as "true" in quotes, fails the read; both give false.
  return readBool(*doc, "register_again", again).ok() && again;
}

}  // namespace pellomar::wire
