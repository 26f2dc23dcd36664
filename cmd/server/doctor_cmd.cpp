// The doctor command: writes a support bundle to a file.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "cmd/server/commands.hpp"
#include "cmd/server/flags.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/doctor/bundle.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/proc/signals.hpp"

namespace pellomar::console {

// Settings start from the configuration and flags replace them one by one. A bad flag returns 1
// before the output file is touched; later failures go through log::fatalf, and the steps after it
// rely on it not returning.
int runDoctor(const std::vector<std::string>& args) {
  const config::Config cfg = config::Load();
  std::string dsn = cfg.DatabaseURL;
  std::string configPath = cfg.ConfigPath;
  std::string logDir = cfg.LogDir;
  std::string out = doctor::bundleFileName(real_clock().now());
  FlagParse flags = parseLongFlags(args, {"o", "output", "config", "db-url", "log-dir"});
  if (flags.error) {
    std::fprintf(stderr, "%s\n", flags.error->c_str());
    return 1;
  }
  // The map is walked in name order, so "o" comes before "output": when both are given, --output
  // wins, whatever their order on the command line.
  for (const auto& [name, value] : flags.values) {
    if (name == "o" || name == "output") out = value;
    if (name == "config") configPath = value;
    if (name == "db-url") dsn = value;
    if (name == "log-dir") logDir = value;
  }

  auto [ctx, cancel] = Context::background().with_cancel();
  platform::proc::SignalWatcher signals(cancel);
  // The bundle holds the configuration and the logs, and redaction is a
  // best effort: only the owner may read it, also when the file existed.
  const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  // The mode passed to open counts only when it creates the file; fchmod sets it on one that was
  // already there, before anything is written.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    log::fatalf("output file: open %s: %s", out, platform::base::errno_text(errno));
  }
  platform::io::FdWriter w(fd, out, platform::io::FdMode::kOwn);
  if (Status st = doctor::RunDoctor(ctx, w, dsn, configPath, logDir, buildinfo::version(), buildinfo::commit(),
                                    buildinfo::build_time());
      !st.ok()) {
    log::fatalf("doctor: %v", st.error());
  }
  // Closed explicitly so that an error reported only at this point still fails the command before
  // the success line.
  if (Status st = w.close(); !st.ok()) log::fatalf("doctor: %v", st.error());
  log::printf("Support-Bundle geschrieben: %s", out);
  return 0;
}

}  // namespace pellomar::console
