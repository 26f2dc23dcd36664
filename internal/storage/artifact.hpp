// Where the console keeps backup artifacts: the one artifact key, and the
// one lookup of a stored artifact on the tenant's active target or in the
// console's own storage directory.
//
// The key is "<tenant UUID>/<artifact UUID>.backup" (canonical lowercase
// UUID texts); it is the path below a directory target's root, below the
// console storage directory, and the object key in an S3 bucket.
//
// Only ErrArtifactNotFound means "missing": every other failure of
// ResolveBackupArtifact says nothing about the artifact, and callers treat
// it as "could not look". Resolution only queries file status; it never
// reads content and keeps no state, so it is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::storage {

using platform::base::Context;
using platform::base::Error;
using platform::base::Result;
using platform::base::Sentinel;
using platform::base::Status;
using platform::id::UUID;

inline constexpr Sentinel ErrArtifactNotFound{"backup artifact not found", platform::base::Code::NotFound};
inline constexpr Sentinel ErrStorageLocationUnreadable{"storage location not readable",
                                                       platform::base::Code::Unavailable};
inline constexpr Sentinel ErrNoStorageLocation{
    "no storage location: neither customer target nor console storage configured",
    platform::base::Code::FailedPrecondition};

// The locations looked at, carried by ErrArtifactNotFound (the readable
// ones, in search order) and ErrStorageLocationUnreadable (the unreadable
// ones); read back with platform::base::as<ArtifactLocations>(err).
struct ArtifactLocations final : platform::base::ErrorDetail {
  explicit ArtifactLocations(std::vector<std::string> l) : list(std::move(l)) {}
  std::vector<std::string> list;
};

// The key of an artifact of `tenant`.
std::string ObjectKey(const UUID& tenant, const UUID& artifact);

// The tenant's active target as the resolver needs it.
struct TargetSpec {
  std::string Kind;  // "local", "mounted" or "s3"
  std::string Path;  // root of a directory target; empty for S3
  S3Config S3;       // used only for kind "s3"
};

struct ResolveResult {
  std::string FullPath;  // the file; empty for S3
  std::string Source;    // "customer_target", "console_storage" or "s3"
  std::string ObjectKey;
  int64_t Size = 0;
};

// Finds the artifact: under the target's root (when a target with a path
// is given), then under `consoleDir` (when not empty). ErrNoStorageLocation
// without any candidate; ErrArtifactNotFound ("backup artifact not found in
// readable storage location(s): [a b]") when a readable candidate lacks it;
// ErrStorageLocationUnreadable ("storage location(s) configured but not
// readable from the console host: [a b]") when no candidate could be read.
// A directory under the artifact's name counts as absent.
//
// An "s3" target is looked up in its bucket alone (resolveS3Artifact).
Result<ResolveResult> ResolveBackupArtifact(const Context& ctx, const std::optional<TargetSpec>& target,
                                            const std::string& consoleDir, const UUID& tenant, const UUID& backup);

// The artifacts of several backups of `tenant`, answer i for backups[i],
// each as ResolveBackupArtifact would give it alone: the locations are
// checked once for all, and an "s3" target is asked over one client with
// at most kArtifactStatsInFlight questions at once.
inline constexpr size_t kArtifactStatsInFlight = 16;
std::vector<Result<ResolveResult>> ResolveBackupArtifacts(const Context& ctx, const std::optional<TargetSpec>& target,
                                                          const std::string& consoleDir, const UUID& tenant,
                                                          const std::vector<UUID>& backups);

// The object's status: ErrArtifactNotFound (checked "s3:<bucket>") for
// NoSuchKey, "s3 resolve: %w" when no client can be built, "s3 stat object:
// %w" for any other failure.
Result<ResolveResult> resolveS3Artifact(const Context& ctx, const TargetSpec& target, const std::string& key);

}  // namespace pellomar::storage
