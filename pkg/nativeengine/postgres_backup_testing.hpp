// The entry's options for a native dump of a database of the test server,
// shared by the engine's tests against that server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/config.hpp"
#include "internal/platform/proc/proc.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine::testing {

// The database reached as `url` (a postgres:// URL), dumped onto `w`
// without owners.
inline BackupOptions backupOptionsFor(const std::string& url, platform::io::Writer& w, int parallel,
                                      const std::string& tempDir) {
  auto cfg = platform::pg::parse_url(url);
  EXPECT_TRUE(cfg.ok()) << url;
  BackupOptions o;
  if (!cfg.ok()) return o;
  o.DatabaseType = "pg";
  o.Host = cfg->get("host");
  o.Port = std::stoi(cfg->get("port"));
  o.User = cfg->get("user");
  o.Password = cfg->get("password");
  o.Database = cfg->get("dbname");
  o.Writer = &w;
  o.Parallel = parallel;
  o.TempDir = tempDir;
  o.NoOwner = true;
  return o;
}

// The schema of the database at `url` as the dump tools write it, written
// to `file` and read back without the fence lines that differ per run.
inline std::string schemaOnlyDump(const Context& ctx, const std::string& url, const std::string& file) {
  Status st = platform::proc::run(ctx, {.argv = {"pg_dump", "-s", "-f", file, "-d", url}});
  EXPECT_TRUE(st.ok()) << st.error().message();
  const std::string text = test::slurp(file);
  std::string kept;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) kept += line;
  }
  return kept;
}

// Runs the SQL file with psql into the database at `url`, stopping at the
// first error.
inline Status replayDumpFile(const Context& ctx, const std::string& url, const std::string& file) {
  return platform::proc::run(ctx, {.argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-f", file},
                                   .stdout_mode = platform::proc::Stdio::Null});
}

}  // namespace pellomar::pkg::nativeengine::testing
