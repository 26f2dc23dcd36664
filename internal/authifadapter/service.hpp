// Service: the console's data-access object. Handlers and workers read and
// write the console's PostgreSQL database through it; it is a facade over
// one store per feature, each with its own header, and holds no SQL of its
// own. Its methods forward to the stores unchanged, so their comments, the
// records and the sentinels are the stores' (the contract they all keep is
// in store.hpp). New code may take the one store it needs (sessions(),
// members(), ...) and include that store's header alone.
//
// After construction a Service has no mutable state (the egress guard is
// installed once before serving): any number of requests and workers use
// one at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
#include "internal/authifadapter/bulk_actions.hpp"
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
#include "internal/authifadapter/store.hpp"
#include "internal/authifadapter/user_store.hpp"

namespace pellomar::egress {
class Guard;
}

namespace pellomar::authifadapter {

class Service {
 public:
  explicit Service(pg::Pool pool)
      : pool_(pool),
        sessions_(pool),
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
        jobTriggers_(pool, &storageTargets_, [this](const Context& ctx) { return ResolveKMSProvider(ctx); }),
        alertEval_(pool),
        anomalies_(pool) {}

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
  void SetSecretBox(SecretBoxSource box) { storageTargets_.setSecretBox(std::move(box)); }
  void SetKMSSettings(config::KMSConfig settings, std::string keyDir) {
    kmsSettings_ = std::move(settings);
    kmsKeyDir_ = std::move(keyDir);
  }
  const std::string& kmsKeyDir() const { return kmsKeyDir_; }
  // The console's own directories and its storage directory, for the
  // rules of directory targets (StorageTargetStore). Set once before
  // serving.
  void SetConsoleDirectories(std::vector<std::string> own, std::string shared) {
    storageTargets_.setConsoleDirectories(std::move(own), std::move(shared));
  }

  const SessionStore& sessions() const { return sessions_; }
  const UserStore& users() const { return users_; }
  const PermissionStore& permissions() const { return permissions_; }
  const APITokenStore& apiTokens() const { return apiTokens_; }
  const SCIMTokenStore& scimTokens() const { return scimTokens_; }
  // The SCIM endpoint's store, which the SCIM handlers take as theirs.
  const SCIMStore& scim() const { return scim_; }
  const MemberStore& members() const { return members_; }
  const ScopeStore& scopes() const { return scopes_; }
  const BrandingStore& branding() const { return branding_; }
  const SchemaStore& schema() const { return schema_; }
  const AgentStore& agents() const { return agents_; }
  const EnrollmentStore& enrollment() const { return enrollment_; }
  const FleetStore& fleet() const { return fleet_; }
  const JobControlStore& jobControls() const { return jobControls_; }
  const DatabaseStore& databases() const { return databases_; }
  const InventoryStore& inventory() const { return inventory_; }
  // The restore evidence per database, and the backup history.
  const RecoverabilityStore& recoverability() const { return recoverability_; }
  const HistoryStore& history() const { return history_; }
  // The landing page's reads, and every page's status strip.
  const CockpitStore& cockpit() const { return cockpit_; }
  const StatusStripStore& statusStrip() const { return statusStrip_; }
  const ActivityStore& activity() const { return activity_; }
  const StorageTargetStore& storageTargets() const { return storageTargets_; }
  const BackupStore& backups() const { return backups_; }
  const BackupRequestStore& backupRequests() const { return backupRequests_; }
  const RetentionStore& retention() const { return retention_; }
  const ForecastStore& forecast() const { return forecast_; }
  const ArtifactRefStore& artifactRefs() const { return artifactRefs_; }
  const KMSStore& kms() const { return kms_; }
  const MetricStore& metrics() const { return metrics_; }
  const AuditExportStore& auditExport() const { return auditExport_; }
  const AlertStore& alerts() const { return alerts_; }
  // What the alert evaluation reads of backups and jobs, and the backups'
  // anomaly scores.
  const AlertEvalStore& alertEval() const { return alertEval_; }
  const AnomalyStore& anomalies() const { return anomalies_; }
  // The identity-provider settings and the accounts they sign in; the
  // pending sign-ins of every single sign-on kind.
  const IDPStore& idp() const { return idp_; }
  const SSOPendingStore& ssoPending() const { return ssoPending_; }
  // The SAML settings, the accounts SAML signs in and the used assertions.
  const SAMLStore& saml() const { return saml_; }
  // What the download routes read of a backup, and who may fetch it.
  const DownloadStore& downloads() const { return downloads_; }
  // Row-count manifests, restore tests and drills that agents report.
  const ProofStore& proofs() const { return proofs_; }
  // Four-eyes approval requests and the tenant's solo-mode flag.
  const ApprovalStore& approvals() const { return approvals_; }
  const DrillProofStore& drillProofs() const { return drillProofs_; }
  // The merged view over the job tables, and the manual triggers.
  const JobStore& jobs() const { return jobs_; }
  const JobTriggerStore& jobTriggers() const { return jobTriggers_; }
  // The job watchdog's sweeps and the clean-up of job controls.
  const JobWatchdogStore& jobWatchdog() const { return jobWatchdog_; }
  // The databases' opt-in to automatic drills.
  const AutoDrillStore& autoDrill() const { return autoDrill_; }
  // RPO/RTO targets and their evaluation.
  const ComplianceStore& compliance() const { return compliance_; }

  // --- Sessions (SessionStore) ---

  Result<UUID> CreateSession(const Context& ctx, const Session& s) const { return sessions_.CreateSession(ctx, s); }
  Result<Session> GetSession(const Context& ctx, const UUID& id) const { return sessions_.GetSession(ctx, id); }
  Result<Session> GetSessionByRefreshHash(const Context& ctx, std::string_view hash) const {
    return sessions_.GetSessionByRefreshHash(ctx, hash);
  }
  Status RevokeSession(const Context& ctx, const UUID& id) const { return sessions_.RevokeSession(ctx, id); }
  Status CompleteMFA(const Context& ctx, const UUID& id) const { return sessions_.CompleteMFA(ctx, id); }
  Status TouchSessionIdle(const Context& ctx, const UUID& id, TimePoint t) const {
    return sessions_.TouchSessionIdle(ctx, id, t);
  }
  Result<int64_t> RevokeOtherSessions(const Context& ctx, const UUID& user, const UUID& keep) const {
    return sessions_.RevokeOtherSessions(ctx, user, keep);
  }

  // --- Users, memberships, second factor (UserStore) ---

