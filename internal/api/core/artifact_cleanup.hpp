// Removal of a deleted database's stored artifacts: its objects on the
// tenant's S3 target, or its files below the console storage directory and
// the tenant's directory target. The rows in `backups` stay as they are.
//
// Nothing here fails towards the caller, which goes on with its own work
// (the deletion of the agent that served the database): every failure is
// logged with "[artifact-cleanup]" and its artifact is not counted. No
// state and no lock: two removals of one artifact may overlap, the second
// finds it gone. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/storage/artifact.hpp"

namespace pellomar::api {

class ServerCore;

// Removes every artifact of the tenant's database; the number removed (an
// object already gone from the bucket counts as removed).
int64_t removeDatabaseBackupArtifacts(const ServerCore& core, const platform::base::Context& ctx,
                                      const platform::id::UUID& tenant, const platform::id::UUID& database);

// Removes the artifacts `refs` name (backups of `tenant`) from the tenant's
// S3 target, or below the console storage directory and the tenant's
// directory target; the number removed, counted as above. For artifacts
// whose rows are already gone.
int64_t removeBackupArtifacts(const ServerCore& core, const platform::base::Context& ctx,
                              const platform::id::UUID& tenant,
                              const std::vector<authifadapter::BackupArtifactRef>& refs);

// For each reference, below each root in turn: the artifact key of
// `tenant` and the reference's id, then its stored path when it has one
// (joined below the root, also when absolute). A path that cannot be
// examined (absent, for one) is passed over; each removed file counts once.
int64_t removeBackupArtifactFiles(const std::vector<authifadapter::BackupArtifactRef>& refs,
                                  const std::vector<std::string>& roots, const platform::id::UUID& tenant);

// What an archive clean-up (WAL segments, binlog files) did: which of its
// objects are gone (removed, or gone already), the keys kept by object
// lock or legal hold, and how many others could not be removed.
struct archiveRemovals {
  std::vector<bool> Removed;  // one per key, in order
  std::vector<std::string> Locked;
  int64_t Errors = 0;
};

// An archived object (a WAL or binlog segment, a base backup) as found
// among the tenant's places: where it lies, and whether the console
// encrypted it at rest (object metadata, or a key side file beside it).
struct archivedObject {
  storage::ResolveResult Where;  // Where.S3 set for an object in a bucket
  bool Encrypted = false;
};

// Looks for `key` on the tenant's active target, then on the targets it
// wrote to before (TenantArtifactPlaces), so archives written before a
// change of target stay readable. ErrArtifactNotFound when no place holds
// it as a regular file or object; any other failure gives no verdict.
platform::base::Result<archivedObject> locateArchivedObject(const ServerCore& core, const platform::base::Context& ctx,
                                                            const platform::id::UUID& tenant, const std::string& key);

// Removes the objects under `keys` from `target`: S3 objects, or the files
// below the target's path and then their key side files (a file left
// without its side file would read as plain bytes). Locks and failures
// are logged under `tag` with the key or path.
archiveRemovals removeArchiveObjects(const ServerCore& core, const platform::base::Context& ctx,
                                     const authifadapter::StorageTarget& target, const std::vector<std::string>& keys,
                                     std::string_view tag);

// Removes the objects of the clean-up's `candidates` (records with an `ID`
// and a `StorageKey`) from `target`; the ids of those now gone, whose
// records the caller deletes, come in `gone`.
template <class Record>
archiveRemovals removeArchivedRecords(const ServerCore& core, const platform::base::Context& ctx,
                                      const authifadapter::StorageTarget& target, const std::vector<Record>& candidates,
                                      std::string_view tag, std::vector<platform::id::UUID>& gone) {
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const Record& c : candidates) keys.push_back(c.StorageKey);
  archiveRemovals removal = removeArchiveObjects(core, ctx, target, keys, tag);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (removal.Removed[i]) gone.push_back(candidates[i].ID);
  }
  return removal;
}

// The agent's answer to a clean-up whose records `deleted` (with a
// `SizeBytes`) are gone: 200 with the cutoff, the delete errors, the count,
// the bytes freed and the locked keys (null for none). Objects kept by an
// error or a lock are logged first under `tag` with the tenant and database.
void answerArchiveCleanup(platform::http::ResponseWriter& w, std::string_view tag, const platform::id::UUID& tenant,
                          const platform::id::UUID& database, std::string_view cutoff, const archiveRemovals& removal,
                          int64_t deleted, int64_t freedBytes);
template <class Record>
void answerArchiveCleanup(platform::http::ResponseWriter& w, std::string_view tag, const platform::id::UUID& tenant,
                          const platform::id::UUID& database, std::string_view cutoff, const archiveRemovals& removal,
                          const std::vector<Record>& deleted) {
  int64_t freed = 0;
  for (const Record& d : deleted) freed += d.SizeBytes;
  answerArchiveCleanup(w, tag, tenant, database, cutoff, removal, static_cast<int64_t>(deleted.size()), freed);
}

}  // namespace pellomar::api
