/*
 * Judges each of a tenant's databases against its RPO and RTO targets and gathers the evidence
 * shown beside the verdict. Control runs in three stages: SQL loads produce maps keyed by database
 * id or drill name, object store answers arrive from worker threads, and one loop then joins it
 * all into rows, which the pure rules classify. Failed SQL loads end an evaluation with an error,
 * while a failed lock query or chain check just degrades its own fields. The lock map is shared
 * between threads without a mutex, so it may be read only after the asking thread is joined.
 */
#include "internal/authifadapter/compliance_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/auditchain/anchor.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/storage/artifact.hpp"

namespace pellomar::authifadapter {

namespace {

constexpr double kMsPerHour = 3600000.0;
constexpr double kMsPerMinute = 60000.0;

// Unknown words weigh 0 like "green", so a status this code does not know can never outrank
// "yellow" or "red".
int slaWeight(std::string_view s) { return s == "red" ? 2 : s == "yellow" ? 1 : 0; }

// Negative when `to` lies before `from`; callers that need an age must clamp it. 90 minutes give
// 1.5.
double hoursBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double, std::ratio<3600>>(to - from).count();
}

// Both GetComplianceRows and AddArtifactEvidence write the lock through here, so the three fields
// change together and the two paths cannot drift apart.
void setArtifactLock(ComplianceRow& row, const artifactLock& lock) {
  row.ArtifactLocked = lock.Locked;
  row.ArtifactLockMode = lock.Mode;
  row.ArtifactLockUntil = lock.Until;
}

}  // namespace

std::optional<double> effectiveRPOHours(const ComplianceRow& row) {
  if (!row.HasBackup) return std::nullopt;
  double hours = row.ActualRPOHrs;
  // The larger value wins because either one can break the target: a backup 1 hour old with a
  // drill RPO of 108000000 ms gives 30 hours. A drill RPO of 0 means none was recorded and leaves
  // the age as it is.
  if (row.HasDrill && row.DrillRPOMs > 0) hours = std::max(hours, static_cast<double>(row.DrillRPOMs) / kMsPerHour);
  return hours;
}

void classifySLA(ComplianceRow& row) {
  if (auto rpo = effectiveRPOHours(row); !rpo) {
    row.RPOStatus = "yellow";
  } else {
    // The comparison is strict, so exactly 24 hours against a target of 24 is still "green". A
    // target of 0 or below switches the check off.
    row.RPOStatus = row.RPOHours > 0 && *rpo > static_cast<double>(row.RPOHours) ? "red" : "green";
  }
  if (!row.HasDrill) {
    row.RTOStatus = "yellow";
  } else {
    // A successful drill without a restore time has ActualRTOMin 0 and therefore comes out
    // "green", not "yellow".
    row.RTOStatus = row.RTOMinutes > 0 && row.ActualRTOMin > static_cast<double>(row.RTOMinutes) ? "red" : "green";
  }
  // Needs both statuses set above; an empty one would weigh 0 and be taken for harmless.
  row.SLAStatus = worstSLA(row.RPOStatus, row.RTOStatus);
}

std::string worstSLA(std::string_view rpo, std::string_view rto) {
  return std::string(slaWeight(rpo) > slaWeight(rto) ? rpo : rto);
}

double prognosisRTODuration(int64_t sizeBytes, int64_t throughputBps) {
  if (sizeBytes <= 0 || throughputBps <= 0) return 0;
  // Bytes over bytes per second are seconds, hence the 60: 600 MiB at 10 MiB per second take 60
  // seconds, which is 1 minute. The casts keep the fraction that integer division would drop.
  return static_cast<double>(sizeBytes) / static_cast<double>(throughputBps) / 60.0;
}

artifactLock classifyArtifactLock(const Result<storage::ObjectLockState>& state) {
  // The error check has to come first, since the state may be dereferenced only when the result is
  // ok.
  if (!state.ok()) return {"unknown", "", TimePoint{}};
  if (!state->Locked) return {"unlocked", "", TimePoint{}};
  return {"locked", state->Mode, state->RetainUntil};
}

Result<std::map<UUID, complianceTargetRow>> ComplianceStore::listComplianceTargets(const Context& ctx,
                                                                                   const UUID& tenant) const {
  auto rows = pool_.query(
      ctx, "SELECT database_id, rpo_hours, rto_minutes FROM compliance_targets WHERE tenant_id = $1", tenant);
  if (!rows.ok()) return errorf("list compliance targets: %w", rows.error());
  std::map<UUID, complianceTargetRow> out;
  for (const pg::Row r : *rows) {
    complianceTargetRow t;
    if (Status st = r.scan(t.DatabaseID, t.RPOHours, t.RTOMinutes); !st.ok()) {
      return errorf("scan compliance target: %w", st.error());
    }
    // SetComplianceTarget upserts on (tenant_id, database_id), so a tenant has at most one row per
    // database and emplace has no duplicate to drop.
    out.emplace(t.DatabaseID, t);
  }
  return out;
}

