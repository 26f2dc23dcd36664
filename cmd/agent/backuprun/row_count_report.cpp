#include "cmd/agent/backuprun/row_count_report.hpp"

#include "cmd/agent/link/config.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/wire/proofs.hpp"

namespace pellomar::agent::road {

std::optional<wire::RowCountManifest> rowCountManifestFor(const link::DatabaseInfo& db,
                                                          const wire::backupRowCountManifest& counts) {
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  if (engine == "postgres") return wire::postgresWire(counts);
  if (engine == "mysql" || engine == "mariadb") return wire::mysqlWire(counts, db.Name);
  return std::nullopt;
}

bool reportBackupRowCountManifest(link::AgentClient& a, const link::DatabaseInfo& db, const std::string& backupID,
                                  const std::string& dumpPath,
                                  const std::optional<wire::backupRowCountManifest>& counts) {
  if (backupID.empty() || dumpPath.empty()) return true;
  // Only the engines whose dumps give row counts have a manifest to send.
  if (!rowCountManifestFor(db, {})) return true;
  if (!counts) {
    log::printf("row-count manifest not reported for %s: no backup-time snapshot captured", db.Name);
    return true;
  }
  const wire::RowCountManifest m = *rowCountManifestFor(db, *counts);
  if (Status st = wire::Validate(m); !st.ok()) {
    log::printf("row-count manifest not reported for %s: %v", db.Name, st.error());
    return true;
  }
  // Keyed by the backup: the console keeps one manifest per backup, so a
  // later report for the same backup replaces a kept one and a replayed
  // one overwrites what it already stored with the same counts.
  Status err;
  const verify::reportOutcome o =
      verify::deliverReport(a,
                            {std::string(verify::kRowCountManifestReport), backupID,
                             wire::agentRowCountManifestPath(backupID), wire::encodeRowCountManifest(m)},
                            &err);
  switch (o) {
    case verify::reportOutcome::delivered:
      log::printf("row-count manifest reported for %s: backup=%s tables=%d", db.Name, backupID, m.table_count);
      break;
    case verify::reportOutcome::kept:
      log::printf("row-count manifest for %s queued for a later try: %v", db.Name, err.error());
      return false;
    case verify::reportOutcome::dropped:
      log::printf("row-count manifest not reported for %s: %v", db.Name, err.error());
      break;
  }
  return true;
}

}  // namespace pellomar::agent::road
