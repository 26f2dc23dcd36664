// The host-information collector: facts about the machine and the console
// process, read from /proc and statfs, cached for 5 s, with 60-sample
// histories of the load and the memory use for the system page's sparklines.
//
// One collector per process (held by ShellRoutes). snapshot() and the history
// readers are safe to call from several threads; collection runs under the
// collector's mutex, so concurrent callers share one collection.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/base/clock.hpp"

namespace pellomar::api {

struct sysinfoStatic {
  std::string CPUModel;
  int64_t CPUCores = 0;
  uint64_t MemTotal = 0;
  std::string Hostname;
  std::string Kernel;
  std::string OS;
  std::string ToolchainVersion;
  std::string Version;
  std::string Commit;
  std::string StartedAt;  // RFC 3339, UTC
  bool AirGap = false;
};

struct diskUsage {
  std::string Path;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t UsedBytes = 0;
  double UsedPct = 0;
};

struct sysinfoDynamic {
  double LoadAvg1 = 0, LoadAvg5 = 0, LoadAvg15 = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0, SwapFree = 0;
  uint64_t ProcessRSS = 0;
  uint64_t HeapInuse = 0;
  uint64_t HeapSys = 0;
  int64_t TaskCount = 1;
  int64_t UptimeSeconds = 0;
  std::vector<diskUsage> Disks;
};

struct sysinfoSnapshot {
  sysinfoStatic Static;
  sysinfoDynamic Dynamic;
};

class ringBuffer {
 public:
  void push(double v);
  std::vector<double> values() const;  // oldest first

 private:
  static constexpr size_t kCap = 60;
  std::array<double, kCap> data_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

// Where the collector reads from; tests point it at fixture files.
struct sysinfoSources {
  std::string proc = "/proc";
  std::string os_release = "/etc/os-release";
};

class sysinfoCollector {
 public:
  sysinfoCollector(TimePoint start, std::string version, std::string commit, bool air_gap,
                   std::vector<std::string> disk_paths, const Clock& clock = real_clock(), sysinfoSources sources = {});

  sysinfoSnapshot snapshot();
  std::vector<double> sparklineLoad();
  std::vector<double> sparklineRAM();

 private:
  sysinfoStatic collectStatic(TimePoint start, std::string version, std::string commit, bool air_gap);
  sysinfoDynamic collectDynamic();

  std::mutex mu_;
  std::optional<sysinfoSnapshot> cached_;
  TimePoint cachedAt_{};
  TimePoint startTime_;
  const Clock& clock_;
  sysinfoSources sources_;
  sysinfoStatic static_;
  ringBuffer ringLoad_;
  ringBuffer ringRAM_;
  std::vector<std::string> diskPaths_;
};

// PELLOMAR_SYSINFO_PATHS split at ":", trimmed, empty parts dropped; "/" when
// nothing remains.
std::vector<std::string> defaultDiskPaths(const std::string& env_value);

// Field readers, exposed for tests.
std::optional<std::string> readProcFile(const std::string& path);
std::array<double, 3> parseLoadAvg(const std::string& text);
uint64_t parseMeminfoField(const std::string& text, const std::string& key);
std::string parseMeminfoStyleField(const std::string& text, const std::string& key);
std::string parseKernelVersion(const std::string& text);
std::string parseOSRelease(const std::string& text);
// The file system holding `path`; `path` in the result is the configured
// one made absolute and cleaned, symbolic links left as they are. None when
// it cannot be measured.
struct statfsResult {
  std::string path;
  uint64_t total = 0, free = 0, used = 0;
  double used_pct = 0;
};
std::optional<statfsResult> statfsPath(const std::string& path);
// The share of a file system in use as df gives it: the used space over
// the used and the available (the blocks reserved for root count in
// neither), in percent; 0 for an empty one. /health and the system page
// both show it.
double diskUsedPercent(uint64_t used, uint64_t available);

std::string sparklineSVG(const std::vector<double>& values, int w, int h, const std::string& colour);

// The system page's colours: the load by its ratio to the logical cores
// (above 0.9 danger, above 0.6 warning, else information; no cores known is
// information), the memory by its used percentage (above 90, above 70).
std::string_view systemLoadColor(double load1, int64_t cores);
std::string_view systemRAMColor(double usedPct);

}  // namespace pellomar::api

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::api {

// {"static":{...},"dynamic":{...}} with the keys of the system API.
void writeSysinfoSnapshot(platform::json::Writer& w, const sysinfoSnapshot& s);

}  // namespace pellomar::api
