#include "cmd/agent/discovery/basebackup_polls.hpp"

#include <thread>

namespace pellomar::agent::discovery {

std::atomic<bool>& basebackupInProgress() {
  static std::atomic<bool> mark{false};
  return mark;
}

std::atomic<bool>& mysqlBasebackupInProgress() {
  static std::atomic<bool> mark{false};
  return mark;
}

bool shouldPollMySQLPITR(const platform::base::EnvLookup& env, const DatabaseList& list) {
  if (link::mysqlEnvConfigured(env) || list.empty()) return true;
  for (const auto& db : list) {
    if (link::canonicalDatabaseEngine(db.Engine) != "postgres") return true;
  }
  return false;
}

void pollPendingBasebackups(const Context& ctx, const platform::base::EnvLookup& env, const DatabaseList& list,
                            const BasebackupRunner& runPostgres, const BasebackupRunner& runMySQL) {
  if (runPostgres && !basebackupInProgress().load()) std::thread([ctx, runPostgres] { runPostgres(ctx); }).detach();
  if (runMySQL && !mysqlBasebackupInProgress().load() && shouldPollMySQLPITR(env, list)) {
    std::thread([ctx, runMySQL] { runMySQL(ctx); }).detach();
  }
}

}  // namespace pellomar::agent::discovery