  Result<std::string> GetMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant) const {
    return users_.GetMembershipRole(ctx, user, tenant);
  }
  Result<std::string> GetUserMFA(const Context& ctx, const UUID& user) const { return users_.GetUserMFA(ctx, user); }
  Status SetUserMFA(const Context& ctx, const UUID& user, std::string_view sealed_secret,
                    const std::vector<std::string>& code_hashes, std::optional<int64_t> accepted_step) const {
    return users_.SetUserMFA(ctx, user, sealed_secret, code_hashes, accepted_step);
  }
  Result<bool> ConsumeTOTPStep(const Context& ctx, const UUID& user, int64_t step) const {
    return users_.ConsumeTOTPStep(ctx, user, step);
  }
  Result<bool> ConsumeRecoveryCode(const Context& ctx, const UUID& user, std::string_view code_hash) const {
    return users_.ConsumeRecoveryCode(ctx, user, code_hash);
  }
  Result<LoginUser> GetLoginUserByEmail(const Context& ctx, std::string_view email) const {
    return users_.GetLoginUserByEmail(ctx, email);
  }
  Result<User> GetUserByID(const Context& ctx, const UUID& id) const { return users_.GetUserByID(ctx, id); }
  Status UpdateUserPassword(const Context& ctx, const UUID& user, std::string_view hash) const {
    return users_.UpdateUserPassword(ctx, user, hash);
  }
  Status ChangeUserPassword(const Context& ctx, const UUID& user, std::string_view hash,
                            const UUID& keep_session) const {
    return users_.ChangeUserPassword(ctx, user, hash, keep_session);
  }
  Status TouchLastLogin(const Context& ctx, const UUID& user) const { return users_.TouchLastLogin(ctx, user); }

  // --- Roles and permissions (PermissionStore) ---

  Result<bool> HasPermission(const Context& ctx, std::string_view role, std::string_view permission) const {
    return permissions_.HasPermission(ctx, role, permission);
  }
  Result<std::map<std::string, bool>> BatchPermissions(const Context& ctx, std::string_view role,
                                                       const std::vector<std::string>& names) const {
    return permissions_.BatchPermissions(ctx, role, names);
  }

  // --- API tokens (APITokenStore) ---

