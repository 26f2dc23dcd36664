// The branding held in memory: who sees a save when, what a failed read
// leaves, the refresher on the console's clock, and readers on many
// threads.
#include "internal/api/shell/branding_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::api {
namespace {

using authifadapter::brandingConfig;
using authifadapter::BrandingStore;
using authifadapter::brandingSummary;
using platform::base::testing::LogCapture;

class BrandingCache : public authifadapter::testing::IdentityDB {
 protected:
  // The org name the cache shows, or "(error)".
  std::string shown(brandingCache& c) {
    auto b = c.current(ctx());
    return b.ok() ? (*b)->OrgName : "(error)";
  }
  // A save as another console node makes it: straight into the table.
  void saveElsewhere(const std::string& org) {
    brandingConfig b;
    b.OrgName = org;
    ASSERT_TRUE(BrandingStore(pool()).SaveBranding(ctx(), b).ok());
  }
  // Polls (in real time, at most 20 s) until the cache shows `org`.
  bool eventuallyShows(brandingCache& c, const std::string& org) {
    for (int i = 0; i < 400; ++i) {
      if (shown(c) == org) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(BrandingCache, SavesShowAtOnceOtherNodesAfterARefresh) {
  saveElsewhere("Before");
  brandingCache c(BrandingStore(pool()), real_clock());
  EXPECT_EQ(shown(c), "Before");  // the first use reads the row

  brandingSummary saved;
  saved.OrgName = "Saved here";
  saved.LoginNotice = "Hallo";
  saved.HasLogo = true;
  c.replace(saved);
  auto now = c.current(ctx());
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(**now, saved);

  saveElsewhere("Saved elsewhere");
  EXPECT_EQ(shown(c), "Saved here");
  ASSERT_TRUE(c.refresh(ctx()).ok());
  auto fresh = c.current(ctx());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(**fresh, brandingSummary{.OrgName = "Saved elsewhere"});

  // A branding row removed elsewhere reads as the empty branding.
  ASSERT_TRUE(pool().exec(ctx(), "DELETE FROM branding").ok());
  ASSERT_TRUE(c.refresh(ctx()).ok());
  EXPECT_EQ(**c.current(ctx()), brandingSummary{});
}

TEST_F(BrandingCache, AFailedReadKeepsTheLastGoodValue) {
  saveElsewhere("Good");
  brandingCache c(BrandingStore(pool()), real_clock());
  EXPECT_EQ(shown(c), "Good");
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding RENAME TO branding_away").ok());
  {
    LogCapture logs;
    Status st = c.refresh(ctx());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(shown(c), "Good");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[branding] refresh: get branding: ", 0), 0u) << lines[0];
  }
  // Before any read succeeded there is nothing to show: an error per use,
  // silently (the page shows the default look), until the row can be read.
  brandingCache cold(BrandingStore(pool()), real_clock());
  {
    LogCapture logs;
    EXPECT_EQ(shown(cold), "(error)");
    EXPECT_EQ(shown(cold), "(error)");
    EXPECT_TRUE(logs.lines().empty());
  }
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding_away RENAME TO branding").ok());
  EXPECT_EQ(shown(cold), "Good");
}

// The cache holds whether there is a logo, never its bytes: it does not
// even read them, so a column that can no longer be read as bytes does not
// disturb it.
TEST_F(BrandingCache, TheLogosBytesAreNotRead) {
  brandingConfig b;
  b.OrgName = "With logo";
  b.Logo = std::string(64 << 10, '\x89');
  ASSERT_TRUE(BrandingStore(pool()).SaveBranding(ctx(), b).ok());
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding ALTER COLUMN logo TYPE text USING encode(logo, 'hex')").ok());
  brandingCache c(BrandingStore(pool()), real_clock());
  ASSERT_TRUE(c.refresh(ctx()).ok());
  auto held = c.current(ctx());
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE((*held)->HasLogo);
  EXPECT_EQ((*held)->OrgName, "With logo");
}

// A refresh whose read was under way when this node saved must not put the
// older row back over the save.
TEST_F(BrandingCache, ARefreshDoesNotUndoALaterSave) {
  saveElsewhere("Old row");
  brandingCache c(BrandingStore(pool()), real_clock());
  EXPECT_EQ(shown(c), "Old row");

  auto conn = pool().acquire(ctx());
  ASSERT_TRUE(conn.ok());
  auto tx = platform::pg::Tx::begin(**conn, ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->conn().exec(ctx(), "LOCK TABLE branding IN ACCESS EXCLUSIVE MODE").ok());
  Status refreshed;
  std::thread reader([&] { refreshed = c.refresh(ctx()); });
  // Until the refresh's read waits for the table.
  EXPECT_TRUE(lock_waiter_seen());
  c.replace(brandingSummary{.OrgName = "Saved here"});
  ASSERT_TRUE(tx->commit(ctx()).ok());
  reader.join();
  EXPECT_TRUE(refreshed.ok());
  EXPECT_EQ(shown(c), "Saved here");
}

TEST_F(BrandingCache, TheRefresherFollowsTheClockAndStops) {
  saveElsewhere("At start");
  FakeClock clock(TimePoint(std::chrono::hours(400000)));
  auto [run, stop] = ctx().with_cancel();
  brandingCache c(BrandingStore(pool()), clock);
  c.start(run);  // reads at once
  saveElsewhere("Later");
  EXPECT_EQ(shown(c), "At start");

  ASSERT_TRUE(clock.await_waiters(1, base::seconds(10)));
  clock.advance(kBrandingRefreshInterval - base::seconds(1));
  ASSERT_TRUE(clock.await_waiters(1, base::seconds(10)));
  EXPECT_EQ(shown(c), "At start");  // not yet due
  clock.advance(base::seconds(1));
  EXPECT_TRUE(eventuallyShows(c, "Later"));

  // A pass that cannot read keeps the value and logs.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding RENAME TO branding_away").ok());
  {
    LogCapture logs;
    ASSERT_TRUE(clock.await_waiters(1, base::seconds(10)));
    clock.advance(kBrandingRefreshInterval);
    for (int i = 0; i < 400 && logs.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].rfind("[branding] refresh: ", 0), 0u) << logs.lines()[0];
    EXPECT_EQ(shown(c), "Later");
  }
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding_away RENAME TO branding").ok());

  // Cancelled, it leaves its wait and reads no more.
  ASSERT_TRUE(clock.await_waiters(1, base::seconds(10)));
  stop.cancel();
  for (int i = 0; i < 400 && clock.waiters() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clock.waiters(), 0);
  saveElsewhere("After the stop");
  clock.advance(kBrandingRefreshInterval * 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown(c), "Later");
}

// Readers on many threads while saves and refreshes replace the value:
// every reader gets one whole branding (name and label always belong
// together).
TEST_F(BrandingCache, ReadersNeverSeeAMix) {
  brandingConfig row;
  row.OrgName = row.InstanceLabel = "row";
  ASSERT_TRUE(BrandingStore(pool()).SaveBranding(ctx(), row).ok());
  brandingCache c(BrandingStore(pool()), real_clock());
  ASSERT_TRUE(c.refresh(ctx()).ok());
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto b = c.current(ctx());
        if (!b.ok() || (*b)->OrgName != (*b)->InstanceLabel) ++mixed;
        ++reads;
      }
    });
  }
  std::thread refresher([&] {
    for (int i = 0; i < 20; ++i) (void)c.refresh(ctx());
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string v = "save " + std::to_string(i) + std::string(i % 50, 'x');
    c.replace(brandingSummary{.OrgName = v, .InstanceLabel = v});
  }
  refresher.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace pellomar::api
