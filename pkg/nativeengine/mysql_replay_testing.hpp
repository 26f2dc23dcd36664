// The native MySQL/MariaDB dump of a database of the test server, and the
// mariadb client as a restore runs it over such a dump, shared by the tests
// that dump and replay.
#pragma once

#include <string>
#include <thread>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/mysql/mysql.hpp"
#include "internal/platform/proc/proc.hpp"
#include "pkg/nativeengine/native_engine.hpp"

namespace pellomar::pkg::nativeengine::testing {

// The entry's options for a native dump of `db` on the server `cfg` names,
// onto `w`.
inline BackupOptions mysqlBackupOptionsFor(const platform::mysql::ConnConfig& cfg, const std::string& db,
                                           platform::io::Writer& w) {
  BackupOptions o;
  o.DatabaseType = "MariaDB";
  o.Host = cfg.host;
  o.Port = cfg.port;
  o.User = cfg.user;
  o.Database = db;
  o.Writer = &w;
  return o;
}

// The client on `db` of the server `cfg` names, with `input` on its
// standard input; a failed run carries the client's error output.
inline Status runMariaDBClient(const Context& ctx, const platform::mysql::ConnConfig& cfg, const std::string& db,
                               const std::string& input) {
  namespace proc = platform::proc;
  proc::Command cmd;
  cmd.argv = {"mariadb",
              "--no-defaults",
              "--protocol=TCP",
              "--host=" + cfg.host,
              "--port=" + std::to_string(cfg.port),
              "--user=" + cfg.user,
              "--default-character-set=utf8mb4",
              "--database=" + db};
  cmd.stdin_mode = proc::Stdio::Pipe;
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Pipe;
  PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(cmd));
  std::string err;
  std::thread reader([&] {
    auto all = platform::io::read_all(*p.stderr_pipe(), 1 << 20);
    if (all.ok()) err = *all;
  });
  Status wrote = p.stdin_pipe()->write(input);
  (void)p.stdin_pipe()->close();
  auto exit = p.wait(ctx);
  reader.join();
  PLM_TRY(wrote);
  if (!exit.ok()) return exit.error();
  if (!exit->ok()) return errorf("mariadb: %s: %s", exit->text(), err);
  return Status();
}

}  // namespace pellomar::pkg::nativeengine::testing
