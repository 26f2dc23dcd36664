// MySQLPITRRoutes: the console's end of MySQL and MariaDB point-in-time
// recovery over the ServerCore. The agents archive each finished binlog
// file (stored once on the tenant's active target, encrypted at rest where
// the target asks, indexed in mysql_binlog_segments), take and upload the
// base dumps that anchor the chain, claim and report restores; operators
// and scripts ask for a restore to a target time, which is checked against
// the restore window and the binlog and GTID continuity before it is
// queued. One per Server; its route table is part of the console's.
//
// Who may act on a database's archive: the agent the database is bound to
// (uploads, lists, clean-up, base-backup jobs); the downloads also the
// agent holding a running restore of the database; any other caller is
// told the database does not exist. A claimed job is reported on by its
// claimant only.
//
// The PITR page's and the token API's restore routes belong to the
// point-in-time recovery feature, which hands MySQL and MariaDB databases
// to handleMySQLPITRRestore (with the body it read for the form token) and
// doAPIPITRRestoreMySQL (with the body unread).
//
// The object holds its core, the restore requests' use case, the stores
// it was handed and the archive ingests (which must outlive it), all safe
// to share, so it is safe to use from the HTTP server's threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/archiveingest/basebackup_ingest.hpp"
#include "internal/archiveingest/basebackup_jobs.hpp"
#include "internal/archiveingest/binlog_file.hpp"
#include "internal/archiveingest/ingest.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitrrequest/restore_requests.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/write_policy.hpp"

namespace pellomar::api {

// tenant/mysql/binlogs/database/file and tenant/mysql/basebackups/
// database/job, the UUIDs in canonical form.
std::string mysqlBinlogStorageKey(std::string_view file, const platform::id::UUID& tenant,
                                  const platform::id::UUID& database);
std::string mysqlBasebackupStorageKey(const platform::id::UUID& tenant, const platform::id::UUID& database,
                                      const platform::id::UUID& job);

// The provider that seals what is written under `policy`; none when it
// stores as received.
mysqlpitr::MySQLArchiveSealer sealerOf(const storage::WritePolicy& policy);

// Whether `name` is a binlog file name the archive takes: letters, digits,
// "_" and "-", a dot and at least six digits, at most 255 bytes.
bool isArchivableBinlogName(std::string_view name);
inline constexpr std::string_view kBinlogNamePattern = "^[A-Za-z0-9_-]+\\.[0-9]{6,}$";

// An event-time header: RFC 3339 with a zone after trimming; none for
// anything else.
std::optional<TimePoint> parseMySQLEventTime(std::string_view value);
// The answers' time text (UTC, whole seconds, "Z"); "null" for none.
std::string timePtrJSON(const std::optional<TimePoint>& t);

// The most a JSON request of these routes may carry.
inline constexpr size_t kMySQLJobBodyLimit = 1 << 20;

// The most one binlog upload (2 GiB) and one base dump (10 TiB) may carry.
using archiveingest::kBinlogUploadLimit;
inline constexpr int64_t kMySQLBasebackupUploadLimit = int64_t{10} << 40;

// A request body read up to `limit` bytes; a body that goes on past it
// fails the read and sets tooLarge().
class limitedBody final : public platform::io::Reader {
 public:
  limitedBody(platform::io::Reader& in, int64_t limit) : in_(in), limit_(limit) {}
  Result<size_t> read(char* buf, size_t n) override;
  int64_t count() const { return count_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  platform::io::Reader& in_;
  int64_t limit_;
  int64_t count_ = 0;
  bool tooLarge_ = false;
};

// The stores of the binlog archive's routes, built by the composition root.
struct MySQLArchiveStores {
  // Both stores over the console's `pool`.
  explicit MySQLArchiveStores(const platform::pg::Pool& pool) : Binlogs(pool), Basebackups(pool) {}

