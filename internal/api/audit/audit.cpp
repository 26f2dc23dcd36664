// The audit trail inside the console: the audit log page and the two
// anchor routes. The data and the anchor logic live in auditchain; these
// handlers only read the session and the form, and render.
#include <nlohmann/json.hpp>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auditchain/page.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Bounds the silence between reads in the three export downloads of routes(), not their total
// length, so a slow client that keeps reading is not cut off.
constexpr Duration kDownloadInactivity = base::seconds(60);

// The time-stamp request asks the guard by name before it sends, and its
// client runs every connection through the guard.
auditchain::EgressPolicy egressPolicyOf(const std::shared_ptr<const egress::Guard>& g) {
  auditchain::EgressPolicy p;
  // Without a guard the caller gets the default-built policy, with neither a host check nor a
  // transport set here.
  if (!g) return p;
  // Read once, when the policy is built, whereas allow below asks the guard again for each host.
  p.enabled = g->Enabled();
  // The lambda holds its own shared_ptr copy, so the guard lives as long as the policy can still
  // call it.
  p.allow = [g](std::string_view host) { return g->Allow(host); };
  p.guard = g->Transport();
  return p;
}

}  // namespace

// Keeps a reference to core, a pointer to its clock, and a leader check that captures core by
// reference, so core must outlive this object. The anchor service is built from the member chain_,
// since the parameter chain has been moved from by then. retryClock_ is the clock
// deliverAuditExport hands to the senders for the waits between tries.
AuditRoutes::AuditRoutes(ServerCore& core, pg::Pool chain)
    : core_(core), chain_(std::move(chain)), retryClock_(&core.clock()) {
  const config::Config& cfg = core.cfg();
  anchors_ = std::make_unique<auditchain::AnchorService>(
      chain_,
      auditchain::AnchorSettings{cfg.AuditAnchorInterval, cfg.AuditAnchorTSAURL, cfg.AuditAnchorKeyFile,
                                 core.configDir(), cfg.AuditAnchorTSACAFile},
      core.clock(), egressPolicyOf(core.egressGuard()), [&core] { return core.isLeader(); });
}

// The order matters: cancelling first lets the forwarding worker end, and the join then waits for
// it. The worker's callback uses this object, so it must have finished before the members go away.
// joinable() is false when StartAuditExportWorker was never called.
AuditRoutes::~AuditRoutes() {
  exportStop_.cancel();
  if (exportWorker_.joinable()) exportWorker_.join();
}

// Runs on the same pool the anchor service uses; the status goes back unlogged, so the caller
// decides what a failed backfill means.
Status AuditRoutes::BackfillAuditHashChain(const Context& ctx) {
  return auditchain::BackfillAuditHashChain(ctx, chain_);
}

void AuditRoutes::StartAuditAnchorWorker(Context ctx) { anchors_->StartAuditAnchorWorker(std::move(ctx)); }

// Binds each handler to this object, so the table must not be used after it is gone. Permissions
// follow the effect, not the HTTP method: the chain check is a POST but needs only
// audit_export.read, while setting an anchor and every target action, the test send included, need
// audit_export.write.
RouteTable AuditRoutes::routes() {
  using A = AuditRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/audit", Guard::Permission, "audit.read", h(&A::handleAuditPage)},
      // A long log takes longer than the whole-answer deadline to send; the
      // download only needs the client to keep reading.
      {"GET /admin/audit/export.csv",
       Guard::Permission,
       "audit_export.read",
       h(&A::handleAuditCSVExport),
       {.inactivity_timeout = kDownloadInactivity}},
      {"GET /admin/audit/export.json",
       Guard::Permission,
       "audit_export.read",
       h(&A::handleAuditJSONExport),
       {.inactivity_timeout = kDownloadInactivity}},
      {"GET /admin/audit/export.pdf",
       Guard::Permission,
       "audit_export.read",
       h(&A::handleAuditPDFExport),
       {.inactivity_timeout = kDownloadInactivity}},
      {"POST /admin/audit-export/anchors/create", Guard::Permission, "audit_export.write",
       h(&A::handleAuditAnchorCreate)},
      {"GET /admin/audit-export/anchors.json", Guard::Permission, "audit_export.read", h(&A::handleAuditAnchorsJSON)},
      {"GET /admin/audit-export", Guard::Permission, "audit_export.read", h(&A::handleAuditExportPage)},
      {"POST /admin/audit-export/verify", Guard::Permission, "audit_export.read", h(&A::handleAuditChainVerify)},
      {"POST /admin/audit-export/targets/create", Guard::Permission, "audit_export.write",
       h(&A::handleAuditExportTargetCreate)},
      {"POST /admin/audit-export/targets/update", Guard::Permission, "audit_export.write",
       h(&A::handleAuditExportTargetUpdate)},
      {"POST /admin/audit-export/targets/delete", Guard::Permission, "audit_export.write",
       h(&A::handleAuditExportTargetDelete)},
      {"POST /admin/audit-export/targets/test", Guard::Permission, "audit_export.write",
       h(&A::handleAuditExportTargetTest)},
  };
}

void AuditRoutes::handleAuditPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c =
      core_.chromeFor(w, r, "Audit-Protokoll", "Protokoll aller Admin-Aktionen dieser Installation.", s, "audit");
  // Tenant and role come from the session and only filters and paging from the query, so a changed
  // link cannot name another tenant.
  const auditchain::auditPageData d = auditchain::buildAuditPage(r.context(), chain_, s.TenantID, s.Role, r.query());

  // The relative time reads German on every page, as the log itself does.
  const TimePoint now = core_.clock().now();
  // All rows are measured against the one time taken above, so their relative ages agree with each
  // other.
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
  // The chrome's own fields are embedded first and the page's fields stand beside them in the same
  // record; rows is moved from here and must not be read afterwards.
  core_.render(
      r, w, "audit.html",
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

// manualAnchor does the work and returns the address to go to, so success and failure both leave
// through the same redirect. Status 303 makes the browser fetch that address with GET, and
// reloading the page then does not set another anchor.
void AuditRoutes::handleAuditAnchorCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string target = anchors_->manualAnchor(r.context(), s.TenantID, s.UserID, core_.clientIP(r).ip);
  http::redirect(w, r, target, 303);
}

void AuditRoutes::handleAuditAnchorsJSON(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // The service picks the HTTP status together with the body, so a failure needs no separate
  // branch here.
  const auditchain::JSONAnswer a = anchors_->anchorsJSON(r.context(), s.TenantID);
  writeJSON(w, a.status, a.body);
}

}  // namespace pellomar::api
