/*
 * Checks the lock options on two levels. The first test feeds s3ObjectLockWriteOptions a table of
 * flags, modes and day counts under a zone with summer time. The WormOptions tests run against a
 * seeded tenant and database with a fixed clock, and read the audit log back to see which skipped
 * locks were recorded and with which details.
 */
#include "internal/api/core/s3_object_lock.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
TimePoint utc(const char* text) { return *platform::text::parse_rfc3339(text); }

TEST(S3ObjectLockWriteOptions, LockUntilTheRetentionInCalendarDaysOfTheLocalZone) {
  // Central Europe: 10 March 12:00 is winter time, 9 April 12:00 summer
  // time, so the lock lasts 30 days less one hour.
  test::InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 11:00 UTC is 12:00 local in winter time, one hour ahead of UTC.
  const TimePoint noon = utc("2026-03-10T11:00:00Z");
  struct Case {
    const char* what;
    std::optional<bool> lock;
    const char* mode;
    int64_t days;
    const char* wantMode;  // null: no options
    const char* until;
  } cases[] = {
      {"compliance", true, "COMPLIANCE", 30, "COMPLIANCE", "2026-04-09T10:00:00Z"},
      {"governance", true, "GOVERNANCE", 1, "GOVERNANCE", "2026-03-11T11:00:00Z"},
      {"lower-case compliance", true, "compliance", 30, "GOVERNANCE", "2026-04-09T10:00:00Z"},
      {"no mode", true, "", 30, "GOVERNANCE", "2026-04-09T10:00:00Z"},
      {"lock never tested", std::nullopt, "COMPLIANCE", 30, nullptr, ""},
      {"lock off", false, "COMPLIANCE", 30, nullptr, ""},
      {"kept forever", true, "COMPLIANCE", 0, nullptr, ""},
      {"negative days", true, "COMPLIANCE", -1, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.what);
    const auto o = s3ObjectLockWriteOptions(c.lock, c.mode, c.days, noon);
    if (c.wantMode == nullptr) {
      EXPECT_FALSE(o);
      continue;
    }
    // Fatal rather than EXPECT, because the next lines dereference the options.
    ASSERT_TRUE(o);
    EXPECT_EQ(o->RetentionMode, c.wantMode);
    EXPECT_EQ(platform::text::format_rfc3339(o->RetainUntilDate), c.until);
    // The wall-clock time holds on both sides of the change: 10:00 UTC in April and 11:00 UTC in
    // March are both 12:00 local.
    EXPECT_EQ(platform::text::format_local(o->RetainUntilDate, "%H:%M"), "12:00");
  }
}

// Gives each test a tenant with one database and a core whose time stands still, so the
// retain-until dates can be compared exactly.
class WormOptions : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is tested here
    // before the core and the seeding are used.
    if (HasFatalFailure()) return;
    core().setClock(clock);
    tenant = seed_tenant();
    database = seed_database({.tenant = tenant, .name = "app"});
  }
  void TearDown() override {
    // Takes this fixture's clock out of the core before the base tears down, as the clock is a
    // member and goes with the test.
    core().setClock(platform::base::real_clock());
    CoreTest::TearDown();
  }
  // reason|database_id|backup_id of the tenant's entries, oldest first.
  std::vector<std::string> entries() {
    // The last column counts the keys of the details, so an unexpected extra key fails the
    // comparison too. concat_ws drops nulls, hence the "-" for a missing backup_id, which keeps
    // the columns in place. Entries that carry an actor or an address are filtered out and would
    // show up as missing.
    auto rows = pool().query(ctx(),
                             "SELECT concat_ws('|', details->>'reason', details->>'database_id', "
                             "coalesce(details->>'backup_id', '-'), (SELECT count(*) FROM jsonb_object_keys(details))) "
                             "FROM audit_log WHERE tenant_id = $1 AND action = 'worm_lock_skipped' AND actor IS NULL "
                             "AND ip_address IS NULL ORDER BY id",
                             tenant);
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto row : *rows) out.push_back(*row.get<std::string>(0));
    }
    return out;
  }

  platform::base::FakeClock clock{utc("2026-03-10T12:00:00Z")};
  UUID tenant, database;
};

TEST_F(WormOptions, WritesOnALockedBucketTakeTheDatabasesRetention) {
  // Without summer time the 30 days from 10 March 12:00 end on 9 April at 12:00 UTC.
  test::InZone zone("UTC0");
  authifadapter::StorageTarget t;
  t.Kind = "s3";
  t.WormRetentionMode = "COMPLIANCE";

  // A null target, an unset flag and a flag that is off all give no options, and the empty entry
  // list below proves that none of them counts as a skipped lock.
  EXPECT_FALSE(s3WriteOptionsForDatabase(core(), ctx(), nullptr, tenant, database));
  EXPECT_FALSE(s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, database)) << "lock never tested";
  t.S3ObjectLockEnabled = false;
  EXPECT_FALSE(s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, database));
  EXPECT_TRUE(entries().empty());

  t.S3ObjectLockEnabled = true;
  auto o = s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, database);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->RetentionMode, "COMPLIANCE");
  EXPECT_EQ(platform::text::format_rfc3339(o->RetainUntilDate), "2026-04-09T12:00:00Z");  // the default 30 days
  // Only the flag counts: the writers decide where options apply.
  t.Kind = "local";
  EXPECT_TRUE(s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, database));
  EXPECT_TRUE(entries().empty());

  // Writes that go without lock although the bucket has one are recorded,
  // each time.
  ASSERT_TRUE(core().svc().retention().SetDatabaseRetention(ctx(), tenant, database, {.RetentionDays = 0}).ok());
  EXPECT_FALSE(s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, database));
  EXPECT_FALSE(s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, database));
  // A random id that was never seeded as a database makes the retention lookup fail, which must be
  // told apart from a retention of 0 days.
  const UUID unknown = *UUID::random();
  EXPECT_FALSE(s3WriteOptionsForDatabase(core(), ctx(), &t, tenant, unknown));
  const std::string db = database.str();
  // Each row ends in "-|2": no backup, and exactly the two keys database_id and reason.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"retention_days_zero|" + db + "|-|2", "retention_days_zero|" + db + "|-|2",
                                      "retention_lookup_failed|" + unknown.str() + "|-|2"}));
}

// Calls the recorder directly with both prune reasons; here the details hold three keys, backup_id
// included.
TEST_F(WormOptions, APruneThatCouldNotRemoveAnObjectIsRecorded) {
  const UUID backup = *UUID::random();
  wormLockPruneSkipped(core(), kWormPruneObjectLocked, tenant, database, backup);
  wormLockPruneSkipped(core(), kWormPruneRemoveFailed, tenant, database, backup);
  const std::string ids = database.str() + "|" + backup.str();
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"prune_object_locked|" + ids + "|3", "prune_remove_failed|" + ids + "|3"}));
}

}  // namespace
}  // namespace pellomar::api
