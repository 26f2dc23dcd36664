// Where the console keeps backup artifacts: the one artifact key, and the
// one lookup of a stored artifact on the tenant's active target or in the
// console's own storage directory.
//
// An artifact lies where it was written: the resolver over several places
// (ResolveBackupArtifactAt) looks at each of them in turn, so a target that
// replaced another still leaves the earlier artifacts readable.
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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
// A directory target whose root is missing, or holds no directory of the
// tenant although artifacts were written there (an empty mount point, a
// network share not mounted): what is absent there is out of sight, not
// gone.
inline constexpr Sentinel ErrTargetUnreachable{"storage target not reachable or not mounted",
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

// A place artifacts are written to (the tenant's active target, or an
// earlier one) as the resolver needs it.
struct TargetSpec {
  std::string Kind;        // "local", "mounted" or "s3"
  std::string Path;        // root of a directory target; empty for S3
  S3Config S3;             // used only for kind "s3"
  std::string LocationID;  // the console's record of the place; "" when none
};

// Whether a target kind names an S3 bucket, or a directory ("local" or
// "mounted"); the one reading of the kind names (artifact_store.cpp).
bool isS3Kind(std::string_view kind);
bool isDirectoryKind(std::string_view kind);

struct ResolveResult {
  std::string FullPath;  // the file; empty for S3
  std::string Source;    // "customer_target", "console_storage" or "s3"
  std::string ObjectKey;
  int64_t Size = 0;
  std::string LocationID;      // of the place it was found in; "" for the console directory
  std::optional<S3Config> S3;  // the bucket's settings when Source is "s3"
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

// Looks at each place in order (an S3 place in its bucket, a directory
// place below its root), then under `consoleDir` when it is not empty and
// some place is a directory or there is none; the first copy found wins.
// The first place is the one that holds the artifact as far as the caller
// knows: with the console directory it gives the verdict, as for one
// target (ResolveBackupArtifact), while the places after it can only find
// a copy. Not found: ErrArtifactNotFound when the first place or the
// console directory was read (the list names every place read); the first
// place's S3 failure ("s3 stat object: %w"); ErrStorageLocationUnreadable
// when neither could be read; ErrNoStorageLocation with nothing to read.
Result<ResolveResult> ResolveBackupArtifactAt(const Context& ctx, const std::vector<TargetSpec>& places,
                                              const std::string& consoleDir, const UUID& tenant, const UUID& backup);
// The same for an artifact under any key (the point-in-time recovery
// archives name theirs otherwise).
Result<ResolveResult> ResolveArtifactKeyAt(const Context& ctx, const std::vector<TargetSpec>& places,
                                           const std::string& consoleDir, const std::string& key);

// Whether the artifact is proven absent from `place`: on S3 the bucket
// answers NoSuchKey; in a directory the root is a directory, the tenant's
// directory below it is one too, and the artifact is not there. A root
// missing, or without the tenant's directory, is ErrTargetUnreachable;
// an S3 failure is "s3 stat object: %w". An artifact still there is
// "backup artifact still present".
Status ArtifactAbsentAt(const Context& ctx, const TargetSpec& place, const UUID& tenant, const UUID& backup);

// The artifacts of several backups of `tenant`, answer i for backups[i],
// each as ResolveBackupArtifact gives it alone, kArtifactStatsInFlight of
// them looked for at once.
inline constexpr size_t kArtifactStatsInFlight = 16;
std::vector<Result<ResolveResult>> ResolveBackupArtifacts(const Context& ctx, const std::optional<TargetSpec>& target,
                                                          const std::string& consoleDir, const UUID& tenant,
                                                          const std::vector<UUID>& backups);
// find(i) for every i below n, answer i at i, with at most
// kArtifactStatsInFlight calls at once: each lookup mostly waits on a
// disk or an object store.
template <class Find>
std::vector<Result<ResolveResult>> ResolveInFlight(size_t n, Find find) {
  std::vector<std::optional<Result<ResolveResult>>> answers(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) answers[i] = find(i);
  };
  {
    std::vector<std::jthread> workers;
    const size_t k = std::min(kArtifactStatsInFlight, n);
    for (size_t i = 1; i < k; ++i) workers.emplace_back(work);
    work();
  }
  std::vector<Result<ResolveResult>> out;
  out.reserve(n);
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}

// The object's status: ErrArtifactNotFound (checked "s3:<bucket>") for
// NoSuchKey, "s3 resolve: %w" when no client can be built, "s3 stat object:
// %w" for any other failure.
Result<ResolveResult> resolveS3Artifact(const Context& ctx, const TargetSpec& target, const std::string& key);

}  // namespace pellomar::storage
