// Retention policies and prune marks over a migrated database.
#include "internal/authifadapter/retention_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::authifadapter {
namespace {

// Fixture with two tenants, so that a test can try each operation with the wrong owner, plus
// helpers that write and read rows directly and check the store from outside it.
class RetentionRecords : public testing::IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // seeding would go on with a database that isn't ready.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    otherTenant = seed_tenant();
  }
  RetentionStore store() { return RetentionStore(pool()); }
  // A backup of `database` in `status`, completed at `completed` (RFC 3339;
  // empty: not completed).
  UUID backup(const UUID& database, const std::string& status, const std::string& completed,
              const UUID* inTenant = nullptr) {
    // NULLIF turns the empty text into NULL before the cast, which would otherwise fail on it. The
    // size is always 42, and inTenant can differ from the database's owner to build a row that
    // belongs to the wrong tenant.
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, created_at, started_at, "
                                       "completed_at, size_bytes) VALUES ($1, $2, $3, now(), now(), "
                                       "NULLIF($4, '')::timestamptz, 42) RETURNING id",
                                       inTenant ? *inTenant : tenant, database, status, completed);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  std::string policyRow(const UUID& database) {
    // Joins the policy into one string so a test compares five columns at once; the hold prints as
    // t or f, as in "30|0|0|0|f".
    return *pool().query_value<std::string>(
        ctx(),
        "SELECT concat_ws('|', retention_days, gfs_daily, gfs_weekly, gfs_monthly, legal_hold) FROM databases "
        "WHERE id = $1",
        database);
  }
  // The parse result is dereferenced unchecked, so the text has to be a valid RFC 3339 time.
  static TimePoint at(const char* text) { return *platform::text::parse_rfc3339(text); }

  UUID tenant, otherTenant;
};

// Covers both ends of the ranges and one step beyond them. The row with -1 and 1000 has two bad
// values and expects the message for the first, which fixes the order of the checks.
TEST(RetentionPolicyBounds, TheFirstValueOutOfBoundsIsNamed) {
  struct Case {
    RetentionPolicy p;
    const char* message;  // empty: valid
  } cases[] = {
      {{0, 0, 0, 0}, ""},
      {{36500, 999, 999, 999}, ""},
      {{36501, 0, 0, 0}, "retention_days muss zwischen 0 und 36500 liegen"},
      {{-1, 0, 0, 0}, "retention_days muss zwischen 0 und 36500 liegen"},
      {{-1, 1000, 0, 0}, "retention_days muss zwischen 0 und 36500 liegen"},
      {{30, 1000, 0, 0}, "gfs_daily muss zwischen 0 und 999 liegen"},
      {{30, 7, -1, 0}, "gfs_weekly muss zwischen 0 und 999 liegen"},
      {{30, 7, 4, 1000}, "gfs_monthly muss zwischen 0 und 999 liegen"},
  };
  for (const Case& c : cases) {
    Status st = ValidateRetentionPolicy(c.p);
    // A valid policy is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.message) << c.p.RetentionDays << " " << c.p.GFSDaily;
  }
}

TEST_F(RetentionRecords, PoliciesAreWrittenWithinBoundsOnly) {
  const UUID db = seed_database({.tenant = tenant, .name = "app"});
  EXPECT_EQ(policyRow(db), "30|0|0|0|f");
  // The hold is set before the policy is written twice, so the trailing t in the next rows shows
  // that neither write touched it.
  ASSERT_TRUE(store().SetDatabaseLegalHold(ctx(), tenant, db, true).ok());
  ASSERT_TRUE(store().SetDatabaseRetention(ctx(), tenant, db, {36500, 7, 4, 12}).ok());
  EXPECT_EQ(policyRow(db), "36500|7|4|12|t") << "the hold stays";
  ASSERT_TRUE(store().SetDatabaseRetention(ctx(), tenant, db, {0, 0, 0, 0}).ok());
  EXPECT_EQ(policyRow(db), "0|0|0|0|t");

  // The tiers are 1 here while the stored row has zeros, so a write that took the valid columns
  // and refused only the days would be seen.
  for (int64_t days : {36501, -1}) {
    Status st = store().SetDatabaseRetention(ctx(), tenant, db, {days, 1, 1, 1});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "retention_days muss zwischen 0 und 36500 liegen");
  }
  EXPECT_EQ(policyRow(db), "0|0|0|0|t") << "a refused policy writes nothing";

  // Another tenant's database is a missing one.
  EXPECT_TRUE(is(store().SetDatabaseRetention(ctx(), otherTenant, db, {10, 0, 0, 0}).error(), ErrDatabaseNotFound));
  // The hold is on at this point, so an update that ignored the tenant would turn the last column
  // to f.
  EXPECT_TRUE(is(store().SetDatabaseLegalHold(ctx(), otherTenant, db, false).error(), ErrDatabaseNotFound));
  EXPECT_TRUE(is(store().GetDatabaseRetention(ctx(), otherTenant, db).error(), ErrDatabaseNotFound));
  EXPECT_EQ(policyRow(db), "0|0|0|0|t");
}

