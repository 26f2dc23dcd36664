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
// console never fills the two credential keys.
struct agentStorageConfig {
  std::string type;  // always written
  std::string base_path;
  std::string s3_endpoint;
  std::string s3_bucket;
  std::string s3_region;
  bool s3_use_ssl = false;
  std::string s3_access_key;
  std::string s3_secret_key;
};

// 200 of GET kAgentStorageTargetPath.
struct agentStorageTargetResponse {
  bool configured = false;     // always written
  std::string type;            // "local", "mounted" or "s3"
  std::string storage_prefix;  // the tenant's UUID and "/"
  std::string retention_mode;  // "GOVERNANCE" or "COMPLIANCE"
  bool s3_presigned_available = false;
  agentStorageConfig config;  // always written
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
