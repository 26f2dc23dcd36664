// The entry's options for a native dump of a database of the test server,
// shared by the engine's tests against that server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/config.hpp"
#include "pkg/nativeengine/native_engine.hpp"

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

}  // namespace pellomar::pkg::nativeengine::testing
