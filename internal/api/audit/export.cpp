// The audit log downloads. CSV and JSON rows go out as the cursor hands
// them over, so a download of any length needs memory for one batch. The
// answer starts with the first row, or at the end of an empty period: a
// failure before that is the 500 answer, one after it can only cut the
// answer short (logged), never turn it into an error page. The PDF is
// assembled whole before its first byte, so it is capped instead: a table
// of the full log would run to tens of thousands of pages.
#include "internal/auditchain/export.hpp"

#include <functional>
#include <optional>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/report/report_branding.hpp"
#include "internal/api/report/report_pdf.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

namespace {

constexpr std::string_view kLoadFailed = "Audit-Protokoll konnte nicht geladen werden.";
constexpr std::string_view kNewestOnly =
    "Nur die neuesten 10.000 Einträge; vollständige Daten im CSV- oder JSON-Export.";

const std::vector<auditPDFColumn> kAuditPDFColumns = {
    {"Zeit", 84}, {"Aktion", 110}, {"Actor", 96}, {"E-Mail", 110}, {"IP", 66},
};

// The answer's body as a sink for the export writers.
class bodySink final : public platform::io::Writer {
 public:
  explicit bodySink(http::ResponseWriter& w) : w_(w) {}
  Status write(std::string_view data) override { return w_.write(data); }

 private:
  http::ResponseWriter& w_;
};

// Streams the session tenant's entries of `q` into `exporter` (begin():
// headers and leading text; add(entry); finish()).
template <class Exporter>
void streamDownload(pg::Pool& pool, http::ResponseWriter& w, http::Request& r, const auditchain::AuditQuery& q,
                    std::string_view contentType, std::string_view fileName, Exporter& out,
                    const std::function<Status()>& begin) {
  const adminSession& s = sessionFromRequest(r);
  bool started = false;
  std::optional<Error> writeFailed;
  auto start = [&]() -> bool {
    if (started) return true;
    started = true;
    w.set("Content-Type", contentType);
    w.set("Content-Disposition", strf("attachment; filename=\"%s\"", fileName));
    if (Status st = begin(); !st.ok()) {
      writeFailed = st.error();
      return false;
    }
    return true;
  };
  Status st =
      auditchain::streamAuditEntriesWhere(r.context(), pool, s.TenantID, q, [&](const auditchain::auditLogEntry& e) {
        if (!start()) return false;
        if (Status a = out.add(e); !a.ok()) {
          writeFailed = a.error();
          return false;
        }
        return true;
      });
  if (!st.ok()) {
    log::printf("[audit] export: %v", st.error());
    if (!started) return http::write_text(w, 500, kLoadFailed);
    // Part of the file is out: the client must see it cut short, not whole.
    return w.abort();
  }
  // A client that went away ends the download; nothing to tell anyone.
  if (writeFailed) return w.abort();
  if (!start()) return w.abort();
  if (Status f = out.finish(); !f.ok()) return w.abort();
}

}  // namespace

std::vector<std::string> auditEntryRow(const auditchain::auditLogEntry& e) {
  return {formatPDFTableTime(e.CreatedAt), e.Action, auditchain::actorDisplay(e.Actor), e.ActorEmail, e.IPAddress};
}

void AuditRoutes::handleAuditCSVExport(http::ResponseWriter& w, http::Request& r) {
  bodySink sink(w);
  auditchain::AuditCSVExport csv(sink);
  streamDownload(chain_, w, r, auditchain::parseAuditExportRange(r.query()), "text/csv; charset=utf-8", "audit-log.csv",
                 csv, [&] { return csv.header(); });
}

void AuditRoutes::handleAuditJSONExport(http::ResponseWriter& w, http::Request& r) {
  bodySink sink(w);
  auditchain::AuditJSONExport json(sink);
  streamDownload(chain_, w, r, auditchain::parseAuditExportRange(r.query()), "application/json; charset=utf-8",
                 "audit-log.json", json, [] { return Status(); });
}

void AuditRoutes::handleAuditPDFExport(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  const auto slot = core_.reportSlot(w, r);
  if (!slot) return;
  // One row past the cap tells whether the log holds more.
  auditchain::AuditQuery q;
  q.limit = kAuditPDFMaxEntries + 1;
  std::vector<std::vector<std::string>> rows;
  bool more = false;
  Status st = auditchain::streamAuditEntriesWhere(ctx, chain_, s.TenantID, q, [&](const auditchain::auditLogEntry& e) {
    if (static_cast<int64_t>(rows.size()) == kAuditPDFMaxEntries) {
      more = true;
      return false;
    }
    rows.push_back(auditEntryRow(e));
    return true;
  });
  if (!st.ok()) {
    log::printf("[audit] export: %v", st.error());
    return http::write_text(w, 500, kLoadFailed);
  }
  const authifadapter::brandingConfig branding = reportBranding(ctx, core_.svc(), core_.reportRenders().conversion());
  const std::string locale = localeFromContext(r);
  auditPDF p = newAuditPDF(core_.clock().now(), s.TenantID.str(), locale, branding);
  p.section("Audit-Einträge");
  if (more) p.note(web::T(locale, kNewestOnly));
  p.table(kAuditPDFColumns, rows);
  const std::string doc = p.bytes();
  w.set("Content-Type", "application/pdf");
  w.set("Content-Disposition", "attachment; filename=\"audit-log.pdf\"");
  w.write_header(200);
  (void)w.write(doc);
}

}  // namespace pellomar::api
