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

// Fixed ids, so that expected keys and messages can be written out. The parse results are
// dereferenced unchecked, which holds as long as the literals are well-formed.
const UUID kTenant = *UUID::parse("00000000-0000-0000-0000-000000000001");
const UUID kBackup = *UUID::parse("00000000-0000-0000-0000-0000000000ab");

// The batch lookup answers each backup as the single lookup does.
void expectSameAsAlone(const std::optional<TargetSpec>& target, const std::string& consoleDir,
                       const std::vector<UUID>& backups) {
  const Context ctx = Context::background();
  auto all = ResolveBackupArtifacts(ctx, target, consoleDir, kTenant, backups);
  // The loop below indexes both lists by the same position. ASSERT returns from this helper only:
  // the failure is recorded, but the calling test goes on.
  ASSERT_EQ(all.size(), backups.size());
  for (size_t i = 0; i < backups.size(); ++i) {
    SCOPED_TRACE(backups[i].str());
    auto alone = ResolveBackupArtifact(ctx, target, consoleDir, kTenant, backups[i]);
    ASSERT_EQ(all[i].ok(), alone.ok());
    if (alone.ok()) {
      // Four fields are compared as one tuple; LocationID and S3 are not among them.
      EXPECT_EQ(std::tie(all[i]->FullPath, all[i]->Source, all[i]->ObjectKey, all[i]->Size),
                std::tie(alone->FullPath, alone->Source, alone->ObjectKey, alone->Size));
      continue;
    }
    // Errors must agree in text and in kind, since an equal message does not show that is() still
    // finds the same sentinel.
    EXPECT_EQ(all[i].error().message(), alone.error().message());
    for (const Sentinel* s : {&ErrArtifactNotFound, &ErrStorageLocationUnreadable, &ErrNoStorageLocation}) {
      EXPECT_EQ(is(all[i].error(), *s), is(alone.error(), *s));
    }
  }
}

// No artifact is stored under this id, so a batch can mix missing and found backups.
const UUID kOther = *UUID::parse("00000000-0000-0000-0000-0000000000cd");

// The key is spelled out and not put together from its parts, so a change of order, separator or
// suffix shows here.
TEST(ObjectKey, IsTheTenantASlashAndTheArtifact) {
  EXPECT_EQ(ObjectKey(kTenant, kBackup),
            "00000000-0000-0000-0000-000000000001/00000000-0000-0000-0000-0000000000ab.backup");
}

// One target and the console directory: the target's copy wins, a missing target falls through to
// the console, and the kind of error tells whether any place could be read.
TEST(ResolveBackupArtifact, LooksOnTheTargetThenInTheConsoleDirectory) {
  TempDir root;
  const std::string target = root / "target", console = root / "console", missing = root / "missing";
  const std::string key = ObjectKey(kTenant, kBackup);
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(console);
  // Used as a console directory in the last case: the name exists but is no directory, and must
  // count as unreadable just like a missing one.
  writeFile(root / "file", "x");

  // kNotFound needs at least one readable place, kUnreadable means places are configured but none
  // can be read, kNoLocation means there is no place to look at.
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
    // The cases share one root. Only the tenant directories go, so an artifact of the case before
    // is not found again while target and console themselves stay readable.
    std::filesystem::remove_all(target + "/" + kTenant.str());
    std::filesystem::remove_all(console + "/" + kTenant.str());
    for (const std::string& d : c.artifactsIn) writeFile(d + "/" + key, "artifact");

    // kBackup stands on both sides of kOther, so the batch must answer a repeated id at each of
    // its positions and keep the order asked.
    expectSameAsAlone(c.target, c.consoleDir, {kBackup, kOther, kBackup});
    auto r = ResolveBackupArtifact(Context::background(), c.target, c.consoleDir, kTenant, kBackup);
    if (c.want == kFound) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Source, c.source);
      EXPECT_EQ(r->ObjectKey, key);
      // The first directory listed is the one expected to win: with {target, console} the path
      // must lie under target.
      EXPECT_EQ(r->FullPath, c.artifactsIn.front() + "/" + key);
      // The length of the text "artifact" written above.
      EXPECT_EQ(r->Size, 8);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // All three sentinels are checked for each failure, so an error that matches two of them fails
    // as well.
    EXPECT_EQ(is(r.error(), ErrArtifactNotFound), c.want == kNotFound);
    EXPECT_EQ(is(r.error(), ErrStorageLocationUnreadable), c.want == kUnreadable);
    EXPECT_EQ(is(r.error(), ErrNoStorageLocation), c.want == kNoLocation);
    // This outcome has an empty c.listed, so front() below must not be reached.
    if (c.want == kNoLocation) continue;
    const auto* where = platform::base::as<ArtifactLocations>(r.error());
    ASSERT_NE(where, nullptr);
    // What the list holds depends on the kind: a readable target beside a missing console gives
    // {target} alone, while two unreadable places are both named.
    EXPECT_EQ(where->list, c.listed);
    EXPECT_NE(r.error().message().find(c.listed.front()), std::string::npos) << r.error().message();
  }
}

