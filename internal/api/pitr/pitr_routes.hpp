// PITRRoutes: the console's end of PostgreSQL point-in-time recovery over
// the ServerCore: the agents' WAL archive (the upload of each WAL file,
// stored once on the tenant's active target, encrypted at rest where the
// target asks, indexed in wal_segments; the list and the download for
// restores; the clean-up of segments past their retention), their
// base-backup jobs and restore claims, and the operators' and scripts'
// restore requests, activation and archive switch. One per Server; its
// route table is part of the console's.
//
// Who may act on a database's WAL: only the agent the database is bound to
// (uploads, clean-up, lists and downloads), and the claimant of a running
// restore of the database (lists and downloads, and the download of the
// restore's base backup); any other caller is told the database does not
// exist.
//
// The object holds its core, the restore requests' use case, the stores
// it was handed and the archive ingests (which must outlive it), all safe
// to share, so it is safe to use from the HTTP server's threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/core/status.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/archiveingest/basebackup_ingest.hpp"
#include "internal/archiveingest/basebackup_jobs.hpp"
#include "internal/archiveingest/ingest.hpp"
#include "internal/archiveingest/wal_file.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/kms/provider.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/activation_store.hpp"
#include "internal/pitr/basebackup.hpp"
#include "internal/pitr/coverage.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/pitr/store.hpp"
#include "internal/pitrrequest/restore_requests.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/artifact_store.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/serve.hpp"

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::api {

// The WAL archive's rules (internal/archiveingest).
using archiveingest::isAgentEncryptedStream;
using archiveingest::kWALHistoryLimit;
using archiveingest::kWALUploadLimit;
using archiveingest::normalizeWALArchiveName;
using archiveingest::refuseWALBody;
using archiveingest::walArchiveName;
using archiveingest::walBodyRefusal;
using archiveingest::walStorageKey;

// The words, and where the agent API's status is not the code's the
// status, of the archive ingest's failures, by sentinel; an entry without
// words answers with the error's own message.
struct ingestAnswer {
  const platform::base::Sentinel* Sentinel;
  std::string_view Text;
  int Status = 0;  // 0: statusOf
};
// Answers a failure of the ingest from `feature`'s table, then from the
// words both engines share; 507 names a full target
// (writeAgentStorageWriteError), a failed write policy is
// writeArtifactPolicyError's. `plain` answers as writeAgentError does,
// except for the target's failures. A 5xx answer is logged as "[<tag>]
// <subject>: <error>".
void answerIngestFailure(http::ResponseWriter& w, const Error& err, std::span<const ingestAnswer> feature,
                         std::string_view tag, std::string_view subject, bool plain = false);
// "(tenant=.. db=.. file=..)" of an upload, for the log.
std::string ingestSubject(const archiveingest::ArchiveUpload& up);
// What the ingest reads through the core: the tenant's databases and
// targets, the write policy, the S3 transport.
archiveingest::ArchivePorts archivePortsOf(const ServerCore& core);
// The base-backup ingest over the same.
archiveingest::BasebackupIngest basebackupIngestOf(const ServerCore& core);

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

// The provider that seals what is written under `policy`, as the archive's
// rows record it; none when it stores as received.
pitr::ArchiveSealer archiveSealerOf(const artifactWritePolicy& policy);
// The keys an encrypted archived object is opened with: the provider that
// sealed it (`provider` and `endpoint` as recorded), or for a row that
// records none the one in effect and those the KMS page kept
// (KMSProviderInEffect::readUnrecorded); an error when none can be had.
Result<storage::ReadKeyProvider> archiveReadKeys(const ServerCore& core, const Context& ctx, std::string_view provider,
                                                 std::string_view endpoint);

// Writes `source` as one encrypted artifact under `key`: an S3 object with
// its key metadata, or a file below the target's path with its side file
// (directories made as needed, the target's group, mode 0640), replacing
// what was there. The plaintext bytes read from `source`, also on failure.
std::pair<int64_t, Status> writeEncryptedArtifact(const storage::ArtifactStore& store, const Context& ctx,
                                                  std::string_view key, platform::io::Reader& source,
                                                  const artifactWritePolicy& policy);

// Writes the whole of an agent's upload `body` as the one artifact `key`
// under the write policy: to S3 (sealed by the policy's key provider, or
// plain with its write options and the `declared` length when known), or
// below the target's path (directories made; a sealed one staged and put
// in place only when whole, so a failed re-upload leaves the earlier
// artifact). The bytes taken; none after answering 500 with `failText` (or
// "could not create storage directory"; 507 naming a full disk, see
// writeAgentStorageWriteError), logged as "[<tag>] <step>
// (tenant=<tenant> job=<job>): <error>".
std::optional<int64_t> storeUploadedArtifact(const storage::ArtifactStore& store, http::ResponseWriter& w,
                                             const Context& ctx, const std::string& key, platform::io::Reader& body,
                                             const artifactWritePolicy& policy, int64_t declared, std::string_view tag,
                                             std::string_view tenant, std::string_view job, std::string_view failText);

// Encrypted multipart artifacts (layout: internal/storage kms_multipart).
// One part: its plaintext encrypted as its own artifact under `partKey`;
// the lowercase hex SHA-256 of the plaintext.
Result<std::string> writeKMSMultipartPart(const storage::ArtifactStore& store, const Context& ctx,
                                          std::string_view partKey, platform::io::Reader& source,
                                          const artifactWritePolicy& policy);
// The version-2 manifest of `key`, written durably (a directory target:
// temporary name, mode 0640 and the target's group, flushed, renamed, the
// directory flushed); no object lock on S3, the parts carry it.
Status writeKMSMultipartManifest(const Context& ctx, const storage::KMSLocation& at, std::string_view key,
                                 std::string_view uploadID, const std::vector<int>& parts);
// The manifest of `key`, none without one.
Result<std::optional<storage::KMSManifest>> readKMSMultipartManifest(const Context& ctx, const storage::KMSLocation& at,
                                                                     std::string_view key);
// The listed parts' plaintext joined, in a private temporary file.
Result<storage::ServedArtifact> openKMSMultipartPartsForServe(const Context& ctx, const storage::KMSLocation& at,
                                                              std::string_view key,
                                                              const storage::KMSManifest& manifest,
                                                              const storage::ReadKeyProvider& keys);
// The stored (encrypted) size of the listed parts of one upload; the first
// part that cannot be examined fails the sum.
Result<int64_t> pitrKMSMultipartStoredBytes(const Context& ctx, const storage::KMSLocation& at, std::string_view key,
                                            std::string_view uploadID, const std::vector<int>& parts);
// Removes the parts of one upload, and the manifest when it is that
// upload's; failures only logged.
void abortKMSMultipart(const Context& ctx, const storage::KMSLocation& at, std::string_view key,
                       std::string_view uploadID);

// A path value that is no UUID: bad input, whatever the tenant holds.
inline constexpr Sentinel ErrInvalidDatabaseID{"ungültige Datenbank-ID", Code::InvalidArgument};
// The database named by the path value for the tenant: ErrInvalidDatabaseID
// for a value that is no UUID, else GetDatabaseForTenant's answer
// (ErrDatabaseNotFound included) unchanged; statusOf gives the answer's
// status.
Result<authifadapter::DatabaseRow> loadTenantDatabase(const ServerCore& core, const http::Request& r,
                                                      std::string_view pathValue, const platform::id::UUID& tenant);
// {"error": message} as application/json; charset=utf-8 and a line feed.
void pitrJSONError(http::ResponseWriter& w, std::string_view message, int status);

// The base-backup report's rules (internal/archiveingest).
using archiveingest::basebackupCompletion;
using archiveingest::basebackupReport;
using archiveingest::decideBasebackupCompletion;

// A part number of the multipart routes: a decimal number from 1 on, none
// otherwise.
std::optional<int> parseBasebackupPartNumber(std::string_view raw);

// The most one base-backup part may carry (5 GiB), and a whole single
// upload (10 TiB).
inline constexpr int64_t kBasebackupPartLimit = int64_t{5} << 30;
inline constexpr int64_t kBasebackupUploadLimit = int64_t{10} << 40;

// Frees this answer from the server's write deadline: joining a large
// upload can take longer than an answer is otherwise allowed.
void liftWriteDeadline(http::Request& r);

// The outcome an agent's restore report stands for: "success" for a
// status "success" in any letter case, or for no status and `success`;
// "failed" for everything else.
using pitrrequest::decideRestoreOutcome;

// The status of a failed restore request, claim or report, or of a failed
// activation: a target the archive cannot reach (a claim whose base backup
// is gone, a database without a fresh agent) 422, the rest by statusOf.
int restoreRequestStatus(const Error& err);
// The words of a failed restore request for `engine`: the PITR page's
// translated into `locale`, or with `api` the token API's (German as
// written, some shorter).
std::string restoreRequestText(const Error& err, pitrrequest::Engine engine, bool api, std::string_view locale);
// One row of an agent route's table of failure texts; a last row without
// a sentinel stands for every other failure.
struct agentText {
  const Sentinel* err;
  std::string_view text;
};
template <size_t N>
std::string_view textOf(const Error& err, const agentText (&table)[N]) {
  for (const agentText& t : table) {
    if (t.err == nullptr || is(err, *t.err)) return t.text;
  }
  return table[N - 1].text;
}

// What an agent reports when a restore job of either engine ends.
struct agentRestoreReport {
  std::string JobID, StatusText, ErrorText;
  bool Success = false;
};
// The report in the request's body (at most 1 MiB); none for a body that
// is no JSON object or has a member of the wrong type. Absent members stay
// empty or false.
std::optional<agentRestoreReport> readAgentRestoreReport(http::Request& r);

// The 201 to a new base-backup job of either engine.
void writeCreatedBasebackup(http::ResponseWriter& w, const archiveingest::BasebackupJobState& job);

// A restore window as text: both bounds in UTC, RFC 3339, whole seconds.
struct pitrWindowView {
  std::string Earliest, Latest;
};

// One restore job as the recent-jobs lists show it (JSON keys are the
// field names).
struct pitrJobView {
  std::string ID, TargetTime, Status, StatusLabel;
  bool DryRun = false;
  std::string CreatedAt;
};
// The label of a job status in `locale`; other statuses unchanged.
std::string pitrStatusLabelLoc(std::string_view locale, std::string_view status);

// "restore_window": {earliest, latest} or null; "recent_jobs": the views
// or null for none.
void writeWindow(platform::json::Writer& j, const std::optional<pitrWindowView>& w);
void writeJobViews(platform::json::Writer& j, const std::vector<pitrJobView>& jobs);
// The keys both status answers open with: database_id, database_name,
// engine, restore_window and window_reason.
void writeStatusHead(platform::json::Writer& j, const authifadapter::DatabaseRow& db,
                     const std::optional<pitrWindowView>& window, std::string_view reason);

// The coverage as one JSON object: LSNs as numbers, times in RFC 3339 with
// the fraction of a second when it is not zero, empty lists as null.
std::string coverageJSON(const pitr::CoverageResult& c);

// The banner of an `error` or `success` code of the PITR page in `locale`:
// the fixed text of a known code; "Unbekannter Fehler." for another error
// code, nothing for another success code or an empty one.
std::string pitrBannerText(std::string_view locale, bool error, std::string_view code);

// The anomaly state of a database as the PITR page and status show it:
// the signals, and the last clean point and first anomaly as UTC RFC 3339
// (empty when unknown).
struct pitrAnomalyView {
  bool HasAnomaly = false;
  std::vector<std::string> Signals;
  std::string LastClean;
  std::string FirstAnomaly;
};

// A restore request as the two restore routes read it. Keys are matched
// without regard to letter case; `withCSRF` takes the session route's
// `csrf` member too. None for a body that is no object (null is an empty
// request) or holds a member of the wrong type.
struct pitrRestoreRequest {
  std::string TargetTime;
  bool DryRun = false;
  std::string ConfirmDB;
  std::string CSRF;
};
std::optional<pitrRestoreRequest> decodePITRRestoreRequest(std::string_view body, bool withCSRF);

// What a restore request found and stored, or why it was refused.
struct pitrRestoreOutcome {
  int Status = 0;  // 200 or 202 when stored
  std::string Message;
  pitrrequest::Requested Job;
};

// The other PostgreSQL databases an agent serves, by name.
struct pitrSiblingDB {
  std::string ID, Name, Engine;
};

// What activation did.
struct pitrActivateResult {
  std::string Status;  // "enabling"
  std::string BasebackupJobID;
};

// The refusal of an agent-wide WAL switch to a member whose scope holds
// only some of the agent's PostgreSQL databases.
inline constexpr std::string_view kAgentScopeRefusal =
    "Die WAL-Archivierung gilt für alle PostgreSQL-Datenbanken dieses Agents; dein Zugriff umfasst nicht alle davon.";
// The refusals of activatePITR, told apart by identity; their codes give
// their statuses (restoreRequestStatus).
inline constexpr platform::base::Sentinel errPITRActivateNoAgent{"pitr activate: no agent", Code::FailedPrecondition};
inline constexpr platform::base::Sentinel errPITRActivateAgentOffline{"pitr activate: agent offline",
                                                                      Code::FailedPrecondition};
inline constexpr platform::base::Sentinel errPITRActivateAgentStale{"pitr activate: agent stale",
                                                                    Code::FailedPrecondition};
inline constexpr platform::base::Sentinel errPITRActivateAgentLookup{"pitr activate: agent lookup", Code::Internal};
inline constexpr platform::base::Sentinel errPITRActivateWALSave{"pitr activate: wal save", Code::Internal};
inline constexpr platform::base::Sentinel errPITRActivateBasebackupCheck{"pitr activate: basebackup check",
                                                                         Code::Internal};
inline constexpr platform::base::Sentinel errPITRActivateBasebackupActive{"pitr activate: basebackup active",
                                                                          Code::AlreadyExists};
inline constexpr platform::base::Sentinel errPITRActivateBasebackupCreate{"pitr activate: basebackup create",
                                                                          Code::Internal};
inline constexpr platform::base::Sentinel errPITRActivateUnsupportedEngine{"pitr activate: unsupported engine",
                                                                           Code::FailedPrecondition};
// Another database of the engine holds the agent's target and the caller
// did not ask to replace it.
inline constexpr platform::base::Sentinel errPITRActivateTargetTaken{"pitr activate: target taken",
                                                                     Code::AlreadyExists};
// The page code of an activation error.
std::string_view activateErrRedirectCode(const Error& err);
// Whether the toggle's form value switches archiving on.
bool walToggleOn(std::string_view value);
// The key of `pitr_targets` for a stored engine.
std::string pitrEngineKey(std::string_view engine);

// The restore requests of MySQL and MariaDB databases belong to their own
// recovery feature, which builds on this one; the server hands them over
// through these. The session's request arrives with its body read (its
// form token is in it) and checked; the token's with its body unread.
using mysqlSessionRestoreFn = std::function<void(http::ResponseWriter&, http::Request&, const adminSession&,
                                                 const authifadapter::DatabaseRow&, std::string_view body)>;
using mysqlTokenRestoreFn = std::function<void(http::ResponseWriter&, http::Request&, const apiTokenIdentity&,
                                               const authifadapter::DatabaseRow&)>;

// The stores of the WAL archive's and base backups' routes, built by the
// composition root.
struct PITRArchiveStores {
  // Every store over the console's `pool`.
  explicit PITRArchiveStores(const platform::pg::Pool& pool)
      : WALSegments(pool), Jobs(pool), Basebackups(pool), Binlogs(pool), MySQLBasebackups(pool), Activation(pool) {}

  pitr::WALSegmentStore WALSegments;
  pitr::Store Jobs;
  pitr::BasebackupStore Basebackups;
  // The binlog archive and the base dumps, which the coverage and the
  // activation of MySQL and MariaDB databases read.
  mysqlpitr::MySQLBinlogStore Binlogs;
  mysqlpitr::MySQLBasebackupStore MySQLBasebackups;
  pitr::ActivationStore Activation;
};

class PITRRoutes {
 public:
  PITRRoutes(ServerCore& core, pitrrequest::RestoreRequests requests, PITRArchiveStores stores,
             const archiveingest::ArchiveIngest& ingest, const archiveingest::BasebackupIngest& basebackupIngest)
      : requests_(std::move(requests)),
        walSegments_(std::move(stores.WALSegments)),
        jobs_(std::move(stores.Jobs)),
        basebackups_(std::move(stores.Basebackups)),
        binlogs_(std::move(stores.Binlogs)),
        mysqlBasebackups_(std::move(stores.MySQLBasebackups)),
        activation_(std::move(stores.Activation)),
        ingest_(ingest),
        basebackupIngest_(basebackupIngest),
        core_(core) {}

  void setMySQLRestore(mysqlSessionRestoreFn session, mysqlTokenRestoreFn token) {
    mysqlSessionRestore_ = std::move(session);
    mysqlTokenRestore_ = std::move(token);
  }

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // PUT, GET /api/v1/agent/pitr/wal/{filename}; GET
  // /api/v1/agent/pitr/wal/segments and /api/v1/agent/wal/segments; POST
  // /api/v1/agent/pitr/wal/cleanup (wal.cpp).
  void handleAgentWALUpload(http::ResponseWriter& w, http::Request& r);
  void handleAgentListWALSegments(http::ResponseWriter& w, http::Request& r);
  void handleAgentWALDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentWALCleanup(http::ResponseWriter& w, http::Request& r);

  // POST /api/v1/agent/pitr/basebackups, …/claim, …/complete
  // (basebackup.cpp). Only the agent a database is bound to queues its
  // jobs; the claimant alone reports on a claimed job.
  void handleAgentCreatePITRBasebackup(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupComplete(http::ResponseWriter& w, http::Request& r);

  // The artifact of a base backup (basebackup_transfer.cpp): PUT
  // …/{id}/upload whole, or POST …/upload/init, PUT …/upload/part/{n}, POST
  // …/upload/complete and DELETE …/upload in parts, all by the claimant of
  // an uploading job only; GET …/{id}/download (JSON, or the plaintext with
  // raw=1) by the agent the database is bound to.
  void handleAgentPITRBasebackupUpload(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupMultipartInit(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupMultipartPart(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupMultipartComplete(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupMultipartAbort(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRBasebackupDownload(http::ResponseWriter& w, http::Request& r);

  // POST /api/v1/agent/pitr/restores/claim and …/complete (restore_claim.cpp).
  void handleAgentPITRRestoreClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentPITRRestoreComplete(http::ResponseWriter& w, http::Request& r);

  // The restore requests (restore_request.cpp): POST
  // /admin/databases/{id}/pitr/restore for a session; GET
  // /api/v1/databases/{id}/pitr and POST …/pitr/restore for an API token.
  void handlePITRRestore(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1PITRStatus(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1PITRRestore(http::ResponseWriter& w, http::Request& r);

  // Activation, archive switch and a new base backup (activate.cpp): POST
  // /admin/databases/{id}/pitr/activate, …/wal-toggle, …/rebasebackup, and
  // POST /api/v1/databases/{id}/pitr/activate for an API token.
  void handlePITRActivate(http::ResponseWriter& w, http::Request& r);
  void handlePITRWALToggle(http::ResponseWriter& w, http::Request& r);
  void handlePITRRebasebackup(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1PITRActivate(http::ResponseWriter& w, http::Request& r);

  // GET /admin/databases/{id}/pitr and GET /api/v1/databases/{id}/pitr/status
  // (page.cpp); GET /api/v1/databases/{id}/pitr/coverage for a session and
  // …/pitr-coverage for an API token (coverage.cpp).
  void handlePITRPage(http::ResponseWriter& w, http::Request& r);
  void handlePITRStatus(http::ResponseWriter& w, http::Request& r);
  void handlePITRCoverage(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1PITRCoverage(http::ResponseWriter& w, http::Request& r);

  // The database's coverage over the last 7 days: WAL segments and the five
  // newest uploaded base backups for "postgresql", binlog files for "mysql"
  // and "mariadb", nothing for other engines; the last successful drill
  // for all (none when its look-up fails). A list that cannot be read fails
  // the whole, logged under "[pitr-coverage]".
  Result<pitr::CoverageResult> loadCoverage(const Context& ctx, std::string_view engine,
                                            const platform::id::UUID& tenant, const platform::id::UUID& database);
  // The anomaly status the alert worker recorded for the database; no
  // anomaly when none was found or it cannot be read.
  pitrAnomalyView pitrAnomalyState(const Context& ctx, std::string_view engine, const platform::id::UUID& tenant,
                                   const platform::id::UUID& database);

  // The restore window of the database for display, or the reason there is
  // none (in the request's language where the text is the console's).
  std::pair<std::optional<pitrWindowView>, std::string> computeRestoreWindow(const http::Request& r,
                                                                             std::string_view engine,
                                                                             const platform::id::UUID& tenant,
                                                                             const platform::id::UUID& database);
  // The five newest restore jobs of the database; empty also on a failure.
  std::vector<pitrJobView> recentPITRJobs(const http::Request& r, const platform::id::UUID& tenant,
                                          const platform::id::UUID& database);
  // Switches archiving on for the database's agent, names the database its
  // target for the engine (replacing another one only with
  // `replaceTarget`), checks the agent is alive and queues a base backup.
  Result<pitrActivateResult> activatePITR(const Context& ctx, const platform::id::UUID& tenant,
                                          const authifadapter::DatabaseRow& db, bool replaceTarget);
  // The agent's archive switch, whether it archives, and its last error.
  struct walArchiveView {
    bool Toggle = false, Enabled = false;
    std::string Error;
    // What the agent last reported of its binlog archive, for the MySQL or
    // MariaDB database it archives.
    std::string BinlogError;
  };
  walArchiveView pitrWALArchiveView(const Context& ctx, const platform::id::UUID& tenant,
                                    const authifadapter::DatabaseRow& db);
  // Whether the caller's scope holds every PostgreSQL database that `db`'s
  // agent serves: its WAL archive is switched for all of them at once, so a
  // member narrowed to some of them may not switch it. A failed read
  // refuses.
  bool scopeCoversAgent(const http::Request& r, const platform::id::UUID& tenant, const authifadapter::DatabaseRow& db);
  // "load agent sibling PG databases: %w", "scan sibling db: %w".
  Result<std::vector<pitrSiblingDB>> loadAgentSiblingPGDatabases(const Context& ctx, std::string_view agentID,
                                                                 const platform::id::UUID& tenant,
                                                                 const platform::id::UUID& database);
  // The status of the database's newest base backup; "" for none, another
  // engine or a failure.
  std::string latestPITRBasebackupStatus(const Context& ctx, std::string_view engine, const platform::id::UUID& tenant,
                                         const platform::id::UUID& database);

  // A restore request for a PostgreSQL database through the use case
  // (RestoreRequests::Submit), as the route answers it. `api` picks the
  // token route's texts (German, untranslated, blanks taken as sent);
  // otherwise they are translated into `locale`.
  pitrRestoreOutcome runPITRRestore(const Context& ctx, const platform::id::UUID& tenant,
                                    const authifadapter::DatabaseRow& db, const pitrRestoreRequest& req, bool api,
                                    std::string_view locale);

 private:
  // The token route's database from the path, or none after answering in
  // the API's envelope (400, 404, 500; the 500 logged under a non-empty
  // `logTag`).
  std::optional<authifadapter::DatabaseRow> apiDatabase(http::ResponseWriter& w, const http::Request& r,
                                                        const platform::id::UUID& tenant, std::string_view logTag);
  // Records a token's action with its creator as the actor; a failure is
  // only logged.
  void auditToken(const http::Request& r, const apiTokenIdentity& id, std::string_view action,
                  const nlohmann::json& details);

  // The caller's database `raw` (a UUID text) after the route's 400s, or
  // none after answering: 404 "database not found" for one the tenant lacks
  // or that another agent serves (unless, with `restoreReads`, the caller
  // claimed a running restore of it), 500 "could not look up database"
  // (logged under `tag`).
  std::optional<authifadapter::DatabaseRow> ownedDatabase(http::ResponseWriter& w, const http::Request& r,
                                                          std::string_view tag, std::string_view raw,
                                                          std::string_view missingText, std::string_view invalidText,
                                                          bool restoreReads = false);
  // The tenant's active target, or none after answering 500 "storage
  // target lookup failed" (logged) or 503 "no active storage target
  // configured".
  std::optional<authifadapter::StorageTarget> activeTarget(http::ResponseWriter& w, const http::Request& r,
                                                           std::string_view tag);

  // What the upload routes act on: the job, its key and the active target.
  struct basebackupUpload {
    platform::id::UUID Tenant;
    archiveingest::BasebackupJobState Job;
    std::string Key;
    authifadapter::StorageTarget Target;
    artifactWritePolicy Policy;
    std::unique_ptr<storage::ArtifactStore> Store;
  };
  // The caller's uploading job of the path's {id} with the target and the
  // write policy, or none after answering (400 "invalid job ID", 404
  // "basebackup job not found" also for a job another agent claimed, 409
  // for a job not uploading, the target's 500 and 503, the policy's 500).
  std::optional<basebackupUpload> resolvePITRBasebackupUploadTarget(http::ResponseWriter& w, const http::Request& r);

  mysqlSessionRestoreFn mysqlSessionRestore_;
  mysqlTokenRestoreFn mysqlTokenRestore_;
  const pitrrequest::RestoreRequests requests_;
  const pitr::WALSegmentStore walSegments_;
  const pitr::Store jobs_;
  const archiveingest::PGBasebackupJobs basebackups_;
  const mysqlpitr::MySQLBinlogStore binlogs_;
  const mysqlpitr::MySQLBasebackupStore mysqlBasebackups_;
  const pitr::ActivationStore activation_;
  const archiveingest::ArchiveIngest& ingest_;
  const archiveingest::BasebackupIngest& basebackupIngest_;
  ServerCore& core_;
};

}  // namespace pellomar::api
