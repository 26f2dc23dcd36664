#include "internal/mysqlpitr/stores.hpp"

#include <array>
#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/collect.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::mysqlpitr {

namespace pg = platform::pg;
using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

// The claimable rule over the job's left-joined database `d`, the agent id
// in $2.
constexpr std::string_view kClaimable = "(COALESCE(d.agent_id, '') = '' OR ($2 <> '' AND d.agent_id = $2))";

// The claim of the oldest pending job of `table` (a constant) that the
// agent in $2 may take and `filter` admits, now `held` by it with the token
// in $3; the job's `columns`. A token already on a job this agent holds is
// a claim asked again after its answer was lost: that job is handed out
// again, and nothing new.
std::string claimStatement(std::string_view table, std::string_view held, std::string_view filter,
                           std::string_view columns) {
  return strf(
      "WITH again AS ("
      "  SELECT j.id FROM %s j"
      "  WHERE j.tenant_id = $1 AND j.status = '%s'%s AND $3::text <> '' AND $2::text <> ''"
      "    AND j.claimed_by = $2::text AND j.claim_token = $3::text"
      "  LIMIT 1"
      "), claimed AS ("
      "  UPDATE %s SET status = '%s', claimed_at = NOW(), updated_at = NOW(),"
      "    claimed_by = $2, claim_token = NULLIF($3::text, '')"
      "  WHERE id = (SELECT j.id FROM %s j LEFT JOIN databases d ON d.id = j.database_id"
      "    WHERE j.tenant_id = $1 AND j.status = 'pending'%s AND NOT EXISTS (SELECT 1 FROM again) AND %s"
      "    ORDER BY j.created_at ASC LIMIT 1 FOR UPDATE OF j SKIP LOCKED)"
      "  AND status = 'pending' RETURNING %s"
      ") "
      "SELECT * FROM claimed "
      "UNION ALL SELECT %s FROM %s WHERE id = (SELECT id FROM again)",
      table, held, filter, table, held, table, filter, kClaimable, columns, columns, table);
}

template <class T, class Scan>
Result<T> firstRow(const Result<pg::Rows>& rows, Scan scan) {
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) return Error(pg::ErrNoRows);
  return scan(rows->row(0));
}

Result<MySQLBasebackup> firstBasebackup(const Result<pg::Rows>& rows) {
  return firstRow<MySQLBasebackup>(rows, scanMySQLBasebackup);
}
Result<MySQLRestoreJob> firstJob(const Result<pg::Rows>& rows) {
  return firstRow<MySQLRestoreJob>(rows, scanMySQLRestoreJob);
}

}  // namespace

// --- base backups ---

Result<MySQLBasebackup> MySQLBasebackupStore::Create(const Context& ctx, const UUID& tenant,
                                                     const UUID& database) const {
  const std::string sql = strf(
      "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, logical_engine) "
      "VALUES ($1, $2, 'pending', 'mysqldump') RETURNING %s",
      kMySQLBasebackupColumns);
  auto b = firstBasebackup(pool_.query(ctx, sql, tenant, database));
  if (!b.ok()) {
    if (is(b.error(), pg::ErrUniqueViolation)) {
      return errorf("insert mysql_pitr_basebackup: %w", Error(ErrMySQLBasebackupActive));
    }
    return errorf("insert mysql_pitr_basebackup: %w", b.error());
  }
  return b;
}

Result<MySQLBasebackup> MySQLBasebackupStore::Claim(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                    std::string_view token) const {
  static const std::string sql = claimStatement("mysql_pitr_basebackups", "uploading", "", kMySQLBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, tenant, agentID, token));
}

Result<bool> MySQLBasebackupStore::HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto n = pool_.query_value<int64_t>(ctx,
                                      "SELECT count(*) FROM mysql_pitr_basebackups WHERE tenant_id = $1 "
                                      "AND database_id = $2 AND status IN ('pending', 'uploading')",
                                      tenant, database);
  if (!n.ok()) return errorf("check active mysql basebackup jobs: %w", n.error());
  return *n > 0;
}

