// The console's record of refused outbound connections: a log line for
// each, and an audit entry for the tenant the caller named, at most once
// per tenant and target in ten minutes.
#include "internal/api/core/egress.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/core_testing.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;

TEST(EgressBlockRecorder, OncePerTenantAndTargetInTheWindow) {
  // The start lies far past the recorder's zero nextSweep_, so the first call sweeps an empty map
  // and sets the next sweep ten minutes ahead.
  FakeClock clock(TimePoint(std::chrono::hours(1000)));
  egressBlockRecorder r(clock);
  const UUID a = *UUID::parse("00000000-0000-0000-0000-00000000000a");
  const UUID b = *UUID::parse("00000000-0000-0000-0000-00000000000b");
  struct Step {
    Duration advance;
    const UUID* tenant;
    const char* target;
    bool want;
  };
  // The advances add up, putting the last three steps at 9, 10 and 11 minutes. The refusal at 9
  // does not restart the window, so at 10 the age is exactly the window and the pair counts as
  // new; that call also sweeps out all earlier entries. At 11 the age is measured from 10, giving
  // one minute and a refusal.
  const Step steps[] = {
      {Duration::zero(), &a, "hooks.example:443", true},
      {Duration::zero(), &a, "hooks.example:443", false},
      {Duration::zero(), &b, "hooks.example:443", true},   // another tenant
      {Duration::zero(), &a, "syslog.example:514", true},  // another target
      {std::chrono::minutes(9), &a, "hooks.example:443", false},
      {std::chrono::minutes(1), &a, "hooks.example:443", true},  // ten minutes after the first
      {std::chrono::minutes(1), &a, "hooks.example:443", false},
  };
  int i = 0;
  for (const Step& s : steps) {
    clock.advance(s.advance);
    EXPECT_EQ(r.firstInWindow(*s.tenant, s.target), s.want) << "step " << i++;
  }
}

class EgressRecord : public testing::CoreTest {
 protected:
  // CoreTest::SetUp calls this override when it builds the core, so the guard is in air-gap mode
  // before a test body starts.
  config::Config config() override {
    config::Config c = CoreTest::config();
    c.AirGap = true;
    c.AirGapAllow = {"allowed.example"};
    return c;
  }
  int64_t blocked(const UUID& tenant) {
    return *pool().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'egress.blocked'", tenant.str());
  }
};

TEST_F(EgressRecord, RefusalsAreLoggedAndAuditedForTheNamedTenant) {
  auto owner = seed("owner@example.com", "owner");
  const egress::Guard* g = core().egress();
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->Enabled());
  // Capturing starts only after the fixture and the seeding are done, so the exact comparison
  // below sees nothing but the lines of the checks.
  platform::base::testing::LogCapture logs;

  // onEgressBlocked finds the tenant only through this context key; the plain ctx() used further
  // down has none.
  const Context forTenant = ctx().with_value(egressTenantKey, owner.tenant);
  EXPECT_TRUE(g->Check(forTenant, "allowed.example:443").ok());
  EXPECT_FALSE(g->Check(forTenant, "hooks.example:443").ok());
  EXPECT_FALSE(g->Check(forTenant, "hooks.example:443").ok());
  // Without a tenant: logged only.
  EXPECT_FALSE(g->Check(ctx(), "other.example:443").ok());

  // The repeated refusal is logged again, while the allowed target leaves no line.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"[egress] blocked hooks.example:443", "[egress] blocked hooks.example:443",
                                      "[egress] blocked other.example:443"}));
  // Two refusals of the same target fall into one window and make one entry.
  EXPECT_EQ(blocked(owner.tenant), 1);
  // Joining both columns lets a single-value query check them together. The coalesce is needed
  // because a NULL actor would turn the whole concatenation into NULL.
  auto details = pool().query_value<std::string>(ctx(),
                                                 "SELECT details::text || '|' || coalesce(actor::text, 'none') FROM "
                                                 "audit_log WHERE tenant_id = $1 AND action = 'egress.blocked'",
                                                 owner.tenant.str());
  ASSERT_TRUE(details.ok()) << details.error().message();
  // The actor is the nil UUID that onEgressBlocked passes, stored as zeros and not as NULL.
  EXPECT_EQ(*details, "{\"target\": \"hooks.example:443\"}|00000000-0000-0000-0000-000000000000");
}

// Outside air-gap mode only the link-local rule refuses, and its exemptions
// come from the egress allowlist.
TEST_F(EgressRecord, OutsideAirGapTheEgressAllowlistExempts) {
  // Starts from the base configuration, because this fixture's own config() would switch air-gap
  // mode on.
  config::Config c = CoreTest::config();
  c.AirGapAllow = {"169.254.169.254"};  // means nothing outside air-gap mode
  c.EgressAllow = {"169.254.170.2"};
  // Replaces the core that SetUp made, so the guard has to be fetched after this line.
  core_ = makeCore(c);
  const egress::Guard* g = core().egress();
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->Enabled());
  EXPECT_TRUE(g->Check(ctx(), "anything.example:443").ok());
  EXPECT_FALSE(g->CheckAddress(ctx(), "meta:80", "169.254.169.254").ok());
  EXPECT_TRUE(g->CheckAddress(ctx(), "task-meta:80", "169.254.170.2").ok());
}

}  // namespace
}  // namespace pellomar::api
