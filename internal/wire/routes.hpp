// The paths of every route between agent and console, in one place: the
// console registers its route table with them and the agent builds its
// calls from them, so neither side can drift from the other. A path that
// carries ids is a pattern with each id as "{name}", exactly as the
// console's router takes it; agentPath fills one in for the agent.
//
// agentRoutes() lists them all; a test walks the console's table against
// it, so a new agent route without its constant here does not pass. A few
// paths (the chunk store, the chunked manifest, the multipart upload of a
// backup) are called by the agent only; this console does not serve them.
// Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pellomar::wire {

// Liveness and the databases an agent serves.
inline constexpr std::string_view kHeartbeatPath = "/api/v1/agent/heartbeat";
inline constexpr std::string_view kAgentDatabasesPath = "/api/v1/agent/databases";  // POST registers, GET lists
inline constexpr std::string_view kAgentResumePath = "/api/v1/agent/resume";

// The backup road.
inline constexpr std::string_view kAgentBackupStartPath = "/api/v1/agent/backup/start";
inline constexpr std::string_view kAgentBackupCompletePath = "/api/v1/agent/backup/complete";
inline constexpr std::string_view kAgentBackfillKeyHashPath = "/api/v1/agent/backfill-key-hash";
inline constexpr std::string_view kAgentBackupUploadPattern = "/api/v1/agent/backup/{id}/upload";
inline constexpr std::string_view kAgentBackupUploadInitPattern = "/api/v1/agent/backup/{id}/upload/init";
inline constexpr std::string_view kAgentBackupUploadPartPattern = "/api/v1/agent/backup/{id}/upload/part/{partNumber}";
inline constexpr std::string_view kAgentBackupUploadCompletePattern = "/api/v1/agent/backup/{id}/upload/complete";
inline constexpr std::string_view kAgentStorageTargetPath = "/api/v1/agent/storage-target";
inline constexpr std::string_view kAgentBackupPresignedURLPattern = "/api/v1/agent/backups/{id}/presigned-url";
inline constexpr std::string_view kAgentBackupRequestClaimPath = "/api/v1/agent/backup-requests/claim";
inline constexpr std::string_view kAgentBackupRequestCompletePattern = "/api/v1/agent/backup-requests/{id}/complete";
inline constexpr std::string_view kAgentChunksBatchCheckPath = "/api/v1/agent/chunks/batch-check";
inline constexpr std::string_view kAgentChunkPattern = "/api/v1/agent/chunks/{hash}";
inline constexpr std::string_view kAgentBackupManifestUploadPattern = "/api/v1/agent/backup/{id}/manifest";
inline constexpr std::string_view kAgentBackupManifestPattern = "/api/v1/agent/backups/{id}/manifest";

// Proofs: downloads for restores and drills, and their reports.
inline constexpr std::string_view kAgentBackupDownloadPattern = "/api/v1/agent/backups/{id}/download";
inline constexpr std::string_view kAgentRowCountManifestPattern = "/api/v1/agent/backup/{id}/row-count-manifest";
inline constexpr std::string_view kAgentRestoreTestPath = "/api/v1/agent/restore-test";
inline constexpr std::string_view kAgentDrillClaimPath = "/api/v1/agent/drill/claim";
inline constexpr std::string_view kAgentDrillCompletePattern = "/api/v1/agent/drill/{id}/complete";
inline constexpr std::string_view kAgentRestoreToDBClaimPath = "/api/v1/agent/restore-to-db/claim";
inline constexpr std::string_view kAgentRestoreToDBCompletePattern = "/api/v1/agent/restore-to-db/{id}/complete";
inline constexpr std::string_view kAgentTablePITRClaimPath = "/api/v1/agent/table-pitr/claim";
inline constexpr std::string_view kAgentTablePITRCompletePattern = "/api/v1/agent/table-pitr/{id}/complete";

// The agent's own upgrade.
inline constexpr std::string_view kAgentUpgradeBinaryPattern = "/api/v1/agent/upgrade/{version}/binary";
inline constexpr std::string_view kAgentUpgradeManifestPattern = "/api/v1/agent/upgrade/{version}/SHA256SUMS";
inline constexpr std::string_view kAgentUpgradeManifestSigPattern = "/api/v1/agent/upgrade/{version}/SHA256SUMS.sig";

