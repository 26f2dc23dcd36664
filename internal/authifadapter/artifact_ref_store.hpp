// ArtifactRefStore: the rows that name stored artifacts, read for the
// clean-ups that remove artifacts (a deleted database's files and objects,
// the orphan sweep) and for the retention worker's tenant pass. The
// contract every store keeps is in store.hpp.
//
// Nothing here writes: removal is the callers', and a row stays when its
// artifact goes.
#pragma once

#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One stored artifact as the database knows it: a backup (or a base
// backup) of a tenant, with the path the writer recorded ("" when none).
struct BackupArtifactRef {
  UUID TenantID;
  UUID ID;
  std::string StoragePath;
};

class ArtifactRefStore {
 public:
  explicit ArtifactRefStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Every backup of the tenant's database, whatever its status, unordered.
  // "list database backup refs: %w", "scan database backup ref: %w".
  Result<std::vector<BackupArtifactRef>> ListBackupArtifactRefsForDatabase(const Context& ctx, const UUID& tenant,
                                                                           const UUID& database) const;
  // Every backup of every tenant, pruned ones included, unordered. "list
  // backup artifact refs: %w", "scan backup artifact ref: %w".
  Result<std::vector<BackupArtifactRef>> ListAllBackupArtifactRefs(const Context& ctx) const;
  // Every point-in-time base backup of every tenant (no stored path),
  // unordered. "list pitr basebackup refs: %w", "scan pitr basebackup ref:
  // %w".
  Result<std::vector<BackupArtifactRef>> ListPITRBasebackupRefs(const Context& ctx) const;
  // The active local and mounted targets of all tenants with a non-empty
  // path, in the database's order; rows that cannot be read are left out.
  // "list target paths: %w".
  struct FileTarget {
    UUID TenantID;
    std::string Path;
  };
  Result<std::vector<FileTarget>> ListActiveFileTargets(const Context& ctx) const;
  // The ids of all tenants, unordered; rows that cannot be read are left
  // out. "list tenants: %w".
  Result<std::vector<UUID>> ListTenantIDs(const Context& ctx) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
