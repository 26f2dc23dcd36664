// What the pages know of a database's anomalies: whether its backup stream
// ever showed one, since when, which signals, and the last clean restore
// point before the first. The store fills it (anomalyStatusForDB of
// authifadapter::Service); the display texts are for the pages.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/base/time.hpp"

namespace pellomar::anomaly {

struct dbAnomalyStatus {
  bool HasAnomaly = false;
  TimePoint FirstAnomaly{};          // zero when none
  std::vector<std::string> Signals;  // each once, ascending; empty when none
  TimePoint LastClean{};
  bool LastCleanOK = false;  // LastClean is valid
};

// LastClean as RFC 3339 in UTC ("...Z") when LastCleanOK; else empty.
std::string cleanPointDisplay(const dbAnomalyStatus& s);
// FirstAnomaly as RFC 3339 in UTC when it is not the zero time; else empty.
std::string anomalyFirstDisplay(const dbAnomalyStatus& s);

}  // namespace pellomar::anomaly