// PostgreSQL point-in-time recovery. The WAL list has an older second
// path that agents of earlier releases still call.
inline constexpr std::string_view kAgentWALSegmentPattern = "/api/v1/agent/pitr/wal/{filename}";
inline constexpr std::string_view kAgentWALSegmentsPath = "/api/v1/agent/pitr/wal/segments";
inline constexpr std::string_view kAgentLegacyWALSegmentsPath = "/api/v1/agent/wal/segments";
inline constexpr std::string_view kAgentWALCleanupPath = "/api/v1/agent/pitr/wal/cleanup";
inline constexpr std::string_view kAgentBasebackupsPath = "/api/v1/agent/pitr/basebackups";
inline constexpr std::string_view kAgentBasebackupClaimPath = "/api/v1/agent/pitr/basebackups/claim";
inline constexpr std::string_view kAgentBasebackupCompletePath = "/api/v1/agent/pitr/basebackups/complete";
inline constexpr std::string_view kAgentBasebackupUploadPattern = "/api/v1/agent/pitr/basebackups/{id}/upload";
inline constexpr std::string_view kAgentBasebackupUploadInitPattern = "/api/v1/agent/pitr/basebackups/{id}/upload/init";
inline constexpr std::string_view kAgentBasebackupUploadPartPattern =
    "/api/v1/agent/pitr/basebackups/{id}/upload/part/{partNumber}";
inline constexpr std::string_view kAgentBasebackupUploadCompletePattern =
    "/api/v1/agent/pitr/basebackups/{id}/upload/complete";
inline constexpr std::string_view kAgentBasebackupDownloadPattern = "/api/v1/agent/pitr/basebackups/{id}/download";
inline constexpr std::string_view kAgentPITRRestoreClaimPath = "/api/v1/agent/pitr/restores/claim";
inline constexpr std::string_view kAgentPITRRestoreCompletePath = "/api/v1/agent/pitr/restores/complete";

// MySQL/MariaDB point-in-time recovery.
inline constexpr std::string_view kAgentMySQLBinlogsPath = "/api/v1/agent/pitr/mysql/binlogs";
inline constexpr std::string_view kAgentMySQLBinlogCleanupPath = "/api/v1/agent/pitr/mysql/binlogs/cleanup";
inline constexpr std::string_view kAgentMySQLBinlogPattern = "/api/v1/agent/pitr/mysql/binlogs/{filename}";
inline constexpr std::string_view kAgentMySQLBasebackupsPath = "/api/v1/agent/pitr/mysql/basebackups";
inline constexpr std::string_view kAgentMySQLBasebackupClaimPath = "/api/v1/agent/pitr/mysql/basebackups/claim";
inline constexpr std::string_view kAgentMySQLBasebackupCompletePath = "/api/v1/agent/pitr/mysql/basebackups/complete";
inline constexpr std::string_view kAgentMySQLBasebackupUploadPattern =
    "/api/v1/agent/pitr/mysql/basebackups/{id}/upload";
inline constexpr std::string_view kAgentMySQLBasebackupDownloadPattern =
    "/api/v1/agent/pitr/mysql/basebackups/{id}/download";
inline constexpr std::string_view kAgentMySQLRestoresPath = "/api/v1/agent/pitr/mysql/restores";
inline constexpr std::string_view kAgentMySQLRestoreClaimPath = "/api/v1/agent/pitr/mysql/restores/claim";
inline constexpr std::string_view kAgentMySQLRestoreCompletePath = "/api/v1/agent/pitr/mysql/restores/complete";

// Every path and pattern above.
std::span<const std::string_view> agentRoutes();

// `pattern` with its "{name}" parts replaced, in order, by `values`; a
// part without a value stays as it is. The values go in as given: a caller
// escapes what may hold a '/' or a '?'.
std::string agentPath(std::string_view pattern, std::initializer_list<std::string_view> values);

// "METHOD path": the pattern of a console route table entry.
std::string routeOf(std::string_view method, std::string_view path);

// The paths of one thing, by id.
std::string agentBackupUploadPath(std::string_view id);
std::string agentBackupPresignedURLPath(std::string_view id);
std::string agentBackupRequestCompletePath(std::string_view id);
std::string agentRowCountManifestPath(std::string_view backupID);
std::string agentBackupDownloadPath(std::string_view backupID);
std::string agentDrillCompletePath(std::string_view drillID);
std::string agentRestoreToDBCompletePath(std::string_view jobID);

}  // namespace pellomar::wire
