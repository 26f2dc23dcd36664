/*
 * Checks the storage step of the setup against real directories and a database: the preflight that
 * writes, reads back and deletes a marker, the creation and handover of the directory, and the
 * storage target of the first tenant. The preflight tests work in scratch directories and look
 * afterwards for markers left behind. Cases that depend on ownership need root, because only root
 * can act as another account or give files away. The last test stores through the fixture's pool
 * and reads the row back with SQL.
 */
#include "internal/setup/storage.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/log.hpp"
#include "test/support/console_db_testing.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::setup {
namespace {

using test::TempDir;

namespace fs = std::filesystem;

// Looks at direct entries only. rfind with position 0 can match nowhere but at the start, so it is
// a prefix test that does not search the rest of the name.
bool marker_left(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(kMarkerPrefix, 0) == 0) return true;
  }
  return false;
}

TEST(StoragePreflight, ReportsEachCase) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "store");
  fs::create_directory_symlink(dir / "store", dir / "link");

  // A missing path is a finding, not a failure of the check: the Result is ok and the verdict sits
  // in its fields. Comparing the whole vector also proves that nothing else was reported.
  auto missing = StoragePreflightAs(dir / "missing", "");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Exists);
  EXPECT_FALSE(missing->OK);
  EXPECT_EQ(missing->Errors, std::vector<std::string>{"Pfad existiert nicht: " + (dir / "missing")});
  EXPECT_EQ(errorList(missing->Errors), "[Pfad existiert nicht: " + (dir / "missing") + "]");

  auto file = StoragePreflightAs(dir / "file", "");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->Exists);
  EXPECT_FALSE(file->OK);
  EXPECT_FALSE(file->Writable);
  EXPECT_EQ(file->Errors, std::vector<std::string>{"Pfad ist kein Verzeichnis: " + (dir / "file")});

  // Three spellings of one directory. Path must come back exactly as given, trailing slash
  // included, and the marker is looked for in the real directory even when the check went through
  // the link.
  for (const std::string& p : {dir / "store", dir / "link", dir / "store/"}) {
    SCOPED_TRACE(p);
    auto ok = StoragePreflightAs(p, "");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->Path, p);
    EXPECT_TRUE(ok->OK);
    EXPECT_TRUE(ok->Exists && ok->Writable && ok->RoundTrip);
    EXPECT_TRUE(ok->RoundTripWriteOK && ok->RoundTripReadOK && ok->RoundTripDeleteOK);
    EXPECT_EQ(ok->RoundTripSizeBytes, 32);
    // regex_match must cover the whole string, so the 32 bytes of the SHA-256 have to arrive as
    // exactly 64 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(ok->RoundTripSHA256, std::regex("[0-9a-f]{64}")));
    EXPECT_GT(ok->FreeBytes, 0u);
    EXPECT_TRUE(ok->Errors.empty());
    EXPECT_EQ(ok->RoundTripStepError, "");
    EXPECT_FALSE(marker_left(dir / "store"));
  }

  // A path whose status cannot be read for another reason is an error.
  auto below = StoragePreflightAs(dir / "file/x", "");
  // "file" is a regular file, so stat on a name below it fails with ENOTDIR and not with ENOENT.
  // Only the start of the message is compared, as the system's error text follows it.
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().message().rfind("stat " + (dir / "file/x") + ": ", 0), 0u) << below.error().message();
}

TEST(StoragePreflight, ConcurrentChecksOfOneDirectory) {
  TempDir dir;
  std::vector<std::thread> threads;
  // 8 threads with 20 checks each make 160, and every one must pass. If checks shared a marker
  // name, one could delete another's marker and the count would fall short.
  std::atomic<int> passed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto r = StoragePreflightAs(dir.path(), "");
        if (r.ok() && r->OK) ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 160);
  EXPECT_FALSE(marker_left(dir.path()));
}

