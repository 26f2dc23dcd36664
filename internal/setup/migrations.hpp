// The console's schema: the embedded SQL migrations and the runner that
// applies them.
//
// Two sets are compiled into the programs: versions 001-075 at the root of
// the first tree and 100-177 in the directory "migrations" of the second.
// RunMigrations brings a database to the newest version under a session
// advisory lock, so several processes may call it at once against one
// database; each call builds its own source and connection.
//
// The bookkeeping table schema_migrations holds one row: the version of the
// last migration started and whether it has not completed (dirty). A failed
// migration leaves its version dirty with none of its own statements
// applied, and every later run refuses to start until an operator repairs
// the row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/embed/embed.hpp"

namespace pellomar::setup {

// The standard not-exists condition of a missing migration.
inline constexpr Sentinel ErrNotExist{"file does not exist"};
// The runner found nothing to do.
inline constexpr Sentinel ErrNoChange{"no change"};

struct migrationFile {
  platform::embed::FS fs;  // a cheap view of the embedded tree
  std::string name;
};

class migrationSource {
 public:
  // Adds the up and down files at the root of `fs`.
  Status addFS(const platform::embed::FS& fs);

  Result<uint64_t> First() const;
  Result<uint64_t> Prev(uint64_t v) const;
  Result<uint64_t> Next(uint64_t v) const;
  struct Migration {
    std::string_view sql;
    std::string identifier;  // the file name without ".sql" / ".down.sql"
  };
  Result<Migration> ReadUp(uint64_t v) const;
  Result<Migration> ReadDown(uint64_t v) const;
  uint64_t Latest() const;
  bool has(uint64_t v) const { return upFiles.count(v) != 0; }

  std::vector<uint64_t> versions;
  std::map<uint64_t, migrationFile> upFiles;
  std::map<uint64_t, migrationFile> downFiles;

  void sort();
};

// Both embedded sets.
Result<migrationSource> newMigrationSource();
// A source over the given trees (tests use their own).
Result<migrationSource> newMigrationSource(const platform::embed::FS& first, const platform::embed::FS& second_root);

Status RunMigrations(const std::string& databaseURL);
// The same over another source (tests).
Status RunMigrationsFrom(const std::string& databaseURL, const migrationSource& source);

Result<uint64_t> LatestVersion();

struct SchemaVersion {
  uint64_t version = 0;
  bool dirty = false;
};
Result<SchemaVersion> CurrentVersion(const std::string& databaseURL);
// As CurrentVersion, for reports that say which step failed: a failure to
// read the embedded migrations is ErrMigrationSource, one to open the runner
// over the database ErrMigrationInit, and a database without any migration
// ErrNoMigration; other errors are those of reading the version. Both only
// read: a database without the bookkeeping table is left without it.
inline constexpr Sentinel ErrMigrationSource{"migration source"};
inline constexpr Sentinel ErrMigrationInit{"migration init"};
inline constexpr Sentinel ErrNoMigration{"no migration"};
Result<SchemaVersion> StoredVersion(const std::string& databaseURL);

// Creates `role` when it is missing; `role` is a constant of the program.
Status ensureRoleExists(const Context& ctx, const std::string& databaseURL, const std::string& role,
                        const std::string& hint);

inline constexpr const char* kAgentRole = "pellomar";
inline constexpr const char* kAgentRoleHint = "sudo -u postgres psql -c 'CREATE ROLE pellomar;'";

}  // namespace pellomar::setup
