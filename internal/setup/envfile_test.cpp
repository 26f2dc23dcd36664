/*
 * Exercises WriteEnvFile, newJWTSecret and chownDirToService against real files in a scratch
 * directory. Most cases go through write(), which fills in the fixed settings so a test names just
 * the values it varies, and then read back content, mode bits and directory entries from disk. The
 * write tests look at what a second or refused write leaves behind as well as at its status. Log
 * output is captured through a sink for the one function that reports problems only there.
 */
#include "internal/setup/envfile.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "internal/platform/base/log.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::setup {
namespace {

using test::TempDir;

using test::slurp;

// The mask drops the file type bits, so a directory and a file compare against plain octal modes.
// A failed stat gives -1, which equals no expected mode.
int mode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Collects bare names into a set, so directory order does not matter and a leftover temporary file
// shows up as an extra element.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The defaults are valid values; a test overrides the one it is about.
Status write(const std::string& path, std::string_view dbURL = "postgres://app:pw@db:5432/pellomar",
             std::string_view secret = "s", std::string_view storage = "/srv/backups") {
  return WriteEnvFile(path, kEnvPort, kEnvListenAddr, kEnvBaseURL, dbURL, secret, kEnvStorageType, storage);
}

TEST(WriteEnvFile, WritesTheTwentyThreeLinesAtomicallyWithMode0640) {
  TempDir dir;
  // The umask is process-wide and trims the mode of new directories. With 022 the requested 0750
  // stays 0750, whereas 077 would turn it into 0700 and break the checks below.
  const mode_t old = ::umask(022);
  // Neither parent directory exists yet, so the write has to create both.
  const std::string path = dir / "etc/pellomar/console.env";
  ASSERT_TRUE(write(path, "postgres://app:pw@db:5432/pellomar?sslmode=require&application_name=x", "secret-1").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "etc"), 0750);
  EXPECT_EQ(mode_of(dir / "etc/pellomar"), 0750);
  EXPECT_EQ(mode_of(path), 0640);
  // Compares the whole file, so order, blank lines and headings count too. The first line is fixed
  // text and does not follow the path written to; '?', '&' and '=' in the database URL appear
  // unescaped.
  EXPECT_EQ(slurp(path),
            "# /etc/pellomar-console/console.env\n"
            "# Pellomar Viredevuru Console — Konfiguration\n"
            "# Generiert vom Setup-Wizard.\n"
            "\n"
            "# --- Server ---\n"
            "PORT=8080\n"
            "LISTEN_ADDR=127.0.0.1:8080\n"
            "BASE_URL=http://localhost:8080\n"
            "\n"
            "# --- Datenbank (PostgreSQL, Pflicht) ---\n"
            "DATABASE_URL=postgres://app:pw@db:5432/pellomar?sslmode=require&application_name=x\n"
            "\n"
            "# --- Auth ---\n"
            "JWT_SECRET=secret-1\n"
            "SESSION_TTL_HOURS=72\n"
            "\n"
            "# --- Storage ---\n"
            "STORAGE_TYPE=local\n"
            "STORAGE_BASE_PATH=/srv/backups\n"
            "\n"
            "# --- Metrics ---\n"
            "METRICS_ENABLED=true\n"
            "METRICS_ADDR=127.0.0.1:9199\n");

  // A second write replaces the whole content and leaves no temporary file.
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(write(path, "postgres://other/db", "secret-2").ok());
  const std::string again = slurp(path);
  EXPECT_NE(again.find("JWT_SECRET=secret-2\n"), std::string::npos);
  EXPECT_EQ(again.find("secret-1"), std::string::npos);
  // The 0600 set before the second write is gone: the mode is set anew, not taken from the old
  // file.
  EXPECT_EQ(mode_of(path), 0640);
  EXPECT_EQ(entries(dir / "etc/pellomar"), std::set<std::string>{"console.env"});
}

TEST(WriteEnvFile, RefusesControlCharactersAndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "console.env";
  ASSERT_TRUE(write(path).ok());
  const std::string before = slurp(path);
  struct Case {
    std::string db, secret, storage;
    // The variable name the error message must mention.
    std::string key;
  };
  // Covers line feed, carriage return, tab, 0x01, DEL and an embedded NUL. The last needs the
  // explicit length 17 (15 characters, the NUL and 'y'), because building from a plain literal
  // would stop at the NUL.
  const Case cases[] = {
      {"postgres://db/x\nJWT_SECRET=known", "s", "/srv", "DATABASE_URL"},
      {"postgres://db/x", "s\rX=1", "/srv", "JWT_SECRET"},
      {"postgres://db/x", "s", "/srv/a\tb", "STORAGE_BASE_PATH"},
      {"postgres://db/x", "s", std::string("/srv/\x01"), "STORAGE_BASE_PATH"},
      {"postgres://db/x", "s", std::string("/srv/\x7f"), "STORAGE_BASE_PATH"},
      {std::string("postgres://db/x\0y", 17), "s", "/srv", "DATABASE_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto st = write(path, c.db, c.secret, c.storage);
    ASSERT_FALSE(st.ok());
    // The message names the variable but not its value, which may be a secret.
    EXPECT_EQ(st.error().message(),
              "write env file: the value of " + c.key + " contains a line break or another control character");
    EXPECT_EQ(slurp(path), before);
  }
  // The refused writes left no temporary file either.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"console.env"});
  // Non-ASCII text is no control character.
  EXPECT_TRUE(write(path, "postgres://db/x", "s", "/srv/Sicherungen-ä").ok());
}

TEST(WriteEnvFile, Failures) {
  TempDir dir;
  // A regular file standing where the first case needs a parent directory.
  std::ofstream(dir / "file") << "x";
  ::mkdir((dir / "adir").c_str(), 0755);
  struct Case {
    std::string path, prefix;
  };
  const Case cases[] = {
      {dir / "file/console.env", "create config dir: mkdir " + (dir / "file") + ": "},
      {dir / "adir", "write env file: " + (dir / "adir") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto st = write(c.path);
    ASSERT_FALSE(st.ok()) << c.path;
    // rfind with position 0 tests for a prefix. The first message goes on with further text after
    // the colon, so it is not compared in full.
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
  }
}

TEST(WriteEnvFile, KeepsTheOwnerAndGroupOfAnExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another account";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::string path = dir / "console.env";
  ASSERT_TRUE(write(path).ok());
  // The next write renames a new file over this one. That file starts out owned by root, so the
  // checks below hold only if owner and group are copied across.
  ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_TRUE(write(path, "postgres://db/y").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(slurp(path).find("DATABASE_URL=postgres://db/y\n"), std::string::npos);
}

TEST(NewJWTSecret, TwoRandomUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = newJWTSecret();
    ASSERT_TRUE(s.ok());
    // Two lower-case version 4 UUIDs of 36 characters each, with no separator between them.
    EXPECT_TRUE(
        std::regex_match(*s, std::regex("([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}){2}")))
        << *s;
    seen.insert(*s);
  }
  // A set drops repeats, so 50 entries mean 50 different secrets.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ChownDirToService, UnknownUserIsOneWarning) {
  TempDir dir;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  chownDirToService(dir.path(), "no-such-user-plm");
  // The sink refers to the local vector, so it is removed before an assertion can leave the test.
  log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[setup] WARNUNG: Benutzer \"no-such-user-plm\" nicht gefunden — chown " + dir.path() +
                          " uebersprungen: user: unknown user no-such-user-plm");
}

}  // namespace
}  // namespace pellomar::setup