Result<std::map<std::string, successfulDrillInfo>> ComplianceStore::latestSuccessfulDrillsByDBName(
    const Context& ctx, const UUID& tenant) const {
  // DISTINCT ON keeps the first row of each name, and the descending started_at makes that the
  // newest drill; changing the ORDER BY changes which drill is judged. COALESCE turns missing
  // measurements into 0, which the rules read as not recorded.
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (database_name) database_name, started_at, COALESCE(success, false), "
                          "COALESCE(rto_ms, 0)::bigint, COALESCE(rpo_ms, 0)::bigint, "
                          "COALESCE(throughput_bytes_per_sec, 0)::bigint, COALESCE(db_size_bytes, 0)::bigint "
                          "FROM drill_runs WHERE tenant_id = $1 AND status = 'success' AND success "
                          "ORDER BY database_name, started_at DESC",
                          tenant);
  if (!rows.ok()) return errorf("latest successful drills: %w", rows.error());
  std::map<std::string, successfulDrillInfo> out;
  for (const pg::Row r : *rows) {
    std::string name;
    successfulDrillInfo d;
    if (Status st = r.scan(name, d.startedAt, d.ok, d.rtoMs, d.rpoMs, d.throughputBps, d.dbSizeBytes); !st.ok()) {
      return errorf("scan drill: %w", st.error());
    }
    out.emplace(std::move(name), d);
  }
  return out;
}

Result<std::map<std::string, std::vector<double>>> ComplianceStore::drillTrendByDBName(const Context& ctx,
                                                                                       const UUID& tenant,
                                                                                       int limit) const {
  if (limit <= 0) limit = kComplianceTrendLimit;
  // The window numbers each name's drills from the newest down, so `n <= $2` cuts off the oldest,
  // and the outer ORDER BY then turns the survivors oldest first. The filter on rto_ms sits inside
  // the subquery, so drills without a restore time do not use up places in the limit.
  auto rows = pool_.query(ctx,
                          "SELECT database_name, rto_ms::bigint FROM ("
                          "  SELECT database_name, rto_ms, started_at, row_number() OVER "
                          "    (PARTITION BY database_name ORDER BY started_at DESC) AS n "
                          "  FROM drill_runs WHERE tenant_id = $1 AND status = 'success' AND success AND rto_ms > 0"
                          ") t WHERE n <= $2 ORDER BY database_name, started_at",
                          tenant, static_cast<int64_t>(limit));
  if (!rows.ok()) return errorf("drill trend: %w", rows.error());
  std::map<std::string, std::vector<double>> out;
  for (const pg::Row r : *rows) {
    std::string name;
    int64_t ms = 0;
    if (Status st = r.scan(name, ms); !st.ok()) return errorf("scan drill trend: %w", st.error());
    // Appending keeps the query's order, which is what makes each vector run from oldest to
    // newest.
    out[name].push_back(static_cast<double>(ms) / kMsPerMinute);
  }
  return out;
}

Result<bool> ComplianceStore::verifyAuditChain(const Context& ctx, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(auditchain::TenantCheck check, auditchain::CheckTenant(ctx, pool_, tenant));
  // Both members report a break, so the chain holds only when neither is set.
  return !check.chain && !check.anchors_break;
}

artifactLock ComplianceStore::artifactLockEvidence(const Context& ctx, const UUID& tenant, const UUID& backup) const {
  // Each path through artifactLockEvidenceAll gives an entry to the id it was passed, so the
  // subscript finds an answer and does not make an empty one.
  return artifactLockEvidenceAll(ctx, tenant, {backup})[backup];
}

