// PITRRoutes: the console's end of PostgreSQL point-in-time recovery over
// the ServerCore. Today the agents' WAL archive: the upload of each WAL
// file (stored once on the tenant's active target, encrypted at rest where
// the target asks, indexed in wal_segments), the list and the download for
// restores, and the clean-up of segments past their retention. One per
// Server; its route table is part of the console's.
//
// Who may act on a database's WAL: only the agent the database is bound to
// (uploads, clean-up, lists and downloads); any other caller is told the
// database does not exist.
//
// The object holds nothing but its core, so it is safe to use from the HTTP
// server's threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/kms/provider.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::api {

// A WAL file name as archived: the upper-cased name (its identity: stored
// object, index row, answers) and the 24-character segment name it starts
// with; none for anything but a segment or a base-backup history file.
struct walArchiveName {
  std::string Archive;
  std::string Segment;
};
std::optional<walArchiveName> normalizeWALArchiveName(std::string_view name);

// tenant/wal/database/archive-name, the UUIDs in canonical form.
std::string walStorageKey(std::string_view archive, const platform::id::UUID& tenant,
                          const platform::id::UUID& database);

// The most bytes one WAL upload may carry (17 MiB), and those of a
// history file.
inline constexpr int64_t kWALUploadLimit = 17 << 20;
inline constexpr int64_t kWALHistoryLimit = 64 << 10;

// Why a whole body of `size` bytes, beginning with `head`, is refused for a
// segment (or a history file): the status and message, none when it is
// accepted. Bodies the agent encrypted are only held to the upload limit;
// a plain segment must be exactly one segment long.
struct walBodyRefusal {
  int Status;
  std::string Message;
};
std::optional<walBodyRefusal> refuseWALBody(bool history, int64_t size, std::string_view head);
// Whether `head` opens one of the agent's encrypted streams.
bool isAgentEncryptedStream(std::string_view head);

// Counts what is written to it; never fails.
struct byteCounter final : platform::io::Writer {
  int64_t n = 0;
  Status write(std::string_view data) override {
    n += static_cast<int64_t>(data.size());
    return Status();
  }
};

// The key provider for artifacts written to `target`: none for no target
// or one without encryption at rest; "storage target has KMS enabled but
// no KMS provider is configured" when it asks for one and none is set.
Result<std::shared_ptr<kms::KeyProvider>> resolveKMSProviderForTarget(const ServerCore& core, const Context& ctx,
                                                                      const authifadapter::StorageTarget* target);

// Writes `source` as one encrypted artifact under `key`: an S3 object with
// its key metadata, or a file below the target's path with its side file
// (directories made as needed, the target's group, mode 0640), replacing
// what was there. The plaintext bytes read from `source`, also on failure.
std::pair<int64_t, Status> writeEncryptedArtifact(const ServerCore& core, const Context& ctx,
                                                  const authifadapter::StorageTarget& target, std::string_view key,
                                                  platform::io::Reader& source, const artifactWritePolicy& policy);

// The database named by the path value for the tenant: "ungültige
// Datenbank-ID" for a value that is no UUID, else GetDatabaseForTenant's
// answer (ErrDatabaseNotFound included) unchanged.
Result<authifadapter::DatabaseRow> loadTenantDatabase(const ServerCore& core, const http::Request& r,
                                                      std::string_view pathValue, const platform::id::UUID& tenant);
// {"error": message} as application/json; charset=utf-8 and a line feed.
void pitrJSONError(http::ResponseWriter& w, std::string_view message, int status);

class PITRRoutes {
 public:
  explicit PITRRoutes(ServerCore& core) : core_(core) {}

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // PUT, GET /api/v1/agent/pitr/wal/{filename}; GET
  // /api/v1/agent/pitr/wal/segments and /api/v1/agent/wal/segments; POST
  // /api/v1/agent/pitr/wal/cleanup (wal.cpp).
  void handleAgentWALUpload(http::ResponseWriter& w, http::Request& r);
  void handleAgentListWALSegments(http::ResponseWriter& w, http::Request& r);
  void handleAgentWALDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentWALCleanup(http::ResponseWriter& w, http::Request& r);

 private:
  // The caller's database `raw` (a UUID text) after the route's 400s, or
  // none after answering: 404 "database not found" for one the tenant lacks
  // or that another agent serves, 500 "could not look up database"
  // (logged under `tag`).
  std::optional<authifadapter::DatabaseRow> ownedDatabase(http::ResponseWriter& w, const http::Request& r,
                                                          std::string_view tag, std::string_view raw,
                                                          std::string_view missingText, std::string_view invalidText);
  // The tenant's active target, or none after answering 500 "storage
  // target lookup failed" (logged) or 503 "no active storage target
  // configured".
  std::optional<authifadapter::StorageTarget> activeTarget(http::ResponseWriter& w, const http::Request& r,
                                                           std::string_view tag);

  ServerCore& core_;
};

}  // namespace pellomar::api
