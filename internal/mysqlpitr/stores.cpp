/*
 * Keeps base backups, the index of archived binlog files and restore jobs in PostgreSQL, and
 * proves from them whether a restore can be replayed. Backups and restore jobs start as pending,
 * are claimed by one agent through a shared statement, and are settled only while that agent still
 * holds them. Questions over long runs of files are answered from tallies, counts and newest event
 * times per range of file_seq, which this code reads and does not write. The restore window and
 * the chain proof fetch rows here and leave the verdict to the continuity rules.
 */
#include "internal/mysqlpitr/stores.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/collect.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::mysqlpitr {

namespace pg = platform::pg;
using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

// The highest level of the binlog tallies under the one of the whole
// database (level 8, bucket 0); a level-k bucket holds file_seq >> 8k.
constexpr int kTopLevel = 7;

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
  // The two halves exclude each other: `claimed` takes nothing once `again` has found a job. An
  // empty token or agent never matches `again`, so such a claim cannot be repeated. SKIP LOCKED
  // lets agents that ask at the same moment take different jobs instead of waiting, and OF j is
  // needed because PostgreSQL refuses to lock the nullable side of a left join. The claimed job is
  // read from RETURNING, since the rest of the statement still sees the table as it was before the
  // update. The arguments follow the placeholders one by one.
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

// An empty result becomes ErrNoRows, which callers test for to tell "nothing there" from a failed
// query. Rows after the first are ignored.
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
  // The row starts with only its owner, status and engine; the GTID set and the binlog coordinate
  // arrive with Complete.
  const std::string sql = strf(
      "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, logical_engine) "
      "VALUES ($1, $2, 'pending', 'mysqldump') RETURNING %s",
      kMySQLBasebackupColumns);
  auto b = firstBasebackup(pool_.query(ctx, sql, tenant, database));
  if (!b.ok()) {
    // The table's unique rule decides between two creates at the same moment. Its violation gets
    // an error of its own, so that a caller can tell an active backup from a database failure.
    if (is(b.error(), pg::ErrUniqueViolation)) {
      return errorf("insert mysql_pitr_basebackup: %w", Error(ErrMySQLBasebackupActive));
    }
    return errorf("insert mysql_pitr_basebackup: %w", b.error());
  }
  return b;
}

Result<MySQLBasebackup> MySQLBasebackupStore::Claim(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                    std::string_view token) const {
  // With nothing to claim the caller gets the bare ErrNoRows, without a prefix. The filter is
  // empty because any pending backup may be handed out, subject to the agent rule.
  static const std::string sql = claimStatement("mysql_pitr_basebackups", "uploading", "", kMySQLBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, tenant, agentID, token));
}

Result<bool> MySQLBasebackupStore::HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
  // These are the two statuses a backup can hold before Complete settles it as uploaded or failed.
  auto n = pool_.query_value<int64_t>(ctx,
                                      "SELECT count(*) FROM mysql_pitr_basebackups WHERE tenant_id = $1 "
                                      "AND database_id = $2 AND status IN ('pending', 'uploading')",
                                      tenant, database);
  if (!n.ok()) return errorf("check active mysql basebackup jobs: %w", n.error());
  return *n > 0;
}

Result<MySQLBasebackup> MySQLBasebackupStore::GetByID(const Context& ctx, const UUID& tenant, const UUID& id) const {
  // Here the id is $1 and the tenant $2, the reverse of most statements in these stores. The
  // tenant condition makes another tenant's backup read as no row.
  const std::string sql =
      strf("SELECT %s FROM mysql_pitr_basebackups WHERE id = $1 AND tenant_id = $2", kMySQLBasebackupColumns);
  auto b = firstBasebackup(pool_.query(ctx, sql, id, tenant));
  if (!b.ok()) return errorf("get mysql_pitr_basebackup: %w", b.error());
  return b;
}

Result<std::string> MySQLBasebackupStore::ClaimedBy(const Context& ctx, const UUID& tenant, const UUID& id) const {
  // Complete leaves claimed_by in place, so this also answers for a backup that has finished.
  auto who = pool_.query_value<std::string>(
      ctx, "SELECT claimed_by FROM mysql_pitr_basebackups WHERE id = $1 AND tenant_id = $2", id, tenant);
  if (!who.ok()) return errorf("get mysql_pitr_basebackup: %w", who.error());
  return who;
}

