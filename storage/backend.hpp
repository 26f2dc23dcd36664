// The agent's storage library: one interface to the places where the agent
// writes backup artifacts itself (a local or mounted directory, S3, SFTP),
// the storage-target configuration the console hands out, and the
// classification of errors that mean "the object is missing".
//
// A key is a relative, slash-separated object name chosen by the caller
// (storage prefix, backup id, ".backup"). Every backend maps it onto its own
// namespace; none lets a key reach outside it.
//
// Optional capabilities are separate interfaces (ObjectLister,
// ObjectModTimer, ObjectLockChecker, RetentionWriter) that a caller
// discovers with dynamic_cast on the Backend it holds.
//
// Thread safety: every backend may be used by several threads at once;
// streams returned by Read belong to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/s3/client.hpp"

namespace pellomar::agent::storage {

// A missing file or object (an errno of ENOENT, an SFTP "no such file").
inline constexpr Sentinel ErrNotExist{"file does not exist"};
// A key or prefix that would leave the backend's namespace.
inline constexpr Sentinel ErrInvalidKey{"invalid storage key"};
inline constexpr Sentinel ErrNotSupported{"operation not supported by this storage backend"};

// The storage-target configuration. In JSON every key except "type" is left
// out when empty (zero, false).
struct Config {
  std::string Type;  // "local", "mounted" (local), "s3", "sftp" or empty (local)
  std::string BasePath;
  std::string S3Endpoint;
  std::string S3Bucket;
  std::string S3Region;
  std::string S3AccessKey;
  std::string S3SecretKey;
  bool S3UseSSL = false;
  bool S3AutoCreateBucket = false;
  std::string SFTPHost;
  int SFTPPort = 0;
  std::string SFTPUser;
  std::string SFTPPassword;
  std::string SFTPKeyFile;
  std::string SFTPBasePath;
  std::string SFTPHostKey;
};

// From the JSON object (unknown keys are ignored; a key of the wrong type
// fails with its name).
Result<Config> ConfigFromJSON(const nlohmann::json& obj);
Result<Config> ParseConfig(std::string_view json_text);
std::string ConfigJSON(const Config& cfg);

struct Part {
  int PartNumber = 0;
  std::string ETag;
};

// Object-lock retention for one object.
struct Retention {
  std::string Mode;  // "GOVERNANCE" or "COMPLIANCE", any letter case
  TimePoint Until{};
  Status Validate(TimePoint now) const;
};

using ReadStream = std::unique_ptr<platform::io::Reader>;  // destroying it closes it

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status AbortMultipart(const Context& ctx, std::string_view key, std::string_view upload_id) = 0;
  virtual Result<int64_t> CompleteMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                            const std::vector<Part>& parts) = 0;
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<bool> Exists(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> InitMultipart(const Context& ctx, std::string_view key) = 0;
  virtual std::string Name() const = 0;
  virtual Result<ReadStream> Read(const Context& ctx, std::string_view key) = 0;
  virtual Result<int64_t> Size(const Context& ctx, std::string_view key) = 0;
  // The bytes stored. A failure carries the bytes copied before it
  // (bytes_written()).
  virtual Result<int64_t> Write(const Context& ctx, std::string_view key, platform::io::Reader& source) = 0;
  virtual Result<std::string> WritePart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                        int part_number, platform::io::Reader& source, int64_t part_size) = 0;
};

class ObjectLister {
 public:
  virtual ~ObjectLister() = default;
  virtual Status ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                                       const std::function<Status(std::string_view key)>& fn) = 0;
};

class ObjectModTimer {
 public:
  virtual ~ObjectModTimer() = default;
  virtual Result<TimePoint> ModTime(const Context& ctx, std::string_view key) = 0;
};

class ObjectLockChecker {
 public:
  virtual ~ObjectLockChecker() = default;
  virtual Result<bool> ObjectLockEnabled(const Context& ctx) = 0;
};

class RetentionWriter {
 public:
  virtual ~RetentionWriter() = default;
  virtual Result<int64_t> WriteWithRetention(const Context& ctx, std::string_view key, platform::io::Reader& source,
                                             const Retention& retention) = 0;
};

// Whether `err` means that the object is missing: ErrNotExist in its chain,
// or an S3 answer with the code NoSuchKey, NotFound, NoSuchBucket or
// NoSuchUpload.
bool IsNotExist(const Error& err);
inline bool IsNotExist(const Status& st) { return !st.ok() && IsNotExist(st.error()); }

// The S3 error answer carried by `err`; an empty one (status 0) when none.
platform::s3::ErrorResponse errorResponse(const Error& err);

// The bytes a failed Write had copied (0 when the error does not say).
int64_t bytes_written(const Error& err);
// `err` carrying that count.
Error with_bytes_written(Error err, int64_t bytes);

// An error for a failed system call on `path`: "op path: strerror", with
// ErrNotExist as its sentinel when errno is ENOENT.
Error path_error(std::string_view op, std::string_view path, int errnum);

using platform::fs::clean_path;

}  // namespace pellomar::agent::storage
