// The orphan sweep: artifact files on the console's file storage that no
// row names any more, removed once they are a day old. S3 targets are
// never swept, and of a directory only the tenants' own directories below
// it, which this console writes, are looked at.
#include <sys/stat.h>

#include <cerrno>

#include "internal/api/retention/retention_routes.hpp"
#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/orphansweep/orphansweep.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::api {

namespace {

using platform::id::UUID;

void appendRefs(std::vector<orphansweep::Ref>& out, const std::vector<authifadapter::BackupArtifactRef>& refs) {
  for (const auto& r : refs) out.push_back({r.TenantID, r.ID, r.StoragePath});
}

}  // namespace

std::vector<orphanSweepRoot> RetentionRoutes::orphanSweepRoots(const Context& ctx) const {
  std::vector<orphanSweepRoot> roots;
  const auto take = [&roots](std::string_view path, const UUID& tenant) {
    const std::string p(platform::text::trim_ascii_space(path));
    if (p.empty()) return;
    auto root = std::find_if(roots.begin(), roots.end(), [&](const orphanSweepRoot& r) { return r.Root == p; });
    if (root == roots.end()) root = roots.insert(roots.end(), orphanSweepRoot{p, {}});
    if (std::find(root->Tenants.begin(), root->Tenants.end(), tenant) == root->Tenants.end()) {
      root->Tenants.push_back(tenant);
    }
  };
  const auto& refs = core_.svc().artifactRefs();
  // Every tenant of the installation writes below the console storage
  // directory when it has no target of its own.
  if (!platform::text::trim_ascii_space(core_.cfg().StorageBasePath).empty()) {
    auto tenants = refs.ListTenantIDs(ctx);
    if (!tenants.ok()) {
      log::printf("[orphan-sweep] %v", tenants.error());
    } else {
      for (const UUID& t : *tenants) take(core_.cfg().StorageBasePath, t);
    }
  }
  auto targets = refs.ListActiveFileTargets(ctx);
  if (!targets.ok()) {
    log::printf("[orphan-sweep] %v", targets.error());
    return roots;
  }
  for (const auto& t : *targets) take(t.Path, t.TenantID);
  return roots;
}

int64_t RetentionRoutes::runOrphanSweep(const Context& ctx) const {
  const auto& svc = core_.svc();
  auto backups = svc.artifactRefs().ListAllBackupArtifactRefs(ctx);
  if (!backups.ok()) {
    log::printf("[orphan-sweep] list backup refs: %v", backups.error());
    return 0;
  }
  auto bases = svc.artifactRefs().ListPITRBasebackupRefs(ctx);
  if (!bases.ok()) {
    log::printf("[orphan-sweep] list pitr basebackup refs: %v", bases.error());
    return 0;
  }
  std::vector<orphansweep::Ref> refs;
  refs.reserve(backups->size() + bases->size());
  appendRefs(refs, *backups);
  appendRefs(refs, *bases);
  const orphansweep::Known known = orphansweep::BuildKnown(refs);
  const TimePoint now = core_.clock().now();

  int64_t removed = 0;
  for (const orphanSweepRoot& sweep : orphanSweepRoots(ctx)) {
    const std::string& root = sweep.Root;
    std::vector<orphansweep::File> found;
    for (const UUID& tenant : sweep.Tenants) {
      // The tenant's directory must be one: a link there would carry the
      // walk, and the removals, out of the root.
      const std::string dir = tenant.str();
      struct stat info {};
      if (::lstat((root + "/" + dir).c_str(), &info) != 0) continue;
      if (!S_ISDIR(info.st_mode)) {
        log::printf("[orphan-sweep] skip %s/%s: not a directory", root, dir);
        continue;
      }
      storage::WalkArtifacts(root + "/" + dir, [&](storage::ArtifactFile&& f) {
        orphansweep::File file{dir + "/" + f.RelPath, f.ModTime};
        if (orphansweep::IsExpired(file, known, now, kOrphanMinAge)) found.push_back(std::move(file));
      });
    }
    for (const auto& f : orphansweep::Expired(found, known, now, kOrphanMinAge)) {
      const std::string path = root + "/" + f.RelPath;
      const std::string rel = orphansweep::Normalize(f.RelPath);
      // A side file and a temporary file are single files; an artifact
      // takes its side file along.
      const bool sideFile = orphansweep::IsSideFilePath(rel);
      const bool single = sideFile || orphansweep::IsTemporaryPath(rel);
      // An artifact removed before took its side file along.
      struct stat info {};
      if (sideFile && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) continue;
      if (Status st = single ? storage::safeRemove(path) : storage::removeArtifact(path); !st.ok()) {
        log::printf("[orphan-sweep] remove %s: %v", path, st.error());
        continue;
      }
      ++removed;
    }
  }
  if (removed > 0) log::printf("[orphan-sweep] removed %d unreferenced backup file(s)", removed);
  return removed;
}

}  // namespace pellomar::api
