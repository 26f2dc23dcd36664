// Client: the S3 protocol over the project's HTTP client, signed with SigV4.
//
// Object calls (HEAD, PUT, GET, DELETE of a version), user metadata,
// ListObjectsV2 with paging, multipart uploads, the bucket's object-lock
// configuration, object-lock retention on PUT and its query, Content-MD5
// and x-amz-checksum-sha256 headers, and presigned URLs (with signed
// headers). Buckets are addressed path-style (endpoint/bucket/key) or
// as virtual hosts (bucket.endpoint/key). Keys are escaped byte by byte
// (only A-Z a-z 0-9 - . _ ~ and "/" stay), so any key reaches the server as
// it was given.
//
// Failures: an answer of 300 or above becomes an Error carrying an
// ErrorResponse detail (code, message, HTTP status, request id) read from
// the error XML, or derived from the status when there is no body (HEAD);
// error_response() finds it through any wrapping. Transport failures are
// the HTTP client's errors (a context deadline stays recognisable as
// base::ErrDeadlineExceeded). Nothing is retried here; the caller decides.
//
// Region: signatures need the bucket's region. Without a configured one the
// client signs for "us-east-1" and learns the region from the
// x-amz-bucket-region header of bucket_exists().
//
// Thread safety: a Client may be used by several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/aws/sigv4.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::s3 {

// What an S3 error answer said.
struct ErrorResponse final : ErrorDetail {
  int status = 0;
  std::string code;
  std::string message;
  std::string request_id;
  std::string host_id;
  std::string bucket;
  std::string key;
  std::string region;
};

// The error answer carried by `err` or any of its causes; null when none.
const ErrorResponse* error_response(const Error& err);

struct ClientOptions {
  // "host", "host:port", or a URL "http(s)://host[:port]" whose scheme
  // overrides use_ssl.
  std::string endpoint;
  bool use_ssl = true;
  bool path_style = true;
  std::string region;  // empty: "us-east-1" until the bucket says otherwise
  aws::Credentials creds;
  const base::Clock* clock = nullptr;  // null: the real clock
  http::ClientOptions http;
};

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::string etag;  // without quotes
  TimePoint last_modified{};
  std::string content_type;
  std::string version_id;  // empty: the bucket keeps no versions
  // User metadata (x-amz-meta-*), names in lower case without the prefix.
  std::map<std::string, std::string> metadata;
};

struct PutOptions {
  std::string content_type;
  std::string content_md5;      // base64 of the body's MD5 (Content-MD5)
  std::string checksum_sha256;  // base64 of the body's SHA-256 (x-amz-checksum-sha256)
  std::string payload_sha256;   // hex; empty: the payload is sent unsigned
  std::string lock_mode;        // "GOVERNANCE" or "COMPLIANCE"; empty: none
  std::optional<TimePoint> retain_until;
  // User metadata, sent as x-amz-meta-<name>.
  std::map<std::string, std::string> metadata;
};

struct PutResult {
  std::string etag;
  int64_t size = 0;
  std::string version_id;
};

struct ListOptions {
  std::string prefix;
  std::string delimiter;
  std::string continuation_token;
  std::string start_after;
  int max_keys = 0;  // 0: the server's default (1000)
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_continuation_token;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// One object's retention; an empty mode when the object has none.
struct ObjectRetention {
  std::string mode;
  std::optional<TimePoint> retain_until;
};

struct ObjectLockConfig {
  std::string enabled;  // "Enabled" or ""
  std::string mode;     // default retention mode, if any
  int days = 0;
  int years = 0;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<bool> bucket_exists(const Context& ctx, std::string_view bucket);
  // `region` empty: the server's default; `object_lock` asks for a bucket
  // with object lock enabled.
  Status make_bucket(const Context& ctx, std::string_view bucket, std::string_view region, bool object_lock = false);

  // Sends exactly `size` bytes from `body`.
  Result<PutResult> put_object(const Context& ctx, std::string_view bucket, std::string_view key, io::Reader& body,
                               int64_t size, const PutOptions& opts = {});
  Result<ObjectInfo> stat_object(const Context& ctx, std::string_view bucket, std::string_view key);
  // Streams the object into `sink` (not closed).
  Result<ObjectInfo> get_object(const Context& ctx, std::string_view bucket, std::string_view key, io::Writer& sink);
  // `version_id` empty: the current version (or a delete marker).
  Status remove_object(const Context& ctx, std::string_view bucket, std::string_view key,
                       std::string_view version_id = {});

  Result<ListPage> list_objects_v2(const Context& ctx, std::string_view bucket, const ListOptions& opts);
  // Every object under `prefix`, page after page, in the server's order;
  // `fn`'s error stops the listing and is returned.
  Status list_all(const Context& ctx, std::string_view bucket, std::string_view prefix,
                  const std::function<Status(const ObjectInfo&)>& fn, int page_size = 0);

  Result<std::string> create_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                              const PutOptions& opts = {});
  // The part's ETag (without quotes). `opts` may carry the part's
  // Content-MD5, checksum and payload hash.
  Result<std::string> upload_part(const Context& ctx, std::string_view bucket, std::string_view key,
                                  std::string_view upload_id, int part_number, io::Reader& body, int64_t size,
                                  const PutOptions& opts = {});
  Result<PutResult> complete_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                              std::string_view upload_id, const std::vector<CompletedPart>& parts);
  Status abort_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                std::string_view upload_id);

  Result<ObjectLockConfig> get_object_lock_config(const Context& ctx, std::string_view bucket);
  // The retention of the current version (GET ?retention).
  Result<ObjectRetention> get_object_retention(const Context& ctx, std::string_view bucket, std::string_view key);

  // A URL that lets its holder PUT (or GET) this one object for `expires`.
  std::string presign_put(std::string_view bucket, std::string_view key, Duration expires) const;
  // A PUT URL that is valid only with exactly `headers`.
  std::string presign_put(std::string_view bucket, std::string_view key, Duration expires,
                          const http::Headers& headers) const;
  std::string presign_get(std::string_view bucket, std::string_view key, Duration expires) const;

  std::string region() const;

 private:
  explicit Client(ClientOptions options, std::string scheme, std::string authority);

  struct Call;
  std::string url(std::string_view bucket, std::string_view key, std::string_view query) const;
  Result<http::ClientResponse> perform(const Context& ctx, const Call& call);

  ClientOptions opt_;
  std::string scheme_;
  std::string authority_;
  std::unique_ptr<http::Client> http_;
  mutable std::mutex mu_;
  std::string region_;
};

// "Wed, 21 Oct 2015 07:28:00 GMT".
Result<TimePoint> parse_http_date(std::string_view s);

}  // namespace pellomar::platform::s3