Result<MySQLBasebackup> MySQLBasebackupStore::GetByID(const Context& ctx, const UUID& tenant, const UUID& id) const {
  const std::string sql =
      strf("SELECT %s FROM mysql_pitr_basebackups WHERE id = $1 AND tenant_id = $2", kMySQLBasebackupColumns);
  auto b = firstBasebackup(pool_.query(ctx, sql, id, tenant));
  if (!b.ok()) return errorf("get mysql_pitr_basebackup: %w", b.error());
  return b;
}

Result<std::string> MySQLBasebackupStore::ClaimedBy(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto who = pool_.query_value<std::string>(
      ctx, "SELECT claimed_by FROM mysql_pitr_basebackups WHERE id = $1 AND tenant_id = $2", id, tenant);
  if (!who.ok()) return errorf("get mysql_pitr_basebackup: %w", who.error());
  return who;
}

Result<MySQLBasebackup> MySQLBasebackupStore::LatestUploadedBeforeTime(const Context& ctx, const UUID& tenant,
                                                                       const UUID& database, TimePoint t) const {
  const std::string sql = strf(
      "SELECT %s FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "AND completed_at IS NOT NULL AND completed_at <= $3 ORDER BY completed_at DESC LIMIT 1",
      kMySQLBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, tenant, database, t));
}

Result<MySQLBasebackup> MySQLBasebackupStore::OldestUploaded(const Context& ctx, const UUID& tenant,
                                                             const UUID& database) const {
  static const std::string sql = strf(
      "SELECT %s FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "AND completed_at IS NOT NULL ORDER BY completed_at ASC LIMIT 1",
      kMySQLBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, tenant, database));
}

Status MySQLBasebackupStore::Complete(const Context& ctx, const UUID& tenant, const UUID& id, std::string_view claimant,
                                      bool success, int64_t bytes, std::string_view gtidExecuted,
                                      std::string_view binlogFile, int64_t binlogPos, std::string_view checksum,
                                      std::string_view errorText) const {
  auto n = pool_.exec_params(
      ctx,
      "UPDATE mysql_pitr_basebackups SET status = CASE WHEN $4 THEN 'uploaded' ELSE 'failed' END, "
      "bytes_uploaded = $5, gtid_executed = $6, binlog_file = $7, binlog_pos = $8, checksum = $9, "
      "error_message = $10, completed_at = CASE WHEN $4 THEN clock_timestamp() ELSE NULL END, updated_at = NOW() "
      "WHERE id = $1 AND tenant_id = $2 AND status = 'uploading' AND claimed_by = $3",
      id, tenant, claimant, success, bytes, gtidExecuted, binlogFile, binlogPos, checksum, errorText);
  if (!n.ok()) return errorf("complete mysql_pitr_basebackup: %w", n.error());
  if (*n == 0) return Error(ErrMySQLBasebackupNotUploading);
  return Status();
}

// --- binlog index ---

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::collect(const Context& ctx, std::string_view sql,
                                                                        std::span<const pg::Param> params,
                                                                        std::string_view what,
                                                                        std::string_view scanWhat) const {
  return pg::collect_rows<MySQLBinlogSegmentRecord>(pool_, ctx, sql, params, scanMySQLBinlogSegmentRecord, what,
                                                    scanWhat);
}

