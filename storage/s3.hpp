// S3: the backend for S3-compatible object storage, and PutPresigned.
//
// Construction checks that the bucket exists (creating it when the
// configuration asks). Writes spool the source once into a private,
// nameless temporary file in the spool directory (the agent's work
// directory, never a shared tmp), computing its MD5 and SHA-256 on the
// way, so that every attempt can resend it from the first byte and every
// PUT carries Content-MD5 (which object-lock buckets require) and a signed
// payload hash.
//
// A key is the object name as it stands, except that an empty key and one
// with a "." or ".." element are refused (ErrInvalidKey): the HTTP client
// resolves such segments, so the request would reach another object or
// the bucket itself.
//
// Bounded retry: up to 5 attempts; attempt n gets (time left)/(6-n) of the
// caller's deadline; a retryable failure (a deadline, HTTP 429 or 503,
// SlowDown) waits 2^n s plus 20-30 % jitter, at most half the time left, and
// gives up when less than 2 s remain. Stat probes get 2 attempts in a 2 s
// budget. Time is read from the injected Clock, so the schedule is testable.
//
// Thread safety: safe for concurrent use; each write has its own spool file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/s3/client.hpp"
#include "storage/backend.hpp"

namespace pellomar::agent::storage {

struct S3Options {
  // Where upload bodies are spooled for retries: the agent's private work
  // directory. Required.
  std::string spool_dir;
  const base::Clock* clock = nullptr;  // null: the real clock
  // A jitter percentage from 20 to 30 (inclusive); null: random.
  std::function<int()> jitter;
  platform::http::ClientOptions http;
};

class S3 final : public Backend,
                 public ObjectLister,
                 public ObjectModTimer,
                 public ObjectLockChecker,
                 public RetentionWriter {
 public:
  S3(std::unique_ptr<platform::s3::Client> client, std::string bucket, S3Options options);
  ~S3() override;

  Status AbortMultipart(const Context& ctx, std::string_view key, std::string_view upload_id) override;
  Result<int64_t> CompleteMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                    const std::vector<Part>& parts) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::string> InitMultipart(const Context& ctx, std::string_view key) override;
  std::string Name() const override { return "s3"; }
  Result<ReadStream> Read(const Context& ctx, std::string_view key) override;
  Result<int64_t> Size(const Context& ctx, std::string_view key) override;
  Result<int64_t> Write(const Context& ctx, std::string_view key, platform::io::Reader& source) override;
  Result<std::string> WritePart(const Context& ctx, std::string_view key, std::string_view upload_id, int part_number,
                                platform::io::Reader& source, int64_t part_size) override;

  Status ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                               const std::function<Status(std::string_view key)>& fn) override;
  Result<TimePoint> ModTime(const Context& ctx, std::string_view key) override;
  Result<bool> ObjectLockEnabled(const Context& ctx) override;
  Result<int64_t> WriteWithRetention(const Context& ctx, std::string_view key, platform::io::Reader& source,
                                     const Retention& retention) override;

  platform::s3::Client& client() { return *client_; }
  const std::string& bucket() const { return bucket_; }

  // The bounded retry and the probe retry, as the operations use them.
  Status retryS3(const Context& ctx, std::string_view op, std::string_view key,
                 const std::function<Status(const Context&)>& attempt) const;
  Status retryS3Probe(const Context& ctx, std::string_view op, std::string_view key,
                      const std::function<Status(const Context&)>& attempt) const;

 private:
  Result<int64_t> put(const Context& ctx, std::string_view key, platform::io::Reader& source,
                      const Retention* retention);
  int jitter() const;

  std::unique_ptr<platform::s3::Client> client_;
  std::string bucket_;
  S3Options opt_;
};

Result<std::unique_ptr<S3>> NewS3(const Config& cfg, S3Options options);

// Whether a failed S3 call is worth another attempt.
bool isRetryableS3Error(const Error& err);

// The wait before the next attempt: `proposed`, capped at half of what is
// left of a deadline; nullopt when less than 2 s are left.
std::optional<Duration> boundedRetryDelay(Duration proposed, bool has_deadline, Duration remaining);

struct PresignedTarget {
  std::string URL;
  std::map<std::string, std::vector<std::string>> Header;
};

// One PUT of exactly `length` bytes from `source` to a presigned URL, with
// the target's headers and nothing else (no agent headers). `client` null:
// a process-wide default client.
Status PutPresigned(const Context& ctx, platform::http::Client* client, const PresignedTarget* target,
                    platform::io::Reader& source, int64_t length);

}  // namespace pellomar::agent::storage
