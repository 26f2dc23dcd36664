// restore-dump: restores one dump file into an existing database the way
// the agent does for a drill or a restore into a new database, with the
// given number of sessions (1: the serial replay).
//
//   restore-dump [--engine postgres|mariadb] --db D --jobs N FILE
//
// The server and user come from the clients' environment as for the agent
// (PGHOST, PGPORT, PGUSER, PGPASSWORD; MYSQL_HOST, MYSQL_PORT,
// MYSQL_USER, MYSQL_PWD); the client programs from PATH.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/context.hpp"

namespace verify = pellomar::agent::verify;

int main(int argc, char** argv) {
  std::string db, file, engine = "postgres";
  int jobs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (a == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
    } else if (!a.starts_with("--") && file.empty()) {
      file = argv[i];
    } else {
      std::fprintf(stderr, "usage: restore-dump [--engine postgres|mariadb] --db D --jobs N FILE\n");
      return 2;
    }
  }
  if (db.empty() || file.empty() || jobs < 1 || (engine != "postgres" && engine != "mariadb")) {
    std::fprintf(stderr, "usage: restore-dump [--engine postgres|mariadb] --db D --jobs N FILE\n");
    return 2;
  }
  pellomar::agent::link::AgentClient a;
  a.tools = std::make_shared<const pellomar::agent::dbclient::ToolEnvironment>(
      pellomar::agent::dbclient::ToolEnvironment::fromProcess());
  const pellomar::Context ctx = pellomar::Context::background();
  if (engine == "mariadb") {
    pellomar::Status done = verify::restoreMySQLDump(a, ctx, db, file, jobs);
    if (!done.ok()) {
      std::fprintf(stderr, "restore-dump: %s\n", done.error().message().c_str());
      return 1;
    }
    return 0;
  }
  auto done = verify::restorePostgresDump(a, ctx, db, file, 0, jobs);
  if (!done.ok()) {
    std::fprintf(stderr, "restore-dump: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
