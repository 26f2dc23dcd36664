// The records of the agent's direct writes: the console's answer on where
// the agent may write an artifact itself (a directory on the console's own
// host, or S3 through a presigned PUT), and the presigned URL for one
// backup. One codec each, which the console and the agent share.
//
// Writers keep the records' key order and leave out what the comments
// mark as omitted when empty; parsers check the type of every key they
// know (null counts as absent) and ignore the others. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::wire {

// The storage settings of the target in the agent's own terms. The
// console never fills the credential keys; the agent also reads the keys
// of an SFTP target and the bucket creation flag, which this console does
// not send (each is written only when set).
struct agentStorageConfig {
  std::string type;  // always written
  std::string base_path;
  std::string s3_endpoint;
  std::string s3_bucket;
  std::string s3_region;
  bool s3_use_ssl = false;
  std::string s3_access_key;
  std::string s3_secret_key;
  bool s3_auto_create_bucket = false;
  std::string sftp_host;
  int64_t sftp_port = 0;  // 0 to 65535
  std::string sftp_user;
  std::string sftp_password;
  std::string sftp_key_file;
  std::string sftp_base_path;
  std::string sftp_host_key;
};

// 200 of GET kAgentStorageTargetPath.
struct agentStorageTargetResponse {
  bool configured = false;     // always written
  std::string type;            // "local", "mounted" or "s3"
  std::string storage_prefix;  // the tenant's UUID and "/"
  std::string retention_mode;  // "GOVERNANCE" or "COMPLIANCE"
  bool s3_presigned_available = false;
  agentStorageConfig config;  // always written
  // Read by agents from earlier answers; this console sends none of them
  // (each is written only when set).
  int64_t retention_days = 0;
  int64_t backup_interval_hours = 0;
  std::string target_revision;
};
void writeJSON(platform::json::Writer& w, const agentStorageTargetResponse& r);
// "parse storage target answer: %w" for what is not one such object.
Result<agentStorageTargetResponse> parseAgentStorageTargetResponse(std::string_view bytes);

// 200 of GET agentBackupPresignedURLPath.
struct agentPresignedURLResponse {
  std::string url;
  std::string object_key;
  TimePoint expires_at{};  // UTC, RFC 3339 with up to nine fraction digits
  bool retention = false;
  std::string retention_mode;  // omitted when empty
  std::string retain_until;    // UTC, whole seconds; omitted when empty
  // The headers the PUT must send as the URL signed them; omitted when
  // empty.
  std::map<std::string, std::vector<std::string>> header;
};
void writeJSON(platform::json::Writer& w, const agentPresignedURLResponse& r);
// "parse presigned url answer: %w" for what is not one such object.
Result<agentPresignedURLResponse> parseAgentPresignedURLResponse(std::string_view bytes);

}  // namespace pellomar::wire
