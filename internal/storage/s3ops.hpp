// The console's S3 operations on a tenant's S3 storage target: the client
// built from the target's settings, the preflight that proves a bucket
// before a target is saved, object writes (with object lock when asked),
// removal that recognises object-lock refusals, presigned upload URLs for
// agents and the query of one object's lock state.
//
// Writes stream through one bounded part buffer (16 MiB): a stream that
// ends within it is one PUT, a longer one a multipart upload whose parts
// each carry Content-MD5 (which S3 demands of object-lock writes). Any
// failure aborts the multipart upload, so a cut stream never completes an
// object. A declared size must match what the stream gives.
//
// Every call builds its own client from an S3Config; nothing is kept
// between calls, so any of them may run concurrently with any other.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/random.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::s3 {
class Client;
}

namespace pellomar::storage {

using platform::base::Duration;
using platform::base::TimePoint;

// The connection settings of one S3 target.
struct S3Config {
  std::string Endpoint;  // host[:port], no scheme
  std::string Bucket;
  std::string Region;  // may be empty
  std::string AccessKey;
  std::string SecretKey;
  bool UseSSL = true;
  platform::http::OutboundGuard Transport;  // empty: the default transport
};

// Object-lock settings of one write; in effect only when both are set.
struct S3WriteOptions {
  std::string RetentionMode;  // "GOVERNANCE" or "COMPLIANCE"
  TimePoint RetainUntilDate{};
  bool inEffect() const { return !RetentionMode.empty() && RetainUntilDate != TimePoint{}; }
};

struct S3PreflightResult {
  bool OK = false;
  bool ObjectLockEnabled = false;
  std::string ObjectLockError;
};

struct ObjectLockState {
  bool Locked = false;
  std::string Mode;
  TimePoint RetainUntil{};
};

inline constexpr Sentinel ErrObjectLocked{"object locked: retention or legal hold prevents deletion",
                                          Code::FailedPrecondition};

// The storage target kinds whose targets can hold object-locked artifacts.
inline constexpr std::array<std::string_view, 1> immutabilityKinds = {"s3"};
bool isImmutabilityKind(std::string_view kind);

inline constexpr size_t kS3PartSize = 16 << 20;
inline constexpr std::string_view kProbePrefix = ".pellomar-preflight/";
inline constexpr std::string_view kProbeBody = "pellomar-preflight-probe\n";

Result<std::unique_ptr<platform::s3::Client>> NewS3Client(const S3Config& cfg);

Result<S3PreflightResult> S3Preflight(const Context& ctx, const S3Config& cfg);

// User metadata of an object (names without the x-amz-meta- prefix).
using ObjectMetadata = std::map<std::string, std::string>;

// `size` -1: unknown, the content is read to its end. Returns the bytes
// stored as the object's content.
Result<int64_t> S3Write(const Context& ctx, const S3Config& cfg, std::string_view key, Reader& content, int64_t size,
                        const S3WriteOptions* options = nullptr, const ObjectMetadata& metadata = {});

// Success when the object is gone, also when it was gone before; a refusal
// by object lock wraps ErrObjectLocked.
Status S3Remove(const Context& ctx, const S3Config& cfg, std::string_view key);

bool isObjectLockError(const Error& err);
// Whether the service said the object does not exist (NoSuchKey, or a 404
// to a request without a body such as a stat).
bool isS3NotFound(const Error& err);

struct PresignedPut {
  std::string URL;
  // The headers the upload must carry, under their canonical names.
  std::map<std::string, std::vector<std::string>> Headers;
};
Result<PresignedPut> S3PresignPutURL(const Context& ctx, const S3Config& cfg, std::string_view key, Duration lifetime,
                                     const S3WriteOptions* options = nullptr);

// The object's bytes as they read back now: their number and lowercase hex
// SHA-256, hashed while streaming. "s3 get: %w".
struct ObjectDigest {
  int64_t Size = 0;
  std::string SHA256;
};
Result<ObjectDigest> S3ObjectSHA256(const Context& ctx, const S3Config& cfg, std::string_view key);

Result<ObjectLockState> GetObjectLockState(const Context& ctx, const S3Config& cfg, std::string_view key);
// The same over a client the caller holds (and may share between threads),
// for callers that ask about many objects of one bucket.
Result<ObjectLockState> GetObjectLockState(const Context& ctx, platform::s3::Client& client, std::string_view bucket,
                                           std::string_view key);

// 16 lowercase hex digits from `random`, or the Unix time in nanoseconds
// when it fails.
std::string randomProbeSuffix(platform::base::RandomSource& random);

}  // namespace pellomar::storage