Result<MySQLBasebackup> MySQLBasebackupStore::LatestUploadedBeforeTime(const Context& ctx, const UUID& tenant,
                                                                       const UUID& database, TimePoint t) const {
  // The bound is inclusive: a backup completed exactly at `t` counts. Taking the latest one leaves
  // the least binlog to replay up to that moment.
  const std::string sql = strf(
      "SELECT %s FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "AND completed_at IS NOT NULL AND completed_at <= $3 ORDER BY completed_at DESC LIMIT 1",
      kMySQLBasebackupColumns);
  return firstBasebackup(pool_.query(ctx, sql, tenant, database, t));
}

Result<MySQLBasebackup> MySQLBasebackupStore::OldestUploaded(const Context& ctx, const UUID& tenant,
                                                             const UUID& database) const {
  // Ordered by completion and not by creation, since a backup created first may finish second.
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
  // The WHERE clause lets only the claimant settle a backup, and only once: after the first call
  // the status is no longer uploading and a repeat matches nothing. completed_at takes
  // clock_timestamp(), the actual moment, where NOW() would give the start of the transaction. A
  // failed backup gets no completion time, so the reads by completion pass it over.
  auto n = pool_.exec_params(
      ctx,
      "UPDATE mysql_pitr_basebackups SET status = CASE WHEN $4 THEN 'uploaded' ELSE 'failed' END, "
      "bytes_uploaded = $5, gtid_executed = $6, binlog_file = $7, binlog_pos = $8, checksum = $9, "
      "error_message = $10, completed_at = CASE WHEN $4 THEN clock_timestamp() ELSE NULL END, updated_at = NOW() "
      "WHERE id = $1 AND tenant_id = $2 AND status = 'uploading' AND claimed_by = $3",
      id, tenant, claimant, success, bytes, gtidExecuted, binlogFile, binlogPos, checksum, errorText);
  if (!n.ok()) return errorf("complete mysql_pitr_basebackup: %w", n.error());
  // One error stands for several cases: an unknown id, another tenant's backup, one already
  // settled, or one held by another agent.
  if (*n == 0) return Error(ErrMySQLBasebackupNotUploading);
  return Status();
}

// --- binlog index ---

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::collect(const Context& ctx, std::string_view sql,
                                                                        std::span<const pg::Param> params,
                                                                        std::string_view what,
                                                                        std::string_view scanWhat) const {
  // Serves the DELETE of PruneSegments as well as the listings, since RETURNING yields rows of the
  // same shape.
  return pg::collect_rows<MySQLBinlogSegmentRecord>(pool_, ctx, sql, params, scanMySQLBinlogSegmentRecord, what,
                                                    scanWhat);
}

Result<MySQLBinlogSegmentRecord> MySQLBinlogStore::IngestSegment(
    const Context& ctx, const UUID& tenant, const UUID& database, std::string_view name, int64_t fileSeq,
    std::string_view gtidFirst, std::string_view gtidLast, int64_t size, std::optional<TimePoint> firstEventAt,
    std::optional<TimePoint> lastEventAt, std::string_view storageKey) const {
  // Archiving the same file name again updates the row in place. archived_at, created_at and
  // file_seq are left out of the update, so a repeated upload keeps the age that PruneCandidates
  // measures. The inner SELECT reads the clock once, which makes both times of a new row equal.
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

// Unlike firstRow, no row is not an error here: the sealer comes back empty, just as it does for a
// row whose two columns hold empty strings.
Result<MySQLArchiveSealer> firstSealer(Result<pg::Rows> rows) {
  if (!rows.ok()) return rows.error();
  MySQLArchiveSealer out;
  if (rows->size() == 0) return out;
  PLM_TRY((*rows)[0].scan(out.Provider, out.Endpoint));
  return out;
}

}  // namespace

// The segment's row must exist by now, so IngestSegment comes first: with no matching row the
// update changes nothing and the call still returns ok.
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

