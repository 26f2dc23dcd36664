// The audit trail inside the console: recording through the chain, the
// audit log page and the two anchor routes. The data and the anchor logic
// live in auditchain; these handlers only resolve the session, the guards
// and the form, and render.
#include <nlohmann/json.hpp>

#include "internal/api/guards.hpp"
#include "internal/api/server.hpp"
#include "internal/api/shell.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auditchain/page.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

Status Server::BackfillAuditHashChain(const Context& ctx) { return auditchain::BackfillAuditHashChain(ctx, pool_); }

void Server::StartAuditAnchorWorker(Context ctx) { anchors_->StartAuditAnchorWorker(std::move(ctx)); }

void Server::auditAdmin(const http::Request& r, std::string_view action, const nlohmann::json& details,
                        const adminSession& s) {
  auditchain::auditAdmin(pool_, s.TenantID, s.UserID, action, details, clientIP(r).ip);
}

Status Server::writeAuditLog(std::string_view action, const nlohmann::json& details, const http::Request& r,
                             const authif::UUID& tenant, const authif::UUID& actor) {
  return auditchain::writeAuditLog(pool_, action, details, clientIP(r).ip, tenant, actor);
}

void Server::registerAuditRoutes(http::Router& router) {
  router.must_handle(
      "GET /admin/audit",
      withPermission("audit.read", [this](http::ResponseWriter& w, http::Request& r) { handleAuditPage(w, r); }));
  router.must_handle("POST /admin/audit-export/anchors/create",
                     withPermission("audit_export.write", [this](http::ResponseWriter& w, http::Request& r) {
                       handleAuditAnchorCreate(w, r);
                     }));
  router.must_handle("GET /admin/audit-export/anchors.json",
                     withPermission("audit_export.read", [this](http::ResponseWriter& w, http::Request& r) {
                       handleAuditAnchorsJSON(w, r);
                     }));
}

void Server::handleAuditPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c = chromeFor(w, r, "Audit-Protokoll", "Protokoll aller Admin-Aktionen dieser Installation.", s, "audit");
  const auditchain::auditPageData d = auditchain::buildAuditPage(r.context(), pool_, s.TenantID, s.Role, r.query());

  // The relative time reads German on every page, as the log itself does.
  const TimePoint now = real_clock().now();
  std::vector<Value> rows;
  rows.reserve(d.Entries.size());
  for (const auto& e : d.Entries) {
    rows.push_back(Value::record({
        {"ID", e.ID},
        {"Time", e.Time},
        {"TimeAgo", humanDurationLoc("de", now - e.CreatedAt)},
        {"Action", e.Action},
        {"Actor", e.Actor},
        {"ActorEmail", e.ActorEmail},
        {"IPAddress", e.IPAddress},
        {"Details", e.Details},
    }));
  }
  render(r, w, "audit.html",
         Value::record({
             Field::embed(c.value()),
             {"Entries", Value::list(std::move(rows))},
             {"Total", d.Total},
             {"Page", d.Page},
             {"PageSize", d.PageSize},
             {"TotalPages", d.TotalPages},
             {"HasPrev", d.HasPrev},
             {"HasNext", d.HasNext},
             {"PrevPage", d.PrevPage},
             {"NextPage", d.NextPage},
             // Already percent-encoded; as a URL value the paging links keep its "{"QueryString", d.QueryString},".
             {"QueryString", Value::url(d.QueryString)},
             {"FilterActor", d.FilterActor},
             {"FilterAction", d.FilterAction},
             {"FilterFrom", d.FilterFrom},
             {"FilterTo", d.FilterTo},
             {"CanExport", d.CanExport},
             {"Error", d.Error},
         }));
}

void Server::handleAuditAnchorCreate(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, tr(r, "Formular-Fehler."));
  if (!requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  const std::string target = anchors_->manualAnchor(r.context(), s.TenantID, s.UserID, clientIP(r).ip);
  http::redirect(w, r, target, 303);
}

void Server::handleAuditAnchorsJSON(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const auditchain::JSONAnswer a = anchors_->anchorsJSON(r.context(), s.TenantID);
  writeJSON(w, a.status, a.body);
}

}  // namespace pellomar::api