Result<MySQLBinlogSegmentRecord> MySQLBinlogStore::IngestSegment(
    const Context& ctx, const UUID& tenant, const UUID& database, std::string_view name, int64_t fileSeq,
    std::string_view gtidFirst, std::string_view gtidLast, int64_t size, std::optional<TimePoint> firstEventAt,
    std::optional<TimePoint> lastEventAt, std::string_view storageKey) const {
  const std::string sql = strf(
      "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, gtid_first, gtid_last, "
      "size_bytes, first_event_at, last_event_at, storage_key, archived_at, created_at) "
      "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, now, now FROM (SELECT clock_timestamp() AS now) AS t "
      "ON CONFLICT (tenant_id, database_id, binlog_file) DO UPDATE SET size_bytes = EXCLUDED.size_bytes, "
      "storage_key = EXCLUDED.storage_key, gtid_first = EXCLUDED.gtid_first, gtid_last = EXCLUDED.gtid_last, "
      "first_event_at = EXCLUDED.first_event_at, last_event_at = EXCLUDED.last_event_at RETURNING %s",
      kMySQLBinlogSegmentColumns);
  auto s = firstRow<MySQLBinlogSegmentRecord>(pool_.query(ctx, sql, tenant, database, name, fileSeq, gtidFirst,
                                                          gtidLast, size, firstEventAt, lastEventAt, storageKey),
                                              scanMySQLBinlogSegmentRecord);
  if (!s.ok()) return errorf("ingest mysql_binlog_segment: %w", s.error());
  return s;
}

namespace {

Result<MySQLArchiveSealer> firstSealer(Result<pg::Rows> rows) {
  if (!rows.ok()) return rows.error();
  MySQLArchiveSealer out;
  if (rows->size() == 0) return out;
  PLM_TRY((*rows)[0].scan(out.Provider, out.Endpoint));
  return out;
}

}  // namespace

Status MySQLBinlogStore::RecordSealer(const Context& ctx, const UUID& tenant, const UUID& database,
                                      std::string_view name, const MySQLArchiveSealer& sealer) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE mysql_binlog_segments SET kms_provider = $4, kms_endpoint = $5 "
                             "WHERE tenant_id = $1 AND database_id = $2 AND binlog_file = $3",
                             tenant, database, name, sealer.Provider, sealer.Endpoint);
  if (!n.ok()) return errorf("record mysql binlog sealer: %w", n.error());
  return Status();
}

Result<MySQLArchiveSealer> MySQLBinlogStore::Sealer(const Context& ctx, const UUID& tenant, const UUID& database,
                                                    std::string_view name) const {
  auto s = firstSealer(pool_.query(ctx,
                                   "SELECT kms_provider, kms_endpoint FROM mysql_binlog_segments "
                                   "WHERE tenant_id = $1 AND database_id = $2 AND binlog_file = $3",
                                   tenant, database, name));
  if (!s.ok()) return errorf("get mysql binlog sealer: %w", s.error());
  return s;
}

Status MySQLBasebackupStore::RecordSealer(const Context& ctx, const UUID& tenant, const UUID& id,
                                          const MySQLArchiveSealer& sealer) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE mysql_pitr_basebackups SET kms_provider = $3, kms_endpoint = $4 "
                             "WHERE tenant_id = $1 AND id = $2",
                             tenant, id, sealer.Provider, sealer.Endpoint);
  if (!n.ok()) return errorf("record mysql basebackup sealer: %w", n.error());
  return Status();
}

Result<MySQLArchiveSealer> MySQLBasebackupStore::Sealer(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto s = firstSealer(
      pool_.query(ctx, "SELECT kms_provider, kms_endpoint FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND id = $2",
                  tenant, id));
  if (!s.ok()) return errorf("get mysql basebackup sealer: %w", s.error());
  return s;
}

