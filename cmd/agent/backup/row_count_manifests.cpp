/*
 * Keeps row-count manifests by path in one mutex-guarded map; load hands out a copy, take the
 * entry itself.
 */
#include "cmd/agent/backup/row_count_manifests.hpp"

namespace pellomar::agent::backup {

void rowCountManifestMap::store(const std::string& path, wire::backupRowCountManifest manifest) {
  std::lock_guard lock(mu_);
  byPath_.insert_or_assign(path, std::move(manifest));
}

std::optional<wire::backupRowCountManifest> rowCountManifestMap::load(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return it->second;
}

std::optional<wire::backupRowCountManifest> rowCountManifestMap::take(const std::string& path) {
  std::lock_guard lock(mu_);
  // Extracting the node lets the manifest be moved out instead of copied, all under one lock.
  auto node = byPath_.extract(path);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void rowCountManifestMap::erase(const std::string& path) {
  std::lock_guard lock(mu_);
  byPath_.erase(path);
}

rowCountManifestMap& backupRowCountManifests() {
  // Never deleted, so no static destructor ends the map while a task still uses it at exit.
  static rowCountManifestMap* const m = new rowCountManifestMap();
  return *m;
}

}  // namespace pellomar::agent::backup
