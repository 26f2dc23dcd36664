// The upgrade command: pre-upgrade dump and migrations.
#include <cstdio>

#include "cmd/server/commands.hpp"
#include "cmd/server/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/doctor/redact.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/proc/signals.hpp"
#include "internal/upgrade/upgrade.hpp"

namespace pellomar::console {

int runUpgrade(const std::vector<std::string>& args) {
  const config::Config cfg = config::Load();
  std::string dsn = cfg.DatabaseURL;
  std::string dumpDir = cfg.UpgradeDumpDir;
  // These two names are the flags this command takes; "--verbose=1" ends in "unknown flag:
  // --verbose" and exit code 1.
  FlagParse flags = parseLongFlags(args, {"db-url", "dump-dir"});
  if (flags.error) {
    std::fprintf(stderr, "%s\n", flags.error->c_str());
    return 1;
  }
  // A flag found in the map replaces the configured value even when it is empty, and an empty URL
  // then stops at the check below.
  if (auto it = flags.values.find("db-url"); it != flags.values.end()) dsn = it->second;
  if (auto it = flags.values.find("dump-dir"); it != flags.values.end()) dumpDir = it->second;
  if (dsn.empty()) {
    std::fputs("Fehler: DATABASE_URL muss gesetzt sein (oder --db-url=...).\n", stderr);
    return 1;
  }
  auto [ctx, cancel] = Context::background().with_cancel();
  platform::proc::SignalWatcher signals(cancel);
  auto r = upgrade::Run(ctx, dsn, dumpDir);
  if (!r.ok()) log::fatalf("upgrade: %v", r.error());
  // An empty DumpPath is the sign that the schema was already current, so version change and
  // rollback hint are left out.
  if (!r->DumpPath.empty()) {
    // Rounds for the log only: 1234.6 ms is shown as 1235 ms.
    const auto ms = std::chrono::round<std::chrono::milliseconds>(r->Duration);
    log::printf("Upgrade: %d -> %d (%s)", r->PreviousVersion, r->TargetVersion,
                std::chrono::duration_cast<Duration>(ms));
    log::printf("Pre-Upgrade-Dump: %s", r->DumpPath);
    // The DSN may carry a password, so it passes through redactDSN before it is logged.
    log::printf("Rollback bei Problemen: psql '%s' < %s", doctor::redactDSN(dsn), r->DumpPath);
  } else {
    log::printf("Upgrade: bereits auf Version %d, kein Dump noetig.", r->TargetVersion);
  }
  return 0;
}

}  // namespace pellomar::console
