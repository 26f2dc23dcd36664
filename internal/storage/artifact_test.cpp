#include "internal/storage/artifact.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "internal/platform/io/io.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::storage {
namespace {

using testing::TempDir;
using testing::writeFile;

const UUID kTenant = *UUID::parse("00000000-0000-0000-0000-000000000001");
const UUID kBackup = *UUID::parse("00000000-0000-0000-0000-0000000000ab");

// The batch lookup answers each backup as the single lookup does.
void expectSameAsAlone(const std::optional<TargetSpec>& target, const std::string& consoleDir,
                       const std::vector<UUID>& backups) {
  const Context ctx = Context::background();
  auto all = ResolveBackupArtifacts(ctx, target, consoleDir, kTenant, backups);
  ASSERT_EQ(all.size(), backups.size());
  for (size_t i = 0; i < backups.size(); ++i) {
    SCOPED_TRACE(backups[i].str());
    auto alone = ResolveBackupArtifact(ctx, target, consoleDir, kTenant, backups[i]);
    ASSERT_EQ(all[i].ok(), alone.ok());
    if (alone.ok()) {
      EXPECT_EQ(std::tie(all[i]->FullPath, all[i]->Source, all[i]->ObjectKey, all[i]->Size),
                std::tie(alone->FullPath, alone->Source, alone->ObjectKey, alone->Size));
      continue;
    }
    EXPECT_EQ(all[i].error().message(), alone.error().message());
    for (const Sentinel* s : {&ErrArtifactNotFound, &ErrStorageLocationUnreadable, &ErrNoStorageLocation}) {
      EXPECT_EQ(is(all[i].error(), *s), is(alone.error(), *s));
    }
  }
}

const UUID kOther = *UUID::parse("00000000-0000-0000-0000-0000000000cd");

TEST(ObjectKey, IsTheTenantASlashAndTheArtifact) {
  EXPECT_EQ(ObjectKey(kTenant, kBackup),
            "00000000-0000-0000-0000-000000000001/00000000-0000-0000-0000-0000000000ab.backup");
}

TEST(ResolveBackupArtifact, LooksOnTheTargetThenInTheConsoleDirectory) {
  TempDir root;
  const std::string target = root / "target", console = root / "console", missing = root / "missing";
  const std::string key = ObjectKey(kTenant, kBackup);
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(console);
  writeFile(root / "file", "x");

  enum Outcome { kFound, kNotFound, kUnreadable, kNoLocation };
  struct Case {
    const char* what;
    std::optional<TargetSpec> target;
    std::string consoleDir;
    std::vector<std::string> artifactsIn;  // directories holding the artifact
    Outcome want;
    std::string source = "";               // with kFound
    std::vector<std::string> listed = {};  // the locations the error names
  } cases[] = {
      {"nothing configured", std::nullopt, "", {}, kNoLocation},
      {"a mounted target without path and no console directory", TargetSpec{"mounted", ""}, "", {}, kNoLocation},
      {"on the target", TargetSpec{"local", target}, console, {target, console}, kFound, "customer_target"},
      {"target missing, in the console directory",
       TargetSpec{"local", missing},
       console,
       {console},
       kFound,
       "console_storage"},
      {"target without path: only the console directory",
       TargetSpec{"mounted", ""},
       console,
       {console},
       kFound,
       "console_storage"},
      {"readable target without it, console missing",
       TargetSpec{"local", target},
       missing,
       {},
       kNotFound,
       "",
       {target}},
      {"both missing", TargetSpec{"local", missing}, root / "file", {}, kUnreadable, "", {missing, root / "file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(target + "/" + kTenant.str());
    std::filesystem::remove_all(console + "/" + kTenant.str());
    for (const std::string& d : c.artifactsIn) writeFile(d + "/" + key, "artifact");

    expectSameAsAlone(c.target, c.consoleDir, {kBackup, kOther, kBackup});
    auto r = ResolveBackupArtifact(Context::background(), c.target, c.consoleDir, kTenant, kBackup);
    if (c.want == kFound) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Source, c.source);
      EXPECT_EQ(r->ObjectKey, key);
      EXPECT_EQ(r->FullPath, c.artifactsIn.front() + "/" + key);
      EXPECT_EQ(r->Size, 8);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(is(r.error(), ErrArtifactNotFound), c.want == kNotFound);
    EXPECT_EQ(is(r.error(), ErrStorageLocationUnreadable), c.want == kUnreadable);
    EXPECT_EQ(is(r.error(), ErrNoStorageLocation), c.want == kNoLocation);
    if (c.want == kNoLocation) continue;
    const auto* where = platform::base::as<ArtifactLocations>(r.error());
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->list, c.listed);
    EXPECT_NE(r.error().message().find(c.listed.front()), std::string::npos) << r.error().message();
  }
}

TEST(ResolveBackupArtifact, ADirectoryUnderTheArtifactsNameIsNoArtifact) {
  TempDir root;
  std::filesystem::create_directories(root / ObjectKey(kTenant, kBackup));
  auto r = ResolveBackupArtifact(Context::background(), TargetSpec{"local", root.path()}, "", kTenant, kBackup);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrArtifactNotFound));
  EXPECT_EQ(r.error().message(), "backup artifact not found in readable storage location(s): [" + root.path() + "]");
}