// A directory is made at the very path the artifact would have, so existence of the name alone
// must not count as a find.
TEST(ResolveBackupArtifact, ADirectoryUnderTheArtifactsNameIsNoArtifact) {
  TempDir root;
  std::filesystem::create_directories(root / ObjectKey(kTenant, kBackup));
  auto r = ResolveBackupArtifact(Context::background(), TargetSpec{"local", root.path()}, "", kTenant, kBackup);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrArtifactNotFound));
  EXPECT_EQ(r.error().message(), "backup artifact not found in readable storage location(s): [" + root.path() + "]");
}

// With an S3 target the console directory is no fallback: the copy placed there must be neither
// returned nor listed.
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
  // An object has no file path; ObjectKey is what locates it.
  EXPECT_EQ(found->FullPath, "");
  EXPECT_EQ(found->ObjectKey, ObjectKey(kTenant, kBackup));
  EXPECT_EQ(found->Size, 12);
  // One kOther, then 40 more ids with kOther at i = 0, 3, ... 39: 41 ids in all, 15 missing and 26
  // found, mixed throughout the batch.
  std::vector<UUID> several{kOther};
  for (int i = 0; i < 40; ++i) several.push_back(i % 3 ? kBackup : kOther);
  expectSameAsAlone(target, console.path(), several);

  // Failures other than a missing object give no verdict.
  s3.fail_next(1, 403, "AccessDenied");
  auto denied = ResolveBackupArtifact(ctx, target, "", kTenant, kBackup);
  ASSERT_FALSE(denied.ok());
  // rfind from position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(denied.error().message().rfind("s3 stat object: ", 0), 0u) << denied.error().message();
  EXPECT_FALSE(is(denied.error(), ErrArtifactNotFound));
  TargetSpec unnamed{"s3", "", S3Config{s3.endpoint(), "", "", "AK", "SK", false}};
  auto unbuilt = ResolveBackupArtifact(ctx, unnamed, "", kTenant, kBackup);
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().message(), "s3 resolve: s3 endpoint und bucket sind Pflichtfelder");
  // Settings that cannot be used must give the same error for each id, not just for the first.
  expectSameAsAlone(unnamed, "", {kBackup, kOther});
}

