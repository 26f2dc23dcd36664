// Direct writes: the agent stores a backup artifact on the tenant's storage
// target itself where the console offers one, instead of sending it
// through the console. The target comes from the console's storage-target
// answer (cached, see cmd/agent/link/cached_target.hpp) or from a claimed
// on-demand request, which imposes it for that request. Two modes: a
// backend built from the answer's configuration (a directory, S3, SFTP),
// or S3 through a URL the console presigns per backup.
//
// The artifact is the same encrypted stream as the console upload, under
// the key the console itself would use: the storage prefix, the backup id
// and ".backup". Every prefix, the console's included, must be relative
// and free of empty, "." and ".." segments, and the backup id must be a
// UUID, so no answer can steer a write outside the target. The artifact
// is streamed from the dump file through encryption into the write; its
// size is known before the first byte and checked at the end.
//
// After each successful direct write to a local target with a retention
// the agent sweeps the expired artifacts under the prefix there
// (runRetentionGC), as a task of its own.
//
// Safe for concurrent use: several backups may write at once (their keys
// differ by backup id); the cached target is swapped under its lock only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::road {

inline constexpr int64_t kMinClaimTargetFreeBytes = int64_t{100} << 20;

// "" stays ""; otherwise relative ("prefix must be relative, got %q"),
// forward slashes only ("prefix must use forward slashes, got %q"), no
// empty, "." or ".." segment ("prefix contains empty or unsafe segment:
// %q"); the result ends in exactly one slash.
Result<std::string> normalizeStoragePrefix(std::string_view prefix);

// A directory on this host that a claimed request may impose: it exists
// ("path not accessible: %w", "path %q is not a directory"), takes a file
// ("cannot write to path: %w") and has at least 100 MiB free ("statfs
// failed: %w", "insufficient free space: %d MiB available, need %d MiB").
Status validateLocalStorageTarget(const std::string& path, const workdir::StatfsFn& statfs = workdir::systemStatfs);

// Where a claimed on-demand request must write its backup.
struct claimStorageTarget {
  std::string kind;
  std::string path;
  std::string prefix;
};

// The target for this backup: none (upload through the console) or the
// current one. With a claimed target in force, that one without asking;
// otherwise the console's answer, the cache standing in for an unusable
// answer (transport failure, an error status other than 404, an
// undecodable body, a backend that cannot be built, a bad prefix).
std::shared_ptr<const link::cachedTarget> fetchStorageTarget(link::AgentClient& a);

// Makes the claimed target the agent's target and marks it mandatory;
// nothing without one. "storage target %q unreachable: %w", the prefix's
// error, "storage backend init for %q failed: %w".
Status applyClaimStorageTarget(link::AgentClient& a, const claimStorageTarget* target,
                               const workdir::StatfsFn& statfs = workdir::systemStatfs);

// The stored size and digest. Presigned mode: "fetch presigned URL: %w", "re-fetch
// expired presigned URL: %w", "presigned write to %s: %w". Backend mode:
// "open backup file: %w", "stat backup file: %w", "direct write to %s:
// %w", "direct write size mismatch: wrote %d, expected %d". The write ends
// with `ctx` (the backup's) and within upload-timeout.
Result<uploadResult> directWriteBackup(link::AgentClient& a, const Context& ctx, const link::cachedTarget& target,
                                       const std::string& backupID, const std::string& path);

// The same write in backend mode (not presigned: "storage target takes no
// streamed write") while the dump is made: `produce` writes the plain
// artifact on the encrypting task, the size is counted on the way instead
// of known before, and the write's limit is `produceLimit` plus
// upload-timeout. A failure of `produce` breaks the write off, so the
// target keeps no partial artifact; "direct write to %s: %w" with it. A
// target that stops taking bytes does not stop `produce`, whose dump file
// the console may take instead.
Result<uploadResult> directWriteBackupStreamed(link::AgentClient& a, const Context& ctx,
                                               const link::cachedTarget& target, const std::string& backupID,
                                               Duration produceLimit, const artifactProducer& produce);

struct presignedPutResponse {
  std::string url;
  std::string object_key;
  TimePoint expires_at{};  // the epoch: no expiry known
  std::map<std::string, std::vector<std::string>> header;
};

// One GET of the backup's presigned URL, no retry: "create presigned-url
// request: %w", "presigned-url request: %w", "presigned-url: HTTP %d",
// "presigned-url: decode: %w", "presigned-url: empty URL in response".
Result<presignedPutResponse> fetchPresignedPut(link::AgentClient& a, const std::string& backupID);
Result<presignedPutResponse> parsePresignedPutResponse(std::string_view body);

// The encrypted dump PUT to the presigned URL with its declared length:
// "presigned upload: %w".
Result<uploadResult> presignedWriteBackup(link::AgentClient& a, const Context& ctx, const presignedPutResponse& put,
                                          const std::string& path);

// Writes `body` under `key`, with object-lock retention when the target
// asks for days of it and the backend can lock: "object lock preflight:
// %w", otherwise the backend's result unchanged.
Result<int64_t> writeArtifact(const Context& ctx, const link::cachedTarget& target, std::string_view key,
                              platform::io::Reader& body, const Clock& clock = real_clock());

// Deletes the artifacts under a local target's prefix whose modification
// time lies more than retention_days before now; logs what it did. Only
// for a configured local target with a retention of at least a day, a
// backend that can list and date its objects, and a non-empty prefix.
void runRetentionGC(const Context& ctx, const std::shared_ptr<const link::cachedTarget>& target,
                    const Clock& clock = real_clock());

}  // namespace pellomar::agent::road
