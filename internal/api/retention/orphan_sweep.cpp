// The orphan sweep: artifact files on the console's file storage that no
// row names any more, removed once they are a day old. S3 targets are
// never swept.
#include <sys/stat.h>

#include <cerrno>

#include "internal/api/retention/retention_routes.hpp"
#include "internal/orphansweep/orphansweep.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::api {

namespace {

void appendRefs(std::vector<orphansweep::Ref>& out, const std::vector<authifadapter::BackupArtifactRef>& refs) {
  for (const auto& r : refs) out.push_back({r.TenantID, r.ID, r.StoragePath});
}

}  // namespace

std::vector<std::string> RetentionRoutes::orphanSweepRoots(const Context& ctx) const {
  std::vector<std::string> roots;
  const auto take = [&roots](std::string_view path) {
    const std::string p(platform::text::trim_ascii_space(path));
    if (p.empty() || std::find(roots.begin(), roots.end(), p) != roots.end()) return;
    roots.push_back(p);
  };
  take(core_.cfg().StorageBasePath);
  auto paths = core_.svc().artifactRefs().ListActiveFileTargetPaths(ctx);
  if (!paths.ok()) {
    log::printf("[orphan-sweep] %v", paths.error());
    return roots;
  }
  for (const auto& p : *paths) take(p);
  return roots;
}

int64_t RetentionRoutes::runOrphanSweep(const Context& ctx) const {
  const auto& svc = core_.svc();
  auto backups = svc.ListAllBackupArtifactRefs(ctx);
  if (!backups.ok()) {
    log::printf("[orphan-sweep] list backup refs: %v", backups.error());
    return 0;
  }
  auto bases = svc.ListPITRBasebackupRefs(ctx);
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
  for (const std::string& root : orphanSweepRoots(ctx)) {
    std::vector<orphansweep::File> found;
    storage::WalkArtifacts(root, [&](storage::ArtifactFile&& f) {
      orphansweep::File file{std::move(f.RelPath), f.ModTime};
      if (orphansweep::IsExpired(file, known, now, kOrphanMinAge)) found.push_back(std::move(file));
    });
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