// As for segments, an id that matches no backup of the tenant changes nothing and is not reported.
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
    // A file that is not archived is a normal answer, an empty optional; only other failures
    // travel as errors.
    if (is(s.error(), pg::ErrNoRows)) return std::optional<MySQLBinlogSegmentRecord>();
    return errorf("find mysql_binlog_segment: %w", s.error());
  }
  return std::optional<MySQLBinlogSegmentRecord>(*std::move(s));
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::ListSegments(const Context& ctx, const UUID& tenant,
                                                                             const UUID& database) const {
  // The lowest int64 as the bound admits every file_seq, negative ones included, so both listings
  // share one statement and one order.
  return ListSegmentsFromSeq(ctx, tenant, database, std::numeric_limits<int64_t>::min());
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::ListSegmentsFromSeq(const Context& ctx,
                                                                                    const UUID& tenant,
                                                                                    const UUID& database,
                                                                                    int64_t fromSeq) const {
  // The bound is taken literally, without the step back to an earlier file that ListChainFrom
  // makes. The file name settles the order between files that share a file_seq.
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
  // The list begins at the highest archived file not above the base: with 10, 11 and 13 archived,
  // base 12 yields 11 and 13. With none at or below the base the bound falls to the lowest int64
  // and all files are returned, so the caller can still tell a base that matches no file from an
  // empty archive.
  static const std::string sql = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND file_seq >= "
      "COALESCE((SELECT max(file_seq) FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
      "AND file_seq <= $3), -9223372036854775808) ORDER BY file_seq ASC, binlog_file ASC",
      kMySQLBinlogSegmentColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(baseSeq)};
  return collect(ctx, sql, params, "list mysql_binlog_segments", "scan mysql_binlog_segment");
}

// Lists the files from the highest one not above the base up to the target, plus the first file
// after the target. That extra file lets a gap be told from the end of the archive: with 40 and 43
// archived and target 41, both come back, and the proof can name 43 as the next archived. Without
// a base the list starts at the lowest file; without a target the first half has no upper limit
// and the second is empty. The halves cannot overlap, one taking file_seq up to the target and the
// other only above it.
Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::ListChainBetween(
    const Context& ctx, const UUID& tenant, const UUID& database, std::optional<int64_t> baseSeq,
    std::optional<int64_t> targetSeq) const {
  // Bounds as plain ranges, so that both halves are ranges of the file_seq
  // index.
  static const std::string sql = strf(
      "WITH lo AS (SELECT COALESCE((SELECT max(file_seq) FROM mysql_binlog_segments WHERE tenant_id = $1 "
      "AND database_id = $2 AND file_seq <= $3::bigint), -9223372036854775808) AS v) "
      "SELECT %s FROM ("
      "  (SELECT * FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2"
      "    AND file_seq >= (SELECT v FROM lo) AND file_seq <= COALESCE($4::bigint, 9223372036854775807))"
      "  UNION ALL"
      "  (SELECT * FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND $4::bigint IS NOT NULL"
      "    AND file_seq > $4::bigint AND file_seq >= (SELECT v FROM lo) ORDER BY file_seq ASC, binlog_file ASC LIMIT 1)"
      ") s ORDER BY file_seq ASC, binlog_file ASC",
      kMySQLBinlogSegmentColumns);
  // An absent base or target goes in as NULL, which the COALESCE and IS NOT NULL conditions above
  // turn into an open bound.
  const std::array<pg::Param, 4> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(baseSeq),
                                        pg::to_param(targetSeq)};
  return collect(ctx, sql, params, "list mysql_binlog_segments", "scan mysql_binlog_segment");
}

Result<bool> MySQLBinlogStore::HasSegments(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto b = pool_.query_value<bool>(
      ctx, "SELECT EXISTS (SELECT 1 FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2)", tenant,
      database);
  if (!b.ok()) return errorf("check mysql_binlog_segments existence: %w", b.error());
  return b;
}

// Reads a single row however many files there are. A database without a tally row gives false, as
// does one whose files carry no event times.
Result<bool> MySQLBinlogStore::HasLastEventTimes(const Context& ctx, const UUID& tenant, const UUID& database) const {
  // The whole database's tally holds the newest event of all files.
  auto b = pool_.query_value<bool>(ctx,
                                   "SELECT EXISTS (SELECT 1 FROM mysql_binlog_segment_tallies WHERE tenant_id = $1 "
                                   "AND database_id = $2 AND level = 8 AND bucket = 0 AND last_event_at IS NOT NULL)",
                                   tenant, database);
  if (!b.ok()) return errorf("check mysql_binlog_segments event times: %w", b.error());
  return b;
}

