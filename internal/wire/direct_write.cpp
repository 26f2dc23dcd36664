/*
 * Turns the storage target answer and the presigned URL answer into JSON and back. Each writer
 * walks its record in a fixed key order and skips optional values that are empty, false or zero;
 * each parser hands parseAnswer a callback that fills the record key by key and stops at the first
 * failure. The two directions fit together because a skipped key leaves the record's default in
 * place when read, and that default is the very value that was skipped. A new field therefore
 * needs a line in both the writer and the parser, or it is lost on the way.
 */
#include "internal/wire/direct_write.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;
using fields::parseAnswer;
using fields::readBool;
using fields::readObject;
using fields::readString;
using fields::readStrings;

namespace {

// Fills c in place, key by key, so after a failure it may hold some of the settings. The error
// goes back through the parser's callback, which then returns no record.
Status readStorageConfig(const Json& obj, agentStorageConfig& c) {
  PLM_TRY(readStrings(obj, {{"type", &c.type},
                            {"base_path", &c.base_path},
                            {"s3_endpoint", &c.s3_endpoint},
                            {"s3_bucket", &c.s3_bucket},
                            {"s3_region", &c.s3_region},
                            {"s3_access_key", &c.s3_access_key},
                            {"s3_secret_key", &c.s3_secret_key}}));
  PLM_TRY(readBool(obj, "s3_use_ssl", c.s3_use_ssl));
  PLM_TRY(readBool(obj, "s3_auto_create_bucket", c.s3_auto_create_bucket));
  PLM_TRY(readStrings(obj, {{"sftp_host", &c.sftp_host},
                            {"sftp_user", &c.sftp_user},
                            {"sftp_password", &c.sftp_password},
                            {"sftp_key_file", &c.sftp_key_file},
                            {"sftp_base_path", &c.sftp_base_path},
                            {"sftp_host_key", &c.sftp_host_key}}));
  PLM_TRY(fields::readInt(obj, "sftp_port", c.sftp_port));
  // The port is read as a 64-bit number first, so 70000 arrives here unchanged and is refused
  // rather than wrapped into a valid port. 0 passes, as it is the default of a target without a
  // port.
  if (c.sftp_port < 0 || c.sftp_port > 65535) {
    return Error("json: field \"sftp_port\" must be an integer from 0 to 65535", pjson::ErrWrongType);
  }
  return Status();
}

// Suits only keys for which empty and absent mean the same, because the reader can't tell the two
// apart afterwards.
void fieldIfSet(pjson::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.field(key, v);
}

// The signed headers: an object of header name to a list of texts.
Status readHeaderMap(const Json& obj, std::map<std::string, std::vector<std::string>>& out) {
  PLM_ASSIGN_OR_RETURN(const Json* h, readObject(obj, "header"));
  if (h == nullptr) return Status();
  for (const auto& [name, values] : h->items()) {
    // A null list leaves no entry in the map, while an empty list does leave one, as the lookup
    // below creates it before any value is read.
    if (values.is_null()) continue;
    if (!values.is_array()) {
      return Error(base::strf("json: field %q: header %q is not a list", "header", name), pjson::ErrWrongType);
    }
    std::vector<std::string>& list = out[name];
    for (const Json& v : values) {
      if (!v.is_string()) {
        return Error(base::strf("json: field %q: header %q holds a value that is not a string", "header", name),
                     pjson::ErrWrongType);
      }
      // Values keep the order of the list, so a header with several values is written again in the
      // same order.
      list.push_back(v.get<std::string>());
    }
  }
  return Status();
}

}  // namespace

