// Service: where the console's stores are built. It owns the database
// pool, builds each store once, wires the stores that need each other (the
// job triggers resolve the key provider through it and read the storage
// targets, as the compliance store does; the drill proofs read the
// approvals) and holds what they share: the egress guard, the
// secret box, the KMS settings and the key provider in effect. Callers take
// the store they need (sessions(), agents(), ...) and call it; its header
// is theirs to include, so a change to one store rebuilds only the code
// that uses it. The records, the sentinels and the contract of the stores
// are theirs (store.hpp).
//
// After construction a Service has no mutable state (the egress guard is
// installed once before serving): any number of requests and workers use
// one at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/platform/http/client.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::config {
struct KMSConfig;
}

namespace pellomar::egress {
class Guard;
}

namespace pellomar::authifadapter {

class APITokenStore;
class ActivityStore;
class AgentStore;
class AlertEvalStore;
class AlertStore;
class AnomalyStore;
class ApprovalStore;
class ArtifactRefStore;
class AuditExportStore;
class AutoDrillStore;
class BackupRequestStore;
class BackupStore;
class BrandingStore;
class CockpitStore;
class ComplianceStore;
class DatabaseStore;
class DownloadStore;
class DrillProofStore;
class EnrollmentStore;
class FleetStore;
class ForecastStore;
class HistoryStore;
class IDPStore;
class InventoryStore;
class JobControlStore;
class JobStore;
class JobTriggerStore;
class JobWatchdogStore;
class KMSStore;
class MemberStore;
class MetricStore;
class PermissionStore;
class ProofStore;
class RecoverabilityStore;
class RetentionStore;
class SAMLStore;
class SCIMStore;
class SCIMTokenStore;
class SSOPendingStore;
class SchemaStore;
class ScopeStore;
class SessionStore;
class StatusStripStore;
class StorageTargetStore;
class UserStore;
struct BulkAction;
struct BulkActionResult;
struct KMSProviderInEffect;

class Service {
 public:
  explicit Service(pg::Pool pool);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pg::Pool& pool() const { return pool_; }

  // The outbound guard the store's outbound callers (object stores, key
  // providers) take their HTTP option set from; null until serve installs
  // one. Set once before serving.
  void SetEgress(std::shared_ptr<const egress::Guard> g);
  const egress::Guard* egress() const { return egress_.get(); }
  // The transport of the guard (none while no guard is installed).
  platform::http::OutboundGuard egressTransport() const;

  // Where the storage targets store gets the secret box that seals S3
  // secret keys; the console's KMS_* settings and its key directory (the
  // provider fallback and where local key files must lie). Set once before
  // serving.
  void SetSecretBox(std::function<Result<std::shared_ptr<const auth::SecretBox>>()> box);
  void SetKMSSettings(config::KMSConfig settings, std::string keyDir);
  const std::string& kmsKeyDir() const;
  // The console's own directories and its storage directory, for the
  // rules of directory targets (StorageTargetStore). Set once before
  // serving.
  void SetConsoleDirectories(std::vector<std::string> own, std::string shared);

  const SessionStore& sessions() const;
  const UserStore& users() const;
  const PermissionStore& permissions() const;
  const APITokenStore& apiTokens() const;
  const SCIMTokenStore& scimTokens() const;
  // The SCIM endpoint's store, which the SCIM handlers take as theirs.
  const SCIMStore& scim() const;
  const MemberStore& members() const;
  const ScopeStore& scopes() const;
  const BrandingStore& branding() const;
  const SchemaStore& schema() const;
  const AgentStore& agents() const;
  const EnrollmentStore& enrollment() const;
  const FleetStore& fleet() const;
  const JobControlStore& jobControls() const;
  const DatabaseStore& databases() const;
  const InventoryStore& inventory() const;
  // The restore evidence per database, and the backup history.
  const RecoverabilityStore& recoverability() const;
  const HistoryStore& history() const;
  // The landing page's reads, and every page's status strip.
  const CockpitStore& cockpit() const;
  const StatusStripStore& statusStrip() const;
  const ActivityStore& activity() const;
  const StorageTargetStore& storageTargets() const;
  const BackupStore& backups() const;
  const BackupRequestStore& backupRequests() const;
  const RetentionStore& retention() const;
  const ForecastStore& forecast() const;
  const ArtifactRefStore& artifactRefs() const;
  const KMSStore& kms() const;
  const MetricStore& metrics() const;
  const AuditExportStore& auditExport() const;
  const AlertStore& alerts() const;
  // What the alert evaluation reads of backups and jobs, and the backups'
  // anomaly scores.
  const AlertEvalStore& alertEval() const;
  const AnomalyStore& anomalies() const;
  // The identity-provider settings and the accounts they sign in; the
  // pending sign-ins of every single sign-on kind.
  const IDPStore& idp() const;
  const SSOPendingStore& ssoPending() const;
  // The SAML settings, the accounts SAML signs in and the used assertions.
  const SAMLStore& saml() const;
  // What the download routes read of a backup, and who may fetch it.
  const DownloadStore& downloads() const;
  // Row-count manifests, restore tests and drills that agents report.
  const ProofStore& proofs() const;
  // Four-eyes approval requests and the tenant's solo-mode flag.
  const ApprovalStore& approvals() const;
  const DrillProofStore& drillProofs() const;
  // The merged view over the job tables, and the manual triggers.
  const JobStore& jobs() const;
  const JobTriggerStore& jobTriggers() const;
  // The job watchdog's sweeps and the clean-up of job controls.
  const JobWatchdogStore& jobWatchdog() const;
  // The databases' opt-in to automatic drills.
  const AutoDrillStore& autoDrill() const;
  // RPO/RTO targets and their evaluation.
  const ComplianceStore& compliance() const;

  // The provider in effect (resolveKMSProvider over the stored
  // configuration, the KMS_* settings and the key directory) over the
  // egress guard's transport. Every writer, reader and check uses it; the
  // kept providers are read only when an unrecorded artifact is opened.
  Result<KMSProviderInEffect> ResolveKMSProvider(const Context& ctx) const;

  // One action over many databases of the tenant, for `user` (whose
  // per-database scopes apply; the nil UUID fails with "bulk: no acting
  // user"), one database after another; duplicates and the nil UUID are
  // dropped. It composes the scopes (who may act on which database), the
  // databases, the inventory (pause and backup hour), the agents (each
  // agent's budget) and the job triggers (the immediate backups); a backup for the tenant's agents is deferred
  // once this call has queued its agent's budget. "bulk: invalid action
  // %q", ErrBulkNoDatabasesSelected, ErrBulkTooManyDatabases
  // (bulk_actions.cpp).
  Result<BulkActionResult> BulkDatabaseAction(const Context& ctx, const UUID& tenant, const UUID& user,
                                              const std::vector<UUID>& ids, const BulkAction& action, int64_t hour,
                                              std::string_view requestedBy) const;

 private:
  struct Stores;

  mutable pg::Pool pool_;  // a handle; the stores hold copies of it
  std::shared_ptr<const egress::Guard> egress_;
  std::unique_ptr<Stores> stores_;
};

}  // namespace pellomar::authifadapter
