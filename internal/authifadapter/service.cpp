/*
 * Builds the stores over copies of one pool handle and keeps them in a single heap object, so the
 * header needs only forward declarations of them. Callers get const references into that object.
 * Configuration enters through the Set methods, which push the egress transport, the secret box
 * source and the console directories into the storage target store and leave the KMS settings
 * beside the stores. The key provider in effect is not kept: ResolveKMSProvider works it out per
 * call from the stored configuration and those settings, and the job triggers come back to it
 * through a callback bound at construction.
 */
#include "internal/authifadapter/service.hpp"

#include "internal/authifadapter/activity_store.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/alert_eval_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/anomaly_store.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/authifadapter/auto_drill_store.hpp"
#include "internal/authifadapter/backup_request_store.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/download_store.hpp"
#include "internal/authifadapter/drill_proof_store.hpp"
#include "internal/authifadapter/enrollment_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/authifadapter/forecast_store.hpp"
#include "internal/authifadapter/history_store.hpp"
#include "internal/authifadapter/idp_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/authifadapter/job_watchdog_store.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/member_store.hpp"
#include "internal/authifadapter/metric_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/proof_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/saml_store.hpp"
#include "internal/authifadapter/schema_store.hpp"
#include "internal/authifadapter/scim_store.hpp"
#include "internal/authifadapter/scim_token_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/status_strip_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/config/config.hpp"
#include "internal/egress/guard.hpp"

namespace pellomar::authifadapter {

// Declared in the order they are built: a store that another one holds a
// reference to comes before it.
struct Service::Stores {
  // `svc` is only captured here, never called: while this constructor runs, the Service's own
  // stores_ is still null, and ResolveKMSProvider would dereference it. The callback looks through
  // the pointer when a trigger needs the provider, so it sees the egress guard and KMS settings
  // installed after construction. The pointer stays good because a Service can be neither copied
  // nor moved.
  Stores(pg::Pool pool, const Service* svc)
      : sessions_(pool),
        users_(pool),
        permissions_(pool),
        apiTokens_(pool),
        scimTokens_(pool),
        scim_(pool),
        members_(pool),
        scopes_(pool),
        branding_(pool),
        schema_(pool),
        agents_(pool),
        jobControls_(pool),
        databases_(pool),
        inventory_(pool),
        recoverability_(pool),
        history_(pool),
        cockpit_(pool),
        statusStrip_(pool),
        activity_(pool),
        storageTargets_(pool),
        backups_(pool),
        backupRequests_(pool),
        retention_(pool),
        artifactRefs_(pool),
        kms_(pool),
        metrics_(pool),
        auditExport_(pool),
        alerts_(pool),
        idp_(pool),
        ssoPending_(pool),
        saml_(pool),
        enrollment_(pool),
        fleet_(pool),
        forecast_(pool),
        downloads_(pool),
        proofs_(pool),
        approvals_(pool),
        drillProofs_(pool, approvals_),
        jobs_(pool),
        jobWatchdog_(pool),
        autoDrill_(pool),
        compliance_(pool, storageTargets_),
        jobTriggers_(pool, &storageTargets_, [svc](const Context& ctx) { return svc->ResolveKMSProvider(ctx); }),
        alertEval_(pool),
        anomalies_(pool) {}

