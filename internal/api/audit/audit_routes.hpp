// AuditRoutes: the console's audit feature over the ServerCore — the audit
// log page, its CSV, JSON and PDF downloads, the anchor routes, the chain
// backfill at start, the anchor worker, and forwarding: the export page
// with its targets and the worker that forwards new entries to them. One per Server, built by NewServer. Recording an
// administrative action is the core's (ServerCore::auditAdmin), so every feature can.
//
// The anchor service guards its own state, and forwarding keeps its state
// in the database; the object is safe to use from the HTTP server's threads
// and the workers at once.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/audit_export_store.hpp"

namespace pellomar::auditchain {
class AnchorService;
}

namespace pellomar::api {

class AuditRoutes {
 public:
  // `chain`: the console database that holds the tenants' audit chains.
  AuditRoutes(ServerCore& core, pg::Pool chain);
  // Joins the anchor and export workers.
  ~AuditRoutes();

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // Fills missing chain hashes of every tenant; serve calls it once before
  // anything else runs.
  Status BackfillAuditHashChain(const Context& ctx);
  // Starts the anchor worker (HA leader only, per pass); returns at once.
  void StartAuditAnchorWorker(Context ctx);
  auditchain::AnchorService& anchors() const { return *anchors_; }

  void handleAuditPage(http::ResponseWriter& w, http::Request& r);
  // The session tenant's entries of the period "from"–"to" (whole UTC
  // days) as "audit-log.csv" and "audit-log.json", newest first.
  void handleAuditCSVExport(http::ResponseWriter& w, http::Request& r);
  void handleAuditJSONExport(http::ResponseWriter& w, http::Request& r);
  // The newest kAuditPDFMaxEntries entries of the session tenant as the
  // report "audit-log.pdf", newest first, with a line saying so when the
  // log holds more: the writer builds the document in memory.
  void handleAuditPDFExport(http::ResponseWriter& w, http::Request& r);
  void handleAuditAnchorCreate(http::ResponseWriter& w, http::Request& r);
  void handleAuditAnchorsJSON(http::ResponseWriter& w, http::Request& r);

  // --- Forwarding (audit_export.cpp) ---

  // Starts the export worker: a cycle 30 s after start, then 30 s after the
  // end of each; a cycle does nothing on an HA standby. Returns at once.
  void StartAuditExportWorker(Context ctx);
  // One cycle over the enabled targets of all tenants, id ascending; the
  // delivery history of each target that got rows is cut to its newest.
  void runAuditExportWorker(const Context& ctx);
  // Up to 500 entries above the target's watermark, oldest first, until
  // one fails. Whether any delivery row was written.
  bool forwardAuditExportTarget(const Context& ctx, const authifadapter::auditExportTarget& t);
  // One entry to one target, through the egress guard for the target's
  // tenant.
  Status deliverAuditExport(const Context& ctx, const authifadapter::auditExportTarget& t,
                            const auditchain::auditLogEntry& e);
  // The test event ("audit_export.target.test", id 0); no row, no watermark.
  Status testAuditExportTarget(const Context& ctx, const authifadapter::auditExportTarget& t);
  // The clock of the waits between a delivery's tries; the core's by
  // default. Tests set one before the worker starts.
  void setRetryClock(const Clock& c) { retryClock_ = &c; }

  // --- The export page (audit_export_page.cpp) ---

  void handleAuditExportPage(http::ResponseWriter& w, http::Request& r);
  void handleAuditChainVerify(http::ResponseWriter& w, http::Request& r);
  void handleAuditExportTargetCreate(http::ResponseWriter& w, http::Request& r);
  void handleAuditExportTargetUpdate(http::ResponseWriter& w, http::Request& r);
  void handleAuditExportTargetDelete(http::ResponseWriter& w, http::Request& r);
  void handleAuditExportTargetTest(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
  mutable pg::Pool chain_;  // a handle; the pool itself is thread-safe
  std::unique_ptr<auditchain::AnchorService> anchors_;
  const Clock* retryClock_;
  Canceler exportStop_;
  std::jthread exportWorker_;
};

inline constexpr int64_t kAuditPDFMaxEntries = 10000;

// The five cells of an entry's row in the PDF: time (UTC, to the minute),
// action, actor, e-mail, client address.
std::vector<std::string> auditEntryRow(const auditchain::auditLogEntry& e);

// The target the create and update forms describe, and the code of the
// first rule they break ("name_required", "type_invalid",
// "syslog_required", "webhook_required"; empty when none). Values are taken
// as sent: no trimming, exact comparisons.
std::pair<authifadapter::auditExportTarget, std::string> auditExportTargetFromForm(http::Request& r,
                                                                                   const platform::id::UUID& tenant);

}  // namespace pellomar::api
