#include "cmd/agent/link/archive_toggle.hpp"

#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace {

// Starts `sup` for the pinned database (when `pinned` allows it), else the
// console's target for `engineKey`.
Status startFromConsole(AgentClient& a, archiveSupervisor* sup, std::string_view tag, std::string_view engineKey,
                        bool pinned) {
  if (sup == nullptr) return errorf("%s: supervisor not initialised", tag);
  std::string target(pinned ? platform::text::trim_space(a.cfg.DatabaseID) : "");
  if (target.empty() && a.consoleConfig) target = a.consoleConfig->pitrTarget(engineKey);
  if (target.empty()) return Error("PITR deaktiviert: keine Ziel-DB");
  sup->start(target);
  return Status();
}

}  // namespace

Status startWALArchiveFromConsole(AgentClient& a) {
  // A host with only MySQL-family servers has no WAL to archive: nothing
  // starts and nothing is reported.
  if (a.walArchive && !a.postgresServerConfigured) return Status();
  return startFromConsole(a, a.walArchive.get(), "wal-archive", "postgresql", true);
}

Status startMySQLBinlogFromConsole(AgentClient& a) {
  // The pinned database-id is the WAL archiver's (a PostgreSQL database);
  // binlogs follow only the console's MySQL target, and a host without a
  // MySQL-family server archives none.
  if (a.mysqlBinlog && !a.mysqlServerConfigured) return Status();
  return startFromConsole(a, a.mysqlBinlog.get(), "mysql-binlog-archive", "mysql", false);
}

}  // namespace pellomar::agent::link
