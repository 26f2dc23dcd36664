// The backup-time row counts of a finished backup, sent to the console so
// that restore checks hours later, on any host, compare against what the
// database held when the backup was taken.
//
// reportBackupRowCountManifest takes the counts the dump gave back in its
// result, builds the manifest in its wire form (PostgreSQL tables under their schemas, MySQL and MariaDB
// tables under the database's name, in canonical order), checks it with
// the shared rules and hands it to the agent's report queue: sent at once,
// kept on disk when the console is away or overloaded and sent again after
// it answers. It never fails the backup: every outcome is a log line. Safe
// to call from several backup workers at once.
#pragma once

#include <optional>
#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::road {

// The manifest the console receives for `db`'s counts; none for an engine
// other than PostgreSQL, MySQL and MariaDB.
std::optional<wire::RowCountManifest> rowCountManifestFor(const link::DatabaseInfo& db,
                                                          const wire::backupRowCountManifest& counts);

// Nothing without a backup id or a dump path, or for another engine.
// False when the manifest was kept for a later try: the console does not
// have it yet.
bool reportBackupRowCountManifest(link::AgentClient& a, const link::DatabaseInfo& db, const std::string& backupID,
                                  const std::string& dumpPath,
                                  const std::optional<wire::backupRowCountManifest>& counts);

}  // namespace pellomar::agent::road
