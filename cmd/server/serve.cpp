// The serve command: assembles the running console and serves HTTP until
// SIGINT or SIGTERM, then shuts down in a fixed order.
#include "internal/storage/serve.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/commands.hpp"
#include "cmd/server/http_bounds.hpp"
#include "internal/api/server.hpp"
#include "internal/auditchain/anchor.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/ha/election.hpp"
#include "internal/ha/fingerprint.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/proc/signals.hpp"

namespace pellomar::console {

namespace {

// The lexical directory of a path: everything before the last slash,
// cleaned; a bare file name gives ".".
std::string config_dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  if (dir.empty()) return "/";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The key files every console node of an installation must share. All of
// them are created here when missing, the anchor key included (it would
// otherwise appear with the first anchor), so that the fingerprint a node
// stores with its lease covers them from its first claim on and a restart
// computes the same one.
std::string keyFingerprint(const std::string& configDir, const std::string& anchorKeyFile) {
  std::vector<std::string> paths;
  for (const char* name : {"secretbox.key", "csrf.key"}) {
    paths.push_back(configDir + "/" + name);
    auto k = auth::LoadOrCreateKey(paths.back());
    if (!k.ok()) log::printf("[ha] key file %s: %v", name, k.error());
  }
  paths.push_back(auditchain::anchorKeyPathFor(anchorKeyFile, configDir));
  if (auto k = auditchain::LoadOrCreateSigner(paths.back()); !k.ok()) {
    log::printf("[ha] key file %s: %v", paths.back(), k.error());
  }
  return ha::key_fingerprint(paths);
}

}  // namespace

int runServe() {
  auto [ctx, cancel] = Context::background().with_cancel();
  auto signals = std::make_unique<platform::proc::SignalWatcher>(cancel);

  config::Config cfg = config::Load();
  if (!cfg.Errors.empty()) {
    std::string all;
    for (const std::string& e : cfg.Errors) all += (all.empty() ? "" : "; ") + e;
    log::fatalf("config: %s", all);
  }
  if (cfg.AirGap) log::printf("[config] Air-Gap-Modus aktiv: keine ausgehenden Verbindungen, SSO deaktiviert.");

  const std::string& dbURL = cfg.DatabaseURL;
  if (dbURL.empty()) {
    std::fputs("Fehler: DATABASE_URL muss gesetzt sein.\n", stderr);
    return 1;
  }
  const std::string& listen = cfg.ListenAddr;
  const std::string configDir = config_dir_of(cfg.ConfigPath);

  // Keepalives on every console connection: a database host that vanishes
  // without closing is noticed within a minute, and a leader's held
  // connection then loses its advisory lock instead of keeping it for hours.
  platform::pg::PoolOptions poolOptions;
  poolOptions.conn.keepalive_idle = base::seconds(15);
  poolOptions.conn.keepalive_interval = base::seconds(5);
  poolOptions.conn.keepalive_count = 3;
  auto pool = platform::pg::Pool::open(dbURL, poolOptions);
  if (!pool.ok()) log::fatalf("datenbank: %v", pool.error());

  auto server =
      api::Server::NewServer(*pool, cfg, configDir, api::BuildInfo{buildinfo::version(), buildinfo::commit()});
  if (!server.ok()) log::fatalf("server: %v", server.error());
  api::Server& srv = **server;

  if (auto st = srv.BackfillAuditHashChain(ctx); !st.ok()) {
    log::printf("[audit] hash chain backfill: %v", st.error());
  }

  // S3 secret keys stored before they were sealed are sealed now, so no
  // clear credential stays in the database past this start.
  if (auto n = srv.core().svc().storageTargets().SealStoredS3Secrets(ctx); !n.ok()) {
    log::printf("[storage] sealing stored S3 secrets: %v", n.error());
  } else if (*n > 0) {
    log::printf("[storage] sealed %d stored S3 secret(s)", *n);
  }

  // Download copies of requests that a previous process was cut off in.
  if (const int n = storage::sweepDownloadTempFiles(storage::systemTempDir()); n > 0) {
    log::printf("[backup.download] removed %d leftover download copies from %s", n, storage::systemTempDir());
  }

  std::shared_ptr<ha::Election> election;
  std::thread electionLoop;
  if (cfg.HAEnabled) {
    election = std::shared_ptr<ha::Election>(ha::Election::New(*pool, cfg.HANodeID, cfg.HALockKey, cfg.HAPollInterval,
                                                               cfg.HALeaseTTL, cfg.HAReadyMode,
                                                               keyFingerprint(configDir, cfg.AuditAnchorKeyFile)));
    srv.SetHA(election);
    electionLoop = std::thread([election, ctx = ctx] { election->Start(ctx); });
    log::printf("[ha] enabled: node=%s poll=%s lease-ttl=%s ready-mode=%s", cfg.HANodeID, cfg.HAPollInterval,
                cfg.HALeaseTTL, cfg.HAReadyMode);
  }

  // Background workers, in their fixed order; each starter returns at once
  // (the branding refresher after its first read, so the first pages
  // already show the branding).
  srv.StartBrandingRefresher(ctx);
  srv.StartAuditExportWorker(ctx);
  srv.StartAuditAnchorWorker(ctx);
  srv.StartAlertWorker(ctx);
  srv.StartRetentionPruneWorker(ctx);
  srv.StartAutoDrillScheduler(ctx);
  srv.StartWatchdog(ctx);

  platform::http::ServerOptions opts;
  opts.address = listen;
  opts.read_header_timeout = base::seconds(10);
  opts.read_timeout = base::seconds(30);
  opts.write_timeout = base::seconds(30);
  opts.idle_timeout = base::seconds(120);
  applyConnectionBounds(cfg, opts);
  platform::http::Server http(opts, srv.Routes());
  if (auto st = http.listen(); !st.ok()) log::fatalf("listen: %v", st.error());
  std::thread serving([&] {
    log::printf("[server] listening on %s", listen);
    if (auto st = http.serve(); !st.ok()) log::fatalf("listen: %v", st.error());
  });

  while (ctx.sleep_for(base::kHour)) {
  }

  log::printf("[server] shutting down ...");
  if (election) election->ReleaseLeadership();
  http.shutdown(base::seconds(10));
  serving.join();
  if (electionLoop.joinable()) electionLoop.join();
  pool->close();
  signals.reset();
  return 0;
}

}  // namespace pellomar::console
