/*
 * Gathers facts about the host and the process from /proc, the C library and statvfs, and turns
 * them into snapshots, sparkline histories and JSON. The constructor reads the fixed facts once;
 * snapshot() collects the changing ones when its cached copy is five seconds old and adds samples
 * to the histories at that moment, so these advance only when somebody asks. An unreadable source
 * leaves its field at a default, or its disk out of the list, instead of failing the snapshot.
 */
#include "internal/api/shell/sysinfo.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, while Clang answers through __has_feature. That call sits in
// a nested #if because a preprocessor without it cannot parse the call, even behind a false &&.
#define PLM_SYSINFO_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLM_SYSINFO_SANITIZER_HEAP 1
#endif
#endif
#ifndef PLM_SYSINFO_SANITIZER_HEAP
#define PLM_SYSINFO_SANITIZER_HEAP 0
#endif
#if PLM_SYSINFO_SANITIZER_HEAP
// The sanitizer run time's public statistics (g++ ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/config/config.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace text = platform::text;

// head_ is the next slot to write and, once the buffer is full, also the oldest sample, which is
// overwritten. count_ stops at kCap while head_ keeps wrapping: after 65 pushes head_ is 5 and
// count_ is 60.
void ringBuffer::push(double v) {
  data_[head_] = v;
  head_ = (head_ + 1) % kCap;
  if (count_ < kCap) ++count_;
}

std::vector<double> ringBuffer::values() const {
  std::vector<double> out;
  out.reserve(count_);
  // Steps back count_ slots from head_ to the oldest sample. kCap is added before the subtraction
  // because size_t cannot go below zero: head_ 5 and count_ 60 give (5 + 60 - 60) % 60 = 5.
  const size_t start = (head_ + kCap - count_) % kCap;
  for (size_t i = 0; i < count_; ++i) out.push_back(data_[(start + i) % kCap]);
  return out;
}

std::vector<std::string> defaultDiskPaths(const std::string& env_value) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes size(), where substr still yields an empty part; the last step sets pos to
  // size() + 1 and ends the loop. For "/a:/b", of size 5, pos runs 0, 3, 6.
  while (pos <= env_value.size()) {
    size_t next = env_value.find(':', pos);
    if (next == std::string::npos) next = env_value.size();
    std::string part(text::trim_space(std::string_view(env_value).substr(pos, next - pos)));
    if (!part.empty()) out.push_back(std::move(part));
    pos = next + 1;
  }
  if (out.empty()) out.push_back("/");
  return out;
}

// Reads to the end of the stream instead of asking for the size, because files under /proc
// commonly report a size of zero. An empty file gives an empty string; only a failed open or read
// gives nullopt.
std::optional<std::string> readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {

// The results are views into s, so the text must outlive them. A run of white space is one
// separator, and no empty field is returned.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Also returns views into s. Blank lines inside the text are kept, but a final newline adds no
// empty last line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The copy supplies the terminator strtod needs. The number must use up the whole field: "1.5x"
// gives 0, not 1.5.
double parse_float(std::string_view s) {
  std::string t(s);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') return 0;
  return v;
}

}  // namespace

std::array<double, 3> parseLoadAvg(const std::string& text_in) {
  auto f = fields(text_in);
  std::array<double, 3> out{0, 0, 0};
  // A malformed field becomes 0 in its own place and does not shift the ones after it; short input
  // leaves the rest at 0.
  for (size_t i = 0; i < 3 && i < f.size(); ++i) out[i] = parse_float(f[i]);
  return out;
}

uint64_t parseMeminfoField(const std::string& text_in, const std::string& key) {
  for (auto line : lines(text_in)) {
    // The key is matched as a case-sensitive prefix, so callers pass the full name: "Swap" would
    // stop at a line such as "SwapCached: 0 kB" and return 0.
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ':')) {
      rest.remove_prefix(1);
    }
    std::string v(text::trim_space(rest));
    if (v.size() >= 3 && v.compare(v.size() - 3, 3, " kB") == 0) v.resize(v.size() - 3);
    auto n = text::parse_uint64(v);
    if (!n.ok()) return 0;
    // The unit kB stands for 1024 bytes here, so "16384 kB" becomes 16777216. A number without the
    // suffix is scaled the same way.
    return *n * 1024;
  }
  return 0;
}

