/*
 * Finds where a backup artifact can be read and returns its location and size without opening it.
 * One key, made from tenant and artifact, names the artifact in buckets and below directories
 * alike. Places are asked in order and the first hit wins. Without a hit, the answer separates an
 * artifact missing from a readable place, configured places that cannot be read, and no place at
 * all, because only the first says anything about the artifact.
 */
#include "internal/storage/artifact.hpp"

#include <sys/stat.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/storage/artifact_store.hpp"

namespace pellomar::storage {

namespace {

// "[a b]", as the lists print in the messages.
std::string listText(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ' ';
    out += l[i];
  }
  return out + "]";
}

// "/srv/" and "/srv" give the same path, without a doubled slash. Callers pass no empty dir, which
// would turn the key into a path below the root.
std::string joinPath(const std::string& dir, const std::string& key) {
  if (!dir.empty() && dir.back() == '/') return dir + key;
  return dir + "/" + key;
}

}  // namespace

// The same text serves as object name in a bucket and as relative path below a directory, so
// changing its form would make stored artifacts unfindable.
std::string ObjectKey(const UUID& tenant, const UUID& artifact) {
  return tenant.str() + "/" + artifact.str() + ".backup";
}

Result<ResolveResult> resolveS3Artifact(const Context& ctx, const TargetSpec& target, const std::string& key) {
  auto client = NewS3Client(target.S3);
  if (!client.ok()) return platform::base::errorf("s3 resolve: %w", client.error());
  auto info = (*client)->stat_object(ctx, target.S3.Bucket, key);
  if (!info.ok()) {
    const platform::s3::ErrorResponse* r = platform::s3::error_response(info.error());
    // Only NoSuchKey means that the artifact is missing. Other failures, such as refused access,
    // prove nothing about it and stay ordinary errors.
    if (r != nullptr && r->code == "NoSuchKey") {
      std::vector<std::string> checked{"s3:" + target.S3.Bucket};
      const std::string text = "backup artifact not found in readable storage location(s): " + listText(checked);
      return Error(text, ErrArtifactNotFound).with_detail(std::make_shared<ArtifactLocations>(std::move(checked)));
    }
    return platform::base::errorf("s3 stat object: %w", info.error());
  }
  // The first field, the local path, stays empty: the object can be read only through the S3
  // settings handed along.
  return ResolveResult{"", "s3", key, info->size, target.LocationID, target.S3};
}

