// Starting the archivers on the console's toggle: the database to archive
// is the pinned database-id option, else the console's point-in-time
// recovery target for the engine.
#pragma once

#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

struct AgentClient;

// "wal-archive: supervisor not initialised" without the supervisor;
// nothing (and no error) when no PostgreSQL server is configured;
// "PITR deaktiviert: keine Ziel-DB" without a target; else starts the WAL
// archiver for the target (nothing when one already runs).
Status startWALArchiveFromConsole(AgentClient& a);
// The same for the binlog archiver, which follows only the console's
// "mysql" target, never the pinned database-id, and starts nothing when no
// MySQL-family server is configured ("mysql-binlog-archive: supervisor not
// initialised").
Status startMySQLBinlogFromConsole(AgentClient& a);

}  // namespace pellomar::agent::link