// Splits at the first colon, so the value may contain colons itself, and compares names without
// regard to ASCII case. The first match wins: with one block per processor in cpuinfo, the first
// block supplies the model.
std::string parseMeminfoStyleField(const std::string& text_in, const std::string& key) {
  const std::string want = text::ascii_lower(key);
  for (auto line : lines(text_in)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim_space(line.substr(0, colon))) == want) {
      return std::string(text::trim_space(line.substr(colon + 1)));
    }
  }
  return {};
}

std::string parseKernelVersion(const std::string& text_in) {
  auto f = fields(text_in);
  // The text normally begins "Linux version 6.1.0", which makes the third field the release;
  // anything shorter is returned whole, trimmed.
  if (f.size() < 3) return std::string(text::trim_space(text_in));
  return std::string(f[2]);
}

std::string parseOSRelease(const std::string& text_in) {
  for (auto line : lines(text_in)) {
    // 12 is the length of "PRETTY_NAME=", which must start the line. Only quotes at the ends of
    // the value are removed.
    if (line.substr(0, 12) == "PRETTY_NAME=") {
      std::string_view v = line.substr(12);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return {};
}

std::optional<statfsResult> statfsPath(const std::string& path) {
  // Shown as configured, made absolute and cleaned without resolving
  // symbolic links: /var/run stays /var/run rather than becoming /run.
  std::error_code ec;
  std::string shown = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec || shown.empty()) return std::nullopt;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  statfsResult r;
  r.path = std::move(shown);
  struct statvfs st {};
  // Measures the cleaned path, so the figures belong to the path shown. A missing path or a
  // dangling link fails here.
  if (::statvfs(r.path.c_str(), &st) != 0) return std::nullopt;
  // The block counts are in units of f_frsize; f_bsize stands in where that is reported as 0.
  const uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  r.total = st.f_blocks * bs;
  // f_bavail leaves out the blocks reserved for root and f_bfree includes them, so used and free
  // need not add up to total. With 100 blocks, 10 free and 5 available, used is 90, free is 5 and
  // the share is 90 / 95.
  r.free = st.f_bavail * bs;
  r.used = (st.f_blocks - st.f_bfree) * bs;
  r.used_pct = diskUsedPercent(r.used, r.free);
  return r;
}

double diskUsedPercent(uint64_t used, uint64_t available) {
  if (used + available == 0) return 0;
  return static_cast<double>(used) / static_cast<double>(used + available) * 100;
}

std::string sparklineSVG(const std::vector<double>& values, int w, int h, const std::string& colour) {
  // A line needs two points, and a single value would make the n - 1 below a zero divisor.
  if (values.size() < 2) {
    return strf(
        "<svg width=\"%d\" height=\"%d\" role=\"img\" aria-label=\"Sparkline (zu wenig Daten)\"><rect "
        "width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"currentColor\" stroke-opacity=\"0.1\" "
        "rx=\"2\"/></svg>",
        w, h, w, h);
  }
  double lo = values[0], hi = values[0];
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double span = hi - lo;
  // For a flat series each offset from lo is 0, so any non-zero span puts the line at the bottom
  // and avoids 0 / 0.
  if (span == 0) span = 1;
  const size_t n = values.size();
  std::string points;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n - 1) * (w - 4) + 2;
    // SVG's y axis points down, so larger values are subtracted further; the margin of 2 keeps the
    // stroke inside the frame. At 300 by 40, the values 1 and 3 give y = 38 and y = 2, with x
    // running from 2 to 298.
    const double y = (h - 4) + 2 - (values[i] - lo) / span * (h - 4);
    if (i > 0) points.push_back(' ');
    points += strf("%.1f,%.1f", x, y);
  }
  // The area under the line: from the bottom left corner through the points to the bottom right,
  // closed by Z. One L covers the whole list, since a path command repeats for further coordinate
  // pairs.
  const std::string area = strf("M%.1f,%.1f L%s L%.1f,%.1f Z", 2.0, static_cast<double>(h - 2), points,
                                static_cast<double>(w - 2), static_cast<double>(h - 2));
  return strf(
      "<svg width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"Sparkline\"><path "
      "d=\"%s\" fill=\"%s\" fill-opacity=\"0.1\"/><polyline points=\"%s\" fill=\"none\" stroke=\"%s\" "
      "stroke-width=\"1.5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/></svg>",
      w, h, w, h, area, colour, points, colour);
}

