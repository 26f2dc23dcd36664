/*
 * Keeps the life of a base backup in pitr_basebackups and decides which finished ones may go. A
 * job is created as pending, claimed into uploading, and then ended by Complete or
 * ReleaseFailedClaim, which either settle it or put it back to pending for another attempt. Each
 * transition is a single statement that names the status it expects, so the database settles races
 * between callers. For retention, the uploaded rows and the facts from KeepFacts are the input of
 * ExpiredBasebackups, which itself reads nothing from the database.
 */
#include "internal/pitr/basebackup_store.hpp"

#include <algorithm>
#include <array>

#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/collect.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::pitr {

namespace pg = platform::pg;
using platform::base::Duration;
using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

// Newest first; equal completion times by id text, ascending.
bool newerFirst(const Basebackup* a, const Basebackup* b) {
  // Both times are dereferenced unchecked; the groups hold only qualifying backups, which have a
  // completion time.
  if (*a->CompletedAt != *b->CompletedAt) return *a->CompletedAt > *b->CompletedAt;
  return a->ID.str() < b->ID.str();
}

Result<Basebackup> firstBasebackup(const Result<pg::Rows>& rows) {
  if (!rows.ok()) return rows.error();
  // An empty result becomes ErrNoRows, so callers tell "nothing there" from a failed query by the
  // error alone.
  if (rows->size() == 0) return Error(pg::ErrNoRows);
  return scanBasebackup(rows->row(0));
}

// The status an uploading job gets from a report; NULL-free SQL shared by
// Complete and ReleaseFailedClaim ($3 success, $4 the attempt limit).
constexpr std::string_view kNextStatus =
    "CASE WHEN $3 THEN 'uploaded' WHEN attempts >= $4 THEN 'failed' ELSE 'pending' END";
// True exactly when kNextStatus does not give 'pending', so the times set from it agree with the
// status. Both must change together.
constexpr std::string_view kEnds = "($3 OR attempts >= $4)";

}  // namespace

// Zero and negative sizes both count as no bytes; a failure that reports 42 bytes is not requeued.
bool ShouldRequeueFailedBasebackup(bool success, int64_t sizeBytes) { return !success && sizeBytes <= 0; }

// Works group by group, one for each tenant and database, and marks a backup only if no rule holds
// it and it has reached the minimum age. The rules add up: count, retention window with its
// anchor, and WAL continuation each protect on their own. A database without an entry in facts
// falls under count and age alone.
std::vector<Basebackup> ExpiredBasebackups(std::span<const Basebackup> list, TimePoint now, Duration minAge, int keep,
                                           const basebackupKeepMap& facts) {
  if (list.empty()) return {};
  if (minAge <= Duration::zero()) minAge = std::chrono::hours(24);
  // At least one is kept, so the newest qualifying backup of a database is never chosen, however
  // old it is.
  if (keep <= 0) keep = 1;
  std::map<groupKey, std::vector<const Basebackup*>> groups;
  for (const Basebackup& b : list) {
    // Other backups are left out altogether: they are not returned, and they do not use up a place
    // in the count of kept ones. The groups point into the caller's list, which is only copied
    // from at the end.
    if (b.qualifies()) groups[{b.TenantID, b.DatabaseID}].push_back(&b);
  }
  std::vector<const Basebackup*> expired;
  for (auto& [key, group] : groups) {
    std::sort(group.begin(), group.end(), newerFirst);
    const auto f = facts.find(key);
    const basebackupKeepFacts* kf = f == facts.end() ? nullptr : &f->second;
    // Zero days means keeping everything, unlike an unset value, which adds no rule. A running
    // restore holds the whole group, since any of its backups could be the one in use.
    if (kf != nullptr && (kf->RestoreInFlight || (kf->RetentionDays && *kf->RetentionDays == 0))) continue;
    std::optional<TimePoint> horizon;
    if (kf != nullptr && kf->RetentionDays && *kf->RetentionDays > 0) {
      horizon = platform::base::add_calendar_days_local(now, -*kf->RetentionDays);
    }
    bool anchorKept = false, continuedKept = false;
    // The order is newest first, so the first match for the anchor and for the continued backup is
    // the newest one, and the flags stop older ones from being held as well.
    for (size_t i = 0; i < group.size(); ++i) {
      const Basebackup* b = group[i];
      bool stays = static_cast<int>(i) < keep;
      if (horizon) {
        if (*b->CompletedAt >= *horizon) {
          // The newest backup before the horizon is the anchor: restoring to a moment just after
          // the horizon has to start from it. With 7 days and backups 10, 8 and 6 days old, the 6
          // day one is in the window, the 8 day one is the anchor and the 10 day one gets no
          // protection here.
          stays = true;
        } else if (!anchorKept) {
          anchorKept = true;
          stays = true;
        }
      }
      // Keeps the newest backup that archived WAL is known to continue, so a newer one without
      // following WAL does not displace the last one that can be rolled forward.
      if (kf != nullptr && !continuedKept && kf->Continued.count(b->ID) > 0) {
        continuedKept = true;
        stays = true;
      }
      if (!stays && now - *b->CompletedAt >= minAge) expired.push_back(b);
    }
  }
  // Sorted again because the groups were appended database by database; the id breaks ties, so the
  // result does not depend on the input order.
  std::sort(expired.begin(), expired.end(), [](const Basebackup* a, const Basebackup* b) {
    if (*a->CompletedAt != *b->CompletedAt) return *a->CompletedAt < *b->CompletedAt;
    return a->ID.str() < b->ID.str();
  });
  std::vector<Basebackup> out;
  out.reserve(expired.size());
  for (const Basebackup* b : expired) out.push_back(*b);
  return out;
}