namespace {

Error notFoundIn(std::vector<std::string> checked) {
  // The text has to be built before checked is moved into the detail.
  const std::string text = "backup artifact not found in readable storage location(s): " + listText(checked);
  return Error(text, ErrArtifactNotFound).with_detail(std::make_shared<ArtifactLocations>(std::move(checked)));
}

// The store of a place; a kind this console does not know is read as a
// directory, as places always were.
std::unique_ptr<ArtifactStore> storeOf(const TargetSpec& place) {
  // Dereferencing the second store without a check relies on "local" being a known kind.
  if (auto store = NewArtifactStore(place); store.ok()) return *std::move(store);
  TargetSpec directory = place;
  directory.Kind = "local";
  return *NewArtifactStore(directory);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links. A missing path, a file and a parent that may not be entered all give
  // false, and callers then count the place as unreadable.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The artifact's file below `dir`, when one is there (a directory under its
// name is none).
std::optional<ResolveResult> fileBelow(const std::string& dir, const char* source, const std::string& key) {
  const std::string full = joinPath(dir, key);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // LocationID stays unset, since a bare directory has none; the caller fills it in for a customer
  // target.
  return ResolveResult{full, source, key, static_cast<int64_t>(st.st_size)};
}

}  // namespace

Result<ResolveResult> ResolveBackupArtifact(const Context& ctx, const std::optional<TargetSpec>& target,
                                            const std::string& consoleDir, const UUID& tenant, const UUID& backup) {
  const std::string key = ObjectKey(tenant, backup);
  // A bucket is the one place of its artifacts; the console directory backs
  // only directory targets.
  if (target) {
    if (auto store = storeOf(*target); store->objectStore()) return store->stat(ctx, key);
  }
  struct Candidate {
    std::string dir;
    const char* source;
  };
  std::vector<Candidate> candidates;
  // The order is the precedence: a copy in the customer's directory wins over one in the
  // console's.
  if (target && !target->Path.empty()) candidates.push_back({target->Path, "customer_target"});
  if (!consoleDir.empty()) candidates.push_back({consoleDir, "console_storage"});
  if (candidates.empty()) return ErrNoStorageLocation;

  std::vector<std::string> readable, unreadable;
  for (const Candidate& c : candidates) {
    if (!isDirectory(c.dir)) {
      unreadable.push_back(c.dir);
      continue;
    }
    readable.push_back(c.dir);
    if (auto found = fileBelow(c.dir, c.source, key)) {
      // Compared as string_view, because == on two const char* would compare addresses.
      if (target && c.source == std::string_view("customer_target")) found->LocationID = target->LocationID;
      return *found;
    }
  }
  // One readable directory is enough for "not found". If the target is unreadable and the console
  // directory is readable but lacks the file, the error names the console directory alone.
  if (!readable.empty()) return notFoundIn(std::move(readable));
  const std::string text =
      "storage location(s) configured but not readable from the console host: " + listText(unreadable);
  return Error(text, ErrStorageLocationUnreadable).with_detail(std::make_shared<ArtifactLocations>(unreadable));
}

Result<ResolveResult> ResolveBackupArtifactAt(const Context& ctx, const std::vector<TargetSpec>& places,
                                              const std::string& consoleDir, const UUID& tenant, const UUID& backup) {
  return ResolveArtifactKeyAt(ctx, places, consoleDir, ObjectKey(tenant, backup));
}

Result<ResolveResult> ResolveArtifactKeyAt(const Context& ctx, const std::vector<TargetSpec>& places,
                                           const std::string& consoleDir, const std::string& key) {
  // The verdict rests on the first place and the console directory, as it
  // does for one target; the places after them can only find a copy.
  std::vector<std::string> readable, unreadable;
  std::optional<Error> failed;
  // Without any place the console directory is the only candidate, so it counts as if a directory
  // had been given.
  bool anyDirectory = places.empty();
  bool primaryRead = false;
  for (size_t i = 0; i < places.size(); ++i) {
    const bool primary = i == 0;
    const std::unique_ptr<ArtifactStore> store = storeOf(places[i]);
    anyDirectory = anyDirectory || !store->objectStore();
    auto found = store->stat(ctx, key);
    if (found.ok()) return found;
    if (is(found.error(), ErrArtifactNotFound)) {
      readable.push_back(store->location());
      primaryRead = primaryRead || primary;
    } else if (is(found.error(), ErrNoStorageLocation)) {
      continue;
    } else if (!primary) {
      // A failure of a later place is dropped, as that place could only have added a copy.
      continue;
    } else if (is(found.error(), ErrTargetUnreachable)) {
      unreadable.push_back(store->location());
    } else {
      // Kept and not returned at once, because a later place or the console directory may still
      // have the artifact.
      failed = found.error();
    }
  }
  bool consoleRead = false;
  // When all places are buckets, the console directory is left out.
  if (anyDirectory && !consoleDir.empty()) {
    if (!isDirectory(consoleDir)) {
      unreadable.push_back(consoleDir);
    } else {
      consoleRead = true;
      readable.push_back(consoleDir);
      if (auto found = fileBelow(consoleDir, "console_storage", key)) return *found;
    }
  }
  // Ranks above "not found": with the first place in an unexplained error, a miss elsewhere proves
  // nothing.
  if (failed) return *failed;
  // A miss in a later place is not enough. With the first place unreachable, the second lacking
  // the file and no console directory, both flags are false and the error below names the first
  // place as unreadable.
  if (primaryRead || consoleRead) return notFoundIn(std::move(readable));
  if (unreadable.empty()) return ErrNoStorageLocation;
  const std::string text =
      "storage location(s) configured but not readable from the console host: " + listText(unreadable);
  return Error(text, ErrStorageLocationUnreadable).with_detail(std::make_shared<ArtifactLocations>(unreadable));
}

Status ArtifactAbsentAt(const Context& ctx, const TargetSpec& place, const UUID& tenant, const UUID& backup) {
  // Asks this one place only; the console directory plays no part in the answer.
  return storeOf(place)->provenAbsent(ctx, tenant, ObjectKey(tenant, backup));
}

std::vector<Result<ResolveResult>> ResolveBackupArtifacts(const Context& ctx, const std::optional<TargetSpec>& target,
                                                          const std::string& consoleDir, const UUID& tenant,
                                                          const std::vector<UUID>& backups) {
  // Each artifact has its own Result, so one failure does not spoil the others. The lambda borrows
  // the arguments by reference and must not be used after this call.
  return ResolveInFlight(backups.size(),
                         [&](size_t i) { return ResolveBackupArtifact(ctx, target, consoleDir, tenant, backups[i]); });
}

}  // namespace pellomar::storage
