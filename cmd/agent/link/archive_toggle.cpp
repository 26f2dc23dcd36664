#include "cmd/agent/link/archive_toggle.hpp"

#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace {

std::string archiveTarget(const AgentClient& a, std::string_view engineKey) {
  std::string target(platform::text::trim_space(a.cfg.DatabaseID));
  if (target.empty() && a.consoleConfig) target = a.consoleConfig->pitrTarget(engineKey);
  return target;
}

constexpr std::string_view kNoTarget = "PITR deaktiviert: keine Ziel-DB";

}  // namespace

Status startWALArchiveFromConsole(AgentClient& a) {
  if (!a.walArchive) return Error("wal-archive: supervisor not initialised");
  const std::string target = archiveTarget(a, "postgresql");
  if (target.empty()) return Error(std::string(kNoTarget));
  a.walArchive->start(target);
  return Status();
}

Status startMySQLBinlogFromConsole(AgentClient& a) {
  if (!a.mysqlBinlog) return Error("mysql-binlog-archive: supervisor not initialised");
  const std::string target = archiveTarget(a, "mysql");
  if (target.empty()) return Error(std::string(kNoTarget));
  a.mysqlBinlog->start(target);
  return Status();
}

}  // namespace pellomar::agent::link