// Root passes every permission check; the console's account does not.
TEST(StoragePreflight, ChecksAsTheServiceAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another account";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::string store = dir / "store";
  ASSERT_EQ(::mkdir(store.c_str(), 0750), 0);  // root's, not writable for others

  auto refused = StoragePreflightAs(store, "nobody");
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->Exists);
  EXPECT_FALSE(refused->OK);
  EXPECT_FALSE(refused->Writable);
  EXPECT_FALSE(refused->RoundTripWriteOK);
  EXPECT_EQ(refused->FreeBytes, 0u);
  ASSERT_EQ(refused->Errors.size(), 1u);
  EXPECT_EQ(refused->Errors[0].rfind("Round-Trip: Marker schreiben fehlgeschlagen (Pfad nicht beschreibbar): ", 0), 0u)
      << refused->Errors[0];
  EXPECT_NE(refused->Errors[0].find("nobody"), std::string::npos) << refused->Errors[0];
  // As root (no such account to check as) the same directory passes.
  EXPECT_TRUE(StoragePreflightAs(store, "no-such-user-plm")->OK);

  // Handed to the account, it passes; the marker belonged to it.
  ASSERT_EQ(::chown(store.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto accepted = StoragePreflightAs(store, "nobody");
  ASSERT_TRUE(accepted.ok());
  EXPECT_TRUE(accepted->OK) << (accepted->Errors.empty() ? "" : accepted->Errors[0]);

  // A parent the account cannot enter makes it fail again.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // The store still belongs to the account, but mode 0700 on root's parent denies the search
  // permission needed to reach it. The Result stays ok; only the verdict turns negative.
  auto hidden = StoragePreflightAs(store, "nobody");
  ASSERT_TRUE(hidden.ok());
  EXPECT_FALSE(hidden->OK);

  // The check's thread kept its identity to itself.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
  EXPECT_FALSE(marker_left(store));
}

TEST(EnsureStoragePath, CreatesAndHandsOverOnlyANewDirectory) {
  const bool root = ::geteuid() == 0;
  TempDir dir;
  // Fixes the umask so that the expected mode does not depend on the caller's: 0750 & ~022 is
  // still 0750.
  const mode_t old = ::umask(022);
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });

  const std::string fresh = dir / "a/b/c";
  ASSERT_TRUE(EnsureStoragePath(fresh, "nobody").ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the setuid, setgid and sticky bits, so a stray one would fail the
  // comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (root) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the new directory belongs to the service account";
    struct stat parent {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &parent), 0);
    EXPECT_EQ(parent.st_uid, 0u) << "only the last directory is handed over";
  }

  // An existing directory is left exactly as it is.
  const std::string existing = dir / "existing";
  // 0700 differs from the 0750 of a new directory, so a chmod of the existing one would show.
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_TRUE(EnsureStoragePath(existing, "nobody").ok());
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A missing account is a warning, not a failure.
  lines.clear();
  ASSERT_TRUE(EnsureStoragePath(dir / "d", "no-such-user-plm").ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[setup] WARNUNG: Benutzer \"no-such-user-plm\" nicht gefunden — chown " + (dir / "d"), 0),
            0u);
  // The sink refers to the local vector, so it has to be gone before the test returns.
  log::set_sink({});
  ::umask(old);

  std::ofstream(dir / "file") << "x";
  auto st2 = EnsureStoragePath(dir / "file", "nobody");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message().rfind("mkdir " + (dir / "file") + ": ", 0), 0u) << st2.error().message();
}

class DefaultStorageTarget : public test::ConsoleDBTest {};

TEST_F(DefaultStorageTarget, FirstTenantOnceAndNeverReplaced) {
  auto none = CreateDefaultStorageTarget(ctx(), pool(), "/srv/a");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "tenant auflösen: no rows in result set");

  seed_tenant({.name = "Neu", .email = "new@x"});
  // The older tenant is seeded second, so picking by insertion order would give new@x and fail the
  // test.
  seed_tenant({.name = "Alt", .email = "old@x", .created_at = real_clock().now() - std::chrono::hours(24)});
  // The quotes and the blank in the path show that the config is escaped as JSON, while the path
  // column keeps the raw text.
  ASSERT_TRUE(CreateDefaultStorageTarget(ctx(), pool(), "/srv/\"a\" b").ok());
  // In SQL, || with a NULL operand gives NULL, so the joined string also proves that none of these
  // columns is NULL. The closing "|" means an empty preflight_error.
  auto row = pool().query_value<std::string>(
      ctx(),
      "SELECT t.email || '|' || s.kind || '|' || s.path || '|' || s.active || '|' || s.status || '|' || "
      "s.config::text || '|' || s.last_preflight_ok || '|' || (s.last_preflight_at IS NOT NULL) || '|' || "
      "s.preflight_error FROM storage_targets s JOIN tenants t ON t.id = s.tenant_id");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(*row,
            "old@x|local|/srv/\"a\" b|true|preflight_ok|{\"kind\": \"local\", \"path\": \"/srv/\\\"a\\\" b\"}|"
            "true|true|");

  // A tenant that has a target (here a switched-off S3 one) keeps it.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE storage_targets SET kind = 's3', active = false, path = ''").ok());
  ASSERT_TRUE(CreateDefaultStorageTarget(ctx(), pool(), "/srv/b").ok());
  auto after = pool().query_value<std::string>(
      ctx(), "SELECT count(*) || kind || active::text || path FROM storage_targets GROUP BY kind, active, path");
  ASSERT_TRUE(after.ok()) << after.error().message();
  // Count 1, kind "s3", active "false" and an empty path, joined without separators.
  EXPECT_EQ(*after, "1s3false");
}

}  // namespace
}  // namespace pellomar::setup