namespace {

std::string toolchain_version() { return strf("g++ %s, libstdc++ %d", __VERSION__, static_cast<int64_t>(__GLIBCXX__)); }

}  // namespace

sysinfoCollector::sysinfoCollector(TimePoint start, std::string version, std::string commit, bool air_gap,
                                   std::vector<std::string> disk_paths, const Clock& clock, sysinfoSources sources)
    : startTime_(start), clock_(clock), sources_(std::move(sources)), diskPaths_(std::move(disk_paths)) {
  // Needs sources_ to be set already, as collectStatic reads through it. clock_ is a reference, so
  // the clock must outlive the collector.
  static_ = collectStatic(start, std::move(version), std::move(commit), air_gap);
}

sysinfoStatic sysinfoCollector::collectStatic(TimePoint start, std::string version, std::string commit, bool air_gap) {
  sysinfoStatic s;
  if (auto cpu = readProcFile(sources_.proc + "/cpuinfo")) {
    s.CPUModel = parseMeminfoStyleField(*cpu, "model name");
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs the calling thread may run on, which an affinity mask can make fewer than the
  // machine has. The online count is the fallback, for instance when the kernel's mask does not
  // fit in cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    s.CPUCores = CPU_COUNT(&set);
  } else {
    s.CPUCores = sysconf(_SC_NPROCESSORS_ONLN);
  }
  if (auto mem = readProcFile(sources_.proc + "/meminfo")) s.MemTotal = parseMeminfoField(*mem, "MemTotal");
  s.Hostname = config::host_name();
  if (auto v = readProcFile(sources_.proc + "/version")) s.Kernel = parseKernelVersion(*v);
  if (auto os = readProcFile(sources_.os_release)) s.OS = parseOSRelease(*os);
  if (s.OS.empty()) s.OS = "linux";
  s.ToolchainVersion = toolchain_version();
  s.Version = std::move(version);
  s.Commit = std::move(commit);
  s.StartedAt = text::format_rfc3339(start);
  s.AirGap = air_gap;
  return s;
}

sysinfoDynamic sysinfoCollector::collectDynamic() {
  sysinfoDynamic d;
  // Read once for both the thread count and VmRSS below, so the two come from the same reading.
  const auto status = readProcFile(sources_.proc + "/self/status");
  if (status) {
    auto threads = text::parse_int64(parseMeminfoStyleField(*status, "Threads"));
    // Otherwise the default of 1 stays: a running process has at least one thread.
    if (threads.ok() && *threads > 0) d.TaskCount = *threads;
  }
  const auto up = clock_.now() - startTime_;
  // Held at zero in case the clock reads earlier than the start time.
  d.UptimeSeconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count());
  if (auto la = readProcFile(sources_.proc + "/loadavg")) {
    auto v = parseLoadAvg(*la);
    d.LoadAvg1 = v[0];
    d.LoadAvg5 = v[1];
    d.LoadAvg15 = v[2];
  }
  if (auto mem = readProcFile(sources_.proc + "/meminfo")) {
    d.MemAvailable = parseMeminfoField(*mem, "MemAvailable");
    d.SwapTotal = parseMeminfoField(*mem, "SwapTotal");
    d.SwapFree = parseMeminfoField(*mem, "SwapFree");
  }
  if (status) d.ProcessRSS = parseMeminfoField(*status, "VmRSS");
#if PLM_SYSINFO_SANITIZER_HEAP
  // The sanitizer replaces the C library's allocator, whose statistics then
  // read zero; its own figures are the process's heap in that build.
  d.HeapInuse = __sanitizer_get_current_allocated_bytes();
  d.HeapSys = __sanitizer_get_heap_size();