TEST_F(RetentionRecords, ListsCountTheSuccessfulBackupsOfTheTenant) {
  const UUID app = seed_database({.tenant = tenant, .name = "app", .engine = "mysql"});
  // Created after "app" but listed before it, which shows the order comes from the name and not
  // from insertion. It has no backups and so also covers the count of 0 with no oldest time.
  const UUID empty = seed_database({.tenant = tenant, .name = "analytics"});
  seed_database({.tenant = tenant, .name = "fixture", .is_fixture = true});
  backup(app, "success", "2026-03-01T10:00:00Z");
  const UUID pruned = backup(app, "success", "2026-02-01T10:00:00Z");
  // Older than the tenant's two successes, so the oldest time checked below would be January if
  // the status filter were lost.
  backup(app, "failed", "2026-01-01T10:00:00Z");
  backup(app, "success", "2025-01-01T10:00:00Z", &otherTenant);  // a row of the wrong tenant
  // Marks the earlier of the two successes, so both the count and the oldest time depend on pruned
  // backups being included.
  ASSERT_TRUE(store().MarkBackupPruned(ctx(), tenant, pruned, "retention_expired").ok());

  auto list = store().ListDatabasesRetention(ctx(), tenant);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, empty);
  EXPECT_EQ((*list)[0].BackupCount, 0);
  EXPECT_FALSE((*list)[0].OldestBackupAt);
  EXPECT_EQ((*list)[1].Name, "app");
  EXPECT_EQ((*list)[1].Engine, "mysql");
  EXPECT_EQ((*list)[1].RetentionDays, 30);
  EXPECT_EQ((*list)[1].BackupCount, 2) << "pruned backups are counted";
  // Of the four backups, the January one failed and the 2025 one has the wrong tenant. That leaves
  // 1 March and 1 February, hence a count of 2 and this minimum.
  EXPECT_EQ((*list)[1].OldestBackupAt, at("2026-02-01T10:00:00Z"));

  auto one = store().GetDatabaseRetention(ctx(), tenant, app);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->BackupCount, 2);

  // A tenant whose only database is a fixture lists none, yet the fixture
  // itself can be read.
  const UUID lone = seed_database({.tenant = otherTenant, .name = "fixture", .is_fixture = true});
  EXPECT_TRUE(store().ListDatabasesRetention(ctx(), otherTenant)->empty());
  EXPECT_TRUE(store().GetDatabaseRetention(ctx(), otherTenant, lone).ok());
}