TEST(ResolveBackupArtifact, AnS3TargetIsLookedUpInItsBucketAlone) {
  TempDir console;
  writeFile(console / ObjectKey(kTenant, kBackup), "x");
  test::S3StandIn s3;
  TargetSpec target{"s3", "", S3Config{s3.endpoint(), s3.bucket(), "", "AK", "SK", false}};
  const Context ctx = Context::background();

  // Only in the console directory: missing, and the bucket was looked at.
  auto missing = ResolveBackupArtifact(ctx, target, console.path(), kTenant, kBackup);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), ErrArtifactNotFound));
  EXPECT_EQ(missing.error().message(), "backup artifact not found in readable storage location(s): [s3:locked]");
  ASSERT_NE(platform::base::as<ArtifactLocations>(missing.error()), nullptr);
  EXPECT_EQ(platform::base::as<ArtifactLocations>(missing.error())->list, std::vector<std::string>{"s3:locked"});

  platform::io::StringReader body("twelve bytes");
  ASSERT_TRUE(S3Write(ctx, target.S3, ObjectKey(kTenant, kBackup), body, -1).ok());
  auto found = ResolveBackupArtifact(ctx, target, console.path(), kTenant, kBackup);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->Source, "s3");
  EXPECT_EQ(found->FullPath, "");
  EXPECT_EQ(found->ObjectKey, ObjectKey(kTenant, kBackup));
  EXPECT_EQ(found->Size, 12);
  std::vector<UUID> several{kOther};
  for (int i = 0; i < 40; ++i) several.push_back(i % 3 ? kBackup : kOther);
  expectSameAsAlone(target, console.path(), several);

  // Failures other than a missing object give no verdict.
  s3.fail_next(1, 403, "AccessDenied");
  auto denied = ResolveBackupArtifact(ctx, target, "", kTenant, kBackup);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message().rfind("s3 stat object: ", 0), 0u) << denied.error().message();
  EXPECT_FALSE(is(denied.error(), ErrArtifactNotFound));
  TargetSpec unnamed{"s3", "", S3Config{s3.endpoint(), "", "", "AK", "SK", false}};
  auto unbuilt = ResolveBackupArtifact(ctx, unnamed, "", kTenant, kBackup);
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().message(), "s3 resolve: s3 endpoint und bucket sind Pflichtfelder");
  expectSameAsAlone(unnamed, "", {kBackup, kOther});
}

}  // namespace
}  // namespace pellomar::storage