std::map<UUID, artifactLock> ComplianceStore::artifactLockEvidenceAll(const Context& ctx, const UUID& tenant,
                                                                      const std::vector<UUID>& backups) const {
  std::map<UUID, artifactLock> out;
  if (backups.empty()) return out;
  // Gives one answer to the whole list, for the cases that are settled before any object is asked
  // about.
  auto fill = [&](const artifactLock& v) {
    for (const UUID& b : backups) out[b] = v;
    return out;
  };
  auto cfg = targets_.S3ConfigForActiveTarget(ctx, tenant);
  if (!cfg.ok()) return fill({"unknown", "", TimePoint{}});
  // No error but no S3 configuration either: the active target is of another kind, so an object
  // lock does not apply. That differs from "unknown", where the question could not be answered.
  if (!*cfg) return fill({"n/a", "", TimePoint{}});
  auto client = storage::NewS3Client(**cfg);
  if (!client.ok()) return fill({"unknown", "", TimePoint{}});

  // Sorting brings equal ids together so that unique can drop them; a backup passed twice costs
  // one request.
  std::vector<UUID> keys(backups);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Sized before the threads start, so the vector never reallocates under them and each slot has a
  // single writer.
  std::vector<artifactLock> answers(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker, and a fast worker simply takes
    // more of them. With 40 keys and 32 workers, the last 8 go to whichever threads finish first.
    for (size_t i = next++; i < keys.size(); i = next++) {
      // The deadline starts anew for each key, so one slow object does not eat into the time of
      // the next.
      auto [bounded, cancel] = ctx.with_timeout(kLockQueryTimeout);
      answers[i] = classifyArtifactLock(
          storage::GetObjectLockState(bounded, **client, (*cfg)->Bucket, storage::ObjectKey(tenant, keys[i])));
    }
  };
  {
    // The vector lives in its own block so that its destructor joins the workers at the closing
    // brace. Without that block `answers` would be read below while still being written.
    std::vector<std::jthread> workers;
    const size_t n = std::min(kLockQueriesInFlight, keys.size());
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
  }
  for (size_t i = 0; i < keys.size(); ++i) out[keys[i]] = std::move(answers[i]);
  return out;
}

std::optional<bool> ComplianceStore::auditChainEvidence(const Context& ctx, const UUID& tenant) const {
  auto ok = verifyAuditChain(ctx, tenant);
  // A broken chain is an answer (false); only a check that could not run ends up absent.
  if (ok.ok()) return *ok;
  log::printf("[compliance] verifyAuditChain(tenant=%s): %v", tenant.str(), ok.error());
  return std::nullopt;
}

void ComplianceStore::AddArtifactEvidence(const Context& ctx, const UUID& tenant, std::span<ComplianceRow> rows) const {
  if (rows.empty()) return;
  std::vector<UUID> newest;
  for (const ComplianceRow& row : rows) {
    if (row.HasBackup) newest.push_back(row.BackupID);
  }
  // Declared before the thread that writes to it, so it outlives that thread on any way out of the
  // function.
  std::map<UUID, artifactLock> locks;
  std::jthread asking([&] { locks = artifactLockEvidenceAll(ctx, tenant, newest); });
  const std::optional<bool> chainOK = auditChainEvidence(ctx, tenant);
  // Must come before the loop: until the join, `locks` still belongs to the other thread.
  asking.join();
  for (ComplianceRow& row : rows) {
    row.AuditChainOK = chainOK;
    if (!row.HasBackup) continue;
    if (auto lock = locks.find(row.BackupID); lock != locks.end()) setArtifactLock(row, lock->second);
  }
}

