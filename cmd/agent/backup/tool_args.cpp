#include "cmd/agent/backup/tool_args.hpp"

#include <utility>

#include "cmd/agent/dbclient/query.hpp"

namespace pellomar::agent::backup {

std::vector<std::string> postgresDumpArgs(const dbclient::ToolEnvironment& env, std::string_view format,
                                          const std::string& outputPath, std::string_view databaseName) {
  std::vector<std::string> args;
  if (format == "plain") args = {"--no-owner", "--no-acl"};
  args.push_back("--format=" + std::string(format));
  // The agent compresses the archive on its way, on worker threads;
  // pg_dump's own zlib would bound the whole backup to one core.
  if (format == "custom") args.push_back("--compress=0");
  if (!outputPath.empty()) args.insert(args.end(), {"--file", outputPath});
  static constexpr std::pair<const char*, const char*> kConnection[] = {
      {"PGHOST", "--host"}, {"PGPORT", "--port"}, {"PGUSER", "--username"}};
  for (const auto& [var, flag] : kConnection) {
    if (std::string v = env.value(var); !v.empty()) args.insert(args.end(), {flag, v});
  }
  args.insert(args.end(), {"--dbname", dbclient::postgresDatabaseConninfo(databaseName)});
  return args;
}

std::vector<std::string> mysqlDumpArgs(const dbclient::ToolEnvironment& env, std::string_view databaseName) {
  std::vector<std::string> args = {"--single-transaction", "--routines", "--triggers", "--events"};
  // The same server as discovery and every other client of the agent.
  for (auto& a : dbclient::mysqlCLIConnectArgs(env)) args.push_back(std::move(a));
  args.insert(args.end(), {"--", std::string(databaseName)});
  return args;
}

}  // namespace pellomar::agent::backup
