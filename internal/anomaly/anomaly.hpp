// The detector of anomalies on a database's backup stream: a sudden rise of
// the backup size or of the WAL/binlog volume per hour (encrypted or random
// data does not compress), a sudden fall of the row or table count (mass
// deletion). It is a fixed rule over the median and the median absolute
// deviation (MAD) of the points before the newest one, not a learned model.
//
// A point is anomalous when the ratio test fires (newest above
// Factor x median for a spike, below median / Factor for a drop; only for a
// median above 0) or the MAD test fires (newest beyond median +/-
// MADMultiplier x unit, where the unit is the larger of the MAD and 5 % of
// the median's size, so that a baseline that barely moves does not turn
// every small step into a finding). Every comparison is strict.
//
// Pure functions of their arguments, without state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/time.hpp"

namespace pellomar::anomaly {

// Which way a value must move to count as anomalous.
enum class Direction : int {
  Spike = 0,  // the newest value is too high
  Drop = 1,   // the newest value is too low
};

// One point of a series.
struct Metric {
  TimePoint At{};
  double Value = 0;
};

// The name of a series: "backup_size", "row_count", "table_count",
// "wal_hourly"; any other text is allowed and counts as a spike signal.
class Signal {
 public:
  Signal() = default;
  Signal(std::string name) : name_(std::move(name)) {}  // NOLINT: a name is a signal
  Signal(const char* name) : name_(name) {}             // NOLINT

  const std::string& str() const { return name_; }
  // The German label; an unknown name is its own label.
  std::string_view Label() const;
  anomaly::Direction Direction() const;

  bool operator==(const Signal&) const = default;

 private:
  std::string name_;
};

inline const Signal kBackupSize{"backup_size"};
inline const Signal kRowCount{"row_count"};
inline const Signal kTableCount{"table_count"};
inline const Signal kWALHourly{"wal_hourly"};

struct Finding {
  anomaly::Signal Signal;
  anomaly::Direction Direction = anomaly::Direction::Spike;
  double Observed = 0;
  double BaselineMedian = 0;
  double BaselineMAD = 0;
  TimePoint At{};  // of the newest point, the anomalous one
};

struct Config {
  int MinBaseline = 0;       // below 3 counts as 3
  double Factor = 0;         // 0 or less counts as 4
  double MADMultiplier = 0;  // 0 or less counts as 3
  // This configuration with the floors applied.
  Config Defaults() const;
};

// The share of the median's size below which a MAD is not trusted as the
// unit of the MAD test.
inline constexpr double kMinMADShareOfMedian = 0.05;

// The median; 0 for none. `values` is not reordered.
double Median(const std::vector<double>& values);
// The median of the absolute differences from `centre`; 0 for none.
double MAD(const std::vector<double>& values, double centre);
// The finding of the newest (last) point of `series` against the points
// before it; none when there are fewer than MinBaseline + 1 points or the
// point is within the bounds.
std::optional<Finding> Detect(const Signal& signal, const std::vector<Metric>& series, const Config& cfg);

}  // namespace pellomar::anomaly
