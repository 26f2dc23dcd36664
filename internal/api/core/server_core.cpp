/*
 * Builds the core that the console's features share and answers their common questions: keys,
 * directories, leadership, schema version, texts. New wires the services in a fixed order and
 * hands several of them callbacks that lead back to the core or its Service, so work such as
 * loading a key waits until it is needed. The two keys loaded here are cached under one mutex, and
 * the paths are derived from the configuration with the config directory as fallback.
 */
#include "internal/api/core/server_core.hpp"

#include <filesystem>

#include "internal/api/core/middleware.hpp"
#include "internal/api/core/signing.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/schema_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/backupcompletion/backup_completion.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/lock.hpp"
#include "internal/platform/template/template.hpp"
#include "web/templates.hpp"

namespace pellomar::api {

// Fails only when a template set does not parse; the half-built core is then destroyed with its
// unique_ptr.
Result<std::unique_ptr<ServerCore>> ServerCore::New(pg::Pool pool, config::Config cfg, std::string configDir,
                                                    BuildInfo build) {
  std::unique_ptr<ServerCore> c(new ServerCore());
  c->pool_ = std::move(pool);
  c->cfg_ = std::move(cfg);
  c->configDir_ = std::move(configDir);
  c->build_ = std::move(build);
  c->svc_ = std::make_unique<authifadapter::Service>(c->pool_);
  c->svc_->SetKMSSettings(c->cfg_.KMS, c->cfg_.KMS.KeyDir.empty() ? c->configDir_ : c->cfg_.KMS.KeyDir);
  // Must follow SetKMSSettings, because ownDirectories asks the service for its KMS key directory.
  c->svc_->SetConsoleDirectories(c->ownDirectories(), c->cfg_.StorageBasePath);
  c->idemCache_ = std::make_unique<idempotencyCache>(c->pool_, c->clock_);
  // The callbacks below capture this raw pointer. It stays valid when the core's unique_ptr is
  // moved, since the Service itself does not move, but must not be used after the core is gone.
  authifadapter::Service* svc = c->svc_.get();
  c->artifactStores_ = std::make_unique<authifadapter::ArtifactStores>([svc] { return svc->egressTransport(); });
  c->backupCompletion_ = std::make_unique<backupcompletion::BackupCompletion>(
      svc->backups(), svc->storageTargets(), [svc](const Context& ctx) { return svc->ResolveKMSProvider(ctx); });
  c->proxies_ = initProxyConfig(c->cfg_);
  c->egressBlocks_ = std::make_unique<egressBlockRecorder>(c->clock_);
  // Outside air-gap mode the link-local exemptions come from their own list:
  // the air-gap allowlist means nothing there.
  ServerCore* core = c.get();
  // Passed as a callback, so the key file is not touched until a secret box is first asked for.
  c->svc_->SetSecretBox([core] { return core->secretBox(); });
  c->SetEgress(egress::Guard::New(
      c->cfg_.AirGap, c->cfg_.AirGapAllow,
      [core](const Context& ctx, std::string_view target) { core->onEgressBlocked(ctx, target); },
      c->cfg_.AirGap ? c->cfg_.AirGapAllow : c->cfg_.EgressAllow));
  PLM_ASSIGN_OR_RETURN(auto de, web::ParseTemplatesForLocale("de"));
  PLM_ASSIGN_OR_RETURN(auto en, web::ParseTemplatesForLocale("en"));
  c->de_ = std::make_unique<platform::tmpl::Set>(std::move(de));
  c->en_ = std::make_unique<platform::tmpl::Set>(std::move(en));
  // An unreachable database does not fail the start: the version then reads "?".
  c->schemaVersion_ = c->readSchemaVersion();
  return c;
}

ServerCore::~ServerCore() = default;

// The lock belongs to the connection's database session, so that connection is kept out of the
// pool while fn runs, and fn needs another one for its own queries. The status speaks of the lock
// alone: an error means fn did not run, and a failed unlock still returns OK because fn has.
Status ServerCore::whileHoldingLock(const Context& ctx, int64_t key, const std::function<void()>& fn) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return conn.error();
  if (Status st = platform::pg::advisory_lock(conn->conn(), ctx, key); !st.ok()) {
    // After an error it is uncertain whether the session got the lock, so the connection must not
    // go back to the pool, where it could keep the lock held.
    conn->discard();
    return st;
  }
  fn();
  auto unlocked = platform::pg::advisory_unlock(conn->conn(), ctx, key);
  // Covers both a failed unlock and one that reports the lock was not held.
  if (!unlocked.ok() || !*unlocked) conn->discard();
  return Status();
}