// Counts without reading all later files. For seq 70000 the files 70001 to 70143 are counted one
// by one, the rest of level-1 bucket 273. Then come level-1 buckets 274 to 511, level-2 buckets 2
// to 255, and so on up. Each range starts where the one below it ends, so no file is counted twice
// or left out.
Result<int64_t> MySQLBinlogStore::CountSegmentsAfter(const Context& ctx, const UUID& tenant, const UUID& database,
                                                     int64_t seq) const {
  // The rest of the seq's level-1 bucket from the files, then the greater
  // siblings of its bucket on every level.
  static const std::string sql = [] {
    std::string q =
        "SELECT ((SELECT count(*) FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
        "AND file_seq > $3::bigint AND file_seq <= ($3::bigint | 255))";
    // sum() over no rows is NULL, and one NULL would swallow the whole total, so each level falls
    // back to 0. The top level needs no upper limit, having no parent whose end would bound it.
    for (int k = 1; k <= kTopLevel; ++k) {
      q += strf(
          " + COALESCE((SELECT sum(files) FROM mysql_binlog_segment_tallies WHERE tenant_id = $1 "
          "AND database_id = $2 AND level = %d AND bucket > ($3::bigint >> %d)%s), 0)",
          k, 8 * k, k == kTopLevel ? std::string() : strf(" AND bucket <= (($3::bigint >> %d) | 255)", 8 * k));
    }
    // PostgreSQL's sum() can widen its result to numeric; the cast brings the total back to what
    // an int64 reads.
    return q + ")::bigint";
  }();
  auto n = pool_.query_value<int64_t>(ctx, sql, tenant, database, seq);
  if (!n.ok()) return errorf("count mysql_binlog_segments: %w", n.error());
  return n;
}

// Finds the lowest file whose last event is at or after `t`, and the file that follows it. Event
// times need not rise with file_seq, so each level takes the lowest bucket whose newest event
// reaches the moment; one of its children must hold that event, and the descent goes on there.
// Level-1 bucket 273, for example, narrows the search to files 69888 to 70143. If no top bucket
// qualifies, the recursion stops on NULL, the file bounds become NULL and no row matches.
Result<segmentForTime> MySQLBinlogStore::FindSegmentForTime(const Context& ctx, const UUID& tenant,
                                                            const UUID& database, TimePoint t) const {
  // Down from the top level to the lowest bucket whose newest event is at
  // or after the moment, then among its files.
  static const std::string covering = strf(
      "WITH RECURSIVE d(level, bucket) AS ("
      "  SELECT %d, (SELECT bucket FROM mysql_binlog_segment_tallies WHERE tenant_id = $1 AND database_id = $2"
      "    AND level = %d AND last_event_at >= $3 ORDER BY bucket ASC LIMIT 1)"
      "  UNION ALL"
      "  SELECT d.level - 1, (SELECT c.bucket FROM mysql_binlog_segment_tallies c WHERE c.tenant_id = $1"
      "    AND c.database_id = $2 AND c.level = d.level - 1 AND c.bucket >= (d.bucket << 8)"
      "    AND c.bucket <= ((d.bucket << 8) | 255) AND c.last_event_at >= $3 ORDER BY c.bucket ASC LIMIT 1)"
      "  FROM d WHERE d.level > 1 AND d.bucket IS NOT NULL"
      ") "
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
      "AND file_seq >= ((SELECT bucket FROM d WHERE level = 1) << 8) "
      "AND file_seq <= (((SELECT bucket FROM d WHERE level = 1) << 8) | 255) "
      "AND last_event_at IS NOT NULL AND last_event_at >= $3 ORDER BY file_seq ASC, binlog_file ASC LIMIT 1",
      kTopLevel, kTopLevel, kMySQLBinlogSegmentColumns);
  // The follower is the next higher file_seq that is archived, not necessarily the value plus one;
  // whether there is a gap is left to the continuity proof.
  static const std::string next = strf(
      "SELECT %s FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND file_seq > $3 "
      "ORDER BY file_seq ASC, binlog_file ASC LIMIT 1",
      kMySQLBinlogSegmentColumns);
  segmentForTime out;
  auto c =
      firstRow<MySQLBinlogSegmentRecord>(pool_.query(ctx, covering, tenant, database, t), scanMySQLBinlogSegmentRecord);
  if (!c.ok()) {
    // No file reaching the moment is an answer, not a failure: both parts stay empty.
    if (is(c.error(), pg::ErrNoRows)) return out;
    return errorf("find mysql binlog segment (covering): %w", c.error());
  }
  out.Covering = *std::move(c);
  auto n = firstRow<MySQLBinlogSegmentRecord>(pool_.query(ctx, next, tenant, database, out.Covering->FileSeq),
                                              scanMySQLBinlogSegmentRecord);
  if (!n.ok()) {
    // The covering file can be the newest one archived; it is then returned alone.
    if (is(n.error(), pg::ErrNoRows)) return out;
    return errorf("find mysql binlog segment (next): %w", n.error());
  }
  out.Next = *std::move(n);
  return out;
}