Result<Basebackup> BasebackupStore::Create(const Context& ctx, const UUID& tenant, const UUID& database) const {
  // The clock is read once in the subquery, so created_at and updated_at are the same instant.
  const std::string sql = strf(
      "INSERT INTO pitr_basebackups (id, tenant_id, database_id, status, physical_engine, allow_existing_pgdata, "
      "created_at, updated_at) SELECT gen_random_uuid(), $1, $2, 'pending', 'native', false, now, now "
      "FROM (SELECT clock_timestamp() AS now) AS t RETURNING %s",
      kBasebackupColumns);
  auto b = firstBasebackup(pool_.query(ctx, sql, tenant, database));
  if (!b.ok()) {
    // The table's uniqueness rule refuses the insert, which settles two simultaneous requests
    // without a prior check; the caller gets ErrBasebackupActive for it.
    if (is(b.error(), pg::ErrUniqueViolation)) return errorf("insert pitr_basebackup: %w", Error(ErrBasebackupActive));
    return errorf("insert pitr_basebackup: %w", b.error());
  }
  return b;
}

Result<Basebackup> BasebackupStore::Claim(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                          std::string_view token) const {
  // A token already on a job this agent uploads is a claim asked again
  // after its answer was lost: that job is handed out again, its attempt
  // not counted twice, and nothing new.
  const std::string sql = strf(
      "WITH again AS (SELECT a.id FROM pitr_basebackups a WHERE a.tenant_id = $1 AND a.status = 'uploading' "
      "AND $3::text <> '' AND $2::text <> '' AND a.claimed_by = $2::text AND a.claim_token = $3::text LIMIT 1), "
      "claimed AS (UPDATE pitr_basebackups SET status = 'uploading', claimed_at = NOW(), updated_at = NOW(), "
      "attempts = attempts + 1, claimed_by = $2::text, claim_token = NULLIF($3::text, '') "
      "WHERE id = (SELECT b.id FROM pitr_basebackups b LEFT JOIN databases d ON d.id = b.database_id "
      "WHERE b.tenant_id = $1 AND b.status = 'pending' AND NOT EXISTS (SELECT 1 FROM again) "
      "AND (COALESCE(d.agent_id, '') = '' OR ($2::text <> '' AND d.agent_id = $2::text)) "
      "ORDER BY b.created_at ASC LIMIT 1 FOR UPDATE OF b SKIP LOCKED) "
      "AND status = 'pending' RETURNING %s) "
      "SELECT * FROM claimed UNION ALL SELECT %s FROM pitr_basebackups WHERE id IN (SELECT id FROM again)",
      kBasebackupColumns, kBasebackupColumns);
  // Without a job to hand out this is ErrNoRows, passed on unwrapped.
  return firstBasebackup(pool_.query(ctx, sql, tenant, agentID, token));
}

