// Restore drills: the console queues a restore of one stored backup, the
// agent of the database's host claims it, brings the backup back as its
// plain dump, restores that into a throwaway database through the
// verification core, measures the restore time and reports.
//
// The download is decrypted as it arrives into the one plain file
// "pellomar-drill-*" of the work directory; no encrypted copy is kept, and
// the verification restores that file without re-encrypting it (its bytes
// came from storage). A zstd-compressed artifact is decompressed in the
// same pass, so the file is the plain dump, ready for several restoring
// sessions when the transfer ends; gzip and plain artifacts are written as
// they are stored. The decryption authenticates every stored byte before
// anything reaches the decompression or the file. A chunked backup (stored as the plain dump in
// content-addressed chunks) is assembled from its chunk manifest by four
// workers with positioned writes; every chunk and the whole file are
// checked against their SHA-256 before anything is restored, and the
// chunk routes are used only over https or to a loopback console, since
// chunks carry no agent encryption.
//
// A drill runs under a 6-hour limit, registered in the job tracker (label
// "drill", so a console cancel ends it) and with the heartbeat companion
// ("restore-drill"). Its report goes through the durable report queue.
// Everything here may run on a task of its own beside the main loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/chunks.hpp"
#include "internal/wire/proofs.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::verify {

using wire::drillClaim;

inline constexpr Duration kDrillTimeLimit = base::kHour * 6;
// The error of a job that the console cancelled or that ran out of time.
inline constexpr std::string_view kCancelledByServer = "cancelled by server";
// The error of a job that the agent's own shutdown ended.
inline constexpr std::string_view kCancelledByShutdown = "cancelled: agent shutting down";

// The error text of a job whose context ended: the shutdown's when the
// process context has ended, else the server's (a cancel, the time limit).
std::string cancelledText(const link::AgentClient& a);

using link::heartbeatCompanion;

// Handles at most one drill: claim, download, restore, report.
void runPendingDrill(link::AgentClient& a, const Context& ctx, const std::vector<link::DatabaseInfo>& databases);

// POST /api/v1/agent/drill/claim under the API limit; none for 204.
// "request /api/v1/agent/drill/claim: %w", "... HTTP %d: %s", "decode drill
// claim: %w", "invalid drill claim". A claim that got no answer, or a
// failure of the console, is asked again with the same token by the next
// call, so that a drill handed out on the way is handed out again.
Result<std::optional<drillClaim>> claimDrill(const link::AgentClient& a);

// The backup as its plain dump in the work directory: the path (named by
// its content, see detectBackupExtension). Nothing is left behind on
// failure: "download backup: %w" for the transfer, "decrypt copy: %w" for
// bytes that do not decrypt, "decompress backup: %w" for a damaged or cut
// zstd stream.
Result<std::string> downloadDrillBackup(const link::AgentClient& a, const Context& ctx, const drillClaim& claim);

// The counts of a valid manifest keyed for `engine`: the table name alone
// for MySQL and MariaDB, else schema, NUL, table; the table count is the
// declared one. The manifest's first broken rule otherwise.
Result<wire::backupRowCountManifest> expectedRowCounts(const wire::RowCountManifest& m, std::string_view engine);
// The expected row counts of the claim's manifest for `engine`; none
// without one or when it is invalid (logged).
std::optional<wire::backupRowCountManifest> drillRowCountManifest(const drillClaim* claim, std::string_view engine);

// The report body of a drill.
std::string drillReportBody(bool success, int64_t rtoMs, int64_t rowsAsserted, const std::string& error,
                            const restoreVerifyDetails* details, const std::string& cleanupStatus);
// Posts the report through the report queue (kept when the console cannot
// take it now); the error tells why it was not delivered.
Status completeDrill(const link::AgentClient& a, const std::string& drillID, bool success, int64_t rtoMs,
                     int64_t rowsAsserted, const std::string& error, const restoreVerifyDetails* details,
                     const std::string& cleanupStatus);

// --- The chunked download ----------------------------------------------

using ManifestChunk = wire::chunkManifestEntry;
using BackupManifest = wire::chunkManifest;

inline constexpr int kChunkDownloadWorkers = 4;

// Whether the chunk routes may be used with this server URL: https, or a
// loopback host. "chunked download needs https: chunks are stored without
// agent encryption".
Status checkChunkedTransport(const std::string& serverURL);
// The first rule the manifest breaks: "chunk %d: invalid hash", a negative
// size, "manifest chunks do not cover the dump".
Status checkBackupManifest(const BackupManifest& m);

// The assembled plain dump, named by its content; see the header comment.
Result<std::string> downloadChunkedBackupParallel(const link::AgentClient& a, const Context& ctx,
                                                  const std::string& backupID);
Result<BackupManifest> fetchBackupManifest(const link::AgentClient& a, const Context& ctx, const std::string& backupID);
// The chunk's body into `body` (emptied first, its capacity reused), at
// most `limit` bytes of it kept; `*received` is the whole length of the
// answer.
Status fetchChunk(const link::AgentClient& a, const Context& ctx, const std::string& hash, size_t limit,
                  std::string& body, uint64_t* received);

// ".dump" (PGDMP), ".sql.zst" (28 B5 2F FD), ".sql.gz" (1F 8B), else ".sql";
// ".dump.zst" and ".dump.gz" for a compressed PostgreSQL archive.
std::string detectBackupExtension(const std::string& path);
// The path unchanged when it ends with the detected extension, else the
// file moved to path + extension: "rename assembled backup with %s
// extension: %w".
Result<std::string> ensureDetectedBackupExtension(const std::string& path);

}  // namespace pellomar::agent::verify
