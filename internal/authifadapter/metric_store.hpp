// MetricStore: the console's own counters (`metric_counters`), one row per
// tenant, metric name and label text, which the metrics endpoint exports.
// The contract every store keeps is in store.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// `{a="1",b="2"}` from names and values in pairs, in the order given;
// values as they are, a trailing name without value dropped, "" for none.
std::string renderMetricLabels(const std::vector<std::string>& pairs);

class MetricStore {
 public:
  explicit MetricStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Adds one to the counter (created at 1). "incr metric counter %s: %w".
  Status IncrMetricCounter(const Context& ctx, const UUID& tenant, std::string_view name,
                           const std::vector<std::string>& labelPairs) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