Result<std::optional<MySQLBinlogSegmentRecord>> MySQLBinlogStore::Find(const Context& ctx, const UUID& tenant,
                                                                       const UUID& database,
                                                                       std::string_view name) const {
  const std::string sql =
      strf("SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND binlog_file = $3",
           kMySQLBinlogSegmentColumns);
  auto s =
      firstRow<MySQLBinlogSegmentRecord>(pool_.query(ctx, sql, tenant, database, name), scanMySQLBinlogSegmentRecord);
  if (!s.ok()) {
    if (is(s.error(), pg::ErrNoRows)) return std::optional<MySQLBinlogSegmentRecord>();
    return errorf("find mysql_binlog_segment: %w", s.error());
  }
  return std::optional<MySQLBinlogSegmentRecord>(*std::move(s));
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::ListSegments(const Context& ctx, const UUID& tenant,
                                                                             const UUID& database) const {
  return ListSegmentsFromSeq(ctx, tenant, database, std::numeric_limits<int64_t>::min());
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::ListSegmentsFromSeq(const Context& ctx,
                                                                                    const UUID& tenant,
                                                                                    const UUID& database,
                                                                                    int64_t fromSeq) const {
  static const std::string sql = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND file_seq >= $3 "
      "ORDER BY file_seq ASC, binlog_file ASC",
      kMySQLBinlogSegmentColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(fromSeq)};
  return collect(ctx, sql, params, "list mysql_binlog_segments", "scan mysql_binlog_segment");
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::ListChainFrom(const Context& ctx, const UUID& tenant,
                                                                              const UUID& database,
                                                                              int64_t baseSeq) const {
  static const std::string sql = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND file_seq >= "
      "COALESCE((SELECT max(file_seq) FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
      "AND file_seq <= $3), -9223372036854775808) ORDER BY file_seq ASC, binlog_file ASC",
      kMySQLBinlogSegmentColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(baseSeq)};
  return collect(ctx, sql, params, "list mysql_binlog_segments", "scan mysql_binlog_segment");
}

Result<bool> MySQLBinlogStore::HasSegments(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto b = pool_.query_value<bool>(
      ctx, "SELECT EXISTS (SELECT 1 FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2)", tenant,
      database);
  if (!b.ok()) return errorf("check mysql_binlog_segments existence: %w", b.error());
  return b;
}

Result<bool> MySQLBinlogStore::HasLastEventTimes(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto b = pool_.query_value<bool>(ctx,
                                   "SELECT EXISTS (SELECT 1 FROM mysql_binlog_segments WHERE tenant_id = $1 "
                                   "AND database_id = $2 AND last_event_at IS NOT NULL)",
                                   tenant, database);
  if (!b.ok()) return errorf("check mysql_binlog_segments event times: %w", b.error());
  return b;
}

Result<int64_t> MySQLBinlogStore::CountSegmentsAfter(const Context& ctx, const UUID& tenant, const UUID& database,
                                                     int64_t seq) const {
  auto n = pool_.query_value<int64_t>(ctx,
                                      "SELECT count(*) FROM mysql_binlog_segments WHERE tenant_id = $1 "
                                      "AND database_id = $2 AND file_seq > $3",
                                      tenant, database, seq);
  if (!n.ok()) return errorf("count mysql_binlog_segments: %w", n.error());
  return n;
}

Result<segmentForTime> MySQLBinlogStore::FindSegmentForTime(const Context& ctx, const UUID& tenant,
                                                            const UUID& database, TimePoint t) const {
  static const std::string covering = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
      "AND last_event_at IS NOT NULL AND last_event_at >= $3 ORDER BY file_seq ASC, binlog_file ASC LIMIT 1",
      kMySQLBinlogSegmentColumns);
  static const std::string next = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND file_seq > $3 "
      "ORDER BY file_seq ASC, binlog_file ASC LIMIT 1",
      kMySQLBinlogSegmentColumns);
  segmentForTime out;
  auto c =
      firstRow<MySQLBinlogSegmentRecord>(pool_.query(ctx, covering, tenant, database, t), scanMySQLBinlogSegmentRecord);
  if (!c.ok()) {
    if (is(c.error(), pg::ErrNoRows)) return out;
    return errorf("find mysql binlog segment (covering): %w", c.error());
  }
  out.Covering = *std::move(c);
  auto n = firstRow<MySQLBinlogSegmentRecord>(pool_.query(ctx, next, tenant, database, out.Covering->FileSeq),
                                              scanMySQLBinlogSegmentRecord);
  if (!n.ok()) {
    if (is(n.error(), pg::ErrNoRows)) return out;
    return errorf("find mysql binlog segment (next): %w", n.error());
  }
  out.Next = *std::move(n);
  return out;
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::PruneCandidates(
    const Context& ctx, const UUID& tenant, const UUID& database, TimePoint cutoff,
    std::optional<int64_t> keepFromBaseSeq) const {
  static const std::string sql = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND archived_at < $3 "
      "AND ($4::bigint IS NULL OR file_seq < COALESCE((SELECT max(file_seq) FROM mysql_binlog_segments "
      "WHERE tenant_id = $1 AND database_id = $2 AND file_seq <= $4), $4)) ORDER BY file_seq ASC, binlog_file ASC",
      kMySQLBinlogSegmentColumns);
  const std::array<pg::Param, 4> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(cutoff),
                                        pg::to_param(keepFromBaseSeq)};
  return collect(ctx, sql, params, "prune mysql_binlog_segments", "scan mysql_binlog_segment");
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::PruneSegments(const Context& ctx, const UUID& tenant,
                                                                              const UUID& database,
                                                                              std::span<const UUID> ids) const {
  if (ids.empty()) return std::vector<MySQLBinlogSegmentRecord>();
  std::string list = "{";
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + ids[i].str();
  list += "}";
  static const std::string sql = strf(
      "DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND id = ANY($3::uuid[]) "
      "RETURNING %s",
      kMySQLBinlogSegmentColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(list)};
  return collect(ctx, sql, params, "prune mysql_binlog_segments", "scan pruned mysql_binlog_segment");
}