Result<bool> BasebackupStore::HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto n = pool_.query_value<int64_t>(ctx,
                                      "SELECT count(*) FROM pitr_basebackups WHERE tenant_id = $1 AND database_id = "
                                      "$2 AND status IN ('pending', 'uploading')",
                                      tenant, database);
  if (!n.ok()) return errorf("check active basebackup jobs: %w", n.error());
  return *n > 0;
}

Result<Basebackup> BasebackupStore::GetByID(const Context& ctx, const UUID& tenant, const UUID& id) const {
  const std::string sql = strf("SELECT %s FROM pitr_basebackups WHERE id = $1 AND tenant_id = $2", kBasebackupColumns);
  auto b = firstBasebackup(pool_.query(ctx, sql, id, tenant));
  if (!b.ok()) return errorf("get pitr_basebackup: %w", b.error());
  return b;
}

Result<Basebackup> BasebackupStore::GetByIDForAgent(const Context& ctx, const UUID& tenant, const UUID& id,
                                                    std::string_view agentID) const {
  // An empty agent id finds nothing, even where a database has an empty agent_id.
  const std::string sql = strf(
      "SELECT %s FROM pitr_basebackups b WHERE b.id = $1 AND b.tenant_id = $2 AND $3 <> '' "
      "AND EXISTS (SELECT 1 FROM databases d WHERE d.id = b.database_id AND d.agent_id = $3)",
      kBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, id, tenant, agentID));
}

Result<std::string> BasebackupStore::ClaimedBy(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto who = pool_.query_value<std::string>(
      ctx, "SELECT claimed_by FROM pitr_basebackups WHERE id = $1 AND tenant_id = $2", id, tenant);
  if (!who.ok()) return errorf("get pitr_basebackup: %w", who.error());
  return who;
}

Status BasebackupStore::RecordSealer(const Context& ctx, const UUID& tenant, const UUID& id,
                                     const ArchiveSealer& sealer) const {
  auto n = pool_.exec_params(
      ctx, "UPDATE pitr_basebackups SET kms_provider = $3, kms_endpoint = $4 WHERE tenant_id = $1 AND id = $2", tenant,
      id, sealer.Provider, sealer.Endpoint);
  // Only a failed statement is an error; an id that matches no row changes nothing and still
  // succeeds.
  if (!n.ok()) return errorf("record pitr_basebackup sealer: %w", n.error());
  return Status();
}

Result<ArchiveSealer> BasebackupStore::Sealer(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto rows = pool_.query(
      ctx, "SELECT kms_provider, kms_endpoint FROM pitr_basebackups WHERE tenant_id = $1 AND id = $2", tenant, id);
  if (!rows.ok()) return errorf("get pitr_basebackup sealer: %w", rows.error());
  ArchiveSealer out;
  // A missing row reads the same as a row with no sealer recorded: both fields empty.
  if (rows->size() == 0) return out;
  if (Status st = rows->row(0).scan(out.Provider, out.Endpoint); !st.ok()) {
    return errorf("get pitr_basebackup sealer: %w", st.error());
  }
  return out;
}

Result<Basebackup> BasebackupStore::LatestUploadedBeforeTime(const Context& ctx, const UUID& tenant,
                                                             const UUID& database, TimePoint t) const {
  // The conditions on status, end LSN and completion time repeat qualifies() in SQL, so keep the
  // two in step. A backup completed exactly at t counts.
  const std::string sql = strf(
      "SELECT %s FROM pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "AND lsn_end <> 0 AND completed_at IS NOT NULL AND completed_at <= $3 ORDER BY completed_at DESC LIMIT 1",
      kBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, tenant, database, t));
}