Result<std::vector<MySQLBinlogSegmentRecord>> MySQLBinlogStore::PruneCandidates(
    const Context& ctx, const UUID& tenant, const UUID& database, TimePoint cutoff,
    std::optional<int64_t> keepFromBaseSeq) const {
  // Only lists files; PruneSegments deletes. Age alone is not enough when a base is kept, because
  // the file its chain starts from must stay too. With 10, 11 and 13 archived and base 12, the
  // chain starts at 11, so only 10 can be offered. If no file lies at or below the base, the limit
  // is the base itself and nothing qualifies. Without a base only the cutoff counts.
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
  // Nothing to delete, so the database is not asked.
  if (ids.empty()) return std::vector<MySQLBinlogSegmentRecord>();
  std::string list = "{";
  // Builds a PostgreSQL array literal such as {a,b}. UUID text holds only hex digits and hyphens,
  // so the elements need no quoting.
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + ids[i].str();
  list += "}";
  // Ids of another tenant or database match nothing. The result holds the rows this call removed,
  // so it can be shorter than `ids` when some were already gone.
  static const std::string sql = strf(
      "DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 AND id = ANY($3::uuid[]) "
      "RETURNING %s",
      kMySQLBinlogSegmentColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(list)};
  return collect(ctx, sql, params, "prune mysql_binlog_segments", "scan pruned mysql_binlog_segment");
}

namespace {

// An absent time never replaces a known one, so a file without event times leaves the end of a run
// where it was.
void keepLater(std::optional<TimePoint>& into, const std::optional<TimePoint>& t) {
  if (t && (!into || *t > *into)) into = t;
}

// The chains of one database whose file_seq values are all distinct, read
// over the connection's snapshot: a level-k tally of 256^k files then holds
// every value of its range, so a run is walked a whole bucket at a time, up
// the levels while buckets are full and down into the first one that is
// not, to the file where it breaks.
class chainWalk {
 public:
  chainWalk(pg::Conn& conn, const Context& ctx, const UUID& tenant, const UUID& database)
      : conn_(conn), ctx_(ctx), tenant_(tenant), database_(database) {}

  // Walks the run that a base at `baseSeq` starts. With files 10 to 600 and base 12, it reads 13
  // to 255 as files, passes level-1 bucket 1 (256 to 511) as full, finds only 89 files in bucket
  // 2, and goes down to read 512 to 600. The end is the newest event time met on the way.
  Result<binlogChain> from(int64_t baseSeq) {
    static const std::string startSQL =
        "SELECT file_seq, last_event_at FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
        "AND file_seq <= $3 ORDER BY file_seq DESC LIMIT 1";
    auto first = conn_.query(ctx_, startSQL, tenant_, database_, baseSeq);
    if (!first.ok()) return first.error();
    binlogChain chain;
    // No file at or below the base: the chain goes back without Found set.
    if (first->empty()) return chain;
    chain.Found = true;
    int64_t seq = 0;
    PLM_TRY((*first)[0].scan(seq, chain.End));
    // Past the largest int64 there is no next value, and seq + 1 below would overflow.
    if (seq == std::numeric_limits<int64_t>::max()) return chain;
    // The rest of the start file's level-1 bucket.
    const int64_t hi = seq | 255;
    // If the start file is the last of its bucket, as 255 is, the range is empty and counts as
    // whole, so the walk moves straight on to the buckets.
    PLM_ASSIGN_OR_RETURN(bool whole, walkFiles(seq + 1, hi, chain.End));
    if (!whole) return chain;
    // Up: the siblings after the bucket just finished, level by level.
    int64_t bucket = (hi >> 8) + 1;
    // Each level covers the siblings up to the end of their parent, then hands over to the bucket
    // after that parent one level up. A long run thus costs at most one tally query per level on
    // the way up.
    for (int k = 1; k <= kTopLevel; ++k) {
      // 256^k files fill a level-k bucket. As no two files share a value, a full count means that
      // no value in the range is missing.
      const int64_t full = int64_t{1} << (8 * k);
      // Below the top level the limit is the last sibling under the same parent. The top level has
      // no parent, so its limit is the last bucket an int64 can fall in, 127.
      const int64_t top = k == kTopLevel ? (std::numeric_limits<int64_t>::max() >> (8 * kTopLevel)) : (bucket | 255);
      // Can hold only at the top level, after a run that filled the buckets up to the limit.
      if (bucket > top) return chain;
      PLM_ASSIGN_OR_RETURN(auto rows, tallies(k, bucket, top));
      bool reached = false;
      for (const tallyRow& t : rows) {
        // The rows come in bucket order, so a jump means the expected bucket has no tally and the
        // run ended with the bucket before it.
        if (t.Bucket != bucket) return chain;
        // The run breaks somewhere inside this bucket. Its event time must not be taken whole,
        // since its newest event may lie beyond the break.
        if (t.Files != full) return down(k, bucket, chain);
        keepLater(chain.End, t.LastEventAt);
        if (bucket == top) {
          reached = true;
          break;
        }
        ++bucket;
      }
      // The rows ran out before the last sibling, so the run ends there; at the top level there is
      // nothing further to climb to.
      if (!reached || k == kTopLevel) return chain;
      // For level-1 buckets ending at 255 this gives level-2 bucket 1, which starts at file 65536,
      // right after the last file covered.
      bucket = (top >> 8) + 1;
    }
    return chain;
  }

