// DownloadRoutes: the routes by which a stored backup comes back, and the
// agents' reports that prove what it holds.
//
//   GET  /admin/backups/{id}/download             an operator's download
//   GET  /api/v1/agent/backups/{id}/download      an agent's, for restores and drills
//   POST /api/v1/agent/backup/{id}/row-count-manifest
//   POST /api/v1/agent/restore-test
//   POST /api/v1/agent/drill/claim
//   POST /api/v1/agent/drill/{id}/complete
//   POST /api/v1/agent/restore-to-db/claim
//   POST /api/v1/agent/restore-to-db/{id}/complete
//
// Both downloads serve exactly the bytes the agent uploaded: the console's
// at-rest layer, where it added one, is removed first (through a private
// temporary copy), and a plain file is served straight from disk with byte
// ranges and conditional requests. Agents reach only backups they made, of
// databases bound to them, or of drills and restores into a new database
// they hold; the reports are bound to the agent that sends them in the same
// way (proof_store.hpp, restoretodb/store.hpp).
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
#include "internal/storage/encrypted.hpp"

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::api {

// A backup's stored row-count manifest in its wire form: null when there is
// none; text that does not read as one is handed on as stored.
void writeStoredManifest(platform::json::Writer& j, const std::string& stored);

// The download name of a backup: the database name without leading and
// trailing ".", "_" and "-", every character outside ASCII letters,
// digits, "-", "_" and "." as one "_" (a multi-byte character or an
// invalid byte alike), "backup" when nothing is left, cut to 64 bytes;
// then "-", the canonical backup id and ".backup".
std::string backupFilename(std::string_view databaseName, const platform::id::UUID& backupID);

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

// An artifact stays open at most this long without progress.
inline constexpr Duration kBackupDownloadInactivity = base::seconds(120);

class DownloadRoutes {
 public:
  DownloadRoutes(ServerCore& core, restoretodb::Store restoreToDB)
      : core_(core), restoreToDB_(std::move(restoreToDB)) {}

  RouteTable routes();

  // downloads.cpp
  void handleBackupDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentBackupDownload(http::ResponseWriter& w, http::Request& r);
  // proofs.cpp
  void handleAgentBackupRowCountManifest(http::ResponseWriter& w, http::Request& r);
  void handleAgentRestoreTest(http::ResponseWriter& w, http::Request& r);
  void handleAgentDrillClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentDrillComplete(http::ResponseWriter& w, http::Request& r);
  // restore_to_db.cpp
  void handleAgentRestoreToDBClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentRestoreToDBComplete(http::ResponseWriter& w, http::Request& r);

  // The reader of the backup's artifact: none (an empty function) when the
  // console stored it as the agent sent it (no key reference), else one
  // over the key provider in effect, taking each artifact's own key id.
  // ErrBackupNotFound, the store's failures, or "backup ist
  // KMS-verschluesselt (key_ref gesetzt), aber kein KMS-Provider
  // konfiguriert".
  Result<storage::ReadKeyProvider> resolveBackupReadProvider(const Context& ctx, const platform::id::UUID& tenant,
                                                             const platform::id::UUID& backup) const;

 private:
  ServerCore& core_;
  const restoretodb::Store restoreToDB_;
};

}  // namespace pellomar::api
