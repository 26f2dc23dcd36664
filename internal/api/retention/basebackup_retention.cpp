// The retention of point-in-time base backups, the last step of each
// retention cycle. Per database the newest base backup stays, and so does
// every one a restore may still start from (ExpiredBasebackups and its
// keep facts); the rest go a day after completion, unless the database is
// under legal hold. An artifact is removed wholly (its file or object, its
// key side file, or its encrypted parts and their manifest) before its row
// is forgotten; a row whose artifact is already gone is forgotten too.
#include <filesystem>
#include <map>

#include "internal/api/retention/retention_routes.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/remove.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

constexpr Duration kBasebackupMinAge = std::chrono::hours(24);

}  // namespace

Result<std::set<pitr::groupKey>> RetentionRoutes::basebackupLegalHoldDBs(const Context& ctx) const {
  return pitr::NewBasebackupStore(core_.pool()).LegalHoldDatabases(ctx);
}

int64_t RetentionRoutes::runBasebackupRetention(const Context& ctx) const {
  const pitr::BasebackupStore store = pitr::NewBasebackupStore(core_.pool());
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
  std::map<UUID, std::optional<authifadapter::StorageTarget>> targets;
  int64_t removed = 0;
  for (const pitr::Basebackup& b : expired) {
    const pitr::groupKey k{b.TenantID, b.DatabaseID};
    if (holds->count(k) > 0 || unknown.count(k) > 0) continue;
    if (!targets.count(b.TenantID)) {
      // A failed lookup counts as no target: the console's own directory
      // is still searched.
      auto t = svc.GetActiveStorageTarget(ctx, b.TenantID);
      targets[b.TenantID] = t.ok() ? *t : std::nullopt;
    }
    const std::optional<authifadapter::StorageTarget>& target = targets[b.TenantID];
    const std::string key = storage::ObjectKey(b.TenantID, b.ID);
    const std::string id = b.ID.str();
    Status gone;
    if (target && target->Kind == "s3") {
      const storage::S3Config s3 = authifadapter::s3ConfigFromTarget(*target, svc.egressTransport());
      const storage::KMSLocation at{.s3 = &s3};
      gone = storage::removeKMSMultipart(ctx, at, key);
      if (gone.ok()) gone = storage::S3Remove(ctx, s3, key);
      if (!gone.ok()) {
        if (is(gone.error(), storage::ErrObjectLocked)) {
          log::printf("[basebackup-retention] object locked %s: %v", key, gone.error());
        } else {
          log::printf("[basebackup-retention] remove %s: %v", key, gone.error());
        }
        continue;
      }
    } else {
      if (target && !target->Path.empty()) {
        const storage::KMSLocation at{.base = target->Path};
        if (Status st = storage::removeKMSMultipart(ctx, at, key); !st.ok()) {
          log::printf("[basebackup-retention] remove %s: %v", at.path(key), st.error());
          continue;
        }
      }
      std::optional<storage::TargetSpec> spec;
      if (target) spec = storage::TargetSpec{target->Kind, target->Path, {}};
      auto found = storage::ResolveBackupArtifact(ctx, spec, consoleDir, b.TenantID, b.ID);
      if (found.ok()) {
        // The file, then its side file: only both gone is the artifact gone.
        Status st = storage::safeRemove(found->FullPath);
        if (st.ok()) st = storage::safeRemove(found->FullPath + std::string(storage::kKMSSideFileSuffix));
        if (!st.ok()) {
          log::printf("[basebackup-retention] remove %s: %v", found->FullPath, st.error());
          continue;
        }
      } else if (!is(found.error(), storage::ErrArtifactNotFound) &&
                 !is(found.error(), storage::ErrNoStorageLocation)) {
        log::printf("[basebackup-retention] resolve %s: %v", id, found.error());
        continue;
      }
    }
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