  mysqlpitr::MySQLBinlogStore Binlogs;
  mysqlpitr::MySQLBasebackupStore Basebackups;
};

class MySQLPITRRoutes {
 public:
  MySQLPITRRoutes(ServerCore& core, pitrrequest::RestoreRequests requests, MySQLArchiveStores stores,
                  const archiveingest::ArchiveIngest& ingest, const archiveingest::BasebackupIngest& basebackupIngest)
      : requests_(std::move(requests)),
        binlogs_(std::move(stores.Binlogs)),
        bases_(std::move(stores.Basebackups)),
        basebackupJobs_(bases_, mysqlBasebackupStorageKey),
        ingest_(ingest),
        basebackupIngest_(basebackupIngest),
        core_(core) {}

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // PUT, GET /api/v1/agent/pitr/mysql/binlogs/{filename}; GET …/binlogs;
  // POST …/binlogs/cleanup (binlogs.cpp).
  void handleAgentMySQLBinlogUpload(http::ResponseWriter& w, http::Request& r);
  void handleAgentListMySQLBinlogs(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLBinlogDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLBinlogCleanup(http::ResponseWriter& w, http::Request& r);

  // POST /api/v1/agent/pitr/mysql/basebackups, …/claim, …/complete; PUT
  // …/{id}/upload; GET …/{id}/download (basebackups.cpp).
  void handleAgentCreateMySQLBasebackup(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLBasebackupClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLBasebackupUpload(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLBasebackupComplete(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLBasebackupDownload(http::ResponseWriter& w, http::Request& r);

  // POST /api/v1/agent/pitr/mysql/restores, …/claim, …/complete
  // (restores.cpp).
  void handleAgentMySQLPITRRestore(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLRestoreClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentMySQLRestoreComplete(http::ResponseWriter& w, http::Request& r);

  // The MySQL and MariaDB branch of POST /admin/databases/{id}/pitr/restore
  // and of POST /api/v1/databases/{id}/pitr/restore (requests.cpp): the
  // database loaded for the caller's tenant; `body` is the request body
  // when the caller has read it already.
  void handleMySQLPITRRestore(http::ResponseWriter& w, http::Request& r, const adminSession& s,
                              const platform::id::UUID& database, const authifadapter::DatabaseRow& row,
                              std::optional<std::string_view> body = std::nullopt);
  void doAPIPITRRestoreMySQL(http::ResponseWriter& w, http::Request& r, const apiTokenIdentity& id,
                             const platform::id::UUID& database, const authifadapter::DatabaseRow& row);

 private:
  // Who besides the bound agent may use a database.
  enum class dbAccess {
    Bound,             // the agent the database is bound to
    BoundOrRestoring,  // also the agent holding a running restore of it
    BoundOrUnbound,    // also anyone when it is bound to no agent
  };
  // The caller's MySQL or MariaDB database, or none after answering: 404
  // "database not found" (also for one the caller may not use), 500 "could
  // not look up database", 422 for another engine.
  std::optional<authifadapter::DatabaseRow> mysqlEngineGate(http::ResponseWriter& w, const http::Request& r,
                                                            const platform::id::UUID& tenant,
                                                            const platform::id::UUID& database, dbAccess access);
  // Whether the caller may use the database as `access` says.
  Result<bool> mayUse(const http::Request& r, const authifadapter::DatabaseRow& db, dbAccess access);
  // The tenant's active target, or none after answering 500 "storage
  // target lookup failed" (logged under `tag`) or 503 "no active storage
  // target configured".
  std::optional<authifadapter::StorageTarget> activeTarget(http::ResponseWriter& w, const http::Request& r,
                                                           std::string_view tag);
  // Serves the object under `key` (decrypted where the console encrypted
  // it at rest) with ranges and conditional requests, from the first of
  // the tenant's places that holds it: the active target `t`, then the
  // targets the tenant wrote to before; `what`
  // names it in the answers' texts, `tag` in the log. An encrypted object
  // is opened with the provider that sealed it (`sealedBy`), or with the
  // one in effect when none is recorded.
  void serveStored(http::ResponseWriter& w, http::Request& r, const authifadapter::StorageTarget& t,
                   const std::string& key, const mysqlpitr::MySQLArchiveSealer& sealedBy, std::string_view filename,
                   std::string_view tag, std::string_view what, std::string_view ids);

  // The restore request of both paths; `session` is the console's caller,
  // none for the token API's; `body` as for handleMySQLPITRRestore.
  void runMySQLRestoreRequest(http::ResponseWriter& w, http::Request& r, const adminSession* session,
                              const platform::id::UUID& tenant, const platform::id::UUID& database,
                              const authifadapter::DatabaseRow& row, std::optional<std::string_view> body);
  // The answer to a stored request (the console's with its words).
  void writeMySQLRequested(http::ResponseWriter& w, const pitrrequest::Requested& job, bool console,
                           std::string_view locale);
  const pitrrequest::RestoreRequests requests_;
  const mysqlpitr::MySQLBinlogStore binlogs_;
  const mysqlpitr::MySQLBasebackupStore bases_;
  const archiveingest::MySQLBasebackupJobs basebackupJobs_;
  const archiveingest::ArchiveIngest& ingest_;
  const archiveingest::BasebackupIngest& basebackupIngest_;
  ServerCore& core_;
};

}  // namespace pellomar::api