 private:
  struct tallyRow {
    int64_t Bucket = 0, Files = 0;
    std::optional<TimePoint> LastEventAt;
  };

  // Returns the rows present in the range, in bucket order and without fillers for missing
  // buckets; callers find holes by counting along. The ranges asked for here span at most 256
  // buckets.
  Result<std::vector<tallyRow>> tallies(int level, int64_t lo, int64_t hi) {
    static const std::string sql =
        "SELECT bucket, files, last_event_at FROM mysql_binlog_segment_tallies WHERE tenant_id = $1 "
        "AND database_id = $2 AND level = $3 AND bucket >= $4 AND bucket <= $5 ORDER BY bucket ASC";
    auto rows = conn_.query(ctx_, sql, tenant_, database_, level, lo, hi);
    if (!rows.ok()) return rows.error();
    std::vector<tallyRow> out(static_cast<size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      PLM_TRY((*rows)[i].scan(out[i].Bucket, out[i].Files, out[i].LastEventAt));
    }
    return out;
  }

  // Walks the files from `from` to `hi` while each value follows the last;
  // whether all of them are there.
  Result<bool> walkFiles(int64_t from, int64_t hi, std::optional<TimePoint>& end) {
    static const std::string sql =
        "SELECT file_seq, last_event_at FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
        "AND file_seq >= $3 AND file_seq <= $4 ORDER BY file_seq ASC";
    // An empty range has nothing missing.
    if (from > hi) return true;
    auto rows = conn_.query(ctx_, sql, tenant_, database_, from, hi);
    if (!rows.ok()) return rows.error();
    int64_t want = from;
    for (int i = 0; i < rows->size(); ++i) {
      int64_t seq = 0;
      std::optional<TimePoint> last;
      PLM_TRY((*rows)[i].scan(seq, last));
      // The first hole ends the walk before the later file's time is taken: from 13 with 13, 14
      // and 16 present, only 13 and 14 count.
      if (seq != want) return false;
      keepLater(end, last);
      // Returning at `hi` also keeps `want` from being raised past the largest int64 when the
      // range ends there.
      if (seq == hi) return true;
      ++want;
    }
    // The files ran out before `hi`, so the range is not whole, though the times of those found
    // have been kept.
    return false;
  }

  // Into a level-k bucket that is not full, which the run enters at its
  // first value: down the first child that is not full, to its files.
  Result<binlogChain> down(int level, int64_t bucket, binlogChain chain) {
    // Each turn looks at the 256 children of the bucket one level down. For level-2 bucket 1 these
    // are level-1 buckets 256 to 511; if 273 is the first that is not full, the files 69888 to
    // 70143 are read last. Entered with level 1, the loop is skipped and the files are read at
    // once.
    for (int k = level - 1; k >= 1; --k) {
      const int64_t lo = bucket << 8;
      PLM_ASSIGN_OR_RETURN(auto rows, tallies(k, lo, lo | 255));
      int64_t want = lo;
      bool partial = false;
      for (const tallyRow& t : rows) {
        // A child without a tally holds no files, so the run ended with the full child before it.
        if (t.Bucket != want) return chain;
        if (t.Files != int64_t{1} << (8 * k)) {
          partial = true;
          break;
        }
        keepLater(chain.End, t.LastEventAt);
        ++want;
      }
      // All children found were full and in sequence, and then they ran out: the run ends on a
      // bucket border and no files need reading.
      if (!partial) return chain;
      bucket = want;
    }
    // Only the event times matter here. Whether the bucket was whole is dropped, since the run
    // ends in it either way.
    PLM_TRY(walkFiles(bucket << 8, (bucket << 8) | 255, chain.End));
    return chain;
  }

