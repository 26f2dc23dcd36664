/*
 * Checks how a tool environment becomes connection options for the native engine, and how engine
 * errors and version texts come out of the bridge. The two settings tests walk tables: a row's
 * environment is built with envOf, goes through nativeDatabaseConnection and is compared field by
 * field, or only by its error when one is expected. The last test drives cliNativeBackupEngine
 * itself, against a loopback port where nothing listens and with settings that are refused, so no
 * database server is needed.
 */
#include "cmd/agent/native/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/base/format.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::native {
namespace {

namespace ne = pkg::nativeengine;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The default socket path does not exist unless a case passes its own, so a socket file on the
// test machine cannot change which host or socket is chosen.
dbclient::ToolEnvironment envOf(std::vector<std::string> entries, std::string defaultSocket = "/nonexistent.sock") {
  dbclient::ToolEnvironment env;
  env.entries = std::move(entries);
  env.defaultMySQLSocket = std::move(defaultSocket);
  return env;
}

// Whether `o` is the connection a case expects to get: with `err` set, it
// must be that unavailable error (and there is nothing more to check).
bool connectedAsExpected(const Result<ne::BackupOptions>& o, const char* err) {
  // `err` must not be null, as its first character is read. The result tells the caller whether
  // the options may be read: it is false for an expected error and also for an unexpected one,
  // after the failure is recorded.
  if (*err != '\0') {
    EXPECT_FALSE(o.ok());
    // EXPECT_FALSE does not leave the function, so error() needs a guard of its own in case the
    // connection succeeded after all.
    if (!o.ok()) {
      EXPECT_EQ(o.error().message(), err);
      EXPECT_TRUE(is(o.error(), errNativeEngineUnavailable));
    }
    return false;
  }
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(o.ok()) << o.error().message();
  return o.ok();
}

TEST(NativeConnection, PostgresSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* err;  // empty: succeeds
    const char* user;
    const char* host;
    // 0 is expected when PGPORT is not set. A PGPORT=0 in the environment is refused, so the two
    // cannot be confused.
    int port;
    const char* sslmode;
    const char* password;
  } cases[] = {
      {"all set, trimmed except the password",
       {"PGUSER= backup ", "PGHOST= db.example ", "PGPORT= 5433 ", "PGPASSWORD= p w ", "PGSSLMODE= require "},
       "",
       "backup",
       "db.example",
       5433,
       "require",
       " p w "},
      // No mode: libpq's own default (PGSSLMODE in its environment, else
      // "prefer") applies, not a silent "disable".
      {"defaults", {"USER=os"}, "", "os", "localhost", 0, "", ""},
      {"PGUSER before USER", {"PGUSER=pg", "USER=os"}, "", "pg", "localhost", 0, "", ""},
      {"verify-full as it stands", {"PGUSER=pg", "PGSSLMODE=verify-full"}, "", "pg", "localhost", 0, "verify-full", ""},
      {"no user",
       {"PGUSER=  ", "PGHOST=x"},
       "native engine unavailable: PGUSER is required for native postgres backup"},
      {"port not a number", {"PGUSER=u", "PGPORT=54x"}, "native engine unavailable: invalid PGPORT"},
      {"port zero", {"PGUSER=u", "PGPORT=0"}, "native engine unavailable: invalid PGPORT"},
      {"port negative", {"PGUSER=u", "PGPORT=-5432"}, "native engine unavailable: invalid PGPORT"},
      {"port beyond an int", {"PGUSER=u", "PGPORT=99999999999"}, "native engine unavailable: invalid PGPORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = nativeDatabaseConnection(envOf(c.env), {"sales", "postgres", "", false});
    // Error rows leave out the later initializers, so their user, host, sslmode and password are
    // null pointers that must not reach the string comparisons below.
    if (!connectedAsExpected(o, c.err)) continue;
    // The engine name postgres comes out as postgresql, while the MySQL test expects mysql and
    // mariadb unchanged.
    EXPECT_EQ(o->DatabaseType, "postgresql");
    EXPECT_EQ(o->Database, "sales");
    EXPECT_EQ(o->User, c.user);
    EXPECT_EQ(o->Host, c.host);
    EXPECT_EQ(o->Port, c.port);
    // False even for the first row, which sets PGPORT=5433; compare portExplicit in the MySQL
    // table.
    EXPECT_FALSE(o->PortExplicit);
    EXPECT_EQ(o->Socket, "");
    EXPECT_EQ(o->SSLMode, c.sslmode);
    EXPECT_EQ(o->Password, c.password);
  }
}

TEST(NativeConnection, MySQLSettings) {
  test::TempDir dir;
  // Declared before the table because one row keeps sock.c_str(), so the string must outlive the
  // rows.
  const std::string sock = dir / "mysqld.sock";
  // An empty regular file is enough: the row that uses it expects the path to be chosen because it
  // exists, without a server listening there.
  std::ofstream(sock) << "";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    // Matters only when neither a host, a port nor a socket variable is set: an existing path is
    // then taken with an empty host, a missing one gives localhost.
    std::string defaultSocket;
    const char* err;  // empty: succeeds
    const char* host;
    const char* socket;
    int port;
    // True where a port is given and the connection goes by host: MYSQL_PORT=3306 alone gives
    // localhost and true. With a socket path in MYSQL_HOST, the port 3307 is still stored but the
    // flag stays false.
    bool portExplicit;
  } cases[] = {
      {"socket path in MYSQL_HOST wins over MYSQL_SOCKET",
       {"MYSQL_USER=u", "MYSQL_HOST= /run/a.sock ", "MYSQL_SOCKET=/run/b.sock", "MYSQL_PORT=3307"},
       "/nonexistent.sock",
       "",
       "",
       "/run/a.sock",
       3307,
       false},
      {"host and port",
       {"MYSQL_USER=u", "MYSQL_HOST=db", "MYSQL_PORT= 3307"},
       "/nonexistent.sock",
       "",
       "db",
       "",
       3307,
       true},
      {"port alone is explicit",
       {"MYSQL_USER=u", "MYSQL_PORT=3306"},
       "/nonexistent.sock",
       "",
       "localhost",
       "",
       3306,
       true},
      {"host and socket variable",
       {"MYSQL_USER=u", "MYSQL_HOST=db", "MYSQL_SOCKET=/s"},
       "/nonexistent.sock",
       "",
       "db",
       "/s",
       0,
       false},
      {"neither, default socket present", {"MYSQL_USER=u"}, sock, "", "", sock.c_str(), 0, false},
      {"neither, no default socket", {"MYSQL_USER=u"}, "/nonexistent.sock", "", "localhost", "", 0, false},
      {"no user",
       {"MYSQL_HOST=db", "USER=os"},
       "/nonexistent.sock",
       "native engine unavailable: MYSQL_USER is required for native mysql/mariadb backup"},
      {"bad port",
       {"MYSQL_USER=u", "MYSQL_PORT=33o6"},
       "/nonexistent.sock",
       "native engine unavailable: invalid MYSQL_PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = nativeDatabaseConnection(envOf(c.env, c.defaultSocket), {"shop", "mariadb", "", false});
    if (!connectedAsExpected(o, c.err)) continue;
    EXPECT_EQ(o->DatabaseType, "mariadb");
    EXPECT_EQ(o->Database, "shop");
    EXPECT_EQ(o->User, "u");
    EXPECT_EQ(o->Host, c.host);
    EXPECT_EQ(o->Socket, c.socket);
    EXPECT_EQ(o->Port, c.port);
    EXPECT_EQ(o->PortExplicit, c.portExplicit);
  }
  // Blanks around the password belong to it and survive, while the mode and the CA path are
  // trimmed: " REQUIRED " becomes "REQUIRED".
  auto withSecrets = nativeDatabaseConnection(envOf({"MYSQL_USER=u", "MYSQL_HOST=db", "MYSQL_PWD= pw ",
                                                     "MYSQL_SSL_MODE= REQUIRED ", "MYSQL_SSL_CA= /etc/ca.pem "}),
                                              {"x", "mysql", "", false});
  ASSERT_TRUE(withSecrets.ok());
  EXPECT_EQ(withSecrets->Password, " pw ");
  EXPECT_EQ(withSecrets->SSLMode, "REQUIRED");
  EXPECT_EQ(withSecrets->SSLCA, "/etc/ca.pem");
  EXPECT_EQ(withSecrets->DatabaseType, "mysql");

  // A user is set, so it is the engine name that gets refused, with the unsupported kind.
  auto other = nativeDatabaseConnection(envOf({"MYSQL_USER=u"}), {"x", "sqlite", "", false});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(is(other.error(), errNativeEngineUnsupported));
}

// A mapped message keeps the engine's whole text behind the new prefix. A bad configuration and a
// failed connection both count as unavailable; a failure during the backup gets no prefix and
// matches neither kind.
TEST(NativeBridge, EngineErrorsMapOntoTheTwoKindsTheRoadDecidesBy) {
  struct Case {
    Error in;
    const char* want;
    const Sentinel* kind;  // null: neither kind
  } cases[] = {
      {errorf("%w: oracle", Error(ne::ErrUnsupportedEngine)),
       "native engine unsupported: nativeengine: unsupported engine: oracle", &errNativeEngineUnsupported},
      {errorf("%w: user is required", Error(ne::ErrInvalidConfig)),
       "native engine unavailable: nativeengine: invalid config: user is required", &errNativeEngineUnavailable},
      {errorf("%w: dial tcp: refused", Error(ne::ErrConnectionFailed)),
       "native engine unavailable: nativeengine: connection failed: dial tcp: refused", &errNativeEngineUnavailable},
      {errorf("%w: table t: read error", Error(ne::ErrBackupFailed)),
       "nativeengine: backup failed: table t: read error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Error mapped = mapNativeEngineError(c.in);
    EXPECT_EQ(mapped.message(), c.want);
    // Both kinds are checked on each row, so a null kind demands that neither matches.
    EXPECT_EQ(is(mapped, errNativeEngineUnsupported), c.kind == &errNativeEngineUnsupported);
    EXPECT_EQ(is(mapped, errNativeEngineUnavailable), c.kind == &errNativeEngineUnavailable);
    // The engine's own kinds are not kept once mapped.
    if (c.kind != nullptr) {
      EXPECT_FALSE(is(mapped, ne::ErrConnectionFailed) || is(mapped, ne::ErrInvalidConfig));
    }
  }
}

TEST(NativeBridge, VersionTextNamesLibraryEngineAndServer) {
  EXPECT_EQ(nativeEngineVersion(nullptr), "pellomar-nativeengine unknown");
  const std::vector<std::string> provenance = nativeEngineLibraryProvenance();
  ASSERT_FALSE(provenance.empty());
  EXPECT_EQ(provenance[0], "module=" + nativeEngineLibraryVersion());
  EXPECT_THAT(nativeEngineLibraryVersion(), StartsWith("pellomar@"));
  // Each entry is put behind a blank, so the words can follow the program name directly in the
  // expected texts.
  std::string words;
  for (const auto& w : provenance) words += " " + w;

  ne::BackupResult r;
  // An empty result adds nothing after the library's part, not even an empty db= field.
  EXPECT_EQ(nativeEngineVersion(&r), "pellomar-nativeengine" + words);
  r.EngineUsed = "mysql-native";
  // Leading blanks are dropped and the text ends at the first newline, so "second line" is missing
  // from the expected value.
  r.DatabaseVersion = "  10.11.6-MariaDB-0+deb12u1\nsecond line";
  EXPECT_EQ(nativeEngineVersion(&r), "pellomar-nativeengine" + words + " mysql-native db=10.11.6-MariaDB-0+deb12u1");
  // A server's full version() text would take the whole beyond what the
  // console accepts.
  r.EngineUsed = "PostgreSQL Native Engine";
  r.DatabaseVersion =
      "PostgreSQL 15.18 (Debian 15.18-0+deb12u1) on x86_64-pc-linux-gnu, compiled by gcc (Debian "
      "12.2.0-14+deb12u1) 12.2.0, 64-bit " +
      std::string(200, 'x');
  // The 200 filler characters push the text over the limit. The size must be exactly the limit,
  // and the prefix check shows that the cut takes the end and leaves the library and engine names
  // whole.
  const std::string cut = nativeEngineVersion(&r);
  EXPECT_EQ(cut.size(), kEngineVersionMaxBytes);
  EXPECT_TRUE(cut.starts_with("pellomar-nativeengine" + words + " PostgreSQL Native Engine db=PostgreSQL 15.18"));
}

TEST(NativeBridge, SupportsAndBackupOfThisBuild) {
  // Nothing listens on port 1: the engine starts and cannot connect.
  const auto env = envOf({"PGUSER=u", "MYSQL_USER=u", "MYSQL_HOST=127.0.0.1", "MYSQL_PORT=1"});
  const cliNativeBackupEngine engine(env);
  EXPECT_TRUE(engine.Supports(Context::background(), {"x", "postgres", "", false}).ok());
  for (const char* db : {"mysql", "mariadb"}) {
    SCOPED_TRACE(db);
    // Supports succeeds with the same environment whose Backup then cannot connect, so its success
    // does not mean that a server can be reached.
    EXPECT_TRUE(engine.Supports(Context::background(), {"x", db, "", false}).ok());
    platform::io::StringWriter out;
    nativeBackupResult r;
    Status b = engine.Backup(Context::background(), {"x", db, "/work/dump.sql", false}, out, r);
    ASSERT_FALSE(b.ok());
    // Only the start is compared, as the rest describes the failed connection attempt and can
    // differ between systems.
    EXPECT_TRUE(b.error().message().starts_with(
        "native engine unavailable: nativeengine: connection failed: failed to ping MySQL server: "))
        << b.error().message();
    EXPECT_TRUE(is(b.error(), errNativeEngineUnavailable));
    EXPECT_EQ(r.EngineVersion, "");
    EXPECT_EQ(out.str(), "");
  }
  // A TLS mode the engine does not know is refused, never weakened.
  {
    platform::io::StringWriter out;
    nativeBackupResult r;
    // The host need not resolve: the expected error is invalid config and not connection failed.
    Status b = cliNativeBackupEngine(envOf({"MYSQL_USER=u", "MYSQL_HOST=db", "MYSQL_SSL_MODE=verify_everything"}))
                   .Backup(Context::background(), {"x", "mysql", "/work/dump.sql", false}, out, r);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(),
              "native engine unavailable: nativeengine: invalid config: unsupported ssl mode \"verify_everything\"");
  }
  Status other = engine.Supports(Context::background(), {"x", "sqlite", "", false});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "native engine unsupported: sqlite");

  // A missing user stops the bridge before the engine.
  const auto noUser = envOf({});
  platform::io::StringWriter out;
  nativeBackupResult r;
  // The text is the one the settings table expects from nativeDatabaseConnection; Backup adds no
  // wrapper of its own.
  Status b = cliNativeBackupEngine(noUser).Backup(Context::background(), {"x", "postgres", "", false}, out, r);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "native engine unavailable: PGUSER is required for native postgres backup");
}

}  // namespace
}  // namespace pellomar::agent::native