std::string ServerCore::upgradeSigningKeyPath() const {
  if (!cfg_.UpgradeSigningKeyFile.empty()) return cfg_.UpgradeSigningKeyFile;
  return configDir_ + "/" + std::string(kUpgradeSigningKeyFile);
}

std::vector<std::string> ServerCore::consoleKeyFiles() const {
  return {configDir_ + "/" + std::string(auth::kSecretBoxKeyFile), configDir_ + "/" + std::string(kCSRFKeyFile),
          auditchain::anchorKeyPathFor(cfg_.AuditAnchorKeyFile, configDir_), upgradeSigningKeyPath()};
}

// Falls back to a subdirectory of the config directory, whereas New gives the KMS settings the
// config directory itself.
std::string ServerCore::newMasterKeyDir() const {
  if (!cfg_.KMS.KeyDir.empty()) return cfg_.KMS.KeyDir;
  return configDir_ + "/" + std::string(kMasterKeyDirName);
}

// The list may name a directory more than once, as several key files can share one.
std::vector<std::string> ServerCore::ownDirectories() const {
  std::vector<std::string> dirs{configDir_,  svc_->kmsKeyDir(),   newMasterKeyDir(),
                                cfg_.LogDir, cfg_.UpgradeDumpDir, cfg_.AgentDistDir};
  std::vector<std::string> files = consoleKeyFiles();
  files.push_back(cfg_.AuditAnchorTSACAFile);
  for (const std::string& file : files) {
    // "/etc/app/a.key" adds "/etc/app"; a bare file name has an empty parent, which the erase
    // below removes together with unset directories.
    if (!file.empty()) dirs.push_back(std::filesystem::path(file).parent_path().string());
  }
  std::erase_if(dirs, [](const std::string& d) { return d.empty(); });
  return dirs;
}

// Without high availability there is no other instance, so this one leads.
bool ServerCore::isLeader() const { return !ha_ || ha_->IsLeader(); }

std::string ServerCore::readSchemaVersion() const {
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(5));
  auto row = svc_->schema().GetSchemaVersion(ctx);
  // A failed query and a missing version row look the same to the reader.
  if (!row.ok() || !row->has_value()) return "?";
  const auto& s = **row;
  return s.Dirty ? strf("%d (dirty)", s.Version) : strf("%d", s.Version);
}

Result<auth::Key32> ServerCore::csrfKey() const {
  // Held across loading too, so two first callers in this process cannot both create the key file.
  // A failure is not cached; the next call tries again.
  std::lock_guard<std::mutex> lock(keyMu_);
  if (!csrfKey_) {
    PLM_ASSIGN_OR_RETURN(auto k, auth::LoadOrCreateKey(configDir_ + "/" + std::string(kCSRFKeyFile)));
    csrfKey_ = k;
  }
  return *csrfKey_;
}

Result<std::shared_ptr<const auth::SecretBox>> ServerCore::secretBox() const {
  std::lock_guard<std::mutex> lock(keyMu_);
  if (!box_) {
    PLM_ASSIGN_OR_RETURN(box_, auth::SecretBox::FromKeyFile(configDir_ + "/" + std::string(auth::kSecretBoxKeyFile)));
  }
  // Callers share ownership, so a box in use stays valid independently of the core.
  return box_;
}

std::string ServerCore::loginNotice(const http::Request& r) const {
  if (!loginNotice_) return std::string();
  // Without the branding the page simply shows no notice.
  auto notice = loginNotice_(r.context());
  return notice.ok() ? std::move(notice).value() : std::string();
}

std::string ServerCore::tr(const http::Request& r, std::string_view german) const {
  // The German text is itself the lookup key, so it has to match the catalogue's wording.
  return web::T(localeFromContext(r), german);
}

std::optional<renderGate::Slot> ServerCore::reportSlot(http::ResponseWriter& w, const http::Request& r) const {
  // Longer than a report takes, well inside the answer's deadline.
  auto slot = reportRenders_->acquire(r.context(), base::seconds(10));
  // An empty result tells the caller that the 503 is already written and that it must not answer
  // again.
  if (slot) return slot;
  w.set("Retry-After", "5");
  http::write_text(w, 503,
                   tr(r, "Es werden gerade zu viele Berichte erstellt. Bitte in einigen Sekunden erneut versuchen."));
  return std::nullopt;
}

}  // namespace pellomar::api