  // All four are borrowed and must outlive the walker. The connection carries the open
  // transaction, and the walk depends on it: tallies and files read from different snapshots could
  // disagree about what is full.
  pg::Conn& conn_;
  const Context& ctx_;
  const UUID& tenant_;
  const UUID& database_;
};

}  // namespace

// Computes the window from tallies when it can and from the files themselves when it cannot. Both
// ways end in the continuity rules, so they give the window and its reason on the same terms.
Result<MySQLRestoreWindow> MySQLBinlogStore::RestoreWindow(const Context& ctx, const UUID& tenant,
                                                           const UUID& database) const {
  static const std::string sql = strf(
      "SELECT %s FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "ORDER BY completed_at ASC NULLS LAST, created_at ASC",
      kMySQLBasebackupColumns);
  static const std::string wholeSQL =
      "SELECT files, seqs FROM mysql_binlog_segment_tallies WHERE tenant_id = $1 AND database_id = $2 "
      "AND level = 8 AND bucket = 0";
  // The transaction below needs one connection for all its reads, so it is taken from the pool for
  // the length of the call.
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("list uploaded mysql_pitr_basebackups: %w", conn.error());
  // One snapshot for the base backups, the tallies and the files.
  auto tx = pg::Tx::begin(conn->conn(), ctx, {.isolation = pg::IsolationLevel::RepeatableRead, .read_only = true});
  if (!tx.ok()) return errorf("list uploaded mysql_pitr_basebackups: %w", tx.error());
  auto rows = tx->conn().query(ctx, sql, tenant, database);
  if (!rows.ok()) return errorf("list uploaded mysql_pitr_basebackups: %w", rows.error());
  std::vector<MySQLBasebackup> bases;
  std::vector<int64_t> seqs;
  for (int i = 0; i < rows->size(); ++i) {
    auto b = scanMySQLBasebackup(rows->row(i));
    if (!b.ok()) return errorf("scan mysql_pitr_basebackup: %w", b.error());
    // The parse result is used unchecked, which relies on usableForWindow admitting only backups
    // whose binlog name has a readable sequence. Unusable backups still go into `bases`, as the
    // reason for an empty window depends on them.
    if (usableForWindow(*b)) seqs.push_back(*ParseBinlogFileSeq(b->BinlogFile));
    bases.push_back(*std::move(b));
  }
  // Without a usable base backup the files make no difference.
  if (seqs.empty()) return ComputeMySQLPITRRestoreWindow(bases, {});
  auto whole = tx->conn().query(ctx, wholeSQL, tenant, database);
  if (!whole.ok()) return errorf("read mysql binlog tallies: %w", whole.error());
  int64_t files = 0, distinct = 0;
  // Without a tally row both counts stay 0 and therefore equal; the walks then find nothing and
  // the rule is told that there are no files.
  if (!whole->empty()) {
    if (Status st = (*whole)[0].scan(files, distinct); !st.ok())
      return errorf("read mysql binlog tallies: %w", st.error());
  }
  // Equal counts mean that no two files share a file_seq, which the walker requires. Otherwise a
  // level-1 bucket with one value twice and another missing would still count 256 files and hide
  // the hole.
  if (files == distinct) {
    std::map<int64_t, binlogChain> chains;
    chainWalk walk(tx->conn(), ctx, tenant, database);
    for (int64_t seq : seqs) {
      // Several backups may name the same binlog file; its chain is walked once and shared.
      if (chains.count(seq)) continue;
      auto c = walk.from(seq);
      if (!c.ok()) return errorf("read mysql binlog tallies: %w", c.error());
      chains.emplace(seq, *c);
    }
    // at() relies on being asked only for sequences of usable backups, each of which was walked
    // above.
    return windowFromChains(bases, files > 0, [&](int64_t seq) { return chains.at(seq); });
  }
  // Two files share a value: the run is read file by file, as the window's
  // own rule walks it.
  std::vector<MySQLBinlogSegmentRecord> chain;
  // A list that starts at the lowest usable base also contains the start of every higher one.
  const int64_t lowest = *std::min_element(seqs.begin(), seqs.end());
  // The listing that follows runs on the pool, outside this transaction, so it sees the files as
  // they stand at that time and not the snapshot of the backups.
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("list uploaded mysql_pitr_basebackups: %w", st.error());
  PLM_ASSIGN_OR_RETURN(chain, ListChainFrom(ctx, tenant, database, lowest));
  return ComputeMySQLPITRRestoreWindow(bases, chain);
}

// --- restore jobs ---

