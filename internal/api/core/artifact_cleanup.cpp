/*
 * Deletes the stored artifacts of backups and archives, finds an archived object and writes the
 * answer to an archive clean-up. A database's removal first loads its references and then takes
 * one of two routes: an object store loses the objects under their keys, otherwise files are
 * looked for below the console's directory and the target's path. Archive removals use the same
 * per-target stores but report key by key, so that callers can drop just the records whose objects
 * are gone. A failed removal is logged and the loop goes on.
 */
#include "internal/api/core/artifact_cleanup.hpp"

#include <sys/stat.h>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/storage/artifact_store.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// `candidate` below `root`, cleaned lexically. The candidate is cleaned as
// a rooted path first, so neither an absolute stored path nor ".." in one
// (the path comes from an agent's report) leads outside the root.
std::string pathBelowRoot(const std::string& root, const std::string& candidate) {
  // With root "/data" and candidate "../../x" the inner call gives "/x" and the result is
  // "/data/x"; an absolute "/srv/a" becomes "/data/srv/a".
  return platform::fs::clean_path(root + platform::fs::clean_path("/" + candidate));
}

}  // namespace

int64_t removeDatabaseBackupArtifacts(const ServerCore& core, const Context& ctx, const UUID& tenant,
                                      const UUID& database) {
  auto refs = core.svc().artifactRefs().ListBackupArtifactRefsForDatabase(ctx, tenant, database);
  if (!refs.ok()) {
    log::printf("[artifact-cleanup] list refs (tenant=%s db=%s): %v", tenant.str(), database.str(), refs.error());
    return 0;
  }
  return removeBackupArtifacts(core, ctx, tenant, *refs);
}

int64_t removeBackupArtifacts(const ServerCore& core, const Context& ctx, const UUID& tenant,
                              const std::vector<authifadapter::BackupArtifactRef>& refs) {
  // A failed lookup counts as no target: the console's own directory is
  // still cleaned.
  std::optional<authifadapter::StorageTarget> target;
  if (auto t = core.svc().storageTargets().GetActiveStorageTarget(ctx, tenant); t.ok()) target = std::move(*t);

  // A bucket holds each artifact under its key alone; directories are
  // searched for every name a backup's file may have had, in the target's
  // root and in the console's own directory.
  if (target) {
    auto store = core.artifactStores().forTarget(*target);
    // An object store ends the call here: the directory pass below does not run, so files of the
    // same key in the console's directory stay.
    if (store.ok() && (*store)->objectStore()) {
      int64_t removed = 0;
      for (const auto& ref : refs) {
        Status st = (*store)->remove(ctx, storage::ObjectKey(tenant, ref.ID));
        if (!st.ok()) {
          log::printf("[artifact-cleanup] s3 remove %s: %v", ref.ID.str(), st.error());
          continue;
        }
        ++removed;
      }
      return removed;
    }
  }
  std::vector<std::string> roots;
  // An empty path must not become a root: pathBelowRoot would then return "/" plus the candidate,
  // a path from the top of the file system.
  if (!core.cfg().StorageBasePath.empty()) roots.push_back(core.cfg().StorageBasePath);
  if (target && !target->Path.empty()) roots.push_back(target->Path);
  return removeBackupArtifactFiles(refs, roots, tenant);
}

int64_t removeBackupArtifactFiles(const std::vector<authifadapter::BackupArtifactRef>& refs,
                                  const std::vector<std::string>& roots, const UUID& tenant) {
  int64_t removed = 0;
  for (const auto& ref : refs) {
    // When the stored path equals the key, the second candidate finds nothing after the first
    // removal, so the file counts once; a root listed twice works out the same way.
    std::vector<std::string> candidates{storage::ObjectKey(tenant, ref.ID)};
    if (!ref.StoragePath.empty()) candidates.push_back(ref.StoragePath);
    for (const auto& root : roots) {
      for (const auto& candidate : candidates) {
        const std::string path = pathBelowRoot(root, candidate);
        struct stat st {};
        // lstat looks at the entry itself, so a link is not followed and even a dangling one
        // reaches removeArtifact, which decides whether to remove it.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (Status rm = storage::removeArtifact(path); !rm.ok()) {
          log::printf("[artifact-cleanup] remove %s: %v", path, rm.error());
          continue;
        }
        ++removed;
      }
    }
  }
  return removed;
}

