// The metric counters over a migrated database, and the label text.
#include "internal/authifadapter/metric_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

TEST(MetricLabels, PairsInTheGivenOrder) {
  struct Case {
    std::vector<std::string> pairs;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"engine"}, ""},
      {{"engine", "postgresql", "result", "success"}, R"({engine="postgresql",result="success"})"},
      {{"result", "failed", "engine", ""}, R"({result="failed",engine=""})"},
      {{"a", "1", "dangling"}, R"({a="1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderMetricLabels(c.pairs), c.text);
}

class Metrics : public testing::IdentityDB {};

TEST_F(Metrics, CountsPerTenantNameAndLabels) {
  const UUID a = seed_tenant(), b = seed_tenant();
  MetricStore store(pool());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.IncrMetricCounter(ctx(), a, "m", {"r", "ok"}).ok());
  ASSERT_TRUE(store.IncrMetricCounter(ctx(), a, "m", {"r", "bad"}).ok());
  ASSERT_TRUE(store.IncrMetricCounter(ctx(), b, "m", {"r", "ok"}).ok());
  auto rows = pool().query(ctx(),
                           "SELECT concat_ws('|', tenant_id = $1, labels, value) FROM metric_counters "
                           "WHERE name = 'm' ORDER BY tenant_id = $1 DESC, labels",
                           a);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  for (const pg::Row r : *rows) got.push_back(*r.get<std::string>(0));
  EXPECT_EQ(got, (std::vector<std::string>{R"(t|{r="bad"}|1)", R"(t|{r="ok"}|3)", R"(f|{r="ok"}|1)"}));

  const Status st = store.IncrMetricCounter(ctx(), UUID(), "m", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().substr(0, 22), "incr metric counter m:");
}

}  // namespace
}  // namespace pellomar::authifadapter
