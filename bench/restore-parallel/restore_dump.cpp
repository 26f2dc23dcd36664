// restore-dump: restores one dump file into an existing database the way
// the agent does for a drill or a restore into a new database, with the
// given number of sessions (1: the serial replay); --major names the
// server's PostgreSQL release, which the agent knows, so that its client
// programs are picked as the agent picks them.
//
//   restore-dump [--engine postgres|mariadb] [--major M] --db D --jobs N FILE
//   restore-dump --pack FILE OUT
//
// --pack compresses FILE into OUT as the agent's pipeline stores a dump
// (its default compression on its compression threads), for restores of
// the stored form.
// The server and user come from the clients' environment as for the agent
// (PGHOST, PGPORT, PGUSER, PGPASSWORD; MYSQL_HOST, MYSQL_PORT,
// MYSQL_USER, MYSQL_PWD); the client programs from PATH.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/io/fd.hpp"

namespace verify = pellomar::agent::verify;
namespace io = pellomar::platform::io;

namespace {

constexpr const char* kUsage =
    "usage: restore-dump [--engine postgres|mariadb] [--major M] --db D --jobs N FILE\n"
    "       restore-dump --pack FILE OUT\n";

int pack(const pellomar::agent::link::AgentClient& a, const char* from, const char* to) {
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    std::fprintf(stderr, "restore-dump: open: %s\n", std::strerror(errno));
    return 1;
  }
  io::FdReader src(in, from, io::FdMode::kOwn);
  io::FdWriter dst(out, to, io::FdMode::kOwn);
  auto packed = pellomar::agent::link::compressionWriter(a, dst);
  pellomar::Status st = packed.ok() ? pellomar::Status() : pellomar::Status(packed.error());
  if (st.ok()) {
    auto copied = io::copy(src, **packed, size_t{1} << 20);
    st = copied.ok() ? (*packed)->close() : pellomar::Status(copied.error());
  }
  if (st.ok()) st = dst.close();
  if (!st.ok()) {
    std::fprintf(stderr, "restore-dump: pack: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db, file, engine = "postgres";
  int jobs = 1, major = 0;
  pellomar::agent::link::AgentClient a;
  if (argc == 4 && std::string_view(argv[1]) == "--pack") return pack(a, argv[2], argv[3]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--major" && i + 1 < argc) {
      major = std::atoi(argv[++i]);
    } else if (arg == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (arg == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else if (arg == "--jobs" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
    } else if (!arg.starts_with("--") && file.empty()) {
      file = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (db.empty() || file.empty() || jobs < 1 || major < 0 || (engine != "postgres" && engine != "mariadb")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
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
  auto done = verify::restorePostgresDump(a, ctx, db, file, major, jobs);
  if (!done.ok()) {
    std::fprintf(stderr, "restore-dump: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
