// What ServerCore does over the console's database for the routes.
#include "internal/api/core/server_core.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/core_testing.hpp"
#include "internal/platform/base/context.hpp"

namespace pellomar::api {
namespace {

class CoreDatabase : public testing::CoreTest {
 protected:
  static constexpr int64_t kKey = 907311;
};

// Work under the lock runs while the lock is held across sessions, and the
// lock is free again afterwards; a lock that cannot be taken runs nothing.
TEST_F(CoreDatabase, WorkUnderTheLockHoldsItAndGivesItBack) {
  bool ran = false, heldDuring = false;
  Status st = core().whileHoldingLock(ctx(), kKey, [&] {
    ran = true;
    auto other = pool().query_value<bool>(ctx(), "SELECT pg_try_advisory_lock($1)", kKey);
    ASSERT_TRUE(other.ok()) << other.error().message();
    heldDuring = !*other;
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(heldDuring) << "another session took the lock while the work ran";
  // Taken and given back in one statement, so no pooled session keeps it.
  auto after = pool().query_value<bool>(ctx(), "SELECT pg_try_advisory_lock($1) AND pg_advisory_unlock($1)", kKey);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(*after) << "the lock outlived the work";

  auto [gone, cancel] = ctx().with_cancel();
  cancel.cancel();
  ran = false;
  EXPECT_FALSE(core().whileHoldingLock(gone, kKey, [&] { ran = true; }).ok());
  EXPECT_FALSE(ran);
}

TEST_F(CoreDatabase, PingAnswersWhileTheDatabaseDoes) {
  EXPECT_TRUE(core().pingDatabase(ctx()).ok());
  auto [gone, cancel] = ctx().with_cancel();
  cancel.cancel();
  EXPECT_FALSE(core().pingDatabase(gone).ok());
}

}  // namespace
}  // namespace pellomar::api
