// The storage targets store over a migrated database: validation, a save
// that only happens after the directory's round trip, deactivation and the
// two switches of the active row.
#include "internal/authifadapter/storage_target_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/authifadapter/store_testing.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::authifadapter {
namespace {

// The first test feeds ValidateStorageTarget hand-built values and needs no database; the others
// use the StorageTargets fixture, which seeds a tenant for each test. They save real temporary
// directories through the store and read the row back with the active or the any reader. Since
// store() builds a new object on each call, what one call leaves for the next lives in the
// database row alone.
TEST(ValidateStorageTarget, NamesTheFirstFault) {
  auto target = [](std::string kind, std::string path, std::string bucket = "", std::string endpoint = "") {
    StorageTarget t;
    t.Kind = std::move(kind);
    t.Path = std::move(path);
    t.S3Bucket = std::move(bucket);
    t.S3Endpoint = std::move(endpoint);
    return t;
  };
  // The two long paths mark the length limit: a slash and 4095 letters make 4096 bytes and pass
  // although blanks surround them, so the outer blanks do not count; one letter more makes 4097
  // and fails. The bucket case has a valid endpoint and the endpoint case a valid bucket, so each
  // text belongs to one fault.
  struct Case {
    StorageTarget t;
    std::string error;  // empty: valid
  } cases[] = {
      {target("local", "/srv/backups"), ""},
      {target("mounted", " /mnt/nas "), ""},
      {target("s3", "", "b", "s3.example:9000"), ""},
      {target("sftp", "/x"), "kind: ungültiger Wert \"sftp\" (erlaubt: local, mounted, s3)"},
      {target("Local", "/x"), "kind: ungültiger Wert \"Local\" (erlaubt: local, mounted, s3)"},
      {target("local", "   "), "path: Pfad darf nicht leer sein"},
      {target("local", "/" + std::string(4096, 'p')), "path: Pfad ist länger als 4096 Zeichen"},
      {target("local", " /" + std::string(4095, 'p') + " "), ""},
      {target("s3", "", " ", "e"), "s3_bucket: Bucket darf nicht leer sein"},
      {target("s3", "", "b", ""), "s3_endpoint: Endpoint darf nicht leer sein"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.Kind + " " + c.t.Path.substr(0, 20));
    const Status st = ValidateStorageTarget(c.t);
    // A valid target reads as the empty string here, so one exact comparison serves both outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
  }
}

class StorageTargets : public testing::IdentityDB {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so without the check
  // seeding would go on without a usable database.
  void SetUp() override {
    IdentityDB::SetUp();
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
  }
  // Such a store has no secret box, no transport and no console directories; a test that needs one
  // of them must keep its own object.
  StorageTargetStore store() { return StorageTargetStore(pool()); }
  UUID tenant;
};

TEST_F(StorageTargets, ASaveNeedsTheRoundTripAndKeepsTheOtherSettings) {
  storage::testing::TempDir first, second;
  auto saved = store().SetStorageTarget(ctx(), tenant, "local", first.path());
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(saved->Target);
  EXPECT_EQ(saved->Target->Path, first.path());
  EXPECT_TRUE(saved->Target->Active);
  EXPECT_EQ(saved->Target->Status, "preflight_ok");
  EXPECT_EQ(saved->Target->RoundTripSizeBytes, 32);
  EXPECT_EQ(saved->Target->RoundTripSHA256.size(), 64u);
  EXPECT_EQ(saved->Target->WormRetentionMode, "GOVERNANCE");

  // Both switches are moved off the values a first save gives, so that the later save can show
  // whether it kept them or reset them.
  ASSERT_TRUE(store().SetStorageTargetKMS(ctx(), tenant, true).ok());
  ASSERT_TRUE(store().SetStorageTargetWormRetentionMode(ctx(), tenant, "COMPLIANCE").ok());
  // Written by plain SQL because a directory save does not fill the S3 columns and an S3 save
  // would need a bucket that answers.
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE storage_targets SET s3_bucket = 'kept' WHERE tenant_id = $1", tenant).ok());

  // A directory that does not exist: no target, the reason, nothing written.
  auto refused = store().SetStorageTarget(ctx(), tenant, "mounted", first / "missing");
  // A failed round trip is an answer and not an error: the result is ok, its target is empty and
  // the reasons lie in Preflight.
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_FALSE(refused->Target);
  ASSERT_TRUE(refused->Preflight);
  EXPECT_FALSE(refused->Preflight->OK);
  EXPECT_FALSE(refused->Preflight->Errors.empty());
  auto active = store().GetActiveStorageTarget(ctx(), tenant);
  ASSERT_TRUE(active.ok() && *active);
  EXPECT_EQ((*active)->Path, first.path());
  EXPECT_EQ((*active)->Kind, "local");

  // Kind and path both change, yet the settings made on the first directory must come through on
  // the tenant's row.
  auto moved = store().SetStorageTarget(ctx(), tenant, "mounted", second.path());
  ASSERT_TRUE(moved.ok() && moved->Target);
  EXPECT_EQ(moved->Target->Kind, "mounted");
  EXPECT_TRUE(moved->Target->Kms);
  EXPECT_EQ(moved->Target->WormRetentionMode, "COMPLIANCE");
  EXPECT_EQ(moved->Target->S3Bucket, "kept");

  // An unsuitable kind and a blank path come back as errors, unlike the missing directory above,
  // which gave an ok result with a failed preflight.
  EXPECT_FALSE(store().SetStorageTarget(ctx(), tenant, "s3", "").ok());
  EXPECT_FALSE(store().SetStorageTarget(ctx(), tenant, "local", " ").ok());
}

// The root and another tenant's target are refused before the round trip
// and the tenant's row stays as it was; the console storage directory may
// be any tenant's target.
TEST_F(StorageTargets, ARootOfTheSystemOrOfAnotherTenantIsRefused) {
  storage::testing::TempDir mine, theirs, shared;
  const UUID other = seed_tenant(), third = seed_tenant();
  // One object is kept for the whole test because the shared directory is set on it; a new store()
  // would not know it. The local name hides the method, hence this->.
  auto store = this->store();
  store.setConsoleDirectories({}, shared.path());
  ASSERT_TRUE(store.SetStorageTarget(ctx(), tenant, "local", mine.path()).ok());
  ASSERT_TRUE(store.SetStorageTarget(ctx(), other, "local", theirs.path()).ok());
  // Four ways to reach forbidden ground: the root, the other tenant's directory, a path below it,
  // and a detour. With mine at /tmp/a and theirs at /tmp/b the last is /tmp/a/../b, which a plain
  // text comparison would miss; it relies on both temporary directories having the same parent.
  for (const std::string& path : {std::string("/"), theirs.path(), theirs / "sub",
                                  mine / "../" + std::filesystem::path(theirs.path()).filename().string()}) {
    SCOPED_TRACE(path);
    auto refused = store.SetStorageTarget(ctx(), tenant, "mounted", path);
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(refused.error().message().rfind("path: ", 0), 0u) << refused.error().message();
    auto kept = store.GetActiveStorageTarget(ctx(), tenant);
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_EQ((*kept)->Path, mine.path());
    // The refused attempts say "mounted", so a row written in spite of the refusal would show here
    // as well as in the path.
    EXPECT_EQ((*kept)->Kind, "local");
  }
  // Two tenants move here from earlier targets and the third saves its first, so by the end all
  // three rows name the same directory.
  for (const UUID& t : {tenant, other, third}) {
    auto saved = store.SetStorageTarget(ctx(), t, "local", shared.path());
    ASSERT_TRUE(saved.ok() && saved->Target) << (saved.ok() ? "" : saved.error().message());
  }
}

TEST_F(StorageTargets, DeactivationKeepsTheRowAndStopsTheSwitches) {
  storage::testing::TempDir dir;
  ASSERT_TRUE(store().SetStorageTarget(ctx(), tenant, "local", dir.path()).ok());
  ASSERT_TRUE(store().DeactivateStorageTarget(ctx(), tenant).ok());
  auto active = store().GetActiveStorageTarget(ctx(), tenant);
  ASSERT_TRUE(active.ok());
  EXPECT_FALSE(*active);
  // The switch looks for an active row, finds none and still reports success; only the flag read
  // back below shows that nothing was changed.
  ASSERT_TRUE(store().SetStorageTargetKMS(ctx(), tenant, true).ok());
  auto any = store().GetStorageTargetAny(ctx(), tenant);
  ASSERT_TRUE(any.ok() && *any);
  EXPECT_FALSE((*any)->Active);
  EXPECT_FALSE((*any)->Kms);

  // This tenant never saved a target, so there is no row to deactivate and none to read.
  const UUID none = seed_tenant();
  EXPECT_TRUE(store().DeactivateStorageTarget(ctx(), none).ok());
  auto nothing = store().GetStorageTargetAny(ctx(), none);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
}

TEST_F(StorageTargets, TheRetentionModeTakesOnlyItsTwoValues) {
  storage::testing::TempDir dir;
  ASSERT_TRUE(store().SetStorageTarget(ctx(), tenant, "local", dir.path()).ok());
  // The order matters: the empty mode follows COMPLIANCE, so reading GOVERNANCE afterwards proves
  // a write and not a leftover default. The lower-case spelling shows that case counts.
  struct Case {
    const char* mode;
    std::string stored;  // empty: refused
  } cases[] = {{"COMPLIANCE", "COMPLIANCE"}, {"", "GOVERNANCE"}, {"compliance", ""}, {"WORM", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Status st = store().SetStorageTargetWormRetentionMode(ctx(), tenant, c.mode);
    ASSERT_EQ(st.ok(), !c.stored.empty());
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), std::string("worm_retention_mode: ungültiger Wert \"") + c.mode +
                                          "\" (erlaubt: GOVERNANCE, COMPLIANCE)");
      continue;
    }
    EXPECT_EQ((*store().GetActiveStorageTarget(ctx(), tenant))->WormRetentionMode, c.stored);
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