Result<MySQLRestoreJob> MySQLRestoreJobStore::CreateJob(const Context& ctx, MySQLRestoreJob job) const {
  // The id is made here and the times are fetched before the insert, so the returned job matches
  // the stored row without reading it back. An ID or creation time set by the caller is replaced.
  auto id = UUID::random();
  if (!id.ok()) return errorf("insert mysql_pitr_restore_job: %w", id.error());
  job.ID = *id;
  // Only an empty status is filled in; a caller may store a job that starts in another one, which
  // ClaimJob then does not hand out unless it is pending.
  if (job.Status.empty()) job.Status = "pending";
  // The database's clock is used, so these times compare with those that claims and completions
  // write.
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
    // The same split as for base backups: a second active job is reported apart from other
    // database failures.
    if (is(n.error(), pg::ErrUniqueViolation)) {
      return errorf("insert mysql_pitr_restore_job: %w", Error(ErrMySQLRestoreJobActive));
    }
    return errorf("insert mysql_pitr_restore_job: %w", n.error());
  }
  return job;
}

Result<MySQLRestoreJob> MySQLRestoreJobStore::ClaimJob(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                       std::string_view token) const {
  // Dry runs are never handed to an agent. The filter begins with AND because it is pasted
  // straight after a condition, once in each half of the claim.
  static const std::string sql =
      claimStatement("mysql_pitr_restore_jobs", "running", " AND NOT j.dry_run", kMySQLRestoreJobColumns);
  return firstJob(pool_.query(ctx, sql, tenant, agentID, token));
}

// Settles a job only while it is running and held by the caller. If the database has meanwhile
// been bound to another agent, the caller can no longer complete it; a database with no agent, or
// with no row, does not stand in the way. `status` is stored as given, so the caller has to pass a
// final one.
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
  // No row changed can mean an unknown job, one not running, another holder, or a database now
  // bound elsewhere; the error does not say which.
  if (*n == 0) return Error(ErrMySQLRestoreJobNotRunning);
  return Status();
}

Result<bool> MySQLRestoreJobStore::HoldsRunningClaim(const Context& ctx, const UUID& tenant, const UUID& database,
                                                     std::string_view agentID) const {
  // A claim may have been made with an empty agent id, so an empty caller is refused outright and
  // not matched to such a job.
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
  // The checks run from cheap to dear and stop at the first failure. Once the sequences are chosen
  // they stay in the result, so a reported gap still carries the range that was examined.
  restoreChainProof p;
  auto fail = [&](F f, std::string text) {
    p.Failed = f;
    p.Detail = std::move(text);
    return p;
  };
  std::optional<int64_t> baseSeq;
  // A blank name is allowed and leaves the base open: the listing then starts at the lowest
  // archived file, which chooseRestoreSequences takes as the base. A name that is present but
  // unreadable ends the proof before any query.
  if (!platform::text::trim_space(base.BinlogFile).empty()) {
    auto seq = ParseBinlogFileSeq(base.BinlogFile);
    if (!seq.ok()) return fail(F::BadCoordinate, seq.error().message());
    baseSeq = *seq;
  }
  // Without a covering file the target is left open, and the highest file listed becomes the end
  // of the restore.
  const std::optional<int64_t> targetSeq = covering ? std::optional<int64_t>(covering->FileSeq) : std::nullopt;
  auto files = store.ListChainBetween(ctx, tenant, database, baseSeq, targetSeq);
  if (!files.ok()) return fail(F::ListFailed, files.error().message());
  // Tested before the sequences are chosen, since with no files there is no lowest or highest to
  // fall back on.
  if (files->empty()) return fail(F::NoFiles, "");
  auto seqs = chooseRestoreSequences(base, *files, covering ? &*covering : nullptr);
  if (!seqs.ok()) return fail(F::BadCoordinate, seqs.error().message());
  p.Seqs = *seqs;
  // File continuity comes first because the GTID check leaves a missing start file to it and would
  // pass over that case.
  if (Status st = ValidateContiguousBinlogCoverage(*files, seqs->Base, seqs->Target); !st.ok()) {
    return fail(F::BinlogGap, st.error().message());
  }
  // Unbroken file numbers do not prove unbroken transactions: files 1 and 2 may follow each other
  // while one ends at u:150 and the next begins at u:152. Only the GTIDs show that u:151 is
  // absent.
  if (Status st = ValidateContiguousGTIDCoverage(*files, base.GTIDExecuted, seqs->Base, seqs->Target); !st.ok()) {
    return fail(F::GTIDGap, st.error().message());
  }
  return p;
}

}  // namespace pellomar::mysqlpitr
