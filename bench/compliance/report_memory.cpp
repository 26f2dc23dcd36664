// plm_bench_report_memory MODE [COUNT]
//
// Peak memory of COUNT (default 40) report PDFs built at once, each a
// landscape report with the organisation's logo, a valid 4096x4096 PNG
// made here, and a table of 200 rows, the size of a compliance report:
//   per-report  each report decodes the uploaded logo and encodes it as a
//               JPEG of the full size (logoAsJPEG), with no bound on how
//               many are built at once: the console before the logo's
//               report form was stored;
//   stored      the logo's report form made once, as the branding save
//               does, and at most kReportRenderSlots reports built at once,
//               as the console's export routes allow.
// Prints one line:
//   MODE reports=N logo_png_bytes=B peak_rss_mib=P baseline_mib=R seconds=S
// (peak: the process's high-water mark; baseline: resident memory once the
// logo was made and before any report). Run each mode in its own process:
// bench/compliance/report-memory does, and prints them side by side.
#include <png.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.hpp"
#include "internal/api/core/render_gate.hpp"
#include "internal/api/report/logo.hpp"
#include "internal/api/report/report_pdf.hpp"
#include "internal/authifadapter/branding_store.hpp"

namespace {

namespace api = pellomar::api;

// A 4096x4096 RGBA PNG of soft gradients that compresses to well under the
// 2 MiB a logo may have.
std::string makeLogo() {
  const uint32_t side = 4096;
  std::vector<unsigned char> px(static_cast<size_t>(side) * side * 4);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      unsigned char* p = px.data() + (static_cast<size_t>(y) * side + x) * 4;
      p[0] = static_cast<unsigned char>(x / 16);
      p[1] = static_cast<unsigned char>(y / 16);
      p[2] = static_cast<unsigned char>((x + y) / 32);
      p[3] = static_cast<unsigned char>(x < side / 8 ? 0 : 255);
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = side;
  img.height = side;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) {
    std::fprintf(stderr, "png: %s\n", img.message);
    std::exit(1);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) {
    std::fprintf(stderr, "png: %s\n", img.message);
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string buildReport(const pellomar::authifadapter::brandingConfig& branding) {
  api::auditPDF p = api::newReportPDFLandscape(std::chrono::system_clock::now(), "00000000-0000-0000-0000-000000000001",
                                               "de", "COMPLIANCE REPORT", branding, "Compliance-Report",
                                               "Nachweis je Datenbank", "Pellomar Viredevuru compliance report");
  const std::vector<api::auditPDFColumn> cols = {
      {"Datenbank", 200}, {"Letztes Backup", 160}, {"Status", 120}, {"Ziel", 278}};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back({"db-" + std::to_string(i), "2026-12-19 10:00", "ok", "s3://bucket/tenant/db-" + std::to_string(i)});
  }
  p.section("Datenbanken");
  p.table(cols, rows);
  return p.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s per-report|stored [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 40;
  if (mode != "per-report" && mode != "stored") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  pellomar::authifadapter::brandingConfig branding;
  branding.OrgName = "Beispiel GmbH";
  branding.Logo = makeLogo();
  const size_t pngBytes = branding.Logo.size();
  if (mode == "stored") {
    auto made = api::reportLogo(branding.Logo);
    if (!made.ok()) {
      std::fprintf(stderr, "report logo: %s\n", made.error().message().c_str());
      return 1;
    }
    branding.ReportLogo = std::move(made->JPEG);
    branding.Logo.clear();  // reports read only the report form
    branding.Logo.shrink_to_fit();
  }
  const long baseline = pellomar::bench::proc_status_kib("VmRSS:");
  // The peak so far belongs to making the logo, not to the reports.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }

  api::renderGate gate(mode == "stored" ? api::kReportRenderSlots : static_cast<size_t>(count));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      auto slot = gate.acquire(pellomar::Context::background(), std::chrono::hours(1));
      std::string doc;
      if (mode == "per-report") {
        pellomar::authifadapter::brandingConfig mine = branding;
        auto logo = api::logoAsJPEG(branding.Logo);
        mine.ReportLogo = logo.ok() ? std::move(logo->JPEG) : std::string();
        doc = buildReport(mine);
      } else {
        doc = buildReport(branding);
      }
      std::lock_guard<std::mutex> lock(mu);
      bytes += doc.size();
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s reports=%d logo_png_bytes=%zu peak_rss_mib=%.1f baseline_mib=%.1f seconds=%.2f pdf_bytes=%zu\n",
              mode.c_str(), count, pngBytes, pellomar::bench::vm_hwm_kib() / 1024.0, baseline / 1024.0, secs,
              bytes / static_cast<size_t>(count));
  return 0;
}
