// The compatibility rules of a restore into a new database.
#include "internal/restorecompat/compat.hpp"

#include <gtest/gtest.h>

namespace pellomar::restorecompat {
namespace {

TEST(ParseVersion, LeadingDottedNumbers) {
  const struct {
    const char* text;
    Version want;
    bool ok;
    // The expected String() of the parsed version. A zero patch is left out, so "8.4.0" prints as
    // 8.4, while "8" gains a minor and prints as 8.0.
    const char* written;
  } cases[] = {
      {" 8.0.36 ", {8, 0, 36}, true, "8.0.36"},
      {"8", {8, 0, 0}, true, "8.0"},
      {"1.2.3.4", {1, 2, 3}, true, "1.2.3"},
      {"10.11.6-MariaDB-1", {10, 11, 6}, true, "10.11.6"},
      {"8.0.36-log", {8, 0, 36}, true, "8.0.36"},
      {"5.7.44 Community", {5, 7, 44}, true, "5.7.44"},
      {"8..1", {8, 0, 1}, true, "8.0.1"},
      {"8.4.0", {8, 4, 0}, true, "8.4"},
      {"x8", {}, false, "0.0"},
      {"", {}, false, "0.0"},
      {"  ", {}, false, "0.0"},
  };
  for (const auto& c : cases) {
    // Puts the row's text into a failure message; EXPECT_ does not stop the loop, so several rows
    // can fail in one run.
    SCOPED_TRACE(c.text);
    const parsedVersion p = ParseVersion(c.text);
    EXPECT_EQ(p.ok, c.ok);
    // Compared for rows without a version too: when ok is false the version must be all zero,
    // which known() reports as unknown.
    EXPECT_EQ(p.version, c.want);
    EXPECT_EQ(p.version.String(), c.written);
  }
}

// What agents record as a backup's engine version: the first line of the
// dump tool's --version, or the native engine's text with the server's
// version() after "db=".
TEST(ParseVersion, TheServerInWhatAgentsRecord) {
  // The rows pin the search order: a word starting with db= wins, then the number after Distrib,
  // from and Ver in turn. "Ver 10.13 Distrib 5.7.44," therefore gives 5.7.44, with parsing ended
  // by the comma. "mysqldump  Ver" has no word after its marker and gives no version.
  const struct {
    const char* text;
    Version want;
    bool ok;
  } cases[] = {
      {"mariadb-dump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)", {10, 11, 19}, true},
      {"mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)", {10, 11, 6}, true},
      {"mariadb-dump from 11.4.2-MariaDB, client 10.19 for debian-linux-gnu (x86_64)", {11, 4, 2}, true},
      {"mariadb-dump from 10.11.99-fake", {10, 11, 99}, true},
      {"mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)", {8, 0, 36}, true},
      {"mysqldump  Ver 8.4.2 for Linux on x86_64 (MySQL Community Server - GPL)", {8, 4, 2}, true},
      {"mysqldump  Ver 10.13 Distrib 5.7.44, for Linux (x86_64)", {5, 7, 44}, true},
      {"pellomar-nativeengine module=pellomar@1.4.0 vcs.revision=3f2a9c1 MySQL Native Engine db=8.0.36",
       {8, 0, 36},
       true},
      {"pellomar-nativeengine module=pellomar@devel replace=/src/ne@local vcs.modified=true MySQL Native Engine "
       "db=10.11.6-MariaDB-0+deb12u1",
       {10, 11, 6},
       true},
      {"pellomar-nativeengine module=pellomar@devel MySQL Native Engine db=5.7.44-log", {5, 7, 44}, true},
      // No server named: the module's own release is no server version.
      {"pellomar-nativeengine module=pellomar@1.4.0 MySQL Native Engine", {}, false},
      {"pellomar-nativeengine unknown", {}, false},
      {"unknown", {}, false},
      {"mysqldump  Ver", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const parsedVersion p = ParseVersion(c.text);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.version, c.want);
  }
}

// Rows whose inputs disagree show the precedence: a version text containing MariaDB beats the tool
// mysqldump, and mysqldump beats an inventory name of mariadb. Tool and name are trimmed and
// lowercased first, but "postgres" is not an accepted spelling of postgresql and gives an empty
// engine.
TEST(DetectEngine, VersionTextThenToolThenInventory) {
  const struct {
    const char *name, *tool, *version, *want;
  } cases[] = {
      {"mysql", "mysqldump", "10.11.6-MariaDB-1", "mariadb"},
      {"postgresql", "pg_dump", "15.4", "postgresql"},
      {"mariadb", "mysqldump", "8.0.36", "mysql"},
      {"mysql", " MariaDB-Dump ", "", "mariadb"},
      {"postgresql", "native-library", "15.4", "postgresql"},
      {"mysql", "native-library", "8.0.36", "mysql"},
      {"mariadb", "native-library", "10.11.6", "mariadb"},
      {"", "native-library", "", ""},
      {" MySQL ", "", "", "mysql"},
      {"postgres", "", "", ""},
      {"oracle", "exp", "19c", ""},
  };
  for (const auto& c : cases) {
    // The first operand must be a std::string, because two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.name) + "/" + c.tool + "/" + c.version);
    EXPECT_EQ(DetectEngine(c.name, c.tool, c.version), c.want);
  }
}

// Covers each rule once and the cases that must stay silent. Only major numbers decide a
// downgrade, so 8.4.0 into 8.0.36 raises nothing.
TEST(Preflight, IssuesAndTheirOrder) {
  // v842 and v910 reach the auth plugin block by different halves of its condition: 8.4.2 by its
  // minor of at least 4, 9.1.0 by its major of at least 9.
  const Version v5744{5, 7, 44}, v8036{8, 0, 36}, v842{8, 4, 2}, v910{9, 1, 0}, v840{8, 4, 0};
  // An all-zero version is unknown and skips the version rules. Without that guard a target major
  // of 0 would count as lower than 8 and block as a downgrade.
  const Version m1142{11, 4, 2}, m10116{10, 11, 6}, none{};
  const struct {
    const char* name;
    const char* src;
    Version sv;
    const char* dst;
    Version tv;
    // Expected codes in result order, blocks before warnings, so a row with two codes also checks
    // the sort.
    std::vector<std::string> codes;
    bool blocked;
  } cases[] = {
      {"postgres is never checked", "postgresql", v8036, "mysql", v5744, {}, false},
      {"into postgres", "mariadb", m1142, "postgresql", none, {}, false},
      {"mariadb into mysql", "mariadb", m10116, "mysql", v8036, {"mariadb_to_mysql"}, true},
      {"mysql into mariadb", "mysql", v8036, "mariadb", m10116, {"mysql_to_mariadb"}, false},
      {"mysql downgrade", "mysql", v8036, "mysql", v5744, {"mysql_downgrade"}, true},
      {"5.7 into 8.0", "mysql", v5744, "mysql", v8036, {"mysql57_utf8mb3"}, false},
      {"5.7 into 8.4", "mysql", v5744, "mysql", v842, {"mysql57_auth_plugin", "mysql57_utf8mb3"}, true},
      {"5.7 into 9.1", "mysql", v5744, "mysql", v910, {"mysql57_auth_plugin", "mysql57_utf8mb3"}, true},
      {"8.4 into 8.0 is no downgrade", "mysql", v840, "mysql", v8036, {}, false},
      {"mariadb downgrade", "mariadb", m1142, "mariadb", m10116, {"mariadb_downgrade"}, false},
      {"unknown source version", "mysql", none, "mysql", v5744, {}, false},
      {"unknown target version", "mysql", v8036, "mysql", none, {}, false},
      {"unknown engines", "", v8036, "", v5744, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Preflight(c.src, c.sv, c.dst, c.tv);
    std::vector<std::string> codes;
    for (const Issue& i : r.Issues) codes.push_back(i.Code);
    EXPECT_EQ(codes, c.codes);
    // Warnings alone must leave this false, as in the rows for 5.7 into 8.0 and MySQL into
    // MariaDB.
    EXPECT_EQ(r.Blocked, c.blocked);
  }
}

// Compares the full German texts, so any change of wording in Preflight has to be repeated here.
TEST(Preflight, MessagesNameTheVersionsAndJoinInOrder) {
  const Result down = Preflight("mysql", {8, 0, 36}, "mysql", {5, 7, 44});
  EXPECT_EQ(down.Message(),
            "MySQL-Downgrade (Quelle 8.0.36 -> Ziel 5.7.44) wird nicht unterstützt: utf8mb4_0900_ai_ci "
            "(8.0-Default) existiert in 5.7 nicht (gemessen: ERROR 1273 Unknown collation 'utf8mb4_0900_ai_ci').");
  // Preflight adds the utf8mb3 warning first and the auth plugin block second; the sort turns them
  // around, and Message() joins them in the sorted order.
  const Result auth = Preflight("mysql", {5, 7, 44}, "mysql", {8, 4, 2});
  EXPECT_EQ(auth.Message(),
            "MySQL 5.7-Backup nach 8.4.2: mysql_native_password ist in 8.4 deaktiviert/entfernt — "
            "Wiederherstellung von Nutzerkonten (mysql.user) schlägt fehl oder überschreibt das Zielschema still. | "
            "MySQL 5.7-Backup nach 8.x: CHARSET=utf8 (utf8mb3) ist in 8.0+ deprecated und in 9.0 entfernt — "
            "Kollation vor der Migration auf utf8mb4 umstellen.");
  EXPECT_EQ(auth.Issues[0].Severity, kBlock);
  EXPECT_EQ(auth.Issues[1].Severity, kWarn);
  EXPECT_EQ(Preflight("mariadb", {11, 4, 2}, "mariadb", {10, 11, 6}).Message(),
            "MariaDB-Downgrade (Quelle 11.4.2 -> Ziel 10.11.6): neuere Kollationen/Funktionen können im Ziel fehlen "
            "— Ergebnis manuell prüfen.");
  // Equal versions raise no issue, and joining no messages gives an empty string.
  EXPECT_EQ(Preflight("mysql", {8, 0, 36}, "mysql", {8, 0, 36}).Message(), "");
}

}  // namespace
}  // namespace pellomar::restorecompat