// Several places, as a tenant's target moved: each is looked at in turn,
// the first copy wins and says where it was found; absence is a verdict
// only where something could be read and no bucket failed to answer.
TEST(ResolveBackupArtifactAt, LooksAtEveryPlaceInTurn) {
  TempDir root;
  test::S3StandIn s3;
  const Context ctx = Context::background();
  const std::string first = root / "first", second = root / "second", console = root / "console";
  for (const auto& d : {first, second, console}) std::filesystem::create_directories(d);
  const TargetSpec bucket{"s3", "", S3Config{s3.endpoint(), s3.bucket(), "", "AK", "SK", false}, "loc-s3"};
  // Each place has an id of its own, so a result's LocationID shows which one answered.
  const TargetSpec firstDir{"local", first, {}, "loc-first"}, secondDir{"mounted", second, {}, "loc-second"};
  // Never created, so it cannot be read and must not appear in the list of places read.
  const TargetSpec gone{"local", root / "gone", {}, "loc-gone"};
  const std::string key = ObjectKey(kTenant, kBackup);

  // Nowhere: every place read is listed.
  auto none = ResolveBackupArtifactAt(ctx, {bucket, firstDir, gone}, console, kTenant, kBackup);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), ErrArtifactNotFound));
  EXPECT_EQ(platform::base::as<ArtifactLocations>(none.error())->list,
            (std::vector<std::string>{"s3:locked", first, console}));

  writeFile(second + "/" + key, "second");
  // The bucket and the first directory answer without a find before the second directory has its
  // turn.
  auto inSecond = ResolveBackupArtifactAt(ctx, {bucket, firstDir, secondDir}, console, kTenant, kBackup);
  ASSERT_TRUE(inSecond.ok()) << inSecond.error().message();
  EXPECT_EQ(inSecond->FullPath, second + "/" + key);
  EXPECT_EQ(inSecond->LocationID, "loc-second");
  // A find in a directory carries no S3 settings; the find in the bucket below does.
  EXPECT_FALSE(inSecond->S3);

  platform::io::StringReader body("bucket");
  ASSERT_TRUE(S3Write(ctx, bucket.S3, key, body, -1).ok());
  // The artifact now stands in both places, and the bucket wins because it is given first.
  auto inBucket = ResolveBackupArtifactAt(ctx, {bucket, secondDir}, console, kTenant, kBackup);
  ASSERT_TRUE(inBucket.ok());
  EXPECT_EQ(inBucket->Source, "s3");
  EXPECT_EQ(inBucket->LocationID, "loc-s3");
  ASSERT_TRUE(inBucket->S3);
  EXPECT_EQ(inBucket->S3->Bucket, s3.bucket());

  // A bucket that does not answer leaves no verdict on what is not found
  // elsewhere; the console directory with its copy is still found.
  ASSERT_TRUE(S3Remove(ctx, bucket.S3, key).ok());
  std::filesystem::remove(second + "/" + key);
  // Queued after S3Remove, which would otherwise meet the one failure itself.
  s3.fail_next(1, 403, "AccessDenied");
  auto silent = ResolveBackupArtifactAt(ctx, {bucket, firstDir}, console, kTenant, kBackup);
  ASSERT_FALSE(silent.ok());
  EXPECT_FALSE(is(silent.error(), ErrArtifactNotFound));
  writeFile(console + "/" + key, "console");
  auto inConsole = ResolveBackupArtifactAt(ctx, {firstDir}, console, kTenant, kBackup);
  ASSERT_TRUE(inConsole.ok());
  EXPECT_EQ(inConsole->Source, "console_storage");
  // The console directory is passed as a plain path and not as a TargetSpec, so there is no id to
  // give back.
  EXPECT_EQ(inConsole->LocationID, "");
  // The first place decides with the console directory: one after it that
  // cannot be read or does not answer takes no verdict away, and one that
  // can be read gives none when the first could not.
  std::filesystem::remove(console + "/" + key);
  // Meant for the bucket, the only place in the next call that is asked by request.
  s3.fail_next(1, 403, "AccessDenied");
  EXPECT_TRUE(
      is(ResolveBackupArtifactAt(ctx, {firstDir, gone, bucket}, "", kTenant, kBackup).error(), ErrArtifactNotFound));
  EXPECT_TRUE(
      is(ResolveBackupArtifactAt(ctx, {gone, firstDir}, "", kTenant, kBackup).error(), ErrStorageLocationUnreadable));
  // Nothing readable, or nothing at all.
  auto unreadable = ResolveBackupArtifactAt(ctx, {gone}, "", kTenant, kBackup);
  EXPECT_TRUE(is(unreadable.error(), ErrStorageLocationUnreadable));
  EXPECT_TRUE(is(ResolveBackupArtifactAt(ctx, {}, "", kTenant, kBackup).error(), ErrNoStorageLocation));
}

// An OK status states that the artifact is gone. An unreachable place and an artifact still
// standing must both fail, and must be told apart.
TEST(ArtifactAbsentAt, TellsAnArtifactGoneFromAPlaceOutOfSight) {
  TempDir root;
  test::S3StandIn s3;
  const Context ctx = Context::background();
  const std::string key = ObjectKey(kTenant, kBackup);
  const std::string withTenant = root / "with", empty = root / "empty", holding = root / "holding";
  // The tenant directory is the evidence that the right storage is in view: withTenant has it,
  // while empty has only its root, as a mount point looks when nothing is mounted.
  std::filesystem::create_directories(withTenant + "/" + kTenant.str());
  std::filesystem::create_directories(empty);
  writeFile(holding + "/" + key, "x");
  const TargetSpec bucket{"s3", "", S3Config{s3.endpoint(), s3.bucket(), "", "AK", "SK", false}, ""};
  // kOther hides the UUID of the same name for the rest of this test.
  enum Want { kAbsent, kUnreachable, kOther };
  const struct {
    const char* what;
    TargetSpec place;
    Want want;
  } cases[] = {
      {"tenant directory without it", {"local", withTenant, {}, ""}, kAbsent},
      {"root missing", {"mounted", root / "missing", {}, ""}, kUnreachable},
      {"empty mount point", {"mounted", empty, {}, ""}, kUnreachable},
      {"still there", {"local", holding, {}, ""}, kOther},
      {"bucket without it", bucket, kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = ArtifactAbsentAt(ctx, c.place, kTenant, kBackup);
    EXPECT_EQ(st.ok(), c.want == kAbsent) << (st.ok() ? "" : st.error().message());
    if (!st.ok()) {
      // For kOther this asks for a failure without ErrTargetUnreachable: an artifact still there
      // must not pass for a lost mount.
      EXPECT_EQ(is(st.error(), ErrTargetUnreachable), c.want == kUnreachable);
    }
  }
  s3.fail_next(1, 403, "AccessDenied");
  Status silent = ArtifactAbsentAt(ctx, bucket, kTenant, kBackup);
  ASSERT_FALSE(silent.ok());
  // A refusal is neither absence nor an unreachable place; it stays an error of its own.
  EXPECT_FALSE(is(silent.error(), ErrTargetUnreachable));
}

}  // namespace
}  // namespace pellomar::storage