  Result<APIToken> CreateAPIToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                  std::string_view token_hash, std::string_view prefix, std::string_view role,
                                  const UUID& creator, std::optional<TimePoint> expires) const {
    return apiTokens_.CreateAPIToken(ctx, tenant, name, token_hash, prefix, role, creator, expires);
  }
  Result<std::vector<APIToken>> ListAPITokens(const Context& ctx, const UUID& tenant) const {
    return apiTokens_.ListAPITokens(ctx, tenant);
  }
  Result<APIToken> GetAPITokenByHash(const Context& ctx, std::string_view token_hash) const {
    return apiTokens_.GetAPITokenByHash(ctx, token_hash);
  }
  Result<bool> TouchAPITokenLastUsed(const Context& ctx, const UUID& id, TimePoint now) const {
    return apiTokens_.TouchAPITokenLastUsed(ctx, id, now);
  }
  Status RevokeAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
    return apiTokens_.RevokeAPIToken(ctx, tenant, id);
  }
  Status DeleteAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
    return apiTokens_.DeleteAPIToken(ctx, tenant, id);
  }

  // --- SCIM tokens (SCIMTokenStore) ---

  Result<SCIMToken> CreateSCIMToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                    std::string_view role, std::string_view token_hash, std::string_view prefix,
                                    const UUID& creator, std::optional<TimePoint> expires) const {
    return scimTokens_.CreateSCIMToken(ctx, tenant, name, role, token_hash, prefix, creator, expires);
  }
  Result<std::vector<SCIMToken>> ListSCIMTokens(const Context& ctx, const UUID& tenant) const {
    return scimTokens_.ListSCIMTokens(ctx, tenant);
  }
  Result<SCIMToken> GetSCIMTokenByHash(const Context& ctx, std::string_view token_hash) const {
    return scimTokens_.GetSCIMTokenByHash(ctx, token_hash);
  }
  Status TouchSCIMTokenLastUsed(const Context& ctx, const UUID& id) const {
    return scimTokens_.TouchSCIMTokenLastUsed(ctx, id);
  }
  Status RevokeSCIMToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
    return scimTokens_.RevokeSCIMToken(ctx, tenant, id);
  }

  // --- SCIM users and groups (SCIMStore) ---

  Result<scim::SCIMCreatedUser> SCIMCreateUser(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                               std::string_view email, std::string_view displayName,
                                               std::string_view role, std::string_view tokenRole) const {
    return scim_.SCIMCreateUser(ctx, tenant, externalID, email, displayName, role, tokenRole);
  }
  Result<scim::SCIMUser> SCIMGetUser(const Context& ctx, const UUID& tenant, const UUID& user) const {
    return scim_.SCIMGetUser(ctx, tenant, user);
  }
  Result<scim::SCIMPage<scim::SCIMUser>> SCIMListUsers(const Context& ctx, const UUID& tenant,
                                                       const std::optional<std::string>& email, int64_t startIndex,
                                                       int64_t count) const {
    return scim_.SCIMListUsers(ctx, tenant, email, startIndex, count);
  }
  Result<scim::SCIMPatchedUser> SCIMPatchUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                              std::optional<bool> active, std::string_view displayName,
                                              std::string_view tokenRole) const {
    return scim_.SCIMPatchUser(ctx, tenant, user, active, displayName, tokenRole);
  }
  Result<scim::SCIMUser> SCIMDeleteUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                        std::string_view tokenRole) const {
    return scim_.SCIMDeleteUser(ctx, tenant, user, tokenRole);
  }
  Result<scim::SCIMGroup> SCIMCreateGroup(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                          std::string_view displayName, std::string_view role) const {
    return scim_.SCIMCreateGroup(ctx, tenant, externalID, displayName, role);
  }
  Result<scim::SCIMGroup> SCIMGetGroup(const Context& ctx, const UUID& tenant, const UUID& group) const {
    return scim_.SCIMGetGroup(ctx, tenant, group);
  }
  Result<scim::SCIMPage<scim::SCIMGroup>> SCIMListGroups(const Context& ctx, const UUID& tenant,
                                                         const std::optional<scim::SCIMGroupFilter>& filter,
                                                         int64_t startIndex, int64_t count) const {
    return scim_.SCIMListGroups(ctx, tenant, filter, startIndex, count);
  }
  Result<scim::SCIMGroupChange> SCIMPatchGroupMembers(const Context& ctx, const UUID& tenant, const UUID& group,
                                                      const std::vector<UUID>& add, const std::vector<UUID>& remove,
                                                      std::string_view tokenRole) const {
    return scim_.SCIMPatchGroupMembers(ctx, tenant, group, add, remove, tokenRole);
  }
  Result<scim::SCIMGroupChange> SCIMDeleteGroup(const Context& ctx, const UUID& tenant, const UUID& group,
                                                std::string_view tokenRole) const {
    return scim_.SCIMDeleteGroup(ctx, tenant, group, tokenRole);
  }

  // --- User administration (MemberStore) ---

  Result<std::vector<MemberUser>> ListMembers(const Context& ctx, const UUID& tenant) const {
    return members_.ListMembers(ctx, tenant);
  }
  Result<UUID> CreateLocalUser(const Context& ctx, const UUID& tenant, std::string_view email,
                               std::string_view display_name, std::string_view password_hash, std::string_view role,
                               bool is_fixture) const {
    return members_.CreateLocalUser(ctx, tenant, email, display_name, password_hash, role, is_fixture);
  }
  Status UpdateMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant, std::string_view role,
                              bool by_owner = true) const {
    return members_.UpdateMembershipRole(ctx, user, tenant, role, by_owner);
  }
  Status SetUserActive(const Context& ctx, const UUID& tenant, const UUID& user, bool active) const {
    return members_.SetUserActive(ctx, tenant, user, active);
  }
  Status DeleteUser(const Context& ctx, const UUID& tenant, const UUID& user, bool keep_last_admin = false) const {
    return members_.DeleteUser(ctx, tenant, user, keep_last_admin);
  }
  Status RevokeUserSessions(const Context& ctx, const UUID& tenant, const UUID& user) const {
    return members_.RevokeUserSessions(ctx, tenant, user);
  }

  // --- Per-database scopes (ScopeStore) ---

  Result<std::vector<MembershipScope>> ListUserScopes(const Context& ctx, const UUID& user, const UUID& tenant) const {
    return scopes_.ListUserScopes(ctx, user, tenant);
  }
  Status SetUserScopes(const Context& ctx, const UUID& user, const UUID& tenant,
                       const std::vector<UUID>& database_ids) const {
    return scopes_.SetUserScopes(ctx, user, tenant, database_ids);
  }
  Result<std::vector<ScopedDatabase>> ListDatabasesForScope(const Context& ctx, const UUID& user,
                                                            const UUID& tenant) const {
    return scopes_.ListDatabasesForScope(ctx, user, tenant);
  }
  Result<DatabaseScope> DatabaseScopeOf(const Context& ctx, const UUID& user, const UUID& tenant) const {
    return scopes_.DatabaseScopeOf(ctx, user, tenant);
  }
  Result<bool> HasDatabaseAccess(const Context& ctx, const UUID& user, const UUID& tenant, const UUID& database) const {
    return scopes_.HasDatabaseAccess(ctx, user, tenant, database);
  }

  // --- Branding (BrandingStore) ---

  Result<brandingConfig> GetBranding(const Context& ctx) const { return branding_.GetBranding(ctx); }
  Result<brandingConfig> GetReportBranding(const Context& ctx) const { return branding_.GetReportBranding(ctx); }
  Status SaveReportLogo(const Context& ctx, std::string_view madeFrom, std::string_view reportLogo) const {
    return branding_.SaveReportLogo(ctx, madeFrom, reportLogo);
  }
  Result<brandingSummary> GetBrandingSummary(const Context& ctx) const { return branding_.GetBrandingSummary(ctx); }
  Status SaveBranding(const Context& ctx, const brandingConfig& b) const { return branding_.SaveBranding(ctx, b); }

  // --- Schema version (SchemaStore) ---

  Result<std::optional<schemaState>> GetSchemaVersion(const Context& ctx) const {
    return schema_.GetSchemaVersion(ctx);
  }

  // --- Agents and their keys (AgentStore) ---

  Result<RegisteredAgent> RegisterAgent(const Context& ctx, std::string_view id, std::string_view machineID,
                                        std::string_view hostname, const AgentHeartbeat& hb,
                                        const std::optional<std::string>& issueKeyHash) const {
    return agents_.RegisterAgent(ctx, id, machineID, hostname, hb, issueKeyHash);
  }
  Result<RegisteredAgent> RegisterAgentHeartbeat(const Context& ctx, std::string_view id, std::string_view machineID,
                                                 std::string_view hostname, const AgentHeartbeat& hb,
                                                 const std::optional<std::string>& issueKeyHash, TimePoint now) const {
    return agents_.RegisterAgentHeartbeat(ctx, id, machineID, hostname, hb, issueKeyHash, now);
  }
  Result<std::optional<Agent>> GetAgent(const Context& ctx, std::string_view id, const UUID& tenant) const {
    return agents_.GetAgent(ctx, id, tenant);
  }
  Status SetAgentLifecycle(const Context& ctx, std::string_view id, std::string_view status, const UUID& tenant) const {
    return agents_.SetAgentLifecycle(ctx, id, status, tenant);
  }
  Result<AgentConfig> GetAgentConfig(const Context& ctx, std::string_view id, const UUID& tenant) const {
    return agents_.GetAgentConfig(ctx, id, tenant);
  }
  Status SetAgentConfig(const Context& ctx, std::string_view id, const UUID& tenant, const AgentConfig& c) const {
    return agents_.SetAgentConfig(ctx, id, tenant, c);
  }
  Status SetAgentPITRSettings(const Context& ctx, std::string_view id, const UUID& tenant, bool walArchive,
                              const std::optional<AgentStore::PITRTarget>& target, bool replaceTarget) const {
    return agents_.SetAgentPITRSettings(ctx, id, tenant, walArchive, target, replaceTarget);
  }
  Result<std::vector<Agent>> ListAgents(const Context& ctx, const UUID& tenant) const {
    return agents_.ListAgents(ctx, tenant);
  }
  Result<std::vector<Agent>> ListAgentsHealth(const Context& ctx, const UUID& tenant) const {
    return agents_.ListAgentsHealth(ctx, tenant);
  }
  Result<std::vector<HealthSignalAgent>> GetAgentHealthSignals(const Context& ctx, const UUID& tenant) const {
    return agents_.GetAgentHealthSignals(ctx, tenant);
  }
  Status SetAgentDisplayName(const Context& ctx, std::string_view id, std::string_view name, const UUID& tenant) const {
    return agents_.SetAgentDisplayName(ctx, id, name, tenant);
  }
  Result<std::vector<UUID>> ListDatabaseIDsForAgent(const Context& ctx, const UUID& tenant, std::string_view id) const {
    return agents_.ListDatabaseIDsForAgent(ctx, tenant, id);
  }
  Status DeleteDatabase(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return agents_.DeleteDatabase(ctx, tenant, database);
  }
  Result<std::vector<BackupArtifactRef>> DeleteAgent(const Context& ctx, std::string_view id,
                                                     const UUID& tenant) const {
    return agents_.DeleteAgent(ctx, id, tenant);
  }
  Status ResetAgentKey(const Context& ctx, std::string_view id, const UUID& tenant) const {
    return agents_.ResetAgentKey(ctx, id, tenant);
  }
  Result<AgentKeyMatch> ResolveAgentKeys(const Context& ctx, std::string_view apiKeyHash,
                                         const std::optional<std::string>& agentKeyHash) const {
    return agents_.ResolveAgentKeys(ctx, apiKeyHash, agentKeyHash);
  }
  Status ConfirmAgentKey(const Context& ctx, std::string_view agentKeyHash) const {
    return agents_.ConfirmAgentKey(ctx, agentKeyHash);
  }
  Result<bool> AgentMayRegisterAgain(const Context& ctx, std::string_view id, const UUID& tenant) const {
    return agents_.AgentMayRegisterAgain(ctx, id, tenant);
  }
  Status SetInstallationAPIKey(const Context& ctx, const UUID& tenant, std::string_view hash,
                               std::string_view prefix) const {
    return agents_.SetInstallationAPIKey(ctx, tenant, hash, prefix);
  }
  Result<UUID> InstallationTenantID(const Context& ctx) const { return agents_.InstallationTenantID(ctx); }

  // --- Job controls (JobControlStore) ---

  Result<std::vector<JobControl>> ActiveJobControls(const Context& ctx, const UUID& tenant,
                                                    std::string_view agent) const {
    return jobControls_.ActiveJobControls(ctx, tenant, agent);
  }
  Result<std::optional<JobControl>> GetJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                  const UUID& job) const {
    return jobControls_.GetJobControl(ctx, tenant, jobType, job);
  }
  Status ClearJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const {
    return jobControls_.ClearJobControl(ctx, tenant, jobType, job);
  }
  Status UpsertJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job,
                          bool cancel, bool paused, std::string_view priority) const {
    return jobControls_.UpsertJobControl(ctx, tenant, jobType, job, cancel, paused, priority);
  }
  Result<std::vector<JobControl>> AllJobControls(const Context& ctx, const UUID& tenant) const {
    return jobControls_.AllJobControls(ctx, tenant);
  }
  Status CancelJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const {
    return jobControls_.CancelJob(ctx, tenant, jobType, job);
  }
  Status PauseJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const {
    return jobControls_.PauseJob(ctx, tenant, jobType, job);
  }
  Status ResumeJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const {
    return jobControls_.ResumeJob(ctx, tenant, jobType, job);
  }
  Result<TriggerResult> RetryJob(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job,
                                 std::string_view requestedBy) const {
    return jobControls_.RetryJob(ctx, tenant, jobType, job, requestedBy);
  }
  Result<bool> IsJobCancelled(const Context& ctx, const UUID& tenant, std::string_view jobType, const UUID& job) const {
    return jobControls_.IsJobCancelled(ctx, tenant, jobType, job);
  }
  Result<bool> IsJobCancelledByStatus(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                      const UUID& job) const {
    return jobControls_.IsJobCancelledByStatus(ctx, tenant, jobType, job);
  }

  // --- Jobs across their tables (JobStore), manual triggers (JobTriggerStore) ---

  Result<std::vector<JobRunState>> LatestJobRunStates(const Context& ctx, const UUID& tenant) const {
    return jobs_.LatestJobRunStates(ctx, tenant);
  }
  Result<std::vector<JobEntry>> ListRecentJobs(
      const Context& ctx, const UUID& tenant,
      const std::optional<std::vector<std::string>>& databases = std::nullopt) const {
    return jobs_.ListRecentJobs(ctx, tenant, databases);
  }
  Result<std::optional<JobEntry>> GetJobByID(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                             const UUID& id) const {
    return jobs_.GetJobByID(ctx, tenant, jobType, id);
  }
  Result<int64_t> CountRunningJobs(const Context& ctx, const UUID& tenant) const {
    return jobs_.CountRunningJobs(ctx, tenant);
  }
  Result<bool> HasActivePITRJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return jobs_.HasActivePITRJob(ctx, tenant, database);
  }
  Result<bool> HasActiveMySQLPITRJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return jobs_.HasActiveMySQLPITRJob(ctx, tenant, database);
  }
  Result<TriggerResult> TriggerBackupNow(const Context& ctx, const UUID& tenant, const UUID& database,
                                         std::string_view requestedBy) const {
    return jobTriggers_.TriggerBackupNow(ctx, tenant, database, requestedBy);
  }
  Result<TriggerResult> TriggerRestoreTest(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return jobTriggers_.TriggerRestoreTest(ctx, tenant, database);
  }
  Result<TriggerResult> TriggerDrill(const Context& ctx, const UUID& tenant, const UUID& database,
                                     const std::string& storageBasePath) const {
    return jobTriggers_.TriggerDrill(ctx, tenant, database, storageBasePath);
  }

  // --- Automatic drills (AutoDrillStore) ---

  Result<std::vector<AutoDrillCandidate>> ListAutoDrillCandidates(const Context& ctx) const {
    return autoDrill_.ListAutoDrillCandidates(ctx);
  }
  Result<std::map<UUID, AutoDrillConfig>> ListAutoDrillByDB(const Context& ctx, const UUID& tenant) const {
    return autoDrill_.ListAutoDrillByDB(ctx, tenant);
  }
  Status SetAutoDrill(const Context& ctx, const UUID& tenant, const UUID& database, bool enabled,
                      int intervalDays) const {
    return autoDrill_.SetAutoDrill(ctx, tenant, database, enabled, intervalDays);
  }
  Status RecordAutoDrillAttempt(const Context& ctx, const UUID& database) const {
    return autoDrill_.RecordAutoDrillAttempt(ctx, database);
  }

  // --- Agents' databases (DatabaseStore) ---
  Result<AgentDatabase> RegisterDatabaseForAgent(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                 std::string_view name, std::string_view engine, std::string_view host,
                                                 int64_t port, bool walArchiveEnabled) const {
    return databases_.RegisterDatabaseForAgent(ctx, tenant, agentID, name, engine, host, port, walArchiveEnabled);
  }
  Result<std::vector<AgentDatabase>> ListDatabasesByAgentID(const Context& ctx, const UUID& tenant,
                                                            std::string_view agentID) const {
    return databases_.ListDatabasesByAgentID(ctx, tenant, agentID);
  }
  Result<AgentDatabaseLifecycle> GetAgentDatabaseLifecycle(const Context& ctx, const UUID& tenant,
                                                           std::string_view name) const {
    return databases_.GetAgentDatabaseLifecycle(ctx, tenant, name);
  }
  Result<int64_t> ResumeAgentDatabases(const Context& ctx, const UUID& tenant, std::string_view agentID) const {
    return databases_.ResumeAgentDatabases(ctx, tenant, agentID);
  }

  // --- Fleet upgrades (FleetStore) ---

  Status SetAgentUpgradeChannel(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                std::string_view channel) const {
    return fleet_.SetAgentUpgradeChannel(ctx, tenant, agentID, channel);
  }
  std::string GetAgentUpgradeChannel(const Context& ctx, const UUID& tenant, std::string_view agentID) const {
    return fleet_.GetAgentUpgradeChannel(ctx, tenant, agentID);
  }
  std::string GetFleetUpgradeTarget(const Context& ctx, const UUID& tenant, std::string_view channel) const {
    return fleet_.GetFleetUpgradeTarget(ctx, tenant, channel);
  }
  Status SetFleetUpgradeTarget(const Context& ctx, const UUID& tenant, std::string_view channel,
                               std::string_view version, std::string_view promotedBy) const {
    return fleet_.SetFleetUpgradeTarget(ctx, tenant, channel, version, promotedBy);
  }
  Result<std::vector<FleetUpgradeTarget>> ListFleetUpgradeTargets(const Context& ctx, const UUID& tenant) const {
    return fleet_.ListFleetUpgradeTargets(ctx, tenant);
  }
  std::string GetAgentVersion(const Context& ctx, const UUID& tenant, std::string_view agentID) const {
    return fleet_.GetAgentVersion(ctx, tenant, agentID);
  }
  Status RecordVersionJump(const Context& ctx, const UUID& tenant, std::string_view agentID, std::string_view prev,
                           std::string_view next, TimePoint detectedAt) const {
    return fleet_.RecordVersionJump(ctx, tenant, agentID, prev, next, detectedAt);
  }
  Status ResolveVersionJumps(const Context& ctx, const UUID& tenant, std::string_view agentID,
                             std::string_view resolver) const {
    return fleet_.ResolveVersionJumps(ctx, tenant, agentID, resolver);
  }
  Result<int64_t> CheckAndHaltRollout(const Context& ctx, const UUID& tenant, TimePoint now) const {
    return fleet_.CheckAndHaltRollout(ctx, tenant, now);
  }
  Result<int64_t> HaltOfflineCandidates(const Context& ctx, const UUID& tenant, TimePoint now,
                                        const std::vector<haltCandidate>& candidates) const {
    return fleet_.HaltOfflineCandidates(ctx, tenant, now, candidates);
  }
  Status RecordAgentRollback(const Context& ctx, const UUID& tenant, std::string_view agentID,
                             std::string_view fromVersion, std::string_view toVersion, std::string_view channel,
                             TimePoint detectedAt) const {
    return fleet_.RecordAgentRollback(ctx, tenant, agentID, fromVersion, toVersion, channel, detectedAt);
  }
  std::optional<FleetRollbackHalt> IsRolloutHalted(const Context& ctx, const UUID& tenant,
                                                   std::string_view channel) const {
    return fleet_.IsRolloutHalted(ctx, tenant, channel);
  }
  Status ClearRolloutHalt(const Context& ctx, const UUID& tenant, std::string_view channel,
                          std::string_view clearedBy) const {
    return fleet_.ClearRolloutHalt(ctx, tenant, channel, clearedBy);
  }
  Result<std::vector<FleetRollbackHalt>> ListActiveRollbackHalts(const Context& ctx, const UUID& tenant) const {
    return fleet_.ListActiveRollbackHalts(ctx, tenant);
  }

  // --- Storage targets (StorageTargetStore) ---

  Result<std::optional<StorageTarget>> GetActiveStorageTarget(const Context& ctx, const UUID& tenant) const {
    return storageTargets_.GetActiveStorageTarget(ctx, tenant);
  }
  Result<std::optional<StorageTarget>> GetStorageTargetAny(const Context& ctx, const UUID& tenant) const {
    return storageTargets_.GetStorageTargetAny(ctx, tenant);
  }
  Result<StorageTargetStore::SaveResult> SetStorageTarget(const Context& ctx, const UUID& tenant, std::string_view kind,
                                                          std::string_view path) const {
    return storageTargets_.SetStorageTarget(ctx, tenant, kind, path);
  }
  Status DeactivateStorageTarget(const Context& ctx, const UUID& tenant) const {
    return storageTargets_.DeactivateStorageTarget(ctx, tenant);
  }
  Status SetStorageTargetKMS(const Context& ctx, const UUID& tenant, bool on) const {
    return storageTargets_.SetStorageTargetKMS(ctx, tenant, on);
  }
  Status SetStorageTargetWormRetentionMode(const Context& ctx, const UUID& tenant, std::string_view mode) const {
    return storageTargets_.SetStorageTargetWormRetentionMode(ctx, tenant, mode);
  }
  Result<StorageTarget> SetS3StorageTarget(const Context& ctx, const UUID& tenant,
                                           const storage::S3Config& settings) const {
    return storageTargets_.SetS3StorageTarget(ctx, tenant, settings);
  }
  // With the egress guard's transport.
  Result<std::optional<storage::S3Config>> S3ConfigForActiveTarget(const Context& ctx, const UUID& tenant) const {
    return storageTargets_.S3ConfigForActiveTarget(ctx, tenant);
  }
  Result<int64_t> SealStoredS3Secrets(const Context& ctx) const { return storageTargets_.SealStoredS3Secrets(ctx); }
  Result<storage::ResolveResult> ResolveBackupArtifact(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                       const std::string& consoleDir) const {
    return storageTargets_.ResolveBackupArtifact(ctx, tenant, backup, consoleDir);
  }
  Result<StorageTargetStore::ArtifactPlaces> BackupArtifactPlaces(const Context& ctx, const UUID& tenant,
                                                                  const UUID& backup) const {
    return storageTargets_.BackupArtifactPlaces(ctx, tenant, backup);
  }
  Result<std::vector<storage::TargetSpec>> TenantArtifactPlaces(const Context& ctx, const UUID& tenant) const {
    return storageTargets_.TenantArtifactPlaces(ctx, tenant);
  }
  Result<std::vector<Result<storage::ResolveResult>>> ResolveBackupArtifacts(const Context& ctx, const UUID& tenant,
                                                                             const std::vector<UUID>& backups,
                                                                             const std::string& consoleDir) const {
    return storageTargets_.ResolveBackupArtifacts(ctx, tenant, backups, consoleDir);
  }

  // --- Backups (BackupStore, BackupRequestStore) ---

  Result<UUID> CreateBackup(const Context& ctx, const UUID& tenant, const UUID& database, std::string_view agentID,
                            TimePoint now, const std::optional<UUID>& forRequest = std::nullopt) const {
    return backups_.CreateBackup(ctx, tenant, database, agentID, now, forRequest);
  }
  Result<AgentBackupUploadInfo> GetBackupForUpload(const Context& ctx, const UUID& tenant, const UUID& backup) const {
    return backups_.GetBackupForUpload(ctx, tenant, backup);
  }
  Result<int64_t> BackfillKeyHash(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                  std::string_view hash) const {
    return backups_.BackfillKeyHash(ctx, tenant, agentID, hash);
  }
  Result<std::optional<UUID>> FindClaimedBackupRequest(const Context& ctx, const UUID& tenant,
                                                       std::string_view databaseName, std::string_view agentID,
                                                       const std::optional<UUID>& request = std::nullopt) const {
    return backupRequests_.FindClaimedBackupRequest(ctx, tenant, databaseName, agentID, request);
  }
  Result<std::optional<ClaimedBackupRequest>> ClaimBackupRequest(const Context& ctx, const UUID& tenant,
                                                                 std::string_view agentID,
                                                                 std::string_view token = "") const {
    return backupRequests_.ClaimBackupRequest(ctx, tenant, agentID, token);
  }
  Status CompleteBackupRequest(const Context& ctx, const UUID& tenant, const UUID& request, std::string_view agentID,
                               bool success, std::string_view errorText) const {
    return backupRequests_.CompleteBackupRequest(ctx, tenant, request, agentID, success, errorText);
  }
  Result<std::vector<BackupRequestRunState>> LatestBackupRequestRunStates(const Context& ctx,
                                                                          const UUID& tenant) const {
    return backupRequests_.LatestBackupRequestRunStates(ctx, tenant);
  }

  // --- Retention policies and prune marks (RetentionStore) ---

  Result<std::vector<DatabaseRetention>> ListDatabasesRetention(const Context& ctx, const UUID& tenant) const {
    return retention_.ListDatabasesRetention(ctx, tenant);
  }
  Result<DatabaseRetention> GetDatabaseRetention(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return retention_.GetDatabaseRetention(ctx, tenant, database);
  }
  Status SetDatabaseRetention(const Context& ctx, const UUID& tenant, const UUID& database,
                              const RetentionPolicy& p) const {
    return retention_.SetDatabaseRetention(ctx, tenant, database, p);
  }
  Status SetDatabaseLegalHold(const Context& ctx, const UUID& tenant, const UUID& database, bool hold) const {
    return retention_.SetDatabaseLegalHold(ctx, tenant, database, hold);
  }
  Result<std::vector<BackupArtifactInfo>> ListSuccessfulBackupsForDatabase(const Context& ctx, const UUID& tenant,
                                                                           const UUID& database) const {
    return retention_.ListSuccessfulBackupsForDatabase(ctx, tenant, database);
  }
  Status MarkBackupPruned(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view reason) const {
    return retention_.MarkBackupPruned(ctx, tenant, backup, reason);
  }
  Status MarkBackupsPruned(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups,
                           std::string_view reason) const {
    return retention_.MarkBackupsPruned(ctx, tenant, backups, reason);
  }
  Status MarkBackupsPruneStarted(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups) const {
    return retention_.MarkBackupsPruneStarted(ctx, tenant, backups);
  }
  Status ClearBackupsPruneStarted(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups) const {
    return retention_.ClearBackupsPruneStarted(ctx, tenant, backups);
  }
  Result<std::vector<PruneStartedBackup>> ListPruneStartedBackups(const Context& ctx, const UUID& tenant) const {
    return retention_.ListPruneStartedBackups(ctx, tenant);
  }

  // --- References of stored artifacts (ArtifactRefStore) ---

  Result<std::vector<BackupArtifactRef>> ListBackupArtifactRefsForDatabase(const Context& ctx, const UUID& tenant,
                                                                           const UUID& database) const {
    return artifactRefs_.ListBackupArtifactRefsForDatabase(ctx, tenant, database);
  }
  Result<std::vector<BackupArtifactRef>> ListAllBackupArtifactRefs(const Context& ctx) const {
    return artifactRefs_.ListAllBackupArtifactRefs(ctx);
  }
  Result<std::vector<BackupArtifactRef>> ListPITRBasebackupRefs(const Context& ctx) const {
    return artifactRefs_.ListPITRBasebackupRefs(ctx);
  }

  // --- Drill and restore proofs (DrillProofStore) ---

  Result<std::optional<DrillProof>> GetDrillProof(const Context& ctx, const UUID& tenant, const UUID& drill) const {
    return drillProofs_.GetDrillProof(ctx, tenant, drill);
  }

  // --- Downloads and proofs (DownloadStore, ProofStore) ---

  Result<BackupDownloadInfo> LoadBackupForDownload(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                   const DatabaseScope& scope) const {
    return downloads_.LoadBackupForDownload(ctx, tenant, backup, scope);
  }
  Status SetBackupRowCountManifest(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view agentID,
                                   std::string_view manifestJSON) const {
    return proofs_.SetBackupRowCountManifest(ctx, tenant, backup, agentID, manifestJSON);
  }
  Result<bool> RecordRestoreTest(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                 const RestoreTestRecord& rec) const {
    return proofs_.RecordRestoreTest(ctx, tenant, agentID, rec);
  }
  Result<ClaimedDrillRun> ClaimDrillRun(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                        std::string_view token = "") const {
    return proofs_.ClaimDrillRun(ctx, tenant, agentID, token);
  }
  Status CompleteDrillRun(const Context& ctx, const UUID& tenant, const UUID& drill, std::string_view agentID,
                          const DrillCompleteRequest& req) const {
    return proofs_.CompleteDrillRun(ctx, tenant, drill, agentID, req);
  }

  // --- Key management (KMSStore) ---

  Result<KMSConfig> GetKMSConfig(const Context& ctx) const { return kms_.GetKMSConfig(ctx); }
  Status SetKMSConfig(const Context& ctx, std::string_view provider, std::string_view endpoint,
                      std::string_view keyID) const {
    return kms_.SetKMSConfig(ctx, provider, endpoint, keyID);
  }
  Status SetKMSVersion(const Context& ctx, int64_t version) const { return kms_.SetKMSVersion(ctx, version); }
  Status SetBackupKeyRef(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view keyRef) const {
    return kms_.SetBackupKeyRef(ctx, tenant, backup, keyRef);
  }
  Result<std::string> GetBackupKeyRef(const Context& ctx, const UUID& tenant, const UUID& backup) const {
    return kms_.GetBackupKeyRef(ctx, tenant, backup);
  }
  Status RecordBackupSealedBy(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view keyRef,
                              std::string_view provider, std::string_view endpoint) const {
    return kms_.RecordBackupSealedBy(ctx, tenant, backup, keyRef, provider, endpoint);
  }
  Result<BackupKeyRecord> GetBackupKeyRecord(const Context& ctx, const UUID& tenant, const UUID& backup) const {
    return kms_.GetBackupKeyRecord(ctx, tenant, backup);
  }
  Status SetBackupRequestEncryptionMode(const Context& ctx, const UUID& tenant, const UUID& backup,
                                        std::string_view mode) const {
    return kms_.SetBackupRequestEncryptionMode(ctx, tenant, backup, mode);
  }
  // The provider in effect (resolveKMSProvider over the stored
  // configuration, the KMS_* settings and the key directory) over the
  // egress guard's transport. Every writer, reader and check uses it; the
  // kept providers are read only when an unrecorded artifact is opened.
  Result<KMSProviderInEffect> ResolveKMSProvider(const Context& ctx) const;

  // --- Metric counters (MetricStore) ---

  Status IncrMetricCounter(const Context& ctx, const UUID& tenant, std::string_view name,
                           const std::vector<std::string>& labelPairs) const {
    return metrics_.IncrMetricCounter(ctx, tenant, name, labelPairs);
  }
  Result<std::vector<MetricCounter>> ListMetricCounters(const Context& ctx, const UUID& tenant) const {
    return metrics_.ListMetricCounters(ctx, tenant);
  }

  // --- Activity feed (ActivityStore) ---

  Result<std::vector<ActivityEvent>> ListActivityEvents(const Context& ctx, const UUID& tenant, TimePoint since,
                                                        std::string_view level, TimePoint now,
                                                        const DatabaseScope* scope = nullptr) const {
    return activity_.ListActivityEvents(ctx, tenant, since, level, now, scope);
  }

  Result<DatabaseRow> GetDatabaseForTenant(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return databases_.GetDatabaseForTenant(ctx, tenant, database);
  }

  // --- Database inventory (InventoryStore) ---

  Result<std::vector<DatabaseRow>> ListDatabases(const Context& ctx, const UUID& tenant) const {
    return inventory_.ListDatabases(ctx, tenant);
  }
  Result<std::vector<DatabaseRow>> ListDatabasesFiltered(const Context& ctx, const UUID& tenant,
                                                         const DatabaseFilter& f) const {
    return inventory_.ListDatabasesFiltered(ctx, tenant, f);
  }
  Result<int64_t> CountDatabasesFiltered(const Context& ctx, const UUID& tenant, const DatabaseFilter& f) const {
    return inventory_.CountDatabasesFiltered(ctx, tenant, f);
  }
  Result<std::vector<DatabaseRow>> ListDatabasesHealthFiltered(const Context& ctx, const UUID& tenant,
                                                               const DatabaseFilter& f) const {
    return inventory_.ListDatabasesHealthFiltered(ctx, tenant, f);
  }
  Status SetDatabaseLifecycle(const Context& ctx, const UUID& tenant, const UUID& database,
                              std::string_view status) const {
    return inventory_.SetDatabaseLifecycle(ctx, tenant, database, status);
  }
  Status SetBackupScheduleHour(const Context& ctx, const UUID& tenant, const UUID& database, int64_t hour) const {
    return inventory_.SetBackupScheduleHour(ctx, tenant, database, hour);
  }
  Result<std::vector<AgentOption>> ListAgentOptions(const Context& ctx, const UUID& tenant) const {
    return inventory_.ListAgentOptions(ctx, tenant);
  }

  // --- Recoverability evidence (RecoverabilityStore) ---

  Result<std::vector<RecoverabilityRow>> GetRecoverabilityRows(const Context& ctx, const UUID& tenant) const {
    return recoverability_.GetRecoverabilityRows(ctx, tenant);
  }
  Result<std::vector<dbRef>> listTenantDatabases(const Context& ctx, const UUID& tenant) const {
    return recoverability_.listTenantDatabases(ctx, tenant);
  }

  // --- Backup history (HistoryStore) ---

  Result<HistoryOverview> GetHistoryOverview(const Context& ctx, const UUID& tenant, const HistoryFilter& f,
                                             TimePoint now) const {
    return history_.GetHistoryOverview(ctx, tenant, f, now);
  }
  Result<std::vector<HistoryDayRow>> GetHistoryDaily(const Context& ctx, const UUID& tenant, const HistoryFilter& f,
                                                     TimePoint now) const {
    return history_.GetHistoryDaily(ctx, tenant, f, now);
  }
  Result<std::vector<DatabaseOption>> ListDatabaseOptions(const Context& ctx, const UUID& tenant) const {
    return history_.ListDatabaseOptions(ctx, tenant);
  }
  Result<std::vector<BackupRow>> ListBackups(const Context& ctx, const UUID& tenant,
                                             const std::optional<std::vector<UUID>>& databases = std::nullopt) const {
    return history_.ListBackups(ctx, tenant, databases);
  }

  // --- Cockpit (CockpitStore) and status strip (StatusStripStore) ---

  Result<DashboardStats> GetDashboardStats(const Context& ctx, const UUID& tenant) const {
    return cockpit_.GetDashboardStats(ctx, tenant);
  }
  std::optional<TimePoint> LastSuccessfulDrillAt(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return cockpit_.LastSuccessfulDrillAt(ctx, tenant, database);
  }
  Result<std::vector<CockpitFailure>> GetCockpitFailures(
      const Context& ctx, const UUID& tenant, const std::optional<std::vector<UUID>>& databases = std::nullopt) const {
    return cockpit_.GetCockpitFailures(ctx, tenant, databases);
  }
  Result<std::vector<CockpitEvent>> GetCockpitEvents(
      const Context& ctx, const UUID& tenant, int64_t limit,
      const std::optional<std::vector<UUID>>& databases = std::nullopt) const {
    return cockpit_.GetCockpitEvents(ctx, tenant, limit, databases);
  }
  Result<std::vector<CockpitHealth>> GetCockpitHealth(const Context& ctx, const UUID& tenant) const {
    return cockpit_.GetCockpitHealth(ctx, tenant);
  }
  std::map<std::string, std::vector<SparkPoint>> GetCockpitSparklines(const Context& ctx, const UUID& tenant) const {
    return cockpit_.GetCockpitSparklines(ctx, tenant);
  }
  Result<std::vector<CockpitPendingAction>> GetPendingActions(const Context& ctx, const UUID& tenant) const {
    return cockpit_.GetPendingActions(ctx, tenant);
  }
  Result<std::vector<CoverageSignalAgent>> GetCoverageSignalAgents(const Context& ctx, const UUID& tenant) const {
    return cockpit_.GetCoverageSignalAgents(ctx, tenant);
  }
  Result<StatusStripData> GetStatusStrip(const Context& ctx, const UUID& tenant) const {
    return statusStrip_.GetStatusStrip(ctx, tenant);
  }

  // One action over many databases of the tenant, for `user` (whose
  // per-database scopes apply; the nil UUID fails with "bulk: no acting
  // user"), one database after another; duplicates and the nil UUID are
  // dropped. A backup for the tenant's agents is deferred once this call
  // has queued its agent's budget. "bulk: invalid action %q",
  // ErrBulkNoDatabasesSelected, ErrBulkTooManyDatabases (bulk_actions.cpp).
  Result<BulkActionResult> BulkDatabaseAction(const Context& ctx, const UUID& tenant, const UUID& user,
                                              const std::vector<UUID>& ids, const BulkAction& action, int64_t hour,
                                              std::string_view requestedBy) const;

  // --- Four-eyes approvals (ApprovalStore) ---

  Result<ApprovalRequest> CreateApprovalRequest(const Context& ctx, const UUID& tenant, const UUID& requester,
                                                std::string_view action, std::string_view resourceType,
                                                std::string_view resourceID, const nlohmann::json& details) const {
    return approvals_.CreateApprovalRequest(ctx, tenant, requester, action, resourceType, resourceID, details);
  }
  Status DecideApproval(const Context& ctx, const UUID& tenant, const UUID& request, const UUID& decider,
                        std::string_view decision, std::string_view reason) const {
    return approvals_.DecideApproval(ctx, tenant, request, decider, decision, reason);
  }
  Status CancelApproval(const Context& ctx, const UUID& tenant, const UUID& request, const UUID& requester) const {
    return approvals_.CancelApproval(ctx, tenant, request, requester);
  }
  Result<bool> SoloSelfApprovalEnabled(const Context& ctx, const UUID& tenant) const {
    return approvals_.SoloSelfApprovalEnabled(ctx, tenant);
  }
  Status SetSoloSelfApprovalEnabled(const Context& ctx, const UUID& tenant, bool enabled) const {
    return approvals_.SetSoloSelfApprovalEnabled(ctx, tenant, enabled);
  }
  Result<int64_t> CountActiveAdmins(const Context& ctx, const UUID& tenant) const {
    return approvals_.CountActiveAdmins(ctx, tenant);
  }
  Result<std::vector<ApprovalRequest>> ListPendingApprovals(const Context& ctx, const UUID& tenant) const {
    return approvals_.ListPendingApprovals(ctx, tenant);
  }
  Result<std::vector<ApprovalRequest>> ListAllApprovals(const Context& ctx, const UUID& tenant) const {
    return approvals_.ListAllApprovals(ctx, tenant);
  }
  Result<ApprovalRequest> GetApproval(const Context& ctx, const UUID& tenant, const UUID& request) const {
    return approvals_.GetApproval(ctx, tenant, request);
  }
  Result<int64_t> CountPendingApprovals(const Context& ctx, const UUID& tenant) const {
    return approvals_.CountPendingApprovals(ctx, tenant);
  }

  // --- Compliance targets and evaluation (ComplianceStore) ---

  Result<std::vector<ComplianceRow>> GetComplianceRows(const Context& ctx, const UUID& tenant,
                                                       ComplianceEvidence evidence = ComplianceEvidence::All) const {
    return compliance_.GetComplianceRows(ctx, tenant, evidence);
  }
  void AddArtifactEvidence(const Context& ctx, const UUID& tenant, std::span<ComplianceRow> rows) const {
    compliance_.AddArtifactEvidence(ctx, tenant, rows);
  }
  Status SetComplianceTarget(const Context& ctx, const UUID& tenant, const UUID& database, int64_t rpoHours,
                             int64_t rtoMinutes) const {
    return compliance_.SetComplianceTarget(ctx, tenant, database, rpoHours, rtoMinutes);
  }
  Result<std::string> GetComplianceEngine(const Context& ctx, const UUID& tenant, const UUID& database) const {
    return compliance_.GetComplianceEngine(ctx, tenant, database);
  }

 private:
  mutable pg::Pool pool_;  // a handle; the stores hold copies of it
  std::shared_ptr<const egress::Guard> egress_;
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
  StorageTargetStore storageTargets_;
  BackupStore backups_;
  BackupRequestStore backupRequests_;
  RetentionStore retention_;
  ArtifactRefStore artifactRefs_;
  KMSStore kms_;
  config::KMSConfig kmsSettings_;
  std::string kmsKeyDir_;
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
  ApprovalStore approvals_;
  DrillProofStore drillProofs_;
  JobStore jobs_;
  JobWatchdogStore jobWatchdog_;
  AutoDrillStore autoDrill_;
  ComplianceStore compliance_;
  JobTriggerStore jobTriggers_;
  AlertEvalStore alertEval_;
  AnomalyStore anomalies_;
};

}  // namespace pellomar::authifadapter