Result<archivedObject> locateArchivedObject(const ServerCore& core, const Context& ctx, const UUID& tenant,
                                            const std::string& key) {
  PLM_ASSIGN_OR_RETURN(auto places, core.svc().storageTargets().TenantArtifactPlaces(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(storage::ResolveResult where, storage::ResolveArtifactKeyAt(ctx, places, "", key));
  archivedObject out{std::move(where), false};
  if (const auto& s3 = out.Where.S3) {
    // The metadata says whether the bytes are plaintext.
    auto client = storage::NewS3Client(*s3);
    // A client that could not be built is turned into a failed stat result, so the one check below
    // handles both failures.
    auto info =
        client.ok() ? (*client)->stat_object(ctx, s3->Bucket, key) : Result<platform::s3::ObjectInfo>(client.error());
    if (!info.ok()) {
      if (storage::isS3NotFound(info.error())) return Error("archived object gone", storage::ErrArtifactNotFound);
      return info.error();
    }
    out.Encrypted = storage::kmsMetadataEntry(info->metadata).has_value();
    return out;
  }
  // A link or a directory under the key is no archived object.
  struct stat st {};
  if (::lstat(out.Where.FullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("archived object is no regular file", storage::ErrArtifactNotFound);
  }
  struct stat side {};
  // The side file's presence alone decides; its content is not read here.
  out.Encrypted = ::lstat((out.Where.FullPath + std::string(storage::kKMSSideFileSuffix)).c_str(), &side) == 0;
  return out;
}

archiveRemovals removeArchiveObjects(const ServerCore& core, const platform::base::Context& ctx,
                                     const authifadapter::StorageTarget& target, const std::vector<std::string>& keys,
                                     std::string_view tag) {
  archiveRemovals out;
  out.Removed.reserve(keys.size());
  auto store = core.artifactStores().forTarget(target);
  for (const std::string& key : keys) {
    // A store that could not be opened fails each key in turn, so three keys leave three false
    // entries.
    Status st = store.ok() ? (*store)->remove(ctx, key) : Status(store.error());
    // One entry is pushed for each key, before the continue: removeArchivedRecords pairs
    // Removed[i] with the i-th record, so a skipped push would drop the wrong records.
    out.Removed.push_back(st.ok());
    if (st.ok()) continue;
    // A locked key goes into Locked and is not added to Errors: of three keys with the second
    // locked, Removed is true, false, true, Locked holds one key and Errors stays 0.
    if (is(st.error(), storage::ErrObjectLocked)) {
      log::printf("[%s] object locked (key=%s): %v", tag, key, st.error());
      out.Locked.push_back(key);
    } else {
      log::printf("[%s] storage delete failed (key=%s): %v", tag, key, st.error());
      ++out.Errors;
    }
  }
  return out;
}

void answerArchiveCleanup(platform::http::ResponseWriter& w, std::string_view tag, const UUID& tenant,
                          const UUID& database, std::string_view cutoff, const archiveRemovals& removal,
                          int64_t deleted, int64_t freedBytes) {
  // The answer is still 200 when objects were kept; the counts and keys in the body tell the agent
  // about them.
  if (removal.Errors > 0 || !removal.Locked.empty()) {
    log::printf("[%s] %d delete errors, %d locked segments (tenant=%s db=%s), their records kept", tag, removal.Errors,
                static_cast<int64_t>(removal.Locked.size()), tenant.str(), database.str());
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("cutoff_time", cutoff);
  j.key("delete_errors");
  j.int64(removal.Errors);
  j.key("deleted");
  j.int64(deleted);
  j.key("freed_bytes");
  j.int64(freedBytes);
  j.key("locked_segments");
  if (removal.Locked.empty()) {
    j.null();
  } else {
    j.begin_array();
    for (const std::string& k : removal.Locked) j.string(k);
    j.end_array();
  }
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
