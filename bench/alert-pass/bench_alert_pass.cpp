// pellomar-bench-alert-pass detector <points> <reps>
//   Runs the anomaly detector <reps> times over a series of <points> hourly
//   values (a year is 8,760) and prints "detector_ms <ms per run>" and the
//   baseline's "median" and "mad", which the run script compares with the
//   same figures from a psql percentile query over the same values.
//
// The values are 1,000,000 + (i * 7919 mod 1000) for i = 0 .. points - 1,
// which the run script generates in SQL alike.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_timer.hpp"
#include "internal/anomaly/anomaly.hpp"

namespace {

using namespace pellomar;

int detector(int points, int reps) {
  std::vector<anomaly::Metric> series;
  series.reserve(static_cast<size_t>(points));
  TimePoint t{};
  for (int i = 0; i < points; ++i) {
    series.push_back({t, 1'000'000.0 + static_cast<double>((static_cast<int64_t>(i) * 7919) % 1000)});
    t += std::chrono::hours(1);
  }
  // A spike at the end, so that every run builds and returns a finding.
  series.back().Value = 1e9;
  std::optional<anomaly::Finding> f;
  const auto t0 = bench::Clock::now();
  for (int r = 0; r < reps; ++r) f = anomaly::Detect(anomaly::kWALHourly, series, anomaly::Config{});
  const double ms = bench::seconds_since(t0) * 1000.0 / reps;
  if (!f) {
    std::fprintf(stderr, "bench: no finding\n");
    return 1;
  }
  std::printf("detector_ms %.4f\nmedian %.1f\nmad %.1f\n", ms, f->BaselineMedian, f->BaselineMAD);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "detector") return detector(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: pellomar-bench-alert-pass detector <points> <reps>\n");
  return 2;
}
