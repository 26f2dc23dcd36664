/*
 * Holds the table of agent routes and turns route patterns into concrete paths. agentPath does the
 * substitution, and the helpers by id at the end each hand it one pattern and one value. routeOf
 * leaves placeholders alone, since a route table entry needs the pattern itself. Nothing here
 * changes state.
 */
#include "internal/wire/routes.hpp"

#include <array>

namespace pellomar::wire {

namespace {

// The array's length is deduced from the entries, so adding a route needs no count to be updated,
// but every entry must be a std::string_view.
constexpr std::array kRoutes = {
    kHeartbeatPath,
    kAgentDatabasesPath,
    kAgentResumePath,
    kAgentBackupStartPath,
    kAgentBackupCompletePath,
    kAgentBackfillKeyHashPath,
    kAgentBackupUploadPattern,
    kAgentBackupUploadInitPattern,
    kAgentBackupUploadPartPattern,
    kAgentBackupUploadCompletePattern,
    kAgentStorageTargetPath,
    kAgentBackupPresignedURLPattern,
    kAgentBackupRequestClaimPath,
    kAgentBackupRequestCompletePattern,
    kAgentChunksBatchCheckPath,
    kAgentChunkPattern,
    kAgentBackupManifestUploadPattern,
    kAgentBackupManifestPattern,
    kAgentBackupDownloadPattern,
    kAgentRowCountManifestPattern,
    kAgentRestoreTestPath,
    kAgentDrillClaimPath,
    kAgentDrillCompletePattern,
    kAgentRestoreToDBClaimPath,
    kAgentRestoreToDBCompletePattern,
    kAgentTablePITRClaimPath,
    kAgentTablePITRCompletePattern,
    kAgentUpgradeBinaryPattern,
    kAgentUpgradeManifestPattern,
    kAgentUpgradeManifestSigPattern,
    kAgentWALSegmentPattern,
    kAgentWALSegmentsPath,
    kAgentLegacyWALSegmentsPath,
    kAgentWALCleanupPath,
    kAgentBasebackupsPath,
    kAgentBasebackupClaimPath,
    kAgentBasebackupCompletePath,
    kAgentBasebackupUploadPattern,
    kAgentBasebackupUploadInitPattern,
    kAgentBasebackupUploadPartPattern,
    kAgentBasebackupUploadCompletePattern,
    kAgentBasebackupDownloadPattern,
    kAgentPITRRestoreClaimPath,
    kAgentPITRRestoreCompletePath,
    kAgentMySQLBinlogsPath,
    kAgentMySQLBinlogCleanupPath,
    kAgentMySQLBinlogPattern,
    kAgentMySQLBasebackupsPath,
    kAgentMySQLBasebackupClaimPath,
    kAgentMySQLBasebackupCompletePath,
    kAgentMySQLBasebackupUploadPattern,
    kAgentMySQLBasebackupDownloadPattern,
    kAgentMySQLRestoresPath,
    kAgentMySQLRestoreClaimPath,
    kAgentMySQLRestoreCompletePath,
};

}  // namespace

// The span stays valid for the whole run because kRoutes has static storage.
std::span<const std::string_view> agentRoutes() { return kRoutes; }

// Copies literal text up to a placeholder, then the next value, and goes on after the '}'. With
// "/api/v1/agent/backup/{id}/upload" and "b1", open is 21 and close 24, so the scan resumes at 25
// and the next pass appends "/upload". Placeholders match by position, not by name, and surplus
// values are ignored.
std::string agentPath(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 40);
  auto next = values.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    const size_t open = pattern.find('{', i);
    const size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    // One exit for three cases: no '{' left, a '{' without its '}', or no value left. The rest is
    // copied unchanged.
    if (close == std::string_view::npos || next == values.end()) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, open - i));
    // The scan runs over the pattern, not the output, so braces inside a value are not expanded.
    out.append(*next++);
    i = close + 1;
  }
  return out;
}

std::string routeOf(std::string_view method, std::string_view path) {
  std::string out(method);
  out.push_back(' ');
  out.append(path);
  return out;
}

// This pattern and those of the helpers below hold a single placeholder; a second one added to a
// pattern would stay in the path as literal text.
std::string agentBackupUploadPath(std::string_view id) { return agentPath(kAgentBackupUploadPattern, {id}); }
std::string agentBackupPresignedURLPath(std::string_view id) {
  return agentPath(kAgentBackupPresignedURLPattern, {id});
}
std::string agentBackupRequestCompletePath(std::string_view id) {
  return agentPath(kAgentBackupRequestCompletePattern, {id});
}
std::string agentRowCountManifestPath(std::string_view backupID) {
  return agentPath(kAgentRowCountManifestPattern, {backupID});
}
// Downloads sit under "/backups/", while the upload and the row-count manifest sit under
// "/backup/", so the prefixes are not interchangeable.
std::string agentBackupDownloadPath(std::string_view backupID) {
  return agentPath(kAgentBackupDownloadPattern, {backupID});
}
std::string agentDrillCompletePath(std::string_view drillID) {
  return agentPath(kAgentDrillCompletePattern, {drillID});
}
std::string agentRestoreToDBCompletePath(std::string_view jobID) {
  return agentPath(kAgentRestoreToDBCompletePattern, {jobID});
}

}  // namespace pellomar::wire
