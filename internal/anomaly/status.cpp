/*
 * Turns the two times of an anomaly status into display text: one depends on its flag, the other
 * on being set at all.
 */
#include "internal/anomaly/status.hpp"

#include "internal/platform/text/time.hpp"

namespace pellomar::anomaly {

std::string cleanPointDisplay(const dbAnomalyStatus& s) {
  return s.LastCleanOK ? platform::text::format_rfc3339(s.LastClean) : std::string();
}

std::string anomalyFirstDisplay(const dbAnomalyStatus& s) {
  return s.FirstAnomaly == TimePoint{} ? std::string() : platform::text::format_rfc3339(s.FirstAnomaly);
}

}  // namespace pellomar::anomaly
