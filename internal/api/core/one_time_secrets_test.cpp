// The store of one-time secrets alone, on a fake clock: what a page view
// takes, and what it never gets.
#include "internal/api/core/one_time_secrets.hpp"

#include <gtest/gtest.h>

namespace pellomar::api {
namespace {

using platform::id::UUID;

UUID session(int n) { return *UUID::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); }

class OneTimeSecrets : public ::testing::Test {
 protected:
  FakeClock clock_{TimePoint(std::chrono::hours(24 * 365 * 56))};
  oneTimeSecrets store_{clock_};
};

TEST_F(OneTimeSecrets, ShownOnceToTheSessionAndPageThatMadeIt) {
  store_.put(session(1), "/admin/api-tokens", {"plm-api-aaaa", "plm-api-"});
  // Another session, or another page of the same session, gets nothing and
  // leaves the entry in place.
  EXPECT_FALSE(store_.take(session(2), "/admin/api-tokens"));
  EXPECT_FALSE(store_.take(session(1), "/admin/scim"));
  auto got = store_.take(session(1), "/admin/api-tokens");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Secret, "plm-api-aaaa");
  EXPECT_EQ(got->Label, "plm-api-");
  // The reload.
  EXPECT_FALSE(store_.take(session(1), "/admin/api-tokens"));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(OneTimeSecrets, ASecondCreationReplacesTheFirst) {
  store_.put(session(1), "/admin/scim", {"scim_first", ""});
  store_.put(session(1), "/admin/scim", {"scim_second", ""});
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_EQ(store_.take(session(1), "/admin/scim")->Secret, "scim_second");
}

TEST_F(OneTimeSecrets, UnfetchedSecretsExpire) {
  store_.put(session(1), "/admin/scim", {"scim_old", ""});
  clock_.advance(oneTimeSecrets::kTTL - std::chrono::seconds(1));
  store_.put(session(2), "/admin/scim", {"scim_young", ""});
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(store_.take(session(1), "/admin/scim"));
  EXPECT_EQ(store_.take(session(2), "/admin/scim")->Secret, "scim_young");
  // Expired entries nobody asks for go with the next put.
  store_.put(session(3), "/admin/scim", {"a", ""});
  clock_.advance(oneTimeSecrets::kTTL);
  store_.put(session(4), "/admin/scim", {"b", ""});
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(OneTimeSecrets, BoundedInNumberOldestFirst) {
  for (size_t i = 0; i < oneTimeSecrets::kMaxEntries + 10; ++i) {
    store_.put(session(1), "/page/" + std::to_string(i), {"s" + std::to_string(i), ""});
    clock_.advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store_.size(), oneTimeSecrets::kMaxEntries);
  EXPECT_FALSE(store_.take(session(1), "/page/0"));
  EXPECT_FALSE(store_.take(session(1), "/page/9"));
  EXPECT_TRUE(store_.take(session(1), "/page/10"));
  EXPECT_TRUE(store_.take(session(1), "/page/" + std::to_string(oneTimeSecrets::kMaxEntries + 9)));
}

}  // namespace
}  // namespace pellomar::api
