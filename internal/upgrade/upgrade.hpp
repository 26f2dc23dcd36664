// The safe upgrade path of the console's schema: refuse a dirty schema, take
// a plain SQL dump with pg_dump, apply the embedded migrations, read the
// version back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::upgrade {

struct UpgradeResult {
  std::string DumpPath;  // empty when nothing had to be done
  uint64_t PreviousVersion = 0;
  bool PreviousDirty = false;
  uint64_t TargetVersion = 0;
  ::pellomar::Duration Duration{0};
};

Result<UpgradeResult> Run(const Context& ctx, const std::string& dsn, const std::string& dumpDir);
// Creates a missing dump directory with mode 0750 and leaves the mode of one
// that exists alone; refuses a directory that other users may write to
// unless its sticky bit protects the entries.
Status prepareDumpDir(const std::string& dumpDir);
Result<std::string> DumpDatabase(const Context& ctx, const std::string& dsn, const std::string& dumpDir);

// What pg_dump gets: the connection text without the password, the
// password (for PGPASSWORD) and the other connection settings of a
// key/value string as the environment variables libpq reads (PGSSLMODE,
// PGSSLROOTCERT, ...), so the dump never runs with weaker transport security
// than the console.
struct DumpConnection {
  std::string text;
  std::string password;
  std::vector<std::string> env;  // "NAME=value"
};
Result<DumpConnection> splitDSN(const std::string& dsn);

// The child's environment: `base` with PGPASSWORD replaced when a password
// is given, and the connection settings set.
std::vector<std::string> dumpEnvironment(std::vector<std::string> base, const DumpConnection& conn);

// "pellomar-enterprise-pre-upgrade-YYYYMMDD-HHMMSS.sql"
std::string dumpFileName(TimePoint now);

}  // namespace pellomar::upgrade
