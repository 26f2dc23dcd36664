// Enrollment tokens over a migrated database.
#include "internal/authifadapter/enrollment_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using namespace std::chrono_literals;

// Each store() call builds a new EnrollmentStore, so whatever carries over between calls lives in
// the database. dbNow() reads the clock that the usability checks use, which keeps a skewed test
// host from shifting the expiries.
class Enrollment : public testing::AgentDB {
 protected:
  EnrollmentStore store() { return EnrollmentStore(pool()); }
  TimePoint dbNow() { return *pool().query_value<TimePoint>(ctx(), "SELECT now()"); }
};

TEST_F(Enrollment, ATokenIsConsumedOnceAndNeverAcrossItsLimits) {
  const TimePoint t = dbNow();
  ASSERT_TRUE(store().CreateEnrollmentToken(ctx(), tenant, "h-live", "h-live", t + 30min, "Ada").ok());
  // One second in the past is enough, because later statements compare with a now() that is no
  // earlier than t.
  ASSERT_TRUE(store().CreateEnrollmentToken(ctx(), tenant, "h-old", "h-old", t - 1s, "Ada").ok());

  // Checked any number of times without being used up.
  for (int i = 0; i < 3; ++i) {
    auto seen = store().UsableEnrollmentTokenTenant(ctx(), "h-live");
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen, std::optional<UUID>(tenant));
  }
  auto first = store().ConsumeEnrollmentToken(ctx(), "h-live", "agent-1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, std::optional<UUID>(tenant));
  // The refused agent-2 must also leave no trace; the last check of this test reads the row and
  // still finds agent-1.
  EXPECT_EQ(*store().ConsumeEnrollmentToken(ctx(), "h-live", "agent-2"), std::nullopt);
  EXPECT_EQ(*store().UsableEnrollmentTokenTenant(ctx(), "h-live"), std::nullopt);
  EXPECT_EQ(*store().ConsumeEnrollmentToken(ctx(), "h-old", "agent-1"), std::nullopt);
  EXPECT_EQ(*store().ConsumeEnrollmentToken(ctx(), "h-none", "agent-1"), std::nullopt);

  // A consumed token is no longer usable, but its row remains and can explain the refusal.
  auto used = store().EnrollmentTokenState(ctx(), "h-live");
  ASSERT_TRUE(used.ok() && used->has_value());
  EXPECT_TRUE((*used)->UsedAt.has_value());
  EXPECT_EQ(*store().EnrollmentTokenState(ctx(), "h-none"), std::nullopt);
  EXPECT_EQ(*pool().query_value<std::string>(ctx(),
                                             "SELECT used_by_agent FROM enrollment_tokens WHERE token_hash = "
                                             "'h-live'"),
            "agent-1");
}

TEST_F(Enrollment, RevokeDeleteAndPurgeKeepToTheirRows) {
  const TimePoint t = dbNow();
  ASSERT_TRUE(store().CreateEnrollmentToken(ctx(), tenant, "a", "a", t + 30min, "Ada").ok());
  ASSERT_TRUE(store().CreateEnrollmentToken(ctx(), tenant, "week-old", "w", t - 7 * 24h - 1min, "Ada").ok());
  ASSERT_TRUE(store().CreateEnrollmentToken(ctx(), tenant, "day-old", "d", t - 24h, "Ada").ok());
  ASSERT_TRUE(store().CreateEnrollmentToken(ctx(), other, "b", "b", t + 30min, "Bob").ok());
  // Looks up by hash across tenants, so id("b") gives the other tenant's token. The result is
  // dereferenced unchecked, so the row must still exist when this is called.
  auto id = [&](const char* hash) {
    return *pool().query_value<std::string>(ctx(), "SELECT id::text FROM enrollment_tokens WHERE token_hash = $1",
                                            std::string(hash));
  };
  // The wrong tenant has to try first. After the successful revocation, 0 would also be the answer
  // for a token already revoked.
  EXPECT_EQ(*store().RevokeEnrollmentToken(ctx(), other, id("a"), "Bob"), 0);
  EXPECT_EQ(*store().RevokeEnrollmentToken(ctx(), tenant, id("a"), "Ada"), 1);
  EXPECT_EQ(*store().RevokeEnrollmentToken(ctx(), tenant, id("a"), "Ada"), 0);
  EXPECT_FALSE(store().RevokeEnrollmentToken(ctx(), tenant, "not-a-uuid", "Ada").ok());
  EXPECT_EQ(*store().ConsumeEnrollmentToken(ctx(), "a", "x"), std::nullopt);

  // The cutoff is t minus 7 days. "week-old" expired one minute before it and goes; "day-old"
  // expired six days after it and stays; "a" has not expired and is revoked as well.
  EXPECT_EQ(*store().PurgeExpiredEnrollmentTokens(ctx(), t - 7 * 24h, tenant), 1);
  auto all = store().ListAllEnrollmentTokens(ctx(), tenant);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // "day-old" was inserted after "a", so its fingerprint "d" comes first.
  EXPECT_EQ((*all)[0].Fingerprint + (*all)[1].Fingerprint, "da");  // newest first
  EXPECT_EQ((*all)[1].CreatedBy, std::optional<std::string>("Ada"));
  // Neither remaining token is usable: "a" is revoked and "day-old" has expired.
  EXPECT_TRUE(store().ListUsableEnrollmentTokens(ctx(), tenant)->empty());

  EXPECT_EQ(*store().DeleteEnrollmentToken(ctx(), tenant, "not-a-uuid"), 0);
  // The same id gives 0 for the wrong tenant and then 1 for its owner, which shows that the first
  // call left the row in place.
  EXPECT_EQ(*store().DeleteEnrollmentToken(ctx(), tenant, id("b")), 0);
  EXPECT_EQ(*store().DeleteEnrollmentToken(ctx(), other, id("b")), 1);
}

}  // namespace
}  // namespace pellomar::authifadapter
