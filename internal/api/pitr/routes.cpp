/*
 * Binds the HTTP surface of WAL archiving, base backups and point-in-time restores to the member
 * functions of PITRRoutes. A row joins a method and path with a guard, a permission name, a
 * handler and, where the defaults do not fit, body and time limits. The agents' rows take their
 * paths from the wire declarations and leave the permission empty; the rows for people and scripts
 * spell the path out and name a permission. Nothing is handled here: the table is built once per
 * call and handed to the caller, and the limits in a row are applied before or around the handler,
 * which then works on the request itself.
 */
#include "internal/wire/routes.hpp"

#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api {

namespace {
// A WAL or base-backup transfer ends when it makes no progress for this
// long.
constexpr Duration kWALTransferInactivity = platform::base::seconds(120);
}  // namespace

// The limits come in three kinds besides the default: streaming for uploads, an inactivity timeout
// alone for downloads, whose requests carry no large body, and ownLimit for the restore calls.
// With ownLimit a body of 1.5 MiB still reaches the handler and gets the handler's answer, as the
// frame stops only at 2 MiB.
RouteTable PITRRoutes::routes() {
  using P = PITRRoutes;
  // The parameter type admits only members with the plain writer and request signature. The plain
  // this pointer is passed on, so keep the object alive for as long as the table is served.
  auto h = [this](void (P::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The timeout counts from the last progress: an upload that runs for an hour passes, one that
  // stalls for 120 seconds ends.
  const http::RouteOptions streaming{.body_limit = http::kNoBodyLimit, .inactivity_timeout = kWALTransferInactivity};
  // The handler reads at most 1 MiB itself and answers a longer body in
  // its own form; the frame's limit only has to lie above that.
  const http::RouteOptions ownLimit{.body_limit = 2 << 20};
  // The guard cannot be read off the path. Under /api/v1, pitr/status and pitr/coverage stand
  // behind Guard::Permission, while pitr and pitr-coverage stand behind Guard::APIToken, so a new
  // row needs its guard chosen deliberately.
  return {
      // The handler holds the body to its own limits and answers them
      // itself; a transfer is bounded by inactivity, not by the whole
      // request's deadline.
      {wire::routeOf("PUT", wire::kAgentWALSegmentPattern), Guard::AgentKey, "", h(&P::handleAgentWALUpload),
       streaming},
      {wire::routeOf("GET", wire::kAgentWALSegmentsPath), Guard::AgentKey, "", h(&P::handleAgentListWALSegments)},
      {wire::routeOf("GET", wire::kAgentLegacyWALSegmentsPath), Guard::AgentKey, "", h(&P::handleAgentListWALSegments)},
      {wire::routeOf("GET", wire::kAgentWALSegmentPattern),
       Guard::AgentKey,
       "",
       h(&P::handleAgentWALDownload),
       {.inactivity_timeout = kWALTransferInactivity}},
      {wire::routeOf("POST", wire::kAgentWALCleanupPath), Guard::AgentKey, "", h(&P::handleAgentWALCleanup)},
      {wire::routeOf("POST", wire::kAgentBasebackupsPath), Guard::AgentKey, "", h(&P::handleAgentCreatePITRBasebackup)},
      {wire::routeOf("POST", wire::kAgentBasebackupClaimPath), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupClaim)},
      {wire::routeOf("POST", wire::kAgentBasebackupCompletePath), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupComplete)},
      // Bytes of a base backup: bounded by the handlers, timed by
      // inactivity like the WAL transfers.
      {wire::routeOf("PUT", wire::kAgentBasebackupUploadPattern), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupUpload), streaming},
      {wire::routeOf("POST", wire::kAgentBasebackupUploadInitPattern), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartInit), streaming},
      {wire::routeOf("PUT", wire::kAgentBasebackupUploadPartPattern), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartPart), streaming},
      {wire::routeOf("POST", wire::kAgentBasebackupUploadCompletePattern), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartComplete), streaming},
      {wire::routeOf("DELETE", wire::kAgentBasebackupUploadPattern), Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartAbort), streaming},
      {wire::routeOf("GET", wire::kAgentBasebackupDownloadPattern),
       Guard::AgentKey,
       "",
       h(&P::handleAgentPITRBasebackupDownload),
       {.inactivity_timeout = kWALTransferInactivity}},
      {wire::routeOf("POST", wire::kAgentPITRRestoreClaimPath), Guard::AgentKey, "",
       h(&P::handleAgentPITRRestoreClaim)},
      {wire::routeOf("POST", wire::kAgentPITRRestoreCompletePath), Guard::AgentKey, "",
       h(&P::handleAgentPITRRestoreComplete), ownLimit},
      {"POST /admin/databases/{id}/pitr/restore",
       Guard::Permission,
       "jobs.trigger",
       h(&P::handlePITRRestore),
       ownLimit,
       {},
       csrfInHandler("a JSON body; the token comes in its csrf member or the X-CSRF-Token header")},
      {"POST /admin/databases/{id}/pitr/activate", Guard::Permission, "jobs.trigger", h(&P::handlePITRActivate)},
      {"POST /admin/databases/{id}/pitr/wal-toggle", Guard::Permission, "jobs.trigger", h(&P::handlePITRWALToggle)},
      {"POST /admin/databases/{id}/pitr/rebasebackup", Guard::Permission, "jobs.trigger",
       h(&P::handlePITRRebasebackup)},
      {"GET /admin/databases/{id}/pitr", Guard::Permission, "databases.read", h(&P::handlePITRPage)},
      {"GET /api/v1/databases/{id}/pitr/status", Guard::Permission, "databases.read", h(&P::handlePITRStatus)},
      {"GET /api/v1/databases/{id}/pitr/coverage", Guard::Permission, "databases.read", h(&P::handlePITRCoverage)},
      {"GET /api/v1/databases/{id}/pitr", Guard::APIToken, "databases.read", h(&P::handleAPIV1PITRStatus)},
      {"GET /api/v1/databases/{id}/pitr-coverage", Guard::APIToken, "databases.read", h(&P::handleAPIV1PITRCoverage)},
      {"POST /api/v1/databases/{id}/pitr/restore", Guard::APIToken, "jobs.trigger", h(&P::handleAPIV1PITRRestore),
       ownLimit},
      {"POST /api/v1/databases/{id}/pitr/activate", Guard::APIToken, "jobs.trigger", h(&P::handleAPIV1PITRActivate)},
  };
}

}  // namespace pellomar::api