#else
  const struct mallinfo2 mi = mallinfo2();
  // uordblks and arena leave out blocks that malloc mapped individually; hblkhd adds those to both
  // sums, so large allocations are counted and the two figures stay comparable.
  d.HeapInuse = mi.uordblks + mi.hblkhd;
  d.HeapSys = mi.arena + mi.hblkhd;
#endif
  for (const auto& p : diskPaths_) {
    auto r = statfsPath(p);
    if (!r) continue;
    d.Disks.push_back(diskUsage{r->path, r->total, r->free, r->used, r->used_pct});
  }
  return d;
}

sysinfoSnapshot sysinfoCollector::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  // The comparison is strict: at an age of 4 s the copy is returned and no sample is added, at
  // exactly 5 s a new collection runs.
  if (cached_ && clock_.now() - cachedAt_ < std::chrono::seconds(5)) return *cached_;
  sysinfoSnapshot s{static_, collectDynamic()};
  ringLoad_.push(s.Dynamic.LoadAvg1);
  // Without both figures there is no sample: a missing MemAvailable would plot as 100 % used, and
  // a missing total would divide by zero. The memory history can therefore be shorter than the
  // load history.
  if (s.Dynamic.MemAvailable != 0 && s.Static.MemTotal != 0) {
    const double total = static_cast<double>(s.Static.MemTotal);
    ringRAM_.push((total - static_cast<double>(s.Dynamic.MemAvailable)) / total * 100);
  }
  cached_ = s;
  // Stamped after collecting, so the time a slow collection takes does not use up the cache's five
  // seconds.
  cachedAt_ = clock_.now();
  return s;
}

// Returns a copy of the history and collects nothing, so it is empty until the first snapshot().
std::vector<double> sysinfoCollector::sparklineLoad() {
  std::lock_guard<std::mutex> lock(mu_);
  return ringLoad_.values();
}

std::vector<double> sysinfoCollector::sparklineRAM() {
  std::lock_guard<std::mutex> lock(mu_);
  return ringRAM_.values();
}

}  // namespace pellomar::api

#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

void writeSysinfoSnapshot(platform::json::Writer& w, const sysinfoSnapshot& s) {
  w.begin_object();
  w.key("static");
  w.begin_object();
  w.field("cpu_model", s.Static.CPUModel);
  w.field("cpu_cores", s.Static.CPUCores);
  w.field("mem_total_bytes", s.Static.MemTotal);
  w.field("hostname", s.Static.Hostname);
  w.field("kernel", s.Static.Kernel);
  w.field("os", s.Static.OS);
  w.field("toolchain_version", s.Static.ToolchainVersion);
  w.field("console_version", s.Static.Version);
  w.field("console_commit", s.Static.Commit);
  w.field("started_at", s.Static.StartedAt);
  w.field("airgap", s.Static.AirGap);
  w.end_object();
  w.key("dynamic");
  w.begin_object();
  w.field("load_avg_1", s.Dynamic.LoadAvg1);
  w.field("load_avg_5", s.Dynamic.LoadAvg5);
  w.field("load_avg_15", s.Dynamic.LoadAvg15);
  w.field("mem_available_bytes", s.Dynamic.MemAvailable);
  w.field("swap_total_bytes", s.Dynamic.SwapTotal);
  w.field("swap_free_bytes", s.Dynamic.SwapFree);
  w.field("process_rss_bytes", s.Dynamic.ProcessRSS);
  w.field("heap_inuse_bytes", s.Dynamic.HeapInuse);
  w.field("heap_sys_bytes", s.Dynamic.HeapSys);
  w.field("task_count", s.Dynamic.TaskCount);
  w.field("uptime_seconds", s.Dynamic.UptimeSeconds);
  // The key is omitted when no disk could be measured, not written as an empty array, so clients
  // must allow for its absence.
  if (!s.Dynamic.Disks.empty()) {
    w.key("disks");
    w.begin_array();
    for (const auto& d : s.Dynamic.Disks) {
      w.begin_object();
      w.field("path", d.Path);
      w.field("total_bytes", d.TotalBytes);
      w.field("free_bytes", d.FreeBytes);
      w.field("used_bytes", d.UsedBytes);
      w.field("used_pct", d.UsedPct);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.end_object();
}

}  // namespace pellomar::api
