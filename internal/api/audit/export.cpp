// The audit log downloads (CSV and JSON). Rows go out as the cursor hands
// them over, so a download of any length needs memory for one batch. The
// answer starts with the first row, or at the end of an empty period: a
// failure before that is the 500 answer, one after it can only cut the
// answer short (logged), never turn it into an error page.
#include "internal/auditchain/export.hpp"

#include <functional>
#include <optional>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

namespace {

constexpr std::string_view kLoadFailed = "Audit-Protokoll konnte nicht geladen werden.";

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

void AuditRoutes::handleAuditCSVExport(http::ResponseWriter& w, http::Request& r) {
  bodySink sink(w);
  auditchain::AuditCSVExport csv(sink);
  streamDownload(core_.pool(), w, r, auditchain::parseAuditExportRange(r.query()), "text/csv; charset=utf-8",
                 "audit-log.csv", csv, [&] { return csv.header(); });
}

void AuditRoutes::handleAuditJSONExport(http::ResponseWriter& w, http::Request& r) {
  bodySink sink(w);
  auditchain::AuditJSONExport json(sink);
  streamDownload(core_.pool(), w, r, auditchain::parseAuditExportRange(r.query()), "application/json; charset=utf-8",
                 "audit-log.json", json, [] { return Status(); });
}

}  // namespace pellomar::api
