// MetricStore: the console's own counters (`metric_counters`), one row per
// tenant, metric name and label text, which the metrics endpoint exports.
// The stored label text is already in exposition syntax and escaped, so the
// endpoint prints it as it stands. The contract every store keeps is in
// store.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The value as a label value of the exposition format: backslash, double
// quote and line feed escaped (in that order); unchanged when it holds none.
std::string promEscapeLabel(std::string_view value);
// `{a="1",b="2"}` from names and values in pairs, in the order given, every
// name and value escaped; a trailing name without value dropped (so one
// element gives "{}"), "" for none.
std::string promLabels(const std::vector<std::string>& pairs);
// The label text a counter is stored under: promLabels of its pairs.
std::string metricLabels(const std::vector<std::string>& pairs);

// The enrollment counter; the completions' is kBackupCompletedMetric.
inline constexpr std::string_view kEnrollmentMetric = "pellomar_enrollment_total";

struct MetricCounter {
  std::string Name;
  std::string Labels;  // as stored
  int64_t Value = 0;
};

class MetricStore {
 public:
  explicit MetricStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Adds one to the counter (created at 1). The label values of the known
  // counters are held to their fixed words (engine: postgresql, mysql,
  // mariadb; completion result: success, failed; enrollment result:
  // success, invalid, expired, used): any other value is counted as
  // "other", so no outside text can grow the label sets.
  // "incr metric counter %s: %w".
  Status IncrMetricCounter(const Context& ctx, const UUID& tenant, std::string_view name,
                           const std::vector<std::string>& labelPairs) const;

  // The tenant's counters by name, then label text.
  // "list metric counters: %w", "scan metric counter: %w".
  Result<std::vector<MetricCounter>> ListMetricCounters(const Context& ctx, const UUID& tenant) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
