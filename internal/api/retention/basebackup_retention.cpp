// The retention of point-in-time base backups, the last step of each
// retention cycle. Per database the newest base backup stays, and so does
// every one a restore may still start from (ExpiredBasebackups and its
// keep facts); the rest go a day after completion, unless the database is
// under legal hold. An artifact is removed wholly (its file or object, its
// key side file, or its encrypted parts and their manifest) before its row
// is forgotten; a row whose artifact is already gone is forgotten too.
#include <map>

#include "internal/api/retention/retention_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/storage/artifact_store.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

constexpr Duration kBasebackupMinAge = std::chrono::hours(24);

// Removes the base backup under `key` from `place`, where it may have been
// uploaded before the tenant's target changed: its parts and manifest, then
// the artifact and its side file. A place without a root holds nothing; a
// directory that cannot be read gives no verdict, so the row stays until
// it can.
Status removeBasebackupAt(const Context& ctx, const authifadapter::ArtifactStores& stores,
                          const storage::TargetSpec& place, const std::string& key) {
  PLM_ASSIGN_OR_RETURN(auto store, stores.forPlace(place));
  Status st = store->removeParts(ctx, key);
  if (st.ok()) st = store->remove(ctx, key);
  if (!st.ok() && is(st.error(), storage::ErrNoStorageLocation)) return Status();
  return st;
}

}  // namespace

Result<std::set<pitr::groupKey>> RetentionRoutes::basebackupLegalHoldDBs(const Context& ctx) const {
  return basebackups_.LegalHoldDatabases(ctx);
}

int64_t RetentionRoutes::runBasebackupRetention(const Context& ctx) const {
  const pitr::BasebackupStore& store = basebackups_;
  auto list = store.ListUploadedBasebackupsForRetention(ctx);
  if (!list.ok()) {
    log::printf("[basebackup-retention] list uploaded basebackups: %v", list.error());
    return 0;
  }
  const TimePoint now = core_.clock().now();
  // By age and count alone first: the keep facts cost reads, and are read
  // only for databases where something could go.
  const std::vector<pitr::Basebackup> byAge = pitr::ExpiredBasebackups(*list, now, kBasebackupMinAge, 1);
  if (byAge.empty()) return 0;
  auto holds = basebackupLegalHoldDBs(ctx);
  if (!holds.ok()) {
    log::printf("[basebackup-retention] list legal-hold dbs: %v", holds.error());
    return 0;
  }
  std::map<pitr::groupKey, std::vector<pitr::Basebackup>> groups;
  for (const pitr::Basebackup& b : *list) groups[{b.TenantID, b.DatabaseID}].push_back(b);
  pitr::basebackupKeepMap facts;
  std::set<pitr::groupKey> unknown;
  for (const pitr::Basebackup& b : byAge) {
    const pitr::groupKey k{b.TenantID, b.DatabaseID};
    if (holds->count(k) > 0 || facts.count(k) > 0 || unknown.count(k) > 0) continue;
    auto f = store.KeepFacts(ctx, k.tenant, k.db, groups[k]);
    if (!f.ok()) {
      log::printf("[basebackup-retention] keep facts (tenant=%s db=%s): %v", k.tenant.str(), k.db.str(), f.error());
      unknown.insert(k);
      continue;
    }
    facts.emplace(k, std::move(*f));
  }
  const std::vector<pitr::Basebackup> expired = pitr::ExpiredBasebackups(*list, now, kBasebackupMinAge, 1, facts);

  const auto& svc = core_.svc();
  const std::string& consoleDir = core_.cfg().StorageBasePath;
  std::map<UUID, Result<std::vector<storage::TargetSpec>>> places;
  int64_t removed = 0;
  for (const pitr::Basebackup& b : expired) {
    const pitr::groupKey k{b.TenantID, b.DatabaseID};
    if (holds->count(k) > 0 || unknown.count(k) > 0) continue;
    auto at = places.find(b.TenantID);
    if (at == places.end())
      at = places.emplace(b.TenantID, svc.storageTargets().TenantArtifactPlaces(ctx, b.TenantID)).first;
    const std::string key = storage::ObjectKey(b.TenantID, b.ID);
    if (!at->second.ok()) {
      // Without its places nobody can tell where it lies: the row stays.
      log::printf("[basebackup-retention] places of %s: %v", b.ID.str(), at->second.error());
      continue;
    }
    // Every place the tenant wrote to, then the console's own directory:
    // the row goes only once the artifact is gone from all of them.
    Status gone;
    for (size_t i = 0; i < at->second->size() && gone.ok(); ++i) {
      gone = removeBasebackupAt(ctx, core_.artifactStores(), (*at->second)[i], key);
      // An earlier directory target no longer there (taken down, or not
      // mounted) does not hold the retention of the active one up.
      if (i > 0 && !gone.ok() && is(gone.error(), storage::ErrTargetUnreachable)) {
        log::printf("[basebackup-retention] %s: %v", key, gone.error());
        gone = Status();
      }
    }
    if (gone.ok())
      gone = removeBasebackupAt(ctx, core_.artifactStores(), storage::TargetSpec{"local", consoleDir, {}, ""}, key);
    if (!gone.ok()) {
      if (is(gone.error(), storage::ErrObjectLocked)) {
        log::printf("[basebackup-retention] object locked %s: %v", key, gone.error());
      } else {
        log::printf("[basebackup-retention] remove %s: %v", key, gone.error());
      }
      continue;
    }
    const std::string id = b.ID.str();
    if (Status st = store.DeleteUploaded(ctx, b.TenantID, b.ID); !st.ok()) {
      log::printf("[basebackup-retention] delete row %s: %v", id, st.error());
      continue;
    }
    ++removed;
  }
  if (removed > 0) log::printf("[basebackup-retention] removed %d expired basebackup(s)", removed);
  return removed;
}

}  // namespace pellomar::api
