/*
 * Checks how the entry point refuses bad options and reports servers it cannot reach, without
 * needing a running database. Each case starts from validOptions(), changes what it is about and
 * calls Backup(), so option checks, engine choice and error wrapping are tested together. Besides
 * the message, the cases check the error kind, which callers match on, and that the writer stayed
 * empty.
 */
#include "pkg/nativeengine/native_engine.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace pellomar::pkg::nativeengine {
namespace {

// Options that pass every check, for a case to break one of them.
BackupOptions validOptions(platform::io::Writer& w) {
  // Host is set and Socket is not, so clearing Host alone breaks the address rule. The options
  // only point at w, which must outlive them.
  BackupOptions o;
  o.DatabaseType = "postgresql";
  o.Host = "localhost";
  o.User = "backup";
  o.Database = "sales";
  o.Writer = &w;
  return o;
}

// The whole message is compared, so rewording an error in validateBackupOptions() means changing
// this table too. Cases with two broken rules fix the order of the checks: with type oracle and no
// user, the unsupported type is reported.
TEST(NativeEngineOptions, EachBrokenRuleNamesItselfWithItsKind) {
  struct Case {
    const char* name;
    std::function<void(BackupOptions&)> change;
    const char* want;
    const Sentinel* kind;
  } cases[] = {
      {"no writer", [](BackupOptions& o) { o.Writer = nullptr; }, "nativeengine: invalid config: writer is required",
       &ErrInvalidConfig},
      // The writer is checked first: a broken call names that and nothing else.
      {"no writer and no type",
       [](BackupOptions& o) {
         o.Writer = nullptr;
         o.DatabaseType.clear();
       },
       "nativeengine: invalid config: writer is required", &ErrInvalidConfig},
      {"no type", [](BackupOptions& o) { o.DatabaseType.clear(); },
       "nativeengine: invalid config: database type is required", &ErrInvalidConfig},
      {"other type", [](BackupOptions& o) { o.DatabaseType = "SQLite"; }, "nativeengine: unsupported engine: SQLite",
       &ErrUnsupportedEngine},
      {"unsupported before the user",
       [](BackupOptions& o) {
         o.DatabaseType = "oracle";
         o.User.clear();
       },
       "nativeengine: unsupported engine: oracle", &ErrUnsupportedEngine},
      {"no user", [](BackupOptions& o) { o.User.clear(); }, "nativeengine: invalid config: user is required",
       &ErrInvalidConfig},
      {"no database", [](BackupOptions& o) { o.Database.clear(); },
       "nativeengine: invalid config: database is required", &ErrInvalidConfig},
      {"neither host nor socket", [](BackupOptions& o) { o.Host.clear(); },
       "nativeengine: invalid config: host or socket is required", &ErrInvalidConfig},
      {"negative port", [](BackupOptions& o) { o.Port = -1; }, "nativeengine: invalid config: invalid port -1",
       &ErrInvalidConfig},
      {"negative parallelism", [](BackupOptions& o) { o.Parallel = -2; },
       "nativeengine: invalid config: invalid parallel value -2", &ErrInvalidConfig},
      {"negative batch", [](BackupOptions& o) { o.MySQLBatchSize = -5; },
       "nativeengine: invalid config: invalid mysql batch size -5", &ErrInvalidConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::io::StringWriter w;
    BackupOptions o = validOptions(w);
    c.change(o);
    // These cases fail in the entry's own checks, before an engine is built, so the host and user
    // in the options are never contacted.
    auto r = Backup(Context::background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(is(r.error(), *c.kind));
    EXPECT_TRUE(w.str().empty());
  }
}

// Shows which engine a spelling leads to by the way it fails: the same socket-only options are
// refused by the PostgreSQL engine's configuration check but get as far as the connection in the
// MySQL engine.
TEST(NativeEngineOptions, SpellingsReachTheirEngine) {
  struct Case {
    const char* type;
    const char* want;
    const Sentinel* kind;
  } cases[] = {
      // A socket alone passes the entry's checks, but the PostgreSQL
      // engine takes its socket directory only as the host.
      {"postgresql", "nativeengine: invalid config: host is required", &ErrInvalidConfig},
      {"PG", "nativeengine: invalid config: host is required", &ErrInvalidConfig},
      {"Postgres", "nativeengine: invalid config: host is required", &ErrInvalidConfig},
      // The MySQL family takes the socket and fails at the connection,
      // since nothing listens there.
      {"mysql", "nativeengine: connection failed: failed to ping MySQL server: ", &ErrConnectionFailed},
      {"MariaDB", "nativeengine: connection failed: failed to ping MySQL server: ", &ErrConnectionFailed},
      {"maria", "nativeengine: connection failed: failed to ping MySQL server: ", &ErrConnectionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    platform::io::StringWriter w;
    BackupOptions o = validOptions(w);
    o.DatabaseType = c.type;
    o.Host.clear();
    o.Socket = "/run/db.sock";
    auto r = Backup(Context::background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // An expected text ending in ": " is only a prefix, because the system's own reason follows
    // and can differ between machines. The other texts are complete and must match exactly.
    if (!std::string_view(c.want).ends_with(": ")) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_TRUE(is(r.error(), *c.kind));
    EXPECT_TRUE(w.str().empty());
  }
  EXPECT_EQ(canonicalDatabaseType("pOsTgReS"), "postgresql");
  EXPECT_EQ(canonicalDatabaseType("MARIA"), "mariadb");
  // The trailing blank makes this an unknown type: letter case is ignored, but blanks are not
  // trimmed.
  EXPECT_EQ(canonicalDatabaseType("mysql "), "");
}

// Here the options are valid and PostgreSQL is chosen, so the failure comes from Connect. The
// prefix joins the entry's error kind with the engine's own text, which the entry carries over as
// plain words.
TEST(NativeEngineOptions, AnUnreachableServerIsAConnectionFailure) {
  platform::io::StringWriter w;
  BackupOptions o = validOptions(w);
  o.Host = "127.0.0.1";
  o.Port = 1;  // nothing listens there
  auto r = Backup(Context::background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrConnectionFailed)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("nativeengine: connection failed: failed to create connection pool: "))
      << r.error().message();
  EXPECT_TRUE(w.str().empty());
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