  SessionStore sessions_;
  UserStore users_;
  PermissionStore permissions_;
  APITokenStore apiTokens_;
  SCIMTokenStore scimTokens_;
  SCIMStore scim_;
  MemberStore members_;
  ScopeStore scopes_;
  BrandingStore branding_;
  SchemaStore schema_;
  AgentStore agents_;
  JobControlStore jobControls_;
  DatabaseStore databases_;
  InventoryStore inventory_;
  RecoverabilityStore recoverability_;
  HistoryStore history_;
  CockpitStore cockpit_;
  StatusStripStore statusStrip_;
  ActivityStore activity_;
  // The one store the Set methods reconfigure in place. compliance_ and jobTriggers_ are
  // constructed from this object, so it must stay declared above both; jobTriggers_ gets its
  // address.
  StorageTargetStore storageTargets_;
  BackupStore backups_;
  BackupRequestStore backupRequests_;
  RetentionStore retention_;
  ArtifactRefStore artifactRefs_;
  KMSStore kms_;
  MetricStore metrics_;
  AuditExportStore auditExport_;
  AlertStore alerts_;
  IDPStore idp_;
  SSOPendingStore ssoPending_;
  SAMLStore saml_;
  EnrollmentStore enrollment_;
  FleetStore fleet_;
  ForecastStore forecast_;
  DownloadStore downloads_;
  ProofStore proofs_;
  // Members are built in declaration order, whatever the initializer list says. Moved below
  // drillProofs_, this store would be handed over before its constructor had run.
  ApprovalStore approvals_;
  DrillProofStore drillProofs_;
  JobStore jobs_;
  JobWatchdogStore jobWatchdog_;
  AutoDrillStore autoDrill_;
  ComplianceStore compliance_;
  JobTriggerStore jobTriggers_;
  AlertEvalStore alertEval_;
  AnomalyStore anomalies_;
  // Kept here rather than in Service because the header only forward-declares config::KMSConfig,
  // and a member needs the complete type. Both KMS fields hold their default values until
  // SetKMSSettings runs.
  config::KMSConfig kmsSettings;
  std::string kmsKeyDir;
};

// pool_ takes a copy and the stores get the same handle. stores_ is the last member declared, so
// it is built last and destroyed first, while the pool handle and the egress guard still exist.
Service::Service(pg::Pool pool) : pool_(pool), stores_(std::make_unique<Stores>(pool, this)) {}

// Defaulted here and not in the header: destroying the unique_ptr needs the complete Stores type,
// which exists only in this file.
Service::~Service() = default;

// This and the accessors below return references into stores_, valid as long as the Service lives.
// They are const, so a caller cannot reach the non-const setters of a store; those go through the
// Service.
const SessionStore& Service::sessions() const { return stores_->sessions_; }
const UserStore& Service::users() const { return stores_->users_; }
const PermissionStore& Service::permissions() const { return stores_->permissions_; }
const APITokenStore& Service::apiTokens() const { return stores_->apiTokens_; }
const SCIMTokenStore& Service::scimTokens() const { return stores_->scimTokens_; }
const SCIMStore& Service::scim() const { return stores_->scim_; }
const MemberStore& Service::members() const { return stores_->members_; }
const ScopeStore& Service::scopes() const { return stores_->scopes_; }
const BrandingStore& Service::branding() const { return stores_->branding_; }
const SchemaStore& Service::schema() const { return stores_->schema_; }
const AgentStore& Service::agents() const { return stores_->agents_; }
const EnrollmentStore& Service::enrollment() const { return stores_->enrollment_; }
const FleetStore& Service::fleet() const { return stores_->fleet_; }
const JobControlStore& Service::jobControls() const { return stores_->jobControls_; }
const DatabaseStore& Service::databases() const { return stores_->databases_; }
const InventoryStore& Service::inventory() const { return stores_->inventory_; }
const RecoverabilityStore& Service::recoverability() const { return stores_->recoverability_; }
const HistoryStore& Service::history() const { return stores_->history_; }
const CockpitStore& Service::cockpit() const { return stores_->cockpit_; }
const StatusStripStore& Service::statusStrip() const { return stores_->statusStrip_; }
const ActivityStore& Service::activity() const { return stores_->activity_; }
const StorageTargetStore& Service::storageTargets() const { return stores_->storageTargets_; }
const BackupStore& Service::backups() const { return stores_->backups_; }
const BackupRequestStore& Service::backupRequests() const { return stores_->backupRequests_; }
const RetentionStore& Service::retention() const { return stores_->retention_; }
const ForecastStore& Service::forecast() const { return stores_->forecast_; }
const ArtifactRefStore& Service::artifactRefs() const { return stores_->artifactRefs_; }
const KMSStore& Service::kms() const { return stores_->kms_; }
const MetricStore& Service::metrics() const { return stores_->metrics_; }
const AuditExportStore& Service::auditExport() const { return stores_->auditExport_; }
const AlertStore& Service::alerts() const { return stores_->alerts_; }
const AlertEvalStore& Service::alertEval() const { return stores_->alertEval_; }
const AnomalyStore& Service::anomalies() const { return stores_->anomalies_; }
const IDPStore& Service::idp() const { return stores_->idp_; }
const SSOPendingStore& Service::ssoPending() const { return stores_->ssoPending_; }
const SAMLStore& Service::saml() const { return stores_->saml_; }
const DownloadStore& Service::downloads() const { return stores_->downloads_; }
const ProofStore& Service::proofs() const { return stores_->proofs_; }
const ApprovalStore& Service::approvals() const { return stores_->approvals_; }
const DrillProofStore& Service::drillProofs() const { return stores_->drillProofs_; }
const JobStore& Service::jobs() const { return stores_->jobs_; }
const JobTriggerStore& Service::jobTriggers() const { return stores_->jobTriggers_; }
const JobWatchdogStore& Service::jobWatchdog() const { return stores_->jobWatchdog_; }
const AutoDrillStore& Service::autoDrill() const { return stores_->autoDrill_; }
const ComplianceStore& Service::compliance() const { return stores_->compliance_; }

void Service::SetEgress(std::shared_ptr<const egress::Guard> g) {
  // The guard must be stored first, since egressTransport() on the next line reads egress_; in the
  // other order the storage targets would get the transport of the previous guard, or none. They
  // keep what is pushed here, whereas ResolveKMSProvider asks for the transport again on each
  // call. Nothing locks these writes, so no request may be running.
  egress_ = std::move(g);
  stores_->storageTargets_.setTransport(egressTransport());
}

// The raw pointer is null until SetEgress has run, and TransportOf is called with it all the same.
// The shared_ptr in egress_ keeps the guard alive for the Service's lifetime.
platform::http::OutboundGuard Service::egressTransport() const { return egress::TransportOf(egress_.get()); }

// Passes on a source, not a box: obtaining the box can fail, and that failure comes back as the
// Result of the call to the source.
void Service::SetSecretBox(SecretBoxSource box) { stores_->storageTargets_.setSecretBox(std::move(box)); }

// Replaces both values together, because ResolveKMSProvider reads them as a pair. Only memory
// changes; the configuration in the database is left alone.
void Service::SetKMSSettings(config::KMSConfig settings, std::string keyDir) {
  stores_->kmsSettings = std::move(settings);
  stores_->kmsKeyDir = std::move(keyDir);
}

// The reference is to the live string, so a later SetKMSSettings changes what a holder of it sees.
// Copy it to keep a value.
const std::string& Service::kmsKeyDir() const { return stores_->kmsKeyDir; }

void Service::SetConsoleDirectories(std::vector<std::string> own, std::string shared) {
  stores_->storageTargets_.setConsoleDirectories(std::move(own), std::move(shared));
}

// Two configurations meet here: `stored`, read from the database on every call, and kmsSettings,
// given at start-up. A changed row therefore takes effect at the next call without a restart. A
// failed read returns its error at once and does not fall back to the settings.
Result<KMSProviderInEffect> Service::ResolveKMSProvider(const Context& ctx) const {
  PLM_ASSIGN_OR_RETURN(KMSConfig stored, stores_->kms_.GetKMSConfig(ctx));
  kms::NetOptions net;
  net.Transport = egressTransport();
  // kmsSettings and kmsKeyDir are passed without a move because the next call needs them again;
  // `net` is local and can be given away.
  PLM_ASSIGN_OR_RETURN(KMSProviderInEffect inEffect,
                       resolveKMSProvider(stored, stores_->kmsSettings, std::move(net), stores_->kmsKeyDir));
  // Attaches the lookup of past providers without running it, so resolving costs no such read. The
  // closure owns a copy of the KMS store and holds no pointer to this Service. It uses the context
  // of whoever calls it, not `ctx`, which may have ended by then.
  inEffect.KeptProviders = [kms = stores_->kms_](const Context& c) { return kms.PastProviders(c); };
  return inEffect;
}

}  // namespace pellomar::authifadapter