// Follows three successful backups through the list order and through single and repeated marks,
// then through a mixed batch.
TEST_F(RetentionRecords, SuccessfulBackupsNewestFirstAndPrunedOnce) {
  const UUID db = seed_database({.tenant = tenant, .name = "app"});
  const UUID older = backup(db, "success", "2026-03-01T10:00:00Z");
  const UUID newer = backup(db, "success", "2026-03-02T10:00:00Z");
  const UUID undated = backup(db, "success", "");
  backup(db, "failed", "2026-03-03T10:00:00Z");
  ASSERT_TRUE(store().MarkBackupPruned(ctx(), tenant, older, "retention_expired").ok());
  // Keeps the time of the first mark, so later steps can prove that it was not merely set but
  // never moved.
  auto first = pool().query_value<TimePoint>(ctx(), "SELECT pruned_at FROM backups WHERE id = $1", older);
  ASSERT_TRUE(first.ok());

  auto list = store().ListSuccessfulBackupsForDatabase(ctx(), tenant, db);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Two dated successes and the undated one; the failed backup is missing although its completion
  // is the latest.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, newer);
  // The insert helper names no format, so this value comes from the table itself.
  EXPECT_EQ((*list)[0].Format, "blob");
  EXPECT_EQ((*list)[0].SizeBytes, 42);
  EXPECT_FALSE((*list)[0].PrunedAt);
  EXPECT_EQ((*list)[1].ID, older);
  EXPECT_EQ((*list)[1].PrunedAt, *first);
  EXPECT_EQ((*list)[2].ID, undated);
  EXPECT_FALSE((*list)[2].CompletedAt);
  EXPECT_TRUE(store().ListSuccessfulBackupsForDatabase(ctx(), otherTenant, db)->empty());

  // A second mark, another tenant's and an unknown backup all succeed
  // and change nothing.
  ASSERT_TRUE(store().MarkBackupPruned(ctx(), tenant, older, "manual").ok());
  ASSERT_TRUE(store().MarkBackupPruned(ctx(), otherTenant, newer, "manual").ok());
  ASSERT_TRUE(store().MarkBackupPruned(ctx(), tenant, *UUID::random(), "manual").ok());
  // The cast to text gives "true", where concat_ws on a bare boolean would print t. Time and
  // reason are compared together, since a second mark would have changed both.
  EXPECT_EQ(*pool().query_value<std::string>(
                ctx(), "SELECT concat_ws('|', (pruned_at = $2)::text, prune_reason) FROM backups WHERE id = $1", older,
                *first),
            "true|retention_expired");
  // Index 0 is the newer backup, which the other tenant tried to mark just before; it must still
  // be unpruned.
  EXPECT_FALSE(store().ListSuccessfulBackupsForDatabase(ctx(), tenant, db)->at(0).PrunedAt);

  // Many at once: only this tenant's present rows take the mark, the
  // already pruned one keeps its first.
  const UUID foreignDb = seed_database({.tenant = otherTenant, .name = "other"});
  const UUID foreign = backup(foreignDb, "success", "2026-02-01T10:00:00Z", &otherTenant);
  ASSERT_TRUE(store().MarkBackupsPruned(ctx(), tenant, {}, "manual").ok());
  // Of the five ids only newer and undated may change: older already has its mark, foreign belongs
  // to the other tenant and the random one matches no row.
  ASSERT_TRUE(
      store().MarkBackupsPruned(ctx(), tenant, {newer, older, foreign, *UUID::random(), undated}, "manual").ok());
  // Sorting by completion gives a fixed sequence to compare: foreign from 1 February, older from 1
  // March, newer from 2 March, then undated with its NULL.
  auto marks = pool().query(ctx(),
                            "SELECT id, coalesce(prune_reason, '') FROM backups WHERE id = ANY(ARRAY[$1, $2, $3, "
                            "$4]::uuid[]) ORDER BY completed_at NULLS LAST",
                            older, newer, undated, foreign);
  ASSERT_TRUE(marks.ok()) << marks.error().message();
  std::vector<std::string> got;
  // Builds "id reason" per row. A backup without a mark has an empty reason and so ends in a
  // space, as expected for foreign.
  for (const pg::Row r : *marks) got.push_back(r.get<UUID>(0)->str() + " " + *r.get<std::string>(1));
  EXPECT_EQ(got, (std::vector<std::string>{foreign.str() + " ", older.str() + " retention_expired",
                                           newer.str() + " manual", undated.str() + " manual"}));
  // The reason alone would not show a renewed time, so the first mark's time is compared once more
  // after the batch.
  EXPECT_EQ(*pool().query_value<bool>(ctx(), "SELECT pruned_at = $2 FROM backups WHERE id = $1", older, *first), true);
}

}  // namespace
}  // namespace pellomar::authifadapter