Result<MySQLRestoreWindow> MySQLBinlogStore::RestoreWindow(const Context& ctx, const UUID& tenant,
                                                           const UUID& database) const {
  static const std::string sql = strf(
      "SELECT %s FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "ORDER BY completed_at ASC NULLS LAST, created_at ASC",
      kMySQLBasebackupColumns);
  auto rows = pool_.query(ctx, sql, tenant, database);
  if (!rows.ok()) return errorf("list uploaded mysql_pitr_basebackups: %w", rows.error());
  std::vector<MySQLBasebackup> bases;
  std::optional<int64_t> lowest;
  for (int i = 0; i < rows->size(); ++i) {
    auto b = scanMySQLBasebackup(rows->row(i));
    if (!b.ok()) return errorf("scan mysql_pitr_basebackup: %w", b.error());
    if (usableForWindow(*b)) {
      const int64_t seq = *ParseBinlogFileSeq(b->BinlogFile);
      if (!lowest || seq < *lowest) lowest = seq;
    }
    bases.push_back(*std::move(b));
  }
  // Without a usable base backup the files make no difference but their
  // presence; one row tells that.
  std::vector<MySQLBinlogSegmentRecord> files;
  if (lowest) {
    PLM_ASSIGN_OR_RETURN(files, ListChainFrom(ctx, tenant, database, *lowest));
  }
  return ComputeMySQLPITRRestoreWindow(bases, files);
}

// --- restore jobs ---

Result<MySQLRestoreJob> MySQLRestoreJobStore::CreateJob(const Context& ctx, MySQLRestoreJob job) const {
  auto id = UUID::random();
  if (!id.ok()) return errorf("insert mysql_pitr_restore_job: %w", id.error());
  job.ID = *id;
  if (job.Status.empty()) job.Status = "pending";
  auto now = pool_.query_value<TimePoint>(ctx, "SELECT clock_timestamp()");
  if (!now.ok()) return errorf("insert mysql_pitr_restore_job: %w", now.error());
  job.CreatedAt = job.UpdatedAt = *now;
  auto n = pool_.exec_params(
      ctx,
      "INSERT INTO mysql_pitr_restore_jobs (id, tenant_id, database_id, database_name, target_time, "
      "base_gtid_executed, basebackup_id, dry_run, status, claimed_at, error_message, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      job.ID, job.TenantID, job.DatabaseID, job.DatabaseName, job.TargetTime, job.BaseGTIDExecuted, job.BasebackupID,
      job.DryRun, job.Status, job.ClaimedAt, job.ErrorMessage, job.CreatedAt, job.UpdatedAt);
  if (!n.ok()) {
    if (is(n.error(), pg::ErrUniqueViolation)) {
      return errorf("insert mysql_pitr_restore_job: %w", Error(ErrMySQLRestoreJobActive));
    }
    return errorf("insert mysql_pitr_restore_job: %w", n.error());
  }
  return job;
}