Result<BasebackupStatus> BasebackupStore::Complete(const Context& ctx, const UUID& tenant, const UUID& id,
                                                   std::string_view claimant, bool success, int64_t bytes,
                                                   std::string_view checksum, std::string_view errorText,
                                                   uint64_t lsnStart, uint64_t lsnEnd) const {
  // Claim has already counted the running attempt, so were the limit 3, the failure of the third
  // claim would give 'failed' and the second still 'pending'. A job that goes back to pending
  // loses claimed_at and has no completion time. Matching claimed_by keeps an agent from ending a
  // job that has since passed to another.
  const std::string sql = strf(
      "UPDATE pitr_basebackups SET status = %s, bytes_uploaded = $6, checksum = $7, error_message = $8, "
      "lsn_start = $9, lsn_end = $10, updated_at = NOW(), "
      "completed_at = CASE WHEN %s THEN NOW() ELSE NULL END, "
      "claimed_at = CASE WHEN %s THEN claimed_at ELSE NULL END "
      "WHERE id = $1 AND tenant_id = $2 AND status = 'uploading' AND claimed_by = $5 RETURNING status",
      kNextStatus, kEnds, kEnds);
  auto rows = pool_.query(ctx, sql, id, tenant, success, kBasebackupMaxAttempts, claimant, bytes, checksum, errorText,
                          static_cast<int64_t>(lsnStart), static_cast<int64_t>(lsnEnd));
  if (!rows.ok()) return errorf("complete pitr_basebackup: %w", rows.error());
  // No match covers an unknown id, another claimant and a job already ended, so a report sent
  // twice gets this error the second time.
  if (rows->size() == 0) return Error(ErrBasebackupNotUploading);
  return rows->get<std::string>(0, 0);
}

Result<BasebackupStatus> BasebackupStore::ReleaseFailedClaim(const Context& ctx, const UUID& tenant, const UUID& id,
                                                             std::string_view claimant,
                                                             std::string_view errorText) const {
  // The same transition as Complete with success fixed to false, so it ends in 'failed' or
  // 'pending'. Size, checksum and LSNs are left as they were.
  const std::string sql = strf(
      "UPDATE pitr_basebackups SET status = %s, error_message = $6, updated_at = NOW(), "
      "completed_at = CASE WHEN %s THEN NOW() ELSE NULL END, "
      "claimed_at = CASE WHEN %s THEN claimed_at ELSE NULL END "
      "WHERE id = $1 AND tenant_id = $2 AND status = 'uploading' AND claimed_by = $5 RETURNING status",
      kNextStatus, kEnds, kEnds);
  auto rows = pool_.query(ctx, sql, id, tenant, false, kBasebackupMaxAttempts, claimant, errorText);
  if (!rows.ok()) return errorf("release failed pitr_basebackup claim: %w", rows.error());
  if (rows->size() == 0) return Error(ErrBasebackupNotUploading);
  return rows->get<std::string>(0, 0);
}

Result<std::vector<Basebackup>> BasebackupStore::ListNewestUploaded(
    const Context& ctx, const UUID& tenant, const UUID& database, int limit,
    const std::function<void(const Error&)>& unreadable) const {
  // Completion time is not filtered here, and PostgreSQL puts NULLs first in a descending order,
  // so without NULLS LAST such rows would use up the limit.
  const std::string sql = strf(
      "SELECT %s FROM pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "ORDER BY completed_at DESC NULLS LAST LIMIT $3",
      kBasebackupColumns);
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("list pitr_basebackups: %w", conn.error());
  std::vector<Basebackup> out;
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database),
                                        pg::to_param(static_cast<int64_t>(limit))};
  auto n = conn->conn().query_each(ctx, sql, params, [&](const pg::Row& row) {
    auto b = scanBasebackup(row);
    if (!b.ok()) {
      // A row that does not scan is reported, if a callback was given, and skipped, so the list
      // can be shorter than the limit although more rows exist.
      if (unreadable) unreadable(b.error());
      return true;
    }
    out.push_back(std::move(*b));
    return true;
  });
  if (!n.ok()) return errorf("list pitr_basebackups: %w", n.error());
  return out;
}

