/*
 * Judges the last point of a series against the points before it. Detect fills in the settings
 * through Defaults, takes the median and MAD of the earlier points, and lets the signal's
 * direction decide which side of the bounds counts. The ratio test runs first and the MAD test
 * only when that one finds nothing.
 */
#include "internal/anomaly/anomaly.hpp"

#include <algorithm>
#include <cmath>

namespace pellomar::anomaly {

std::string_view Signal::Label() const {
  if (name_ == "backup_size") return "Backup-Größe";
  if (name_ == "row_count") return "Zeilenanzahl";
  if (name_ == "table_count") return "Tabellenanzahl";
  if (name_ == "wal_hourly") return "WAL/Binlog-Volumen pro Stunde";
  return name_;
}

Direction Signal::Direction() const {
  return name_ == "row_count" || name_ == "table_count" ? Direction::Drop : Direction::Spike;
}

Config Config::Defaults() const {
  Config c = *this;
  if (c.MinBaseline < 3) c.MinBaseline = 3;
  if (c.Factor <= 0) c.Factor = 4;
  if (c.MADMultiplier <= 0) c.MADMultiplier = 3;
  return c;
}

double Median(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> v = values;
  const size_t mid = v.size() / 2;
  // Puts only the middle element in its sorted place, with nothing larger before it, which spares
  // a full sort.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  // With an even count the lower middle is the largest value of the front part: 100, 110, 90, 105
  // give 105 and 100, so 102.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) * 0.5;
}

double MAD(const std::vector<double>& values, double centre) {
  std::vector<double> dev;
  dev.reserve(values.size());
  for (double x : values) dev.push_back(std::fabs(x - centre));
  return Median(dev);
}

std::optional<Finding> Detect(const Signal& signal, const std::vector<Metric>& series, const Config& cfg) {
  const Config c = cfg.Defaults();
  if (series.size() < static_cast<size_t>(c.MinBaseline) + 1) return std::nullopt;
  const Metric& newest = series.back();
  std::vector<double> baseline;
  baseline.reserve(series.size() - 1);
  for (size_t i = 0; i + 1 < series.size(); ++i) baseline.push_back(series[i].Value);
  const double median = Median(baseline);
  const double mad = MAD(baseline, median);
  const double observed = newest.Value;
  if (observed == 0 && median == 0) return std::nullopt;

  const Direction dir = signal.Direction();
  bool anomalous = false;
  // A median of 0 would put the ratio bound at 0 as well, so such a series is left to the MAD
  // test.
  if (median > 0) {
    anomalous = dir == Direction::Spike ? observed > c.Factor * median : observed < median / c.Factor;
  }
  if (!anomalous) {
    const double unit = std::max(mad, kMinMADShareOfMedian * std::fabs(median));
    const double reach = c.MADMultiplier * unit;
    anomalous = dir == Direction::Spike ? observed > median + reach : observed < median - reach;
  }
  if (!anomalous) return std::nullopt;
  return Finding{.Signal = signal,
                 .Direction = dir,
                 .Observed = observed,
                 .BaselineMedian = median,
                 .BaselineMAD = mad,
                 .At = newest.At};
}

}  // namespace pellomar::anomaly
