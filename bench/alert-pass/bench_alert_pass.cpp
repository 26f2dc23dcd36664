// pellomar-bench-alert-pass detector <points> <reps>
//   Runs the anomaly detector <reps> times over a series of <points> hourly
//   values (a year is 8,760) and prints "detector_ms <ms per run>" and the
//   baseline's "median" and "mad", which the run script compares with the
//   same figures from a psql percentile query over the same values.
//
// The values are 1,000,000 + (i * 7919 mod 1000) for i = 0 .. points - 1,
// which the run script generates in SQL alike.
//
// pellomar-bench-alert-pass pass <reps>
//   Builds the console's server over DATABASE_URL (the configuration is
//   read from the environment, as `serve` reads it) and runs <reps> alert
//   passes one after the other, printing "pass_ms <ms>" for each and
//   "fired <n>" for the alerts the passes handed to delivery, which goes
//   nowhere: the run script seeds a database where nothing is due.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_timer.hpp"
#include "internal/anomaly/anomaly.hpp"
#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/server.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/config/config.hpp"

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

int pass(int reps) {
  const config::Config cfg = config::Load();
  if (cfg.DatabaseURL.empty()) {
    std::fprintf(stderr, "bench: set DATABASE_URL\n");
    return 2;
  }
  auto pool = platform::pg::Pool::open(cfg.DatabaseURL);
  if (!pool.ok()) {
    std::fprintf(stderr, "bench: %s\n", pool.error().message().c_str());
    return 1;
  }
  const std::string configDir = cfg.ConfigPath.substr(0, cfg.ConfigPath.rfind('/'));
  auto server = api::Server::NewServer(*pool, cfg, configDir.empty() ? "." : configDir);
  if (!server.ok()) {
    std::fprintf(stderr, "bench: %s\n", server.error().message().c_str());
    return 1;
  }
  std::atomic<int> fired{0};
  (*server)->alerts().setDeliver(
      [&fired](const Context&, std::string_view, std::string_view, const authifadapter::alertChannel&) {
        ++fired;
        return Status();
      });
  const Context ctx = Context::background();
  for (int r = 0; r < reps; ++r) {
    const auto t0 = bench::Clock::now();
    (*server)->alerts().evaluateAllTenants(ctx);
    std::printf("pass_ms %.3f\n", bench::seconds_since(t0) * 1000.0);
  }
  std::printf("fired %d\n", fired.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "detector") return detector(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "pass") return pass(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: pellomar-bench-alert-pass detector <points> <reps> | pass <reps>\n");
  return 2;
}
