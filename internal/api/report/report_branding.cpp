/*
 * Fetches the branding for a report and fills in the logo's report form when it is not there yet.
 * The first read takes no lock, so reports whose form is stored do not queue behind a conversion.
 * Failed reads and saves are logged and do not stop the report.
 */
#include "internal/api/report/report_branding.hpp"

#include <string>
#include <utility>

#include "internal/api/report/logo.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace {

bool needsConversion(const authifadapter::brandingConfig& b) { return !b.ReportLogo && !b.Logo.empty(); }

}  // namespace

authifadapter::brandingConfig reportBranding(const Context& ctx, const authifadapter::Service& svc,
                                             std::mutex& conversion) {
  auto stored = svc.branding().GetReportBranding(ctx);
  if (!stored.ok()) {
    log::printf("[report] %v", stored.error());
    return {};
  }
  if (!needsConversion(*stored)) return std::move(stored).value();
  std::lock_guard<std::mutex> lock(conversion);
  stored = svc.branding().GetReportBranding(ctx);
  if (!stored.ok()) {
    log::printf("[report] %v", stored.error());
    return {};
  }
  authifadapter::brandingConfig b = std::move(stored).value();
  if (!needsConversion(b)) return b;
  auto logo = reportLogo(b.Logo);
  // An empty string still counts as set, so needsConversion() turns false for a refused logo as
  // well.
  b.ReportLogo = logo.ok() ? std::move(logo->JPEG) : std::string();
  // Unstored, the next report converts it again; this one has it anyway.
  if (Status st = svc.branding().SaveReportLogo(ctx, b.Logo, *b.ReportLogo); !st.ok())
    log::printf("[report] %v", st.error());
  // Cleared only now, because SaveReportLogo is given the upload along with its report form.
  b.Logo.clear();
  return b;
}

}  // namespace pellomar::api
