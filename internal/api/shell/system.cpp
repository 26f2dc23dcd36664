// The host-information pages: the system page, its token API twin and the
// about page. The figures come from the process's collector, which caches
// them, so a page view never costs more than one collection per 5 s.
#include <string>
#include <vector>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/shell/shell_routes.hpp"
#include "internal/api/shell/sysinfo.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Gathers the figures for three routes and passes them to the template renderer or the JSON
// writer. A system request takes one snapshot from the shared collector; the page turns its two
// halves into template records, while the API route writes the same snapshot as JSON. The page
// handler works out the memory and swap percentages, and the colour functions map memory use and
// load per core to a CSS variable with a fallback colour. The about page uses no collector and
// reads the branding instead.
constexpr std::string_view kColorInfo = "var(--color-info, #3b82f6)";
constexpr std::string_view kColorWarning = "var(--color-warning, #f59e0b)";
constexpr std::string_view kColorDanger = "var(--color-danger, #ef4444)";

Value staticValue(const sysinfoStatic& s) {
  return Value::record({
      {"CPUModel", s.CPUModel},
      {"CPUCores", s.CPUCores},
      {"MemTotal", s.MemTotal},
      {"Hostname", s.Hostname},
      {"Kernel", s.Kernel},
      {"OS", s.OS},
      {"ToolchainVersion", s.ToolchainVersion},
      {"Version", s.Version},
      {"Commit", s.Commit},
      {"StartedAt", s.StartedAt},
      {"AirGap", s.AirGap},
  });
}

// The disks are built first because the finished list is moved into the record below.
Value dynamicValue(const sysinfoDynamic& d) {
  std::vector<Value> disks;
  disks.reserve(d.Disks.size());
  for (const auto& disk : d.Disks) {
    // UsableBytes can be smaller than TotalBytes: with 100 in total, 60 used and 30 free it is 90.
    disks.push_back(Value::record({
        {"Path", disk.Path},
        {"TotalBytes", disk.TotalBytes},
        {"FreeBytes", disk.FreeBytes},
        {"UsedBytes", disk.UsedBytes},
        {"UsedPct", disk.UsedPct},
        // The bar shows the share /health and df give: of the space users can
        // use, the root reserve left out.
        {"UsableBytes", disk.UsedBytes + disk.FreeBytes},
    }));
  }
  return Value::record({
      {"LoadAvg1", d.LoadAvg1},
      {"LoadAvg5", d.LoadAvg5},
      {"LoadAvg15", d.LoadAvg15},
      {"MemAvailable", d.MemAvailable},
      {"SwapTotal", d.SwapTotal},
      {"SwapFree", d.SwapFree},
      {"ProcessRSS", d.ProcessRSS},
      {"HeapInuse", d.HeapInuse},
      {"HeapSys", d.HeapSys},
      {"TaskCount", d.TaskCount},
      {"UptimeSeconds", d.UptimeSeconds},
      {"Disks", Value::list(std::move(disks))},
  });
}

}  // namespace

// Judges load per core with strict limits: 1.3 on 2 cores is 0.65 and a warning, while 1.2 is
// exactly 0.6 and stays info.
std::string_view systemLoadColor(double load1, int64_t cores) {
  // Without this, a load of 50 on 0 cores would divide to infinity and show as danger.
  if (cores <= 0) return kColorInfo;
  const double ratio = load1 / static_cast<double>(cores);
  // The higher limit is tested first, since a ratio above 0.9 is also above 0.6.
  if (ratio > 0.9) return kColorDanger;
  if (ratio > 0.6) return kColorWarning;
  return kColorInfo;
}

// Takes a percentage, not a ratio; exactly 90 is still a warning and exactly 70 still info.
std::string_view systemRAMColor(double usedPct) {
  if (usedPct > 90) return kColorDanger;
  if (usedPct > 70) return kColorWarning;
  return kColorInfo;
}

void ShellRoutes::handleSystemPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const sysinfoSnapshot snap = sysinfo_->snapshot();
  const std::vector<double> load = sysinfo_->sparklineLoad();
  const std::vector<double> ram = sysinfo_->sparklineRAM();

  // Both references point into snap, which has to live until the page is rendered.
  const sysinfoStatic& st = snap.Static;
  const sysinfoDynamic& dy = snap.Dynamic;
  double memUsedPct = 0;
  // A MemAvailable of 0 counts as no reading, or it would come out as 100 % used. With 16 in total
  // and 4 available the result is 75, a warning.
  if (st.MemTotal != 0 && dy.MemAvailable != 0) {
    // Signed arithmetic: MemAvailable can exceed MemTotal in a container
    // whose limits differ from the host's, and must not wrap.
    memUsedPct = (static_cast<double>(st.MemTotal) - static_cast<double>(dy.MemAvailable)) /
                 static_cast<double>(st.MemTotal) * 100;
  }
  double swapUsedPct = 0;
  // Only the total is tested: a SwapFree of 0 is a real reading, swap that is 100 % full.
  if (dy.SwapTotal != 0) {
    swapUsedPct = (static_cast<double>(dy.SwapTotal) - static_cast<double>(dy.SwapFree)) /
                  static_cast<double>(dy.SwapTotal) * 100;
  }

  pageChrome c = core_.chromeFor(w, r, "System", "Host-Informationen und Laufzeit-Statistik.", s, "system");
  // The graphs and colours go in as ready markup and CSS, so only text built by this program may
  // be passed this way. The line colours are fixed; LoadColor and RAMColor follow the current
  // reading.
  core_.render(r, w, "system.html",
               Value::record({
                   Field::embed(c.value()),
                   {"Static", staticValue(st)},
                   {"Dynamic", dynamicValue(dy)},
                   {"SparklineLoad", Value::html(sparklineSVG(load, 300, 40, std::string(kColorInfo)))},
                   {"SparklineRAM", Value::html(sparklineSVG(ram, 300, 40, std::string(kColorWarning)))},
                   {"LoadColor", Value::css(systemLoadColor(dy.LoadAvg1, st.CPUCores))},
                   {"RAMColor", Value::css(systemRAMColor(memUsedPct))},
                   {"MemUsedPct", memUsedPct},
                   {"SwapUsedPct", swapUsedPct},
               }));
}

// Checks no token or role itself; the route has to do that before calling it.
void ShellRoutes::handleAPIV1System(http::ResponseWriter& w, http::Request&) {
  const sysinfoSnapshot snap = sysinfo_->snapshot();
  platform::json::Writer jw;
  writeSysinfoSnapshot(jw, snap);
  writeJSON(w, 200, jw.take());
}

void ShellRoutes::handleAboutPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  std::string supportContact;
  // A failed branding read leaves the contact empty and the page is still served.
  if (auto b = branding_->current(r.context()); b.ok()) supportContact = (*b)->SupportContact;
  pageChrome c =
      core_.chromeFor(w, r, "Über & Support", "Versions- und Support-Informationen dieser Instanz.", s, "about");
  core_.render(r, w, "about.html", Value::record({Field::embed(c.value()), {"SupportContact", supportContact}}));
}

}  // namespace pellomar::api