Result<std::vector<Basebackup>> BasebackupStore::ListUploadedBasebackupsForRetention(const Context& ctx) const {
  // Reads across all tenants, with the conditions of qualifies(); the caller's grouping separates
  // the databases.
  const std::string sql = strf(
      "SELECT %s FROM pitr_basebackups WHERE status = 'uploaded' AND lsn_end <> 0 AND completed_at IS NOT NULL "
      "ORDER BY completed_at ASC, created_at ASC",
      kBasebackupColumns);
  return pg::collect_rows<Basebackup>(pool_, ctx, sql, {}, scanBasebackup,
                                      "list uploaded pitr basebackups for retention", "scan uploaded pitr basebackup");
}

Result<basebackupKeepFacts> BasebackupStore::KeepFacts(const Context& ctx, const UUID& tenant, const UUID& database,
                                                       std::span<const Basebackup> group) const {
  basebackupKeepFacts f;
  // A SELECT without FROM gives exactly one row, so row 0 can be read without a size check. A
  // missing database yields NULL days, the same as one with none set.
  auto rows = pool_.query(ctx,
                          "SELECT (SELECT retention_days FROM databases WHERE id = $2 AND tenant_id = $1), "
                          "EXISTS (SELECT 1 FROM pitr_jobs WHERE tenant_id = $1 AND database_id = $2 "
                          "AND status IN ('pending', 'running'))",
                          tenant, database);
  if (!rows.ok()) return errorf("read basebackup keep facts: %w", rows.error());
  auto days = rows->get<std::optional<int32_t>>(0, 0);
  auto inFlight = rows->get<bool>(0, 1);
  if (!days.ok()) return errorf("read basebackup keep facts: %w", days.error());
  if (!inFlight.ok()) return errorf("read basebackup keep facts: %w", inFlight.error());
  // NULL leaves RetentionDays unset, which must stay distinct from 0, as 0 keeps everything.
  if (*days) f.RetentionDays = **days;
  f.RestoreInFlight = *inFlight;
  std::optional<uint64_t> lowest;
  for (const Basebackup& b : group) {
    if (b.LSNEnd != 0 && (!lowest || b.LSNEnd < *lowest)) lowest = b.LSNEnd;
  }
  // Without any end LSN there is nothing WAL could continue, and the segment query is spared.
  if (!lowest) return f;
  // Segments ending at or below every end LSN continue none of them.
  auto segs = WALSegmentStore(pool_).ListSegmentsFromLSN(ctx, *lowest, tenant, database);
  if (!segs.ok()) return errorf("read basebackup keep facts: %w", segs.error());
  const std::vector<const WALSegmentRecord*> order = chainOrder(*segs);
  for (const Basebackup& b : group) {
    // Each backup starts a chain of its own at its end LSN, over the same ordered segments. One
    // extending segment is enough to prove continuation; a gap before it ends the search, and
    // other steps just move on to the next segment.
    walChain chain(b.LSNEnd);
    for (const WALSegmentRecord* s : order) {
      const walChain::Step step = chain.offer(*s);
      if (step == walChain::Step::Gap) break;
      if (step == walChain::Step::Extend) {
        f.Continued.insert(b.ID);
        break;
      }
    }
  }
  return f;
}

Result<std::set<groupKey>> BasebackupStore::LegalHoldDatabases(const Context& ctx) const {
  auto rows = pool_.query(ctx, "SELECT tenant_id, id FROM databases WHERE legal_hold");
  if (!rows.ok()) return rows.error();
  std::set<groupKey> out;
  for (int i = 0; i < rows->size(); ++i) {
    groupKey k;
    // An unreadable row fails the call, since a partial set would hide a database that is on hold.
    PLM_TRY(rows->row(i).scan(k.tenant, k.db));
    out.insert(k);
  }
  return out;
}

Status BasebackupStore::DeleteUploaded(const Context& ctx, const UUID& tenant, const UUID& id) const {
  // The status condition protects jobs still pending or uploading, even if the caller's list is
  // out of date.
  auto n = pool_.exec_params(
      ctx, "DELETE FROM pitr_basebackups WHERE id = $1 AND tenant_id = $2 AND status = 'uploaded'", id, tenant);
  if (!n.ok()) return errorf("delete uploaded pitr basebackup: %w", n.error());
  // Deleting the same backup twice gives this error the second time.
  if (*n == 0) return Error("pitr basebackup not found, not owned by tenant, or not uploaded");
  return Status();
}

}  // namespace pellomar::pitr
