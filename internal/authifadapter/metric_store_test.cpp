// The metric counters over a migrated database, and the label text.
#include "internal/authifadapter/metric_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

// Needs no database: it checks the pure text functions, first the escaping of one value, then the
// joining of pairs.
TEST(MetricLabels, EscapedValuesAndPairsInTheGivenOrder) {
  struct Case {
    std::string value, escaped;
  } escapes[] = {
      {"", ""},
      {"plain name", "plain name"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      // Backslashes first: an escaped quote's backslash is not doubled.
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tand ä", "tab\tand ä"},
  };
  // The expected texts are raw strings, so their backslashes are literal: R"(a\nb)" is the four
  // characters a, backslash, n, b, while the input "a\nb" holds a real line feed.
  for (const Case& c : escapes) EXPECT_EQ(promEscapeLabel(c.value), c.escaped) << c.value;

  struct Set {
    std::vector<std::string> pairs;
    std::string text;
  } sets[] = {
      {{}, ""},
      {{"engine"}, "{}"},
      {{"engine", "postgresql", "result", "success"}, R"({engine="postgresql",result="success"})"},
      {{"result", "failed", "engine", ""}, R"({result="failed",engine=""})"},
      {{"a", "1", "dangling"}, R"({a="1"})"},
      {{"database", "x\"y\\z\nw"}, R"({database="x\"y\\z\nw"})"},
      {{"k\"ey", "v"}, R"({k\"ey="v"})"},
  };
  // Both functions must give the same text. metricLabels does not hold values to fixed words, as
  // that happens earlier in the increment, so the empty engine stays empty here and does not turn
  // into "other".
  for (const Set& c : sets) {
    EXPECT_EQ(promLabels(c.pairs), c.text);
    EXPECT_EQ(metricLabels(c.pairs), c.text);
  }
}

class Metrics : public testing::IdentityDB {};

TEST_F(Metrics, CountsPerTenantNameAndLabels) {
  // Two tenants use the same name and labels below, which shows that the tenant is part of the
  // counter's key.
  const UUID a = seed_tenant(), b = seed_tenant();
  MetricStore store(pool());
  // The first call creates the row at 1 and the next two raise it, so it ends at 3.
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
  // PostgreSQL writes the boolean as t or f inside concat_ws, so t marks tenant a. True sorts
  // after false, hence DESC puts a's rows first, and within them "bad" comes before "ok".
  EXPECT_EQ(got, (std::vector<std::string>{R"(t|{r="bad"}|1)", R"(t|{r="ok"}|3)", R"(f|{r="ok"}|1)"}));

  // A default UUID is not one of the seeded tenants, and the increment must report an error.
  const Status st = store.IncrMetricCounter(ctx(), UUID(), "m", {});
  ASSERT_FALSE(st.ok());
  // 22 is the length of the expected prefix up to the colon; the database's own text after it is
  // left open.
  EXPECT_EQ(st.error().message().substr(0, 22), "incr metric counter m:");
}

// The two counters keep to their words whatever their callers pass, so an
// agent's report can neither invent series nor break the exposition text.
TEST_F(Metrics, KnownCountersKeepToTheirWords) {
  const UUID t = seed_tenant();
  MetricStore store(pool());
  // The metric names are spelled out instead of taken from the constants, so renaming a constant
  // makes the "other" cases fail here. The words belong to one metric and label: "failed" is kept
  // as a completion result but becomes "other" for an enrollment.
  struct Case {
    std::string name;
    std::vector<std::string> pairs;
    std::string stored;
  } cases[] = {
      {"pellomar_backup_completed_total",
       {"engine", "postgresql", "result", "success"},
       R"({engine="postgresql",result="success"})"},
      {"pellomar_backup_completed_total",
       {"engine", "mariadb", "result", "failed"},
       R"({engine="mariadb",result="failed"})"},
      {"pellomar_backup_completed_total",
       {"engine", "mysql", "result", "cancelled"},
       R"({engine="mysql",result="other"})"},
      {"pellomar_backup_completed_total", {"engine", "", "result", "success"}, R"({engine="other",result="success"})"},
      {"pellomar_backup_completed_total",
       {"engine", "oracle\"}", "result", "x\ny"},
       R"({engine="other",result="other"})"},
      {"pellomar_enrollment_total", {"result", "used"}, R"({result="used"})"},
      {"pellomar_enrollment_total", {"result", "expired"}, R"({result="expired"})"},
      {"pellomar_enrollment_total", {"result", "failed"}, R"({result="other"})"},
      // A counter without fixed words is stored escaped.
      {"m", {"r", "a\"b"}, R"({r="a\"b"})"},
  };
  // No two cases end in the same name and stored text, so each must find its own row at exactly 1.
  // A new case that repeats a stored text would read 2.
  for (const Case& c : cases) {
    ASSERT_TRUE(store.IncrMetricCounter(ctx(), t, c.name, c.pairs).ok());
    // Looks the row up by its exact label text, so a value stored unheld or escaped differently is
    // not found under it.
    auto n = pool().query_value<int64_t>(
        ctx(), "SELECT value FROM metric_counters WHERE tenant_id = $1 AND name = $2 AND labels = $3", t, c.name,
        c.stored);
    EXPECT_TRUE(n.ok() && *n == 1) << c.stored;
  }
}

TEST_F(Metrics, ListsTheTenantsCountersByNameThenLabels) {
  const UUID a = seed_tenant(), b = seed_tenant();
  MetricStore store(pool());
  // Inserted out of order and with one repeat, so neither the sorting nor the count of 2 can come
  // from insertion order.
  for (const auto& [name, result] :
       std::vector<std::pair<std::string, std::string>>{{"pellomar_enrollment_total", "used"},
                                                        {"pellomar_backup_completed_total", "success"},
                                                        {"pellomar_enrollment_total", "invalid"},
                                                        {"pellomar_enrollment_total", "used"}}) {
    ASSERT_TRUE(store.IncrMetricCounter(ctx(), a, name, {"result", result}).ok());
  }
  // Tenant b's counter has a label text that a lacks for this metric; if the tenant filter were
  // lost, it would show up as an extra line.
  ASSERT_TRUE(store.IncrMetricCounter(ctx(), b, "pellomar_enrollment_total", {"result", "success"}).ok());

  auto got = store.ListMetricCounters(ctx(), a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> lines;
  for (const MetricCounter& c : *got) lines.push_back(c.Name + c.Labels + " " + std::to_string(c.Value));
  // Names sort first, so the backup counter leads; "invalid" then comes before "used", which was
  // counted twice.
  EXPECT_EQ(lines, (std::vector<std::string>{R"(pellomar_backup_completed_total{result="success"} 1)",
                                             R"(pellomar_enrollment_total{result="invalid"} 1)",
                                             R"(pellomar_enrollment_total{result="used"} 2)"}));

  // A tenant without counters gives an empty list, not an error.
  auto none = store.ListMetricCounters(ctx(), UUID());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Renaming the table makes the SELECT itself fail, which reaches the query's error branch. It
  // has to come last, since no later step in this test could read the counters.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE metric_counters RENAME TO metric_counters_gone").ok());
  auto broken = store.ListMetricCounters(ctx(), a);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().substr(0, 21), "list metric counters:");
}

}  // namespace
}  // namespace pellomar::authifadapter
