// The backup-time row counts of the dumps this process made, by dump file
// path: stored right after a dump (replacing an entry under the same
// path), read when the backup's row counts are reported and its restore is
// checked, and removed when the backup is done.
//
// One map for the whole process (backupRowCountManifests()), because the
// dump, the report and the restore check run in different tasks. Safe for
// concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::backup {

class rowCountManifestMap {
 public:
  void store(const std::string& path, wire::backupRowCountManifest manifest);
  std::optional<wire::backupRowCountManifest> load(const std::string& path) const;
  // Removes the entry and hands it over: of two callers, one gets it.
  std::optional<wire::backupRowCountManifest> take(const std::string& path);
  void erase(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::map<std::string, wire::backupRowCountManifest> byPath_;  // guarded by mu_
};

rowCountManifestMap& backupRowCountManifests();

}  // namespace pellomar::agent::backup