Result<std::vector<ComplianceRow>> ComplianceStore::GetComplianceRows(const Context& ctx, const UUID& tenant,
                                                                      ComplianceEvidence evidence) const {
  const bool all = evidence == ComplianceEvidence::All;
  // Databases and backups are loaded before the thread starts because the lock questions need the
  // ids of the newest backups.
  PLM_ASSIGN_OR_RETURN(auto dbs, recoverability_.listTenantDatabases(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto backups, inventory_.latestSuccessfulBackupsByDB(ctx, tenant));
  // The lock questions wait on the object store, the other loads on the
  // console's database: the questions are asked while those run, so an
  // evaluation costs about the longer of the two rather than their sum. An
  // early return below still waits for the questions (each is bounded).
  std::vector<UUID> newest;
  std::map<UUID, artifactLock> locks;
  std::jthread asking;
  if (all) {
    // Walks the listed databases and not the backup map, so a backup whose database is not listed
    // costs no request.
    for (const dbRef& d : dbs) {
      if (auto it = backups.find(d.ID); it != backups.end()) newest.push_back(it->second.ID);
    }
    // From here to the join, `newest` and `locks` belong to the thread. Both are declared before
    // `asking`, so an early return joins first and destroys them afterwards.
    asking = std::jthread([&] { locks = artifactLockEvidenceAll(ctx, tenant, newest); });
  }
  PLM_ASSIGN_OR_RETURN(auto targets, listComplianceTargets(ctx, tenant));
  PLM_ASSIGN_OR_RETURN(auto drills, latestSuccessfulDrillsByDBName(ctx, tenant));
  std::map<std::string, std::vector<double>> trend;
  std::optional<bool> chainOK;
  if (all) {
    PLM_ASSIGN_OR_RETURN(trend, drillTrendByDBName(ctx, tenant, kComplianceTrendLimit));
    chainOK = auditChainEvidence(ctx, tenant);
    asking.join();
  }

  // Read once, so the ages of all rows are measured against the same instant.
  const TimePoint now = real_clock().now();
  std::vector<ComplianceRow> out;
  out.reserve(dbs.size());
  for (const dbRef& d : dbs) {
    ComplianceRow row;
    row.DatabaseID = d.ID;
    row.DatabaseName = d.Name;
    row.Engine = d.Engine;
    row.AuditChainOK = chainOK;
    // Without a target row the defaults of ComplianceRow stay in place.
    if (auto it = targets.find(d.ID); it != targets.end()) {
      row.RPOHours = it->second.RPOHours;
      row.RTOMinutes = it->second.RTOMinutes;
    }
    int64_t backupSize = 0;
    if (auto it = backups.find(d.ID); it != backups.end()) {
      row.HasBackup = true;
      row.LastBackupAt = it->second.At;
      // A backup stamped ahead of the console's clock counts as fresh.
      row.ActualRPOHrs = std::max(0.0, hoursBetween(it->second.At, now));
      row.ArtifactSHA256 = it->second.SHA256;
      row.BackupID = it->second.ID;
      backupSize = it->second.SizeBytes;
      if (auto lock = locks.find(it->second.ID); lock != locks.end()) setArtifactLock(row, lock->second);
    }
    if (auto it = drills.find(d.Name); it != drills.end()) {
      row.HasDrill = true;
      row.LastDrillAt = it->second.startedAt;
      row.DrillSuccess = it->second.ok;
      row.ActualRTOMin = static_cast<double>(it->second.rtoMs) / kMsPerMinute;
      row.DrillRPOMs = it->second.rpoMs;
      row.ThroughputBps = it->second.throughputBps;
      if (auto t = trend.find(d.Name); t != trend.end()) row.TrendRTO = t->second;
    }
    // Comes after the target, backup and drill fields are filled, since the rules read all three.
    classifySLA(row);
    // Combines the size of the newest backup with the throughput of the newest drill; without a
    // drill the throughput is 0 and so is the prognosis.
    if (row.HasBackup) row.PrognosisRTOMin = prognosisRTODuration(backupSize, row.ThroughputBps);
    out.push_back(std::move(row));
  }
  return out;
}

Status ComplianceStore::SetComplianceTarget(const Context& ctx, const UUID& tenant, const UUID& database,
                                            int64_t rpoHours, int64_t rtoMinutes) const {
  // The row is taken from the tenant's own database, so a foreign or
  // unknown id writes nothing.
  auto n =
      pool_.exec_params(ctx,
                        "INSERT INTO compliance_targets (tenant_id, database_id, rpo_hours, rto_minutes, updated_at) "
                        "SELECT tenant_id, id, $3, $4, now() FROM databases WHERE tenant_id = $1 AND id = $2 "
                        "ON CONFLICT (tenant_id, database_id) DO UPDATE SET rpo_hours = EXCLUDED.rpo_hours, "
                        "rto_minutes = EXCLUDED.rto_minutes, updated_at = now()",
                        tenant, database, rpoHours, rtoMinutes);
  if (!n.ok()) return errorf("set compliance target: %w", n.error());
  // An insert and an update both count one row, so 0 means that the SELECT found no such database
  // for this tenant.
  if (*n == 0) return Error(ErrDatabaseNotFound);
  return Status();
}

Result<std::string> ComplianceStore::GetComplianceEngine(const Context& ctx, const UUID& tenant,
                                                         const UUID& database) const {
  auto rows = pool_.query(ctx, "SELECT engine FROM databases WHERE tenant_id = $1 AND id = $2", tenant, database);
  if (!rows.ok()) return errorf("get engine: %w", rows.error());
  // Returns on the first row; reaching the end of the loop means there was none.
  for (const pg::Row r : *rows) {
    std::string engine;
    if (Status st = r.scan(engine); !st.ok()) return errorf("get engine: %w", st.error());
    return engine;
  }
  return errorf("get engine: %w", Error(ErrDatabaseNotFound));
}

}  // namespace pellomar::authifadapter
