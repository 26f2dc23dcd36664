// The seed-demo command: fills an empty installation with the
// demonstration data set, or removes it again with --reset.
#include <cstdio>

#include "cmd/server/commands.hpp"
#include "cmd/server/flags.hpp"
#include "internal/api/demo/demo.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/proc/signals.hpp"

namespace pellomar::console {

int runSeedDemo(const std::vector<std::string>& args) {
  const config::Config cfg = config::Load();
  // The configured URL goes into the parser, and from here on only a.url is read.
  const SeedDemoArgs a = parseSeedDemoArgs(args, cfg.DatabaseURL);
  // The order matters: a flag error wins over help, and help comes before the URL check so that it
  // needs no database.
  if (a.error) {
    std::fprintf(stderr, "%s\n", a.error->c_str());
    return 1;
  }
  if (a.help) {
    std::fputs(kSeedDemoUsage, stderr);
    return 0;
  }
  if (a.url.empty()) {
    std::fputs("Fehler: DATABASE_URL muss gesetzt sein (oder --db-url=...).\n", stderr);
    return 1;
  }
  auto [ctx, cancel] = Context::background().with_cancel();
  // The watcher gets cancel, so a signal ends the context that RunSeedDemo works under.
  platform::proc::SignalWatcher signals(cancel);
  const api::demoCredentials creds{cfg.DemoInstallationKey, cfg.DemoOwnerPassword, cfg.DemoAuditorPassword};
  if (Status st = api::RunSeedDemo(ctx, a.url, a.reset, creds); !st.ok()) {
    log::printf("seed-demo: %v", st.error());
    return 1;
  }
  // Reached only after success; a.reset picks between the messages for removed and created data.
  log::printf(a.reset ? "[seed-demo] Demo-Daten entfernt." : "[seed-demo] Demo-Daten angelegt.");
  return 0;
}

}  // namespace pellomar::console