Result<MySQLRestoreJob> MySQLRestoreJobStore::ClaimJob(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                       std::string_view token) const {
  static const std::string sql =
      claimStatement("mysql_pitr_restore_jobs", "running", " AND NOT j.dry_run", kMySQLRestoreJobColumns);
  return firstJob(pool_.query(ctx, sql, tenant, agentID, token));
}

Status MySQLRestoreJobStore::CompleteRunningJob(const Context& ctx, const UUID& tenant, const UUID& id,
                                                std::string_view agentID, std::string_view status,
                                                std::string_view errorText) const {
  // The claimable rule as its negation: a database bound to an agent
  // other than the caller.
  static const std::string sql =
      "UPDATE mysql_pitr_restore_jobs j SET status = $4, error_message = $5, updated_at = NOW() "
      "WHERE j.id = $3 AND j.tenant_id = $1 AND j.status = 'running' AND j.claimed_by = $2 "
      "AND NOT EXISTS (SELECT 1 FROM databases d WHERE d.id = j.database_id AND COALESCE(d.agent_id, '') <> '' "
      "AND ($2 = '' OR d.agent_id <> $2))";
  auto n = pool_.exec_params(ctx, sql, tenant, agentID, id, status, errorText);
  if (!n.ok()) return errorf("complete mysql_pitr_restore_job: %w", n.error());
  if (*n == 0) return Error(ErrMySQLRestoreJobNotRunning);
  return Status();
}

Result<bool> MySQLRestoreJobStore::HoldsRunningClaim(const Context& ctx, const UUID& tenant, const UUID& database,
                                                     std::string_view agentID) const {
  auto b = pool_.query_value<bool>(ctx,
                                   "SELECT EXISTS (SELECT 1 FROM mysql_pitr_restore_jobs WHERE tenant_id = $1 "
                                   "AND database_id = $2 AND status = 'running' AND claimed_by = $3 AND $3 <> '')",
                                   tenant, database, agentID);
  if (!b.ok()) return errorf("check running mysql restore claim: %w", b.error());
  return b;
}

// --- the proof of one restore ---

restoreChainProof ProveRestoreChain(const Context& ctx, const MySQLBinlogStore& store, const UUID& tenant,
                                    const UUID& database, const MySQLBasebackup& base,
                                    const std::optional<MySQLBinlogSegmentRecord>& covering) {
  using F = restoreChainProof::Failure;
  restoreChainProof p;
  auto fail = [&](F f, std::string text) {
    p.Failed = f;
    p.Detail = std::move(text);
    return p;
  };
  Result<std::vector<MySQLBinlogSegmentRecord>> files = Error("unread");
  if (platform::text::trim_space(base.BinlogFile).empty()) {
    files = store.ListSegments(ctx, tenant, database);
  } else {
    auto seq = ParseBinlogFileSeq(base.BinlogFile);
    if (!seq.ok()) return fail(F::BadCoordinate, seq.error().message());
    files = store.ListChainFrom(ctx, tenant, database, *seq);
  }
  if (!files.ok()) return fail(F::ListFailed, files.error().message());
  if (files->empty()) return fail(F::NoFiles, "");
  auto seqs = chooseRestoreSequences(base, *files, covering ? &*covering : nullptr);
  if (!seqs.ok()) return fail(F::BadCoordinate, seqs.error().message());
  p.Seqs = *seqs;
  if (Status st = ValidateContiguousBinlogCoverage(*files, seqs->Base, seqs->Target); !st.ok()) {
    return fail(F::BinlogGap, st.error().message());
  }
  if (Status st = ValidateContiguousGTIDCoverage(*files, base.GTIDExecuted, seqs->Base, seqs->Target); !st.ok()) {
    return fail(F::GTIDGap, st.error().message());
  }
  return p;
}

}  // namespace pellomar::mysqlpitr