// An empty record still gives {"configured":false,"config":{"type":""}}: these three keys are
// written whatever they hold. The others appear only when set, at fixed places that the tests
// compare as text.
void writeJSON(pjson::Writer& w, const agentStorageTargetResponse& r) {
  w.begin_object();
  w.field("configured", r.configured);
  fieldIfSet(w, "type", r.type);
  fieldIfSet(w, "storage_prefix", r.storage_prefix);
  fieldIfSet(w, "retention_mode", r.retention_mode);
  if (r.s3_presigned_available) w.field("s3_presigned_available", true);
  w.key("config");
  w.begin_object();
  w.field("type", r.config.type);
  fieldIfSet(w, "base_path", r.config.base_path);
  fieldIfSet(w, "s3_endpoint", r.config.s3_endpoint);
  fieldIfSet(w, "s3_bucket", r.config.s3_bucket);
  fieldIfSet(w, "s3_region", r.config.s3_region);
  if (r.config.s3_use_ssl) w.field("s3_use_ssl", true);
  fieldIfSet(w, "s3_access_key", r.config.s3_access_key);
  fieldIfSet(w, "s3_secret_key", r.config.s3_secret_key);
  if (r.config.s3_auto_create_bucket) w.field("s3_auto_create_bucket", true);
  fieldIfSet(w, "sftp_host", r.config.sftp_host);
  // 0 stands for no port and is left out; the reader then leaves the field at 0 again.
  if (r.config.sftp_port != 0) {
    w.key("sftp_port");
    w.int64(r.config.sftp_port);
  }
  fieldIfSet(w, "sftp_user", r.config.sftp_user);
  fieldIfSet(w, "sftp_password", r.config.sftp_password);
  fieldIfSet(w, "sftp_key_file", r.config.sftp_key_file);
  fieldIfSet(w, "sftp_base_path", r.config.sftp_base_path);
  fieldIfSet(w, "sftp_host_key", r.config.sftp_host_key);
  w.end_object();
  if (r.retention_days != 0) {
    w.key("retention_days");
    w.int64(r.retention_days);
  }
  if (r.backup_interval_hours != 0) {
    w.key("backup_interval_hours");
    w.int64(r.backup_interval_hours);
  }
  fieldIfSet(w, "target_revision", r.target_revision);
  w.end_object();
}

// The order of the reads doesn't matter for a good answer, but it decides which error is reported
// when several keys are wrong. The config object is read last.
Result<agentStorageTargetResponse> parseAgentStorageTargetResponse(std::string_view bytes) {
  return parseAnswer<agentStorageTargetResponse>(
      bytes, "parse storage target answer", [](const Json& v, agentStorageTargetResponse& r) -> Status {
        PLM_TRY(readBool(v, "configured", r.configured));
        PLM_TRY(readStrings(
            v, {{"type", &r.type}, {"storage_prefix", &r.storage_prefix}, {"retention_mode", &r.retention_mode}}));
        PLM_TRY(readBool(v, "s3_presigned_available", r.s3_presigned_available));
        PLM_TRY(fields::readInt(v, "retention_days", r.retention_days));
        PLM_TRY(fields::readInt(v, "backup_interval_hours", r.backup_interval_hours));
        PLM_TRY(readString(v, "target_revision", r.target_revision));
        PLM_ASSIGN_OR_RETURN(const Json* config, readObject(v, "config"));
        // Without a config object the settings keep their defaults, and the answer is still
        // accepted.
        if (config != nullptr) PLM_TRY(readStorageConfig(*config, r.config));
        return Status();
      });
}

// The first four keys are written even when empty or false; the retention texts and the headers
// only when there are some.
void writeJSON(pjson::Writer& w, const agentPresignedURLResponse& r) {
  w.begin_object();
  w.field("url", r.url);
  w.field("object_key", r.object_key);
  // The fraction is as short as the time allows: half a second past 12:30:00 is written as
  // 12:30:00.5Z.
  w.field("expires_at", platform::text::format_rfc3339_nano(r.expires_at));
  w.field("retention", r.retention);
  fieldIfSet(w, "retention_mode", r.retention_mode);
  fieldIfSet(w, "retain_until", r.retain_until);
  if (!r.header.empty()) {
    w.key("header");
    w.begin_object();
    // The map is sorted by header name, so the same headers give the same text whatever order they
    // were added in.
    for (const auto& [name, values] : r.header) {
      w.key(name);
      w.begin_array();
      for (const std::string& v : values) w.string(v);
      w.end_array();
    }
    w.end_object();
  }
  w.end_object();
}

// The expiry goes through a local text first, because the record holds a time point and the text
// has to be parsed before it can be stored.
Result<agentPresignedURLResponse> parseAgentPresignedURLResponse(std::string_view bytes) {
  return parseAnswer<agentPresignedURLResponse>(
      bytes, "parse presigned url answer", [](const Json& v, agentPresignedURLResponse& r) -> Status {
        std::string expires;
        PLM_TRY(readStrings(v, {{"url", &r.url},
                                {"object_key", &r.object_key},
                                {"expires_at", &expires},
                                {"retention_mode", &r.retention_mode},
                                {"retain_until", &r.retain_until}}));
        // The zero time (year 1) means that the console named no expiry.
        if (!expires.empty() && !expires.starts_with("0001-01-01T00:00:00")) {
          // A text that is no RFC 3339 time, such as "tomorrow", fails the whole answer instead of
          // leaving the expiry unset.
          PLM_ASSIGN_OR_RETURN(r.expires_at, platform::text::parse_rfc3339(expires));
        }
        PLM_TRY(readBool(v, "retention", r.retention));
        return readHeaderMap(v, r.header);
      });
}

}  // namespace pellomar::wire
