// AgentReportRoutes: what the agents fetch and report to prove what a
// backup holds.
//
//   GET  /api/v1/agent/backups/{id}/download      a backup, for restores and drills
//   POST /api/v1/agent/backup/{id}/row-count-manifest
//   POST /api/v1/agent/restore-test
//   POST /api/v1/agent/drill/claim
//   POST /api/v1/agent/drill/{id}/complete
//   POST /api/v1/agent/restore-to-db/claim
//   POST /api/v1/agent/restore-to-db/{id}/complete
//
// The download serves exactly the bytes the agent uploaded, as the
// operators' download does: the console's at-rest layer, where it added
// one, is removed first (through a private temporary copy), and a plain
// file is served straight from disk with byte ranges and conditional
// requests. Agents reach only backups they made, of databases bound to
// them, or of drills and restores into a new database they hold; the
// reports are bound to the agent that sends them in the same way
// (proof_store.hpp, restoretodb/store.hpp). Every route is guarded by
// ServerCore::withAgentAPIKey through its agent guard kind (route.hpp).
//
// One per Server, built by NewServer with the store of restores into a new
// database; it holds nothing else but its core, so it is safe to use from
// the HTTP server's threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/restoretodb/store.hpp"

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::api {

// A backup's stored row-count manifest in its wire form: null when there is
// none; text that does not read as one is handed on as stored.
void writeStoredManifest(platform::json::Writer& j, const std::string& stored);

// The pair a successful restore test with a failed row-count check
// becomes: not a success, with the error trimmed or "restore row count
// check failed" when that leaves nothing; any other report stays as sent.
struct restoreProofOutcome {
  bool success = false;
  std::string error;
};
restoreProofOutcome normalizeAgentRestoreProofSuccess(bool success, std::string_view error,
                                                      std::optional<bool> rowCountOK);
// The same for a drill, whose failed table-set check fails it too: "restore
// object count check failed" when no error was sent (a failed row count
// keeps its own text).
restoreProofOutcome normalizeAgentDrillSuccess(bool success, std::string_view error, std::optional<bool> objectCountOK,
                                               std::optional<bool> rowCountOK);

class AgentReportRoutes {
 public:
  AgentReportRoutes(ServerCore& core, restoretodb::Store restoreToDB)
      : core_(core), restoreToDB_(std::move(restoreToDB)) {}

  RouteTable routes();

  // backup_download.cpp
  void handleAgentBackupDownload(http::ResponseWriter& w, http::Request& r);
  // proofs.cpp
  void handleAgentBackupRowCountManifest(http::ResponseWriter& w, http::Request& r);
  void handleAgentRestoreTest(http::ResponseWriter& w, http::Request& r);
  void handleAgentDrillClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentDrillComplete(http::ResponseWriter& w, http::Request& r);
  // restore_to_db.cpp
  void handleAgentRestoreToDBClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentRestoreToDBComplete(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
  const restoretodb::Store restoreToDB_;
};

}  // namespace pellomar::api
