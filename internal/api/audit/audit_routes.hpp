// AuditRoutes: the console's audit feature over the ServerCore — the audit
// log page, its CSV and JSON downloads, the anchor routes, the chain
// backfill at start and the anchor worker. One per Server, built by NewServer. Recording an administrative
// action is the core's (ServerCore::auditAdmin), so every feature can.
//
// The anchor service guards its own state; the object is safe to use from
// the HTTP server's threads and the worker at once.
#pragma once

#include <memory>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"

namespace pellomar::auditchain {
class AnchorService;
}

namespace pellomar::api {

class AuditRoutes {
 public:
  explicit AuditRoutes(ServerCore& core);
  // Joins the anchor worker.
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
  void handleAuditAnchorCreate(http::ResponseWriter& w, http::Request& r);
  void handleAuditAnchorsJSON(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
  std::unique_ptr<auditchain::AnchorService> anchors_;
};

}  // namespace pellomar::api
