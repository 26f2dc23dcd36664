/*
 * Converts storage settings between JSON and Config, checks retention settings, and gives errors
 * of different backends a common reading. ParseConfig parses the text and leaves the field checks
 * to ConfigFromJSON; ConfigJSON writes the same keys back. path_error marks a missing file with
 * ErrNotExist, which IsNotExist recognises alongside the S3 codes, so callers need not know which
 * backend failed.
 */
#include "storage/backend.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::storage {
namespace {

// Travels inside an Error as a detail: with_bytes_written attaches it and bytes_written finds it
// again by its type.
struct BytesWritten final : ErrorDetail {
  explicit BytesWritten(int64_t n) : bytes(n) {}
  int64_t bytes;
};

}  // namespace

// A key that is absent or null leaves the field at Config's default, while a value of the wrong
// type ends the call with an error naming the key. Unknown keys are ignored.
Result<Config> ConfigFromJSON(const nlohmann::json& obj) {
  if (!obj.is_object()) return Error("storage config: not a JSON object");
  Config c;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Status();
    if (!it->is_string()) return errorf("storage config: %s must be a string", key);
    out = it->get<std::string>();
    return Status();
  };
  auto boolean = [&](const char* key, bool& out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Status();
    if (!it->is_boolean()) return errorf("storage config: %s must be a boolean", key);
    out = it->get<bool>();
    return Status();
  };
  PLM_TRY(str("type", c.Type));
  PLM_TRY(str("base_path", c.BasePath));
  PLM_TRY(str("s3_endpoint", c.S3Endpoint));
  PLM_TRY(str("s3_bucket", c.S3Bucket));
  PLM_TRY(str("s3_region", c.S3Region));
  PLM_TRY(str("s3_access_key", c.S3AccessKey));
  PLM_TRY(str("s3_secret_key", c.S3SecretKey));
  PLM_TRY(boolean("s3_use_ssl", c.S3UseSSL));
  PLM_TRY(boolean("s3_auto_create_bucket", c.S3AutoCreateBucket));
  PLM_TRY(str("sftp_host", c.SFTPHost));
  if (auto it = obj.find("sftp_port"); it != obj.end() && !it->is_null()) {
    // The type is tested before the value is read, so 22.0 and "22" are refused. An unsigned
    // number too large for int64_t turns negative in the conversion and fails the lower bound.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535) {
      return Error("storage config: sftp_port must be an integer from 0 to 65535");
    }
    c.SFTPPort = static_cast<int>(it->get<int64_t>());
  }
  PLM_TRY(str("sftp_user", c.SFTPUser));
  PLM_TRY(str("sftp_password", c.SFTPPassword));
  PLM_TRY(str("sftp_key_file", c.SFTPKeyFile));
  PLM_TRY(str("sftp_base_path", c.SFTPBasePath));
  PLM_TRY(str("sftp_host_key", c.SFTPHostKey));
  return c;
}

Result<Config> ParseConfig(std::string_view json_text) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json doc, platform::json::parse(json_text, 1 << 20));
  return ConfigFromJSON(doc);
}

// Writes type in every case and the other fields only when they are non-empty, true or non-zero. A
// key left out is read back as Config's default.
std::string ConfigJSON(const Config& c) {
  platform::json::Writer w;
  w.begin_object();
  w.field("type", c.Type);
  auto s = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.field(k, v);
  };
  s("base_path", c.BasePath);
  s("s3_endpoint", c.S3Endpoint);
  s("s3_bucket", c.S3Bucket);
  s("s3_region", c.S3Region);
  s("s3_access_key", c.S3AccessKey);
  s("s3_secret_key", c.S3SecretKey);
  if (c.S3UseSSL) w.field("s3_use_ssl", true);
  if (c.S3AutoCreateBucket) w.field("s3_auto_create_bucket", true);
  s("sftp_host", c.SFTPHost);
  if (c.SFTPPort != 0) w.field("sftp_port", c.SFTPPort);
  s("sftp_user", c.SFTPUser);
  s("sftp_password", c.SFTPPassword);
  s("sftp_key_file", c.SFTPKeyFile);
  s("sftp_base_path", c.SFTPBasePath);
  s("sftp_host_key", c.SFTPHostKey);
  w.end_object();
  return w.take();
}

// The mode is compared without regard to case, but the error quotes it as given. An end equal to
// now is refused in both modes; the 30-day minimum applies to COMPLIANCE alone.
Status Retention::Validate(TimePoint now) const {
  const std::string mode = platform::text::ascii_upper(Mode);
  if (mode != "COMPLIANCE" && mode != "GOVERNANCE") {
    return errorf("unsupported retention mode %q (want GOVERNANCE or COMPLIANCE)", Mode);
  }
  if (Until <= now) return errorf("retain-until %s is not in the future", platform::text::format_rfc3339(Until));
  if (mode == "COMPLIANCE") {
    const double hours = std::chrono::duration<double, std::ratio<3600>>(Until - now).count();
    // Part days are cut off: 719 hours are 29.96 days, count as 29 and fail, while 720 hours give
    // 30 and pass.
    const auto days = static_cast<int64_t>(std::trunc(hours / 24));
    if (days < 30) return errorf("COMPLIANCE retention %d days is below minimum %d", days, 30);
  }
  return Status();
}

// Looks for the ErrNotExist mark first, then for an S3 response whose code means a missing key,
// bucket or upload.
bool IsNotExist(const Error& err) {
  if (is(err, ErrNotExist)) return true;
  if (const auto* r = platform::s3::error_response(err)) {
    return r->code == "NoSuchKey" || r->code == "NotFound" || r->code == "NoSuchBucket" || r->code == "NoSuchUpload";
  }
  return false;
}

// Returns an empty response when the error did not come from S3, so callers can read its fields
// without a null check.
platform::s3::ErrorResponse errorResponse(const Error& err) {
  if (const auto* r = platform::s3::error_response(err)) return *r;
  return {};
}

// 0 stands both for an error without the detail and for one that recorded no bytes.
int64_t bytes_written(const Error& err) {
  const auto* d = as<BytesWritten>(err);
  return d == nullptr ? 0 : d->bytes;
}

Error with_bytes_written(Error err, int64_t bytes) { return err.with_detail(std::make_shared<BytesWritten>(bytes)); }

// Takes the error number as an argument, so later calls that change errno do not matter. ENOENT
// for opening /x reads "open /x: No such file or directory" and carries ErrNotExist; other numbers
// give the text alone.
Error path_error(std::string_view op, std::string_view path, int errnum) {
  std::string text = strf("%s %s: %s", op, path, std::strerror(errnum));
  if (errnum == ENOENT) return Error(std::move(text), ErrNotExist);
  return Error(std::move(text));
}

}  // namespace pellomar::agent::storage
